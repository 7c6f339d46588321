// The hugepage set-up of the MCDMA library on the Intel card, which is this system's own code:
// four hugepage files mapped, their physical addresses from the address service, and the
// library's page table, contiguous regions and reserved request slots filled in.
#pragma once

#include <cstdint>
#include <string>

#include "ip-api/orvik-huge-pages/phys_addr_resolver.h"
#include "platform/mcdma/mcdma.h"

namespace nyra::axo::intel {

// The page files: path prefix (a file is "<prefix>_<i>_<pid>") and page size. `placement`, when
// not null, is where the pages go back to back (mapped with MAP_FIXED_NOREPLACE); null lets the
// kernel choose, as the card set-up does.
struct HugePageFiles {
  std::string prefix;
  std::uint64_t page_size;
  void* placement = nullptr;
};

// "/dev/hugepages/perfq_example_page", 1 GiB pages.
HugePageFiles CardHugePageFiles();

// Maps the four pages into `env` and returns 0, or returns -1 at the first failing step (after
// its message) with no page of this call left mapped and no file of it left behind.
int ProbeAndMapHugepage(ifc_env_ctx& env, const HugePageFiles& files,
                        const PhysAddrResolver& resolver);

}  // namespace nyra::axo::intel

// Called by the MCDMA library's environment set-up; 0 on success, -1 on failure.
extern "C" int probe_and_map_hugepage(void);
