// Printers and queries of buffers.
#include "virtual/buffers.h"

#include <stdexcept>

namespace nyra::compile::buffer {
namespace {

// Letter, then the quotient and remainder of the signed id by 2^32 (truncating toward zero).
std::ostream& PrintBuffer(std::ostream& os, char letter, int64_t id) {
  // Ids of one subgraph share their upper half: 3 * 2^32 + 7 in a DATA buffer prints as D3.7. A
  // negative id keeps its sign in the remainder, so -1 prints as D0.-1.
  constexpr int64_t kHalf = int64_t{1} << 32;
  return os << letter << id / kHalf << '.' << id % kHalf;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Buffer<DATA>& b) {
  return PrintBuffer(os, 'D', b.id);
}
std::ostream& operator<<(std::ostream& os, const Buffer<WEIGHT>& b) {
  return PrintBuffer(os, 'W', b.id);
}
std::ostream& operator<<(std::ostream& os, const Buffer<ACC>& b) {
  return PrintBuffer(os, 'A', b.id);
}
std::ostream& operator<<(std::ostream& os, const Buffer<SPILL>& b) {
  return PrintBuffer(os, 'S', b.id);
}

std::ostream& operator<<(std::ostream& os, const BufferVariant& b) {
  // A valueless variant prints nothing, since std::visit would throw on it.
  if (b.valueless_by_exception()) return os;
  // Each alternative needs its own printer above: a kind without one would convert back to
  // BufferVariant and recurse into this operator.
  std::visit([&os](const auto& buf) { os << buf; }, b);
  return os;
}

bool IsZeroBuf(const BufferVariant& b) {
  struct Visitor {
    bool operator()(const Buffer<DATA>& x) const { return x.id == 0; }
    bool operator()(const Buffer<WEIGHT>& x) const { return x.id == 0; }
    bool operator()(const Buffer<ACC>& x) const { return x.id == 0; }
    // Id 0 is an ordinary spill buffer, so callers cannot use it as a marker for an absent
    // operand.
    bool operator()(const Buffer<SPILL>&) const { return false; }
  };
  // Valueless counts as not zero here, whereas BufType throws for it.
  if (b.valueless_by_exception()) return false;
  return std::visit(Visitor{}, b);
}

Memory BufType(const BufferVariant& b) {
  struct Visitor {
    Memory operator()(const Buffer<DATA>&) const { return Memory::DATA_MEM; }
    Memory operator()(const Buffer<WEIGHT>&) const { return Memory::WEIGHT_MEM; }
    Memory operator()(const Buffer<ACC>&) const { return Memory::ACC_MEM; }
    Memory operator()(const Buffer<SPILL>&) const { return Memory::DDR_MEM; }
  };
  if (b.valueless_by_exception()) throw std::runtime_error("Unknown Memory value from XBuf.");
  return std::visit(Visitor{}, b);
}

}  // namespace nyra::compile::buffer
