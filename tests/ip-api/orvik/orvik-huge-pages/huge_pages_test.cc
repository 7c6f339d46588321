// Hugepage sizes from the sysfs folder, suffixed sizes, and mapping pages.
#include "ip-api/orvik-huge-pages/huge_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hugepages/fake_huge_pages.h"
#include "platform/hugepages/fake_physical_map.h"
#include "support/temp_dir.h"

namespace {

// Checks three things: how size text becomes bytes, how page sizes are listed from a folder laid
// out like sysfs, and how long a mapped page lives. A table of SizeCase rows drives the parser
// checks. The other loading tests fill or spoil a temporary folder first, then hand it to
// HugePageInfo::load through a fake provider. The last test follows one page from allocation to
// unmapping and uses the shared fake physical map as its witness.
struct SizeCase {
  const char* name;
  std::string text;
  std::uint64_t bytes;
};

class ParseSuffixedSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ParseSuffixedSize, Reads) {
  EXPECT_EQ(parse_suffixed_size(GetParam().text), GetParam().bytes)
      << "'" << GetParam().text << "'";
}

// The rows fix the limits of the grammar: "10 k" is 10 * 1024 = 10240, but a second blank ends the
// parse and leaves 10. An unknown letter is ignored, and text without digits gives 0 rather than
// an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSuffixedSize,
    ::testing::Values(
        SizeCase{"Kilo", "2048k", 2097152}, SizeCase{"KiloToGiga", "1048576k", 1073741824},
        SizeCase{"BlanksAroundDigits", " 2 M", 2097152}, SizeCase{"Plain", "512", 512},
        SizeCase{"OtherLetter", "7x", 7}, SizeCase{"Empty", "", 0}, SizeCase{"Blanks", "   ", 0},
        SizeCase{"LetterOnly", "k", 0}, SizeCase{"OneBlank", "10 k", 10240},
        SizeCase{"TwoBlanks", "10  k", 10}, SizeCase{"TrailingBlank", "10 ", 10},
        SizeCase{"Giga", "3G", 3221225472}, SizeCase{"TabBeforeDigits", "\t4m", 4194304}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HugePageInfo, LoadsEveryEntryInListingOrder) {
  const nyra::test::TempDir dir;
  nyra::platform::WriteFakeSysfs(dir.path(), {2097152, 1073741824});
  const nyra::platform::FakeHugePageProvider provider(dir.path());
  std::vector<std::uint64_t> listed;
  // The order of directory_iterator is unspecified, so the expected list comes from walking the
  // same folder instead of assuming sorted sizes.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed.push_back(entry.path().filename() == "hugepages-2048kB" ? 2097152 : 1073741824);
  }
  std::vector<std::uint64_t> loaded;
  for (const HugePageInfo& info : HugePageInfo::load(provider)) loaded.push_back(info.size);
  EXPECT_EQ(loaded, listed);
}

TEST(HugePageInfo, RejectsAnEntryWithoutUnit) {
  const nyra::test::TempDir dir;
  // One malformed name makes the whole load throw; it is not skipped.
  std::filesystem::create_directory(dir.path() / "hugepages-2048");
  try {
    HugePageInfo::load(nyra::platform::FakeHugePageProvider(dir.path()));
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Unable to parse hugepage: hugepages-2048");
  }
}

TEST(HugePageInfo, MissingFolderIsAFilesystemError) {
  const nyra::test::TempDir dir;
  EXPECT_THROW(HugePageInfo::load(nyra::platform::FakeHugePageProvider(dir.path() / "none")),
               std::filesystem::filesystem_error);
}

TEST(HugePageInfo, KernelFolderByDefault) {
  EXPECT_EQ(SYS_HUGEPAGE_DIR, std::filesystem::path("/sys/kernel/mm/hugepages"));
  EXPECT_EQ(KernelHugePageProvider().SysfsDir(), SYS_HUGEPAGE_DIR);
}

TEST(HugePageInfo, FailedMappingThrows) {
  // The size is taken from the name alone, so the folder need not exist. Zero bytes parse without
  // error and fail later, when mmap refuses an empty length.
  const HugePageInfo empty(std::filesystem::directory_entry("hugepages-0kB"));
  EXPECT_EQ(empty.size, 0u);
  try {
    empty.allocate();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to map a hugepage of 0 bytes: Invalid argument");
  }
}

TEST(HugePageInfo, PageIsUnmappedByItsLastOwner) {
  const nyra::test::TempDir dir;
  nyra::platform::WriteFakeSysfs(dir.path(), {2097152});
  const nyra::platform::FakeHugePageProvider provider(dir.path());
  const nyra::platform::FakePhysAddrResolver resolver;
  const HugePageInfo info = HugePageInfo::load(provider).at(0);
  // Kept outside the block so that the address can still be looked up once the page is gone.
  std::uint64_t phys = 0;
  {
    std::shared_ptr<HugePage> page = info.allocate({&provider, &resolver});
    EXPECT_EQ(page->size, 2097152u);
    phys = page->phys;
    EXPECT_EQ(phys, nyra::platform::FakePhysicalAddress(page->virt));
    EXPECT_EQ(nyra::platform::FakePhysicalMap::Instance().HostAddress(phys, page->size),
              page->virt);
  }
  // A length of 1 makes this the weakest possible lookup, so nullptr means that not even the first
  // byte is still registered.
  EXPECT_EQ(nyra::platform::FakePhysicalMap::Instance().HostAddress(phys, 1), nullptr);
}

}  // namespace
