// The IP's memories and the allocator's placement of one buffer in them; both cross to the
// translator plug-ins by layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace nyra::compile {

enum class Memory : int32_t {
  DATA_MEM = 0,
  WEIGHT_MEM = 1,
  CODE_MEM = 2,
  ACC_MEM = 3,
  DDR_MEM = 4,
};

// Covers `offset` up to `offset` + `size` - 1 of `mem`, in the allocator's unit for that memory.
struct PhysicalBuffer {
  Memory mem = Memory::DATA_MEM;
  int32_t offset = 0;
  int32_t size = 0;

  friend bool operator==(const PhysicalBuffer&, const PhysicalBuffer&) = default;
};

static_assert(sizeof(Memory) == 4);
static_assert(sizeof(PhysicalBuffer) == 12 && alignof(PhysicalBuffer) == 4);
static_assert(offsetof(PhysicalBuffer, mem) == 0 && offsetof(PhysicalBuffer, offset) == 4 &&
              offsetof(PhysicalBuffer, size) == 8);

namespace sync {
// Writes DATA, WEIGHT, CODE, ACC or DDR; a value outside the enum writes nothing.
std::ostream& operator<<(std::ostream& os, Memory m);
}  // namespace sync

}  // namespace nyra::compile
