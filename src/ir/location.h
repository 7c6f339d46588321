// The debug record that ties an emitted instruction to the IR tensor, tile and matrix tile it
// computes. The translator plug-ins read it in memory and write it into their simulator
// records, so its members, their order and the libnop list are shared by every deliverable.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nop/structure.h>

#include "ir/tensor.h"
#include "ir/tile_records.h"

namespace nyra::debug {

struct Location {
  int64_t instr_id = 0;  // the instruction's id, set only by the translator plug-ins
  ir::Tensor tensor;
  compile::Dependencies deps;
  int32_t b = 0;      // batch element
  int32_t pane = 0;   // channel pane
  int32_t off_y = 0;  // added to otile's start row to place the tile in the output tensor
  int32_t off_x = 0;  // added to otile's start column
  bool skip_ref_check = false;
  bool skip_trace = false;  // not serialised
  // The matrix tile of the matrix-multiply path.
  int32_t b_st = 0;
  int32_t pos_x = 0;
  int32_t pos_y = 0;
  int32_t width = 0;
  int32_t height = 0;

  NOP_STRUCTURE(Location, instr_id, tensor, deps, b, pane, off_y, off_x, skip_ref_check, b_st,
                pos_x, pos_y, width, height);
};

// Layout shared with the plug-ins, expressed over the sizes of the embedded IR records.
namespace location_layout {
inline constexpr std::size_t kDepsOffset =
    (8 + sizeof(ir::Tensor) + alignof(compile::Dependencies) - 1) / alignof(compile::Dependencies) *
    alignof(compile::Dependencies);
inline constexpr std::size_t kScalarsOffset = kDepsOffset + sizeof(compile::Dependencies);
}  // namespace location_layout

// offsetof over records that hold standard containers is exact with the compilers we build
// with; the checks pin the layout the plug-ins are built against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Location, instr_id) == 0);
static_assert(offsetof(Location, tensor) == 8);
static_assert(offsetof(Location, deps) == location_layout::kDepsOffset);
static_assert(offsetof(Location, b) == location_layout::kScalarsOffset);
static_assert(offsetof(Location, pane) == location_layout::kScalarsOffset + 4);
static_assert(offsetof(Location, off_y) == location_layout::kScalarsOffset + 8);
static_assert(offsetof(Location, off_x) == location_layout::kScalarsOffset + 12);
static_assert(offsetof(Location, skip_ref_check) == location_layout::kScalarsOffset + 16);
static_assert(offsetof(Location, skip_trace) == location_layout::kScalarsOffset + 17);
static_assert(offsetof(Location, b_st) == location_layout::kScalarsOffset + 20);
static_assert(offsetof(Location, pos_x) == location_layout::kScalarsOffset + 24);
static_assert(offsetof(Location, pos_y) == location_layout::kScalarsOffset + 28);
static_assert(offsetof(Location, width) == location_layout::kScalarsOffset + 32);
static_assert(offsetof(Location, height) == location_layout::kScalarsOffset + 36);
static_assert(sizeof(Location) == location_layout::kScalarsOffset + 40);
#pragma GCC diagnostic pop

}  // namespace nyra::debug
