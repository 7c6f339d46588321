// Buffer kinds, the buffer template and the buffer variant shared by instructions, scheduler,
// allocator and translator plug-ins; the layouts here cross the plug-in boundary unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <variant>

#include <nop/structure.h>

#include "virtual/memory.h"

namespace nyra::compile::buffer {

// Kind tags. Their order is the order of the BufferVariant alternatives.
struct DATA {};
struct WEIGHT {};
struct ACC {};
struct SPILL {};

// One buffer of a kind; id 0 marks an unset optional operand.
template <typename Kind>
struct Buffer {
  int64_t id = 0;

  friend constexpr bool operator==(const Buffer&, const Buffer&) = default;
  friend constexpr auto operator<=>(const Buffer&, const Buffer&) = default;

  NOP_STRUCTURE(Buffer, id);
};

using DBuf = Buffer<DATA>;
using WBuf = Buffer<WEIGHT>;
using ABuf = Buffer<ACC>;
using SBuf = Buffer<SPILL>;

// Alternatives in this order: the index is stored in plug-in maps and instruction-stream files.
// std::variant orders by alternative index first, then by id.
using BufferVariant = std::variant<Buffer<DATA>, Buffer<WEIGHT>, Buffer<ACC>, Buffer<SPILL>>;
using XBuf = BufferVariant;

// The unset buffer of each memory, for operands an instruction does not use.
inline constexpr Buffer<ACC> ZERO_BUFFER{};
inline constexpr Buffer<WEIGHT> W_ZERO_BUFFER{};
inline constexpr Buffer<DATA> D_ZERO_BUFFER{};

// A modifiable reference to a buffer field inside an instruction, tagged with its kind, so that
// callers can redirect an operand in place.
using BufferRef =
    std::variant<std::reference_wrapper<Buffer<DATA>>, std::reference_wrapper<Buffer<WEIGHT>>,
                 std::reference_wrapper<Buffer<ACC>>, std::reference_wrapper<Buffer<SPILL>>>;

std::ostream& operator<<(std::ostream& os, const Buffer<DATA>& b);
std::ostream& operator<<(std::ostream& os, const Buffer<WEIGHT>& b);
std::ostream& operator<<(std::ostream& os, const Buffer<ACC>& b);
std::ostream& operator<<(std::ostream& os, const Buffer<SPILL>& b);
// Exported: the translator plug-ins resolve this printer by name.
std::ostream& operator<<(std::ostream& os, const BufferVariant& b);

// True for a DATA, WEIGHT or ACC buffer with id 0; a SPILL buffer is never unset.
bool IsZeroBuf(const BufferVariant& b);

// The memory a buffer kind lives in; throws for a valueless variant.
Memory BufType(const BufferVariant& b);

static_assert(sizeof(Buffer<DATA>) == 8 && alignof(Buffer<DATA>) == 8);
static_assert(sizeof(Buffer<SPILL>) == 8);
static_assert(sizeof(BufferVariant) == 16 && alignof(BufferVariant) == 8);

}  // namespace nyra::compile::buffer

template <typename Kind>
struct std::hash<nyra::compile::buffer::Buffer<Kind>> {
  size_t operator()(const nyra::compile::buffer::Buffer<Kind>& b) const noexcept {
    return static_cast<size_t>(b.id);
  }
};

// A buffer of any kind: the alternative index, then the id, folded into a seed that starts at 0
// by seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2).
template <>
struct std::hash<nyra::compile::buffer::BufferVariant> {
  size_t operator()(const nyra::compile::buffer::BufferVariant& b) const noexcept {
    const auto fold = [](uint64_t seed, uint64_t value) {
      return seed ^ (value + uint64_t{0x9e3779b9} + (seed << 6) + (seed >> 2));
    };
    const uint64_t id =
        std::visit([](const auto& held) { return static_cast<uint64_t>(held.id); }, b);
    return static_cast<size_t>(fold(fold(0, b.index()), id));
  }
};
