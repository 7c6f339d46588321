// Carving pages into DMA buffers: the layout arithmetic and the pool's hand-out order.
#include "ip-api/orvik-huge-pages/dma_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/hugepages/fake_huge_pages.h"
#include "platform/hugepages/fake_physical_map.h"
#include "support/temp_dir.h"

namespace {

Layout Make(std::uint64_t size, std::uint64_t alignment, std::uint64_t count) {
  Layout layout{.size = size, .alignment = alignment};
  layout.compute(count);
  return layout;
}

TEST(Layout, Computes) {
  const Layout layout = Make(1000, 4096, 3);
  EXPECT_EQ(layout.count, 3u);
  EXPECT_EQ(layout.header_size, 256u);
  EXPECT_EQ(layout.aligned_header_size, 4096u);
  EXPECT_EQ(layout.header_padding, 3840u);
  EXPECT_EQ(layout.gap, 3096u);
  EXPECT_EQ(layout.total_size, 13288u);
  EXPECT_EQ(Make(4096, 4096, 2).gap, 0u);
  EXPECT_THROW(Make(1000, 0, 1), std::invalid_argument);
}

TEST(Layout, OptimizeFillsThePage) {
  Layout small = Make(1000, 4096, 1);
  small.optimize(8192);
  EXPECT_EQ(small.count, 1u);
  EXPECT_EQ(small.total_size, 5096u);
  EXPECT_EQ(Make(1000, 4096, 2).total_size, 9192u);

  Layout large = Make(1000, 4096, 1);
  large.optimize(16384);
  EXPECT_EQ(large.count, 3u);
  EXPECT_EQ(large.total_size, 13288u);
  EXPECT_EQ(Make(1000, 4096, 4).total_size, 17384u);
}

TEST(Layout, OptimizeRejectsAStartThatDoesNotFit) {
  Layout layout = Make(1000, 4096, 3);
  try {
    layout.optimize(8192);
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Page cannot accommodate buffers");
  }
}

class DMAPoolTest : public ::testing::Test {
 protected:
  DMAPoolTest() : provider_(dir_.path()) {
    nyra::platform::WriteFakeSysfs(dir_.path(), {16384});
    info_ = HugePageInfo::load(provider_).at(0);
  }
  HugePageBackend backend() const { return {&provider_, &resolver_}; }

  nyra::test::TempDir dir_;
  nyra::platform::FakeHugePageProvider provider_;
  nyra::platform::FakePhysAddrResolver resolver_;
  HugePageInfo info_{std::filesystem::directory_entry("hugepages-16kB")};
};

TEST_F(DMAPoolTest, HandsOutHighestFirstAndFreedFirst) {
  DMAPool pool(&info_, Make(1000, 4096, 3), backend());
  Buffer* highest = pool.allocate();
  auto* page = static_cast<unsigned char*>(highest->virt) - (4096 + 2 * 4096);
  EXPECT_EQ(highest->phys, nyra::platform::FakePhysicalAddress(page) + 4096 + 2 * 4096);
  EXPECT_EQ(highest->size, 1000u);
  EXPECT_EQ(highest->next, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(highest), page + 64 * 3) << "its record";

  Buffer* middle = pool.allocate();
  EXPECT_EQ(middle->virt, page + 4096 + 4096);
  pool.free(highest);
  EXPECT_EQ(pool.allocate(), highest);
  EXPECT_EQ(pool.allocate()->virt, page + 4096);

  Buffer* next_page = pool.allocate();
  EXPECT_NE(static_cast<unsigned char*>(next_page->virt) - (4096 + 2 * 4096), page);
}

TEST_F(DMAPoolTest, DestructionUnmapsEveryPage) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  {
    DMAPool pool(&info_, Make(1000, 4096, 1), backend());
    first = pool.allocate()->phys;
    second = pool.allocate()->phys;
    EXPECT_NE(nyra::platform::FakePhysicalMap::Instance().HostAddress(first, 1000), nullptr);
  }
  EXPECT_EQ(nyra::platform::FakePhysicalMap::Instance().HostAddress(first, 1), nullptr);
  EXPECT_EQ(nyra::platform::FakePhysicalMap::Instance().HostAddress(second, 1), nullptr);
}

TEST_F(DMAPoolTest, RejectsALayoutThatDoesNotFitThePage) {
  EXPECT_THROW(DMAPool(&info_, Make(1000, 4096, 4), backend()), std::invalid_argument);
}

}  // namespace
