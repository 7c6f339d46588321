// What the regular and residual activation handlers share: the row layout of a channel
// group's parameter block, and the walk over a convolution's accumulator sub-tiles that loads
// the group's block, emits one activation per sub-tile and joins the sub-tiles' results.
#pragma once

#include <glog/logging.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/ccfg.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/instructions.h"

namespace nyra::compile::act_internal {

// One section of a parameter block: whether the node has it and its height in weight-memory
// rows.
struct Section {
  bool present = false;
  int32_t rows = 0;
};

// The row offset of every section, -1 for an absent one, and the block's row count.
template <std::size_t N>
struct BlockLayout {
  std::array<int32_t, N> offsets{};
  int32_t rows = 0;
};

// The present sections follow each other in the given order.
template <std::size_t N>
BlockLayout<N> LayOutBlock(const std::array<Section, N>& sections) {
  BlockLayout<N> layout;
  for (std::size_t s = 0; s < N; ++s) {
    layout.offsets[s] = sections[s].present ? layout.rows : -1;
    if (sections[s].present) layout.rows += sections[s].rows;
  }
  return layout;
}

// Section heights in rows.
inline constexpr int32_t kBiasRows = 4;
inline constexpr int32_t kActRows = 8;
inline constexpr int32_t kRequantRows = 5;
inline constexpr int32_t kLeakyRows = 5;

// A weight-memory address `past` bytes into the blob at `offset`.
inline int32_t ParameterAddress(uint64_t offset, int64_t past = 0) {
  const int64_t address = static_cast<int64_t>(offset) + past;
  // The packer places every blob inside the 32-bit parameter area.
  CHECK(address >= 0 && address <= std::numeric_limits<int32_t>::max())
      << "Parameter address " << address << " outside the 32-bit parameter area";
  return static_cast<int32_t>(address);
}

// The accumulator records of activation `node` give every group's sub-tile geometry, and
// without `use_small_acc_mem` a group has no merge to join several sub-tiles: each record
// needs its sub-tiles and their tile maps, and without the option at most one sub-tile.
inline void CheckAccumulatorRecords(const std::vector<StructuredOutput>& records,
                                    bool small_acc_mem, const std::string& node) {
  for (std::size_t g = 0; g < records.size(); ++g) {
    const StructuredOutput& r = records[g];
    const std::string where =
        "Activation '" + node + "': the accumulator record of channel group " + std::to_string(g);
    if (r.outs.empty()) throw std::logic_error(where + " holds no sub-tile");
    if (r.tile_maps.empty()) throw std::logic_error(where + " holds no tile maps");
    // The sub-tiles come from the configuration's accumulator tile limits.
    if (!small_acc_mem && r.outs.size() > 1) {
      throw std::invalid_argument(where + " holds " + std::to_string(r.outs.size()) +
                                  " sub-tiles, which only use_small_acc_mem can merge: without "
                                  "it, max_acc_tile_height and max_acc_tile_width must cover "
                                  "the output tile");
    }
  }
}

// The fields every activation of one sub-tile of `output`'s channel group `group` carries, for
// every generation's `impl`: data buffer, location and id drawn in that order.
template <typename Act, typename Impl>
Act NewSubTileActivation(CompileVisitor& v, const ir::Tensor& output, int32_t group,
                         const TileMap& tile_map, buffer::WBuf weights, const Impl& impl) {
  instructions::IdGen& ids = *v.emitter.code().id_gen;
  Act act;
  act.dest = ids.NewBuffer<buffer::DATA>();
  act.param_buf = weights;
  act.loc = v.MakeLocation(output, group, tile_map.y, tile_map.x);
  act.id = ids.NewInstrId();
  act.batch_index = v.batch;
  act.out_stride = v.deps.otile.end_x - v.deps.otile.start_x + 1;
  act.osub_off = tile_map.osub_off;
  act.impl = impl;
  return act;
}

// The ActRegular of one sub-tile, reading the accumulator `acc`.
template <typename Impl>
instructions::ActRegular NewActRegular(CompileVisitor& v, const ir::Tensor& output, int32_t group,
                                       const TileMap& tile_map, buffer::ABuf acc,
                                       buffer::WBuf weights, const Impl& impl) {
  auto act =
      NewSubTileActivation<instructions::ActRegular>(v, output, group, tile_map, weights, impl);
  act.input_buf = acc;
  act.height = tile_map.otile.end_y - tile_map.otile.start_y + 1;
  act.width = tile_map.otile.end_x - tile_map.otile.start_x + 1;
  return act;
}

// The ActResidual of one sub-tile, adding the data tile `residual` to the accumulator `acc`.
template <typename Impl>
instructions::ActResidual NewActResidual(CompileVisitor& v, const ir::Tensor& output, int32_t group,
                                         const TileMap& tile_map, buffer::ABuf acc,
                                         buffer::DBuf residual, buffer::WBuf weights,
                                         const Impl& impl) {
  auto act =
      NewSubTileActivation<instructions::ActResidual>(v, output, group, tile_map, weights, impl);
  act.i0_buf = acc;
  act.i1_buf = residual;
  act.i0h = tile_map.otile.end_y - tile_map.otile.start_y + 1;
  act.i0w = tile_map.otile.end_x - tile_map.otile.start_x + 1;
  return act;
}

// The walk over `records` (one per channel group g, in order) of activation `node`: per
// sub-tile i a LoadWeight of the group's block (`rows` rows at `offset` + g x `group_size`)
// through the cache and the activation `make(g, tile map i, accumulator of sub-tile i, weight
// buffer)` built; then with `use_small_acc_mem` the activations and one MergeSubTiles of their
// results (CachedCodeEmitter::EmitMergedSubTiles), else the single activation through the
// cache (`set` is the activation kind's), its result recorded under `node`.
template <typename Set, typename Make>
void EmitActivations(CompileVisitor& v, Set& set, const std::string& node,
                     const std::vector<StructuredOutput>& records, uint64_t offset,
                     int32_t group_size, int32_t rows, Make make) {
  using Act = std::invoke_result_t<Make&, int32_t, const TileMap&, buffer::ABuf, buffer::WBuf>;
  const bool small_acc_mem = v.ccfg.use_small_acc_mem;
  CheckAccumulatorRecords(records, small_acc_mem, node);
  for (std::size_t g = 0; g < records.size(); ++g) {
    const StructuredOutput& r = records[g];
    const int32_t group = static_cast<int32_t>(g);
    const std::vector<TileMap> tile_maps = r.tile_maps.front();
    // The group's one weight load is kept at the first sub-tile, ahead of every activation.
    std::vector<Act> candidates;
    candidates.reserve(r.outs.size());
    for (std::size_t i = 0; i < r.outs.size(); ++i) {
      const buffer::WBuf weights = v.emitter.EmitLoadWeight(
          ParameterAddress(offset, int64_t{group} * group_size), rows, v.batch);
      const TileMap& tile_map = tile_maps.at(i);
      const buffer::ABuf acc = std::get<buffer::ABuf>(r.outs[i].buf);
      candidates.push_back(make(group, tile_map, acc, weights));
    }
    const buffer::DBuf result =
        small_acc_mem ? v.emitter.EmitMergedSubTiles(set, candidates, r.oh, r.ow, v.batch)
                      : std::get<buffer::DBuf>(v.emitter.EmitCached(set, candidates.front()));
    StructuredOutput record;
    record.outs.push_back(Output{result, v.deps});
    // Appended group by group, so that a failure leaves the groups done so far recorded.
    v.outputs[node].push_back(std::move(record));
  }
}

}  // namespace nyra::compile::act_internal
