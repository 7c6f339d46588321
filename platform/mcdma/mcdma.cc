// The stand-in MCDMA context, page-file handling and its controls.
#include "platform/mcdma/mcdma.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Keeps the library context and the test controls in one process-wide state, reached through
// State(). The prefix and page size set by ifc_stub_set_hugepage_files steer clear_huge_pages and
// ifc_qdma_open, while the placement is only stored and given back. ifc_stub_reset returns
// everything to the defaults written here.
struct StubState {
  ifc_env_ctx context{};
  std::string prefix = "/dev/hugepages/perfq_example_page";
  uint64_t page_size = uint64_t{2} << 20;
  void* placement = nullptr;
  int clear_result = 0;
};

StubState& State() {
  static StubState state;
  return state;
}

}  // namespace

extern "C" {

ifc_env_ctx* ifc_env_get(void) { return &State().context; }

int clear_huge_pages(void) {
  const StubState& state = State();
  if (state.clear_result != 0) return state.clear_result;
  const std::filesystem::path prefix(state.prefix);
  // The underscore keeps out names that merely begin alike: perfq_example_page_0 matches,
  // perfq_example_pages does not.
  const std::string stem = prefix.filename().string() + "_";
  std::error_code error;
  // With the error code, a folder that cannot be opened gives an empty loop and so the result 0.
  for (const auto& entry : std::filesystem::directory_iterator(prefix.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) != 0) continue;
    const int fd = open(entry.path().c_str(), O_RDWR);
    if (fd < 0) continue;
    // The lock is refused at once while another open of the file holds it, and that file stays.
    // Closing fd drops the lock taken here.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(entry.path().c_str());
    close(fd);
  }
  return 0;
}

// A hugetlbfs file takes the size of its mapping; an ordinary file is given the page size here
// so that the mapping has bytes behind it.
int ifc_qdma_open(const char* name, int flags, mode_t mode) {
  const int fd = open(name, flags, mode);
  if (fd < 0 || (flags & O_CREAT) == 0) return fd;
  if (ftruncate(fd, static_cast<off_t>(State().page_size)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ifc_qdma_phy_addr_cmp(const void* a, const void* b) {
  const uint64_t pa = static_cast<const ifc_hugepage*>(a)->phys;
  const uint64_t pb = static_cast<const ifc_hugepage*>(b)->phys;
  // Compared and not subtracted: a difference of 0x100000000 cut to a 32-bit int would be 0 and
  // pass for equal.
  return pa < pb ? -1 : (pa > pb ? 1 : 0);
}

void ifc_stub_set_hugepage_files(const char* prefix, uint64_t page_size, void* placement) {
  StubState& state = State();
  state.prefix = prefix;
  state.page_size = page_size;
  state.placement = placement;
}

const char* ifc_stub_hugepage_prefix(void) { return State().prefix.c_str(); }
uint64_t ifc_stub_hugepage_size(void) { return State().page_size; }
void* ifc_stub_hugepage_placement(void) { return State().placement; }

void ifc_stub_set_clear_huge_pages_result(int result) { State().clear_result = result; }

void ifc_stub_reset(void) {
  StubState& state = State();
  for (uint32_t i = 0; i < state.context.num_hugepages && i < IFC_MAX_HUGEPAGES; ++i) {
    const ifc_hugepage& page = state.context.hugepages[i];
    // Has to come before the assignment below, which wipes the table that holds these addresses.
    if (page.virt != nullptr) munmap(page.virt, page.size);
  }
  // Assigned in place, so a pointer obtained from ifc_env_get keeps pointing at the context.
  state = StubState{};
}

}  // extern "C"
