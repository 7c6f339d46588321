// Code generation of convolution-layout subgraphs of the bf16 road on the second-generation IP:
// the compile visitor that turns each tile record into virtual instructions (graph input loads,
// bf16 convolutions, fused bf16 activations, casts and type conversions, max pooling,
// upsampling, output stores), and the buffer merge its handlers share.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ir/nodes.h"
#include "virtual/bf16/mem_alloc_orvik2c.h"
#include "virtual/buffers.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/data_deps.h"

namespace nyra::compile {

// The lowest finite bf16 value (-3.3895314e38): what padded positions of a bf16 max pool hold.
inline constexpr uint16_t BF16_MIN_VAL = 0xFF7F;

// One buffer of `bufs` is returned unchanged, whatever its kind. Several (or none) are joined by
// one MergeSubTiles, through the cache, into a new weight buffer (`weight`) or data buffer of
// height oH and width oW; every element must already be of that kind (fatal otherwise).
buffer::BufferVariant MergeXBufVec(instructions::CachedCodeEmitter& emitter, bool weight,
                                   const std::vector<buffer::BufferVariant>& bufs, int32_t oH,
                                   int32_t oW, int32_t batch);

// The visitor of the second-generation IP's convolution-layout subgraphs. It keeps the integer
// visitor's state and its handlers of the integer kinds (ActRegular, ActResidual, Upsampling,
// Concatenate, QuantizedTransConv2d, Pad) and brings its own for the rest; every tensor's
// on-chip memory comes from the subgraph's memory allocations.
class CompileVisitorBf16 : public CompileVisitor {
 public:
  // As the integer visitor; then computes and validates the subgraph's memory allocations
  // (conflicts are logged, lookups of unknown ids throw std::out_of_range).
  CompileVisitorBf16(const Arch& arch, const CCfg& ccfg, Relations& relations,
                     const NodeParameterMap& params, instructions::CachedCodeEmitter& emitter,
                     const IoOffsetMap& io_offset, const IoOffsetMap& io_output_offset,
                     int32_t weight_copies, std::map<int32_t, int32_t>& weight_copy_next,
                     int32_t batch, const Relations& graph_relations);

  using CompileVisitor::operator();

  // Makes `d` the current record, runs its node's handler of this visitor and records the
  // node's output shape. Kinds without a handler are fatal.
  void Compile(const Dependencies& d) override;

  // Stores the pieces of `d`'s node when an OutputNode reads it: one StoreTile per piece, or
  // two (one per channel half, widened to float32) behind a bf16-to-float32 Cast.
  void StoreOutputs(const Dependencies& d);

  // ---- Handlers ----

  // Loads the input window of the current tile into data memory: one small-channel load, one
  // load per channel block, or float32 blocks converted to bf16 in pairs while loading.
  // Throws std::runtime_error when float32 channels are not a multiple of channels / 4.
  void operator()(const ir::Var& node);
  // Per output pane, input piece and data buffer one LoadWeight and the decomposition's
  // convolutions; see CompileConvBf16.
  void operator()(const ir::Conv2d& node);
  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::TransConv2d& node);
  // The output names the input's pieces; nothing is emitted.
  void operator()(const ir::Cast& node);
  // Int32 accumulators to bf16 by ActRegular, bf16 to int8 and int8/float32 to bf16 by
  // ConvertType, reading the node's conversion parameters.
  void operator()(const ir::ConvertType& node);
  // One RunMaxPoolBf16 (bf16 output) or RunMaxPool per data buffer of the input.
  void operator()(const ir::MaxPool2d& node);
  // One LoadWeight of the row and column tables, then one Upsampling per data buffer.
  void operator()(const ir::UpsamplingFp& node);
  // Per accumulator sub-tile and channel half one LoadWeight of the group's parameter block
  // and one ActRegular / ActResidual; with use_small_acc_mem the sub-tiles of a half are
  // merged. Throws std::logic_error naming the node when a piece has no sub-tile or tile maps,
  // or several sub-tiles without use_small_acc_mem.
  void operator()(const ir::ActRegularBf16& node);
  void operator()(const ir::ActResidualBf16& node);

  // The convolution handler, T = Conv2d, QuantizedConv2d or TransConv2d: ordinary, depthwise
  // or grouped (integer input only) path by the node's groups. Throws std::invalid_argument
  // for an accumulator sub-tile limit below 1; std::runtime_error for groups below 1, a bf16
  // grouped convolution or input channels that are not a multiple of a data pane;
  // std::logic_error for a grouped input without pieces.
  template <typename T>
  void CompileConvBf16(const T& n);

  MemoryAllocations memory_allocations_;  // of every tensor of the subgraph
};

}  // namespace nyra::compile
