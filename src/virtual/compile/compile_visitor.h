// The frame every integer node handler runs in: one visitor per output tile, batch element and
// subgraph output walks the tile's dependency records, dispatches each record to the handler
// of its node kind, and keeps what the handlers produced so that their consumers and the
// output stores find it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <nop/types/variant.h>

#include "ir/node_variant.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "ir/tensor.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/compile/structured_output.h"
#include "virtual/data_deps.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::debug {
struct Location;
}  // namespace nyra::debug

namespace nyra::compile {

class CCfg;

// Element offsets of the subgraph's inputs or outputs in external memory, by tensor name.
using IoOffsetMap = std::map<std::string, int32_t>;
// Tensor shapes by tensor name.
using ShapeMap = std::map<std::string, ir::Shape>;

// Node kinds that have no integer code generation: a record of one of them ends the process.
// A new emitter declares its overload in CompileVisitor and takes its kind off this list.
template <typename T>
concept NoIntegerCodegenNode = detail::OneOfTypes<
    T, ir::FloatVecConstant, ir::Int32VecConstant, ir::ReLU, ir::AddOp, ir::Quantize,
    ir::Dequantize, ir::Conv2d, ir::Clip, ir::QuantizedAdd, ir::QuantizedMul, ir::Requantize,
    ir::BiasAdd, ir::Cast, ir::Int8VecConstant, ir::OutputNode, ir::LeakyReLU, ir::SiLU, ir::HSwish,
    ir::Fc, ir::AvgPooling2d, ir::Mean, ir::UpsamplingFp, ir::MinMaxObserver, ir::MovingAvgObserver,
    ir::HistogramObserver, ir::LeakyReLUFp, ir::SiLUFp, ir::HSwishFp, ir::HardTanh, ir::TransConv2d,
    ir::GELU, ir::Sigmoid, ir::LayerNorm, ir::MatMul, ir::Attention, ir::ActRegularBf16,
    ir::ActResidualBf16, ir::ActInternal, ir::ConvertMatMulLayout, ir::MatReduceMax,
    ir::ConvertType, ir::Transpose>;

// Ends the process with "Unsupported node compilation for IR type " and `type_name`, followed
// by " (node '<node>')" when the node is known.
[[noreturn]] void FailUnsupportedNode(const char* type_name, const std::string& node = {});

// Throws std::logic_error unless the input has the four extents N, C, H, W that the tile
// loads address.
void CheckConvLayoutInput(const ir::Var& var);

// The integer visitor. Visitors are never deleted through a base pointer, so there is no
// virtual destructor.
class CompileVisitor {
 public:
  CompileVisitor(const Arch& arch, const CCfg& ccfg, Relations& relations,
                 const NodeParameterMap& params, instructions::CachedCodeEmitter& emitter,
                 const IoOffsetMap& io_offset, const IoOffsetMap& io_output_offset,
                 int32_t weight_copies, std::map<int32_t, int32_t>& weight_copy_next, int32_t batch,
                 const Relations& graph_relations);

  // Makes `d` the current record, runs its node's handler and records the node's output
  // shape.
  virtual void Compile(const Dependencies& d);

  // Stores the results of `d`'s node when the node's output leaves the subgraph: one
  // StoreTile per recorded channel group, written to the subgraph's output area.
  void StoreOutputs(const Dependencies& d);

  // ---- Handlers, one per node kind; each reads the current record `deps` ----

  // Loads the input window of the current tile, one LoadTile per channel group.
  void operator()(const ir::Var& node);
  // Lists the inputs' channel groups one after the other; emits nothing.
  void operator()(const ir::Concatenate& node);
  // One RunMaxPool per data tile the producer recorded.
  void operator()(const ir::MaxPool2d& node);
  // Nothing to emit or record: Compile records only its output shape.
  void operator()(const ir::Pad&) {}
  // Per output-channel group and input pane one LoadWeight of the weight block, then the
  // decomposition's convolutions; the accumulators chain from pane to pane.
  void operator()(const ir::QuantizedConv2d& node);
  void operator()(const ir::QuantizedTransConv2d& node);
  // Per channel group of the convolution's accumulators and per sub-tile one LoadWeight of
  // the group's parameter block and one ActRegular; with use_small_acc_mem one MergeSubTiles
  // of the group's sub-tiles. Throws std::logic_error naming the node for a group without
  // sub-tiles or tile maps, or of several sub-tiles without use_small_acc_mem.
  void operator()(const ir::ActRegular& node);
  // As the regular activation, each ActResidual also reading the first data tile of the same
  // channel group of the residual input. An empty accumulator list emits nothing.
  void operator()(const ir::ActResidual& node);
  // One LoadWeight of the scale tables, then one Upsampling per data tile of the producer.
  void operator()(const ir::Upsampling& node);

  // The convolution handler of both node kinds, T = QuantizedConv2d or QuantizedTransConv2d.
  // Throws std::invalid_argument for an accumulator sub-tile limit below 1, std::logic_error
  // for inconsistent producer records or channel counts, std::out_of_range when the input's
  // shape was not recorded; groups below 1 and inconsistent grouped panes are fatal.
  template <typename T>
  void CompileConv(const T& n);

  // The convolution that reads subgraph input `input` by kernel rows (ReadsByKernelRows), being
  // its only consumer; null if there is none.
  const ir::QuantizedConv2d* KernelRowReaderOf(const std::string& input) const;

  // One LoadTile of `window` (absolute input positions) of channel group `g` of input `node`.
  instructions::DBuf LoadInputWindow(const ir::Var& node, int32_t g, const Tile& window);

  template <NoIntegerCodegenNode T>
  void operator()(const T& node) {
    FailUnsupportedNode(typeid(T).name(), GetTensor{}(node).id);
  }
  void operator()(const nop::EmptyVariant&) {
    FailUnsupportedNode(typeid(nop::EmptyVariant).name());
  }

  // The debug location of an instruction of the current record's node: tag 0, the node's
  // output tensor, a copy of `deps` and the position (batch, channel group, sub-tile row,
  // sub-tile column).
  debug::Location MakeLocation(const ir::Tensor& output, int32_t group, int32_t row = 0,
                               int32_t col = 0) const;

  // The byte address of an element offset in external memory: offset x (a_width / 8).
  int32_t ByteAddress(int64_t element_offset) const;

  Dependencies deps;  // the record being compiled; starts with an empty node
  const Arch& arch;
  const CCfg& ccfg;
  Relations& relations;  // the subgraph's
  const NodeParameterMap& params;
  instructions::CachedCodeEmitter& emitter;
  // What the handlers produced, by output tensor name: one record per channel group.
  std::map<std::string, std::vector<StructuredOutput>> outputs;
  const IoOffsetMap& io_offset;         // the current batch element's input offsets
  const IoOffsetMap& io_output_offset;  // the current batch element's output offsets
  int32_t weight_copies;                // weight copies the convolution handler rotates through
  std::map<int32_t, int32_t>& weight_copy_next;  // next copy index per weight byte address
  ShapeMap output_shapes;                        // of every node compiled by this visitor
  int32_t batch;
  const Relations& graph_relations;  // the whole graph's, for the small-channel decisions
  // Bytes one batch element of each subgraph output spans, as the host reads it back; null:
  // the whole tensor.
  const std::map<std::string, int64_t>* output_batch_span = nullptr;

 protected:
  // Compile with the handlers of `self`, so that a derived visitor's own overloads take part.
  template <typename Self>
  void CompileWith(Self& self, const Dependencies& d) {
    deps = d;
    deps.op.Visit(self);
    const ir::Tensor output = deps.op.Visit(GetTensor{});
    output_shapes.insert_or_assign(output.id, output.shape);
  }
};

// The visitor of the first-generation chip: the integer visitor whose Compile dispatches to
// this class's overloads first, the chip's own fused-activation handlers.
class CompileVisitorOrvik1 final : public CompileVisitor {
 public:
  using CompileVisitor::CompileVisitor;
  using CompileVisitor::operator();

  void Compile(const Dependencies& d) override;

  // The integer visitor's activation handlers over the first-generation parameter records
  // and implementation records.
  void operator()(const ir::ActRegular& node);
  void operator()(const ir::ActResidual& node);
};

}  // namespace nyra::compile
