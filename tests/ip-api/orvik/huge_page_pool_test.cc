// The DMA host memory of the first-generation runtime: page size choice, first-fit over pages,
// new pages on demand and zeroed blocks.
#include "ip-api-orvik/huge_page_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/hugepages/fake_huge_pages.h"
#include "platform/hugepages/fake_physical_map.h"
#include "support/temp_dir.h"

namespace nyra::axo {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

class HugePagePoolTest : public ::testing::Test {
 protected:
  HugePageBackend Backend() { return HugePageBackend{&provider_, &resolver_}; }

  nyra::test::TempDir dir_;
  platform::FakeHugePageProvider provider_{dir_.path()};
  platform::FakePhysAddrResolver resolver_;
};

TEST_F(HugePagePoolTest, UsesTheSecondSmallestSizeAndAddsPagesOnDemand) {
  platform::WriteFakeSysfs(dir_.path(), {2 * kMiB, 64 * kKiB, 1 * kMiB});
  HugePagePool pool(Backend());
  EXPECT_EQ(pool.PageSize(), 1 * kMiB);
  EXPECT_EQ(pool.PageCount(), 1u);

  const HostBlock first = pool.Allocate(768 * kKiB);
  EXPECT_EQ(first.page, 0);
  EXPECT_EQ(first.size, 768 * kKiB);
  EXPECT_EQ(first.phys, platform::FakePhysicalAddress(reinterpret_cast<void*>(first.virt)));

  const HostBlock second = pool.Allocate(512 * kKiB);
  EXPECT_EQ(second.page, 1) << "page 0 has only 256 KiB left";
  EXPECT_EQ(pool.PageCount(), 2u);
  EXPECT_EQ(second.phys, platform::FakePhysicalAddress(reinterpret_cast<void*>(second.virt)));

  const HostBlock third = pool.Allocate(128 * kKiB);
  EXPECT_EQ(third.page, 0);
  EXPECT_EQ(third.virt, first.virt + 768 * kKiB);

  try {
    pool.Allocate(2 * kMiB);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Not enought area on DDR to allocate");
  }
  EXPECT_EQ(pool.PageCount(), 3u) << "the new page is mapped and kept";
}

TEST_F(HugePagePoolTest, HandsOutZeroedBlocks) {
  platform::WriteFakeSysfs(dir_.path(), {64 * kKiB, 1 * kMiB});
  HugePagePool pool(Backend());
  const HostBlock block = pool.Allocate(4096);
  std::memset(reinterpret_cast<void*>(block.virt), 0xAB, block.size);
  pool.Pool().Deallocate(DdrIndex{block.page}, block.virt, 4096);
  const HostBlock again = pool.Allocate(4096);
  ASSERT_EQ(again.virt, block.virt);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(again.virt);
  for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(HugePagePoolTest, NeedsTwoSizes) {
  platform::WriteFakeSysfs(dir_.path(), {2 * kMiB});
  try {
    HugePagePool pool(Backend());
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(dir_.path().string()), std::string::npos)
        << error.what();
    EXPECT_NE(std::string(error.what()).find("offers 1"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace nyra::axo
