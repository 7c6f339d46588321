// The Intel card's hugepage set-up on the stand-in MCDMA context: page table, contiguous
// regions, reserved request slots, and each failing step.
#include "ip-api-intel/probe_and_map_hugepage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hugepages/fake_physical_map.h"
#include "support/temp_dir.h"

namespace nyra::axo::intel {
namespace {

// Four 2 MiB pages make the 8 MiB that these tests map. kBase lies at 4 GiB, so an address cut to
// 32 bits would read 0 and fail the comparisons.
constexpr std::uint64_t kPage = std::uint64_t{2} << 20;
constexpr std::uint64_t kBase = 0x100000000;

// Physical addresses in the order the pages are asked about; throws past the list.
class ListedResolver : public PhysAddrResolver {
 public:
  // The list fixes both the addresses and how many requests succeed: answer n goes to the n-th
  // call, whatever pointer is passed to Resolve().
  explicit ListedResolver(std::vector<std::uint64_t> phys) : phys_(std::move(phys)) {}
  std::uint64_t Resolve(const void*) const override {
    // Running out is how a test makes an address request fail: a list of two answers pages 0 and 1
    // and throws on the third request. The text is checked again in
    // FailedAddressRequestUndoesEveryPage.
    if (next_ == phys_.size()) throw std::runtime_error("Failed to received message: test");
    return phys_[next_++];
  }

 private:
  std::vector<std::uint64_t> phys_;
  // Resolve() is const in the interface but uses up one entry per call, hence mutable. A resolver
  // that has been used does not start over, so each mapping gets a new one.
  mutable std::size_t next_ = 0;
};

// Each test gets its own directory for page files and a known virtual range, while the context
// behind env_ is shared by the whole process and has to be reset around each test.
class ProbeAndMapHugepageTest : public ::testing::Test {
 protected:
  ProbeAndMapHugepageTest() {
    // env_ is bound by its member initializer before this body runs, so the reset must come before
    // any field is set, or it would wipe that setting.
    ifc_stub_reset();
    // Requests of 1 MiB set the unit of the allocation mask: one bit stands for one slot of this
    // size.
    env_.req_buf_size = 0x100000;
    // Four free page slots back to back, so that the virtual order is known.
    void* reserved = mmap(nullptr, 4 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The mapping served only to find 8 MiB of free address space. It is released at once because
    // the pages under test must be placed at this very address.
    munmap(reserved, 4 * kPage);
    placement_ = static_cast<char*>(reserved);
    files_ = HugePageFiles{(dir_.path() / "page").string(), kPage, placement_};
    ifc_stub_set_hugepage_files(files_.prefix.c_str(), kPage, placement_);
  }
  ~ProbeAndMapHugepageTest() override { ifc_stub_reset(); }

  // Page files are named prefix, page number and process id, so page 3 of process 77 ends in
  // "page_3_77".
  std::string PageFile(int i) const {
    return files_.prefix + "_" + std::to_string(i) + "_" + std::to_string(getpid());
  }
  // Counts every entry of the directory, not only page files, so a file that a test puts there
  // itself is part of the result.
  int PageFiles() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      ++count;
    }
    return count;
  }

  nyra::test::TempDir dir_;
  ifc_env_ctx& env_ = *ifc_env_get();
  char* placement_ = nullptr;
  HugePageFiles files_;
};

TEST_F(ProbeAndMapHugepageTest, ContiguousPagesMakeOneRegion) {
  ASSERT_EQ(ProbeAndMapHugepage(
                env_, files_,
                ListedResolver({kBase, kBase + kPage, kBase + 2 * kPage, kBase + 3 * kPage})),
            0);
  // Four neighbours in physical memory merge into one region of 4 x 2 MiB = 8 MiB, which starts at
  // the lowest physical page.
  ASSERT_EQ(env_.num_regions, 1u);
  const ifc_mem_region& region = env_.regions[0];
  EXPECT_EQ(region.index, 0u);
  EXPECT_EQ(region.phys, kBase);
  EXPECT_EQ(region.size, 4 * kPage);
  EXPECT_EQ(region.virt, placement_);
  EXPECT_EQ(region.reserved, 0u);

  ASSERT_EQ(env_.num_hugepages, 4u);
  for (unsigned k = 0; k < 4; ++k) {
    const ifc_hugepage& page = env_.hugepages[k];
    EXPECT_EQ(page.virt, placement_ + k * kPage) << k;
    EXPECT_EQ(page.offset, 0x100000 + k * kPage) << k;
    EXPECT_EQ(page.phys, kBase + k * kPage) << k;
    EXPECT_EQ(page.size, kPage) << k;
  }
  EXPECT_EQ(env_.hugepage_base, placement_);
  EXPECT_EQ(env_.hugepage_size, kPage);
  // 48 MiB in slots of 1 MiB are 48 slots, so the low 48 bits of the first mask word are set and
  // the second word stays 0.
  EXPECT_EQ(env_.hugepage_req_alloc_mask[0], (std::uint64_t{1} << 48) - 1) << "48 MiB reserved";
  EXPECT_EQ(env_.hugepage_req_alloc_mask[1], 0u);
  EXPECT_EQ(PageFiles(), 4);
  EXPECT_TRUE(std::filesystem::exists(PageFile(3)));
}

TEST_F(ProbeAndMapHugepageTest, TwoContiguousPairsMakeTwoRegions) {
  // Physical order A, B, C, D is pages 2, 3, 0, 1: A-B and C-D are contiguous, B-C is not.
  const std::uint64_t high = kBase + 8 * kPage;
  ASSERT_EQ(
      ProbeAndMapHugepage(env_, files_, ListedResolver({high, high + kPage, kBase, kBase + kPage})),
      0);
  // Pages are sorted by physical address before they are merged. Slots 2 and 3 hold the lower pair
  // and become region 0, though they were mapped after slots 0 and 1.
  ASSERT_EQ(env_.num_regions, 2u);
  EXPECT_EQ(env_.regions[0].index, 0u);
  EXPECT_EQ(env_.regions[0].phys, kBase);
  EXPECT_EQ(env_.regions[0].size, 2 * kPage);
  EXPECT_EQ(env_.regions[0].virt, placement_ + 2 * kPage);
  EXPECT_EQ(env_.regions[1].index, 1u);
  EXPECT_EQ(env_.regions[1].phys, high);
  EXPECT_EQ(env_.regions[1].size, 2 * kPage);
  EXPECT_EQ(env_.regions[1].virt, placement_);

  EXPECT_EQ(env_.hugepages[0].virt, placement_ + 2 * kPage) << "sorted by physical address";
  EXPECT_EQ(env_.hugepages[2].phys, high);
  // The offset follows the position in the sorted table, not the physical distance: entry 2 lies 8
  // pages above kBase but is only 2 page sizes past the first offset.
  EXPECT_EQ(env_.hugepages[2].offset, 0x100000 + 2 * kPage);
  EXPECT_EQ(env_.hugepage_base, placement_ + 2 * kPage);
}

TEST_F(ProbeAndMapHugepageTest, RegionsBeyondTheTableAreDropped) {
  // Three entries count as taken, so only the last one is free. The lower pair goes into entry 3
  // and the pair at high finds no room; the call still returns 0.
  env_.num_regions = 3;
  const std::uint64_t high = kBase + 8 * kPage;
  ASSERT_EQ(
      ProbeAndMapHugepage(env_, files_, ListedResolver({high, high + kPage, kBase, kBase + kPage})),
      0);
  EXPECT_EQ(env_.num_regions, 4u);
  EXPECT_EQ(env_.regions[3].index, 3u);
  EXPECT_EQ(env_.regions[3].phys, kBase);
}

TEST_F(ProbeAndMapHugepageTest, EntryPointUsesTheStandInPagesAndFakeAddresses) {
  // The page table is printed only as log output, so logging is switched on at level 0 before the
  // call.
  env_.log_enabled = 1;
  env_.log_level = 0;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(probe_and_map_hugepage(), 0);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(env_.num_regions, 1u);
  // No resolver is passed here, so the physical address has to come from the fake map, worked out
  // from the virtual address.
  EXPECT_EQ(env_.regions[0].phys, nyra::platform::FakePhysicalAddress(placement_));
  char line[128];
  std::snprintf(line, sizeof(line), "i:3 virt:0x%lx phys:0x%lx size:0x200000\n",
                reinterpret_cast<std::uint64_t>(placement_ + 3 * kPage),
                nyra::platform::FakePhysicalAddress(placement_ + 3 * kPage));
  // rfind with position 0 matches at the start only, so the table heading must be the first thing
  // printed.
  EXPECT_EQ(log.rfind("Hugepage table\ni:0 virt:0x", 0), 0u) << log;
  EXPECT_NE(log.find(line), std::string::npos) << log;
}

TEST_F(ProbeAndMapHugepageTest, CardFilesAreOneGibibytePages) {
  // These are the values for a real card: pages of 0x40000000 bytes (1 GiB) and no wished address,
  // unlike the small pages that the fixture sets up.
  const HugePageFiles card = CardHugePageFiles();
  EXPECT_EQ(card.prefix, "/dev/hugepages/perfq_example_page");
  EXPECT_EQ(card.page_size, 0x40000000u);
  EXPECT_EQ(card.placement, nullptr);
}

TEST_F(ProbeAndMapHugepageTest, FailedClearMapsNothing) {
  // A non-zero result from the clearing step must stop the set-up before a page file is created.
  // The empty resolver would throw if an address were requested.
  ifc_stub_set_clear_huge_pages_result(1);
  EXPECT_EQ(ProbeAndMapHugepage(env_, files_, ListedResolver({})), -1);
  EXPECT_EQ(PageFiles(), 0);
}

TEST_F(ProbeAndMapHugepageTest, ClearRemovesUnlockedFilesOfThePrefix) {
  // The temporary stream creates an empty file and closes it at the end of the statement, so
  // nothing holds the file when the clearing starts.
  std::ofstream(files_.prefix + "_0_1");
  std::ofstream(dir_.path() / "other");
  ASSERT_EQ(clear_huge_pages(), 0);
  EXPECT_FALSE(std::filesystem::exists(files_.prefix + "_0_1"));
  // A file in the same directory without the prefix has to survive.
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "other"));
}

TEST_F(ProbeAndMapHugepageTest, FailedOpenUndoesEarlierPages) {
  env_.log_enabled = 1;
  env_.log_level = 3;
  files_.placement = nullptr;
  // A file of page 1 that another process holds, so that clear_huge_pages leaves it.
  std::ofstream(PageFile(1));
  // A flock lock belongs to the open file description, so a second open in this same process
  // conflicts with it just as another process would.
  const int held = open(PageFile(1).c_str(), O_RDWR);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ProbeAndMapHugepage(env_, files_, ListedResolver({kBase, kBase + kPage})), -1);
  // The leftover file makes the creation of page 1 fail with EEXIST, so the set-up must ask for
  // exclusive creation and not reuse what is there.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), PageFile(1) + " open failed: File exists\n");
  close(held);
  EXPECT_FALSE(std::filesystem::exists(PageFile(0)));
  // The one entry left is the held file of page 1. The file of page 0, created before the failure,
  // has been removed.
  EXPECT_EQ(PageFiles(), 1);
  EXPECT_EQ(env_.num_hugepages, 0u);
}

TEST_F(ProbeAndMapHugepageTest, FailedAddressRequestUndoesEveryPage) {
  ::testing::internal::CaptureStdout();
  // Two addresses are listed for four pages, so the third request throws. The exception must not
  // leave the function: it becomes the result -1 and a printed line.
  EXPECT_EQ(ProbeAndMapHugepage(env_, files_, ListedResolver({kBase, kBase + kPage})), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Failed to received message: test\n");
  EXPECT_EQ(PageFiles(), 0);
  EXPECT_EQ(env_.num_hugepages, 0u);
  EXPECT_EQ(env_.num_regions, 0u);
  // The slots are free again.
  void* again = mmap(placement_, 4 * kPage, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  // MAP_FIXED_NOREPLACE refuses a range in which anything is still mapped, so getting the same
  // address back proves that all four slots were unmapped.
  EXPECT_EQ(again, placement_);
  munmap(again, 4 * kPage);
}

TEST_F(ProbeAndMapHugepageTest, RequestSizeZeroIsRefused) {
  // Reserved slots are counted in units of this size, so 0 gives no usable count and is turned
  // down with no page file left behind.
  env_.req_buf_size = 0;
  EXPECT_EQ(ProbeAndMapHugepage(env_, files_, ListedResolver({})), -1);
  EXPECT_EQ(PageFiles(), 0);
}

}  // namespace
}  // namespace nyra::axo::intel
