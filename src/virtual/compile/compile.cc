// The integer subgraph compile driver: tile sizes and dependency records from the tiling,
// one visitor per output tile, batch element and subgraph output, and the batch rule that
// ties every later batch's instructions to batch 0's.
#include "virtual/compile/compile.h"

#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "config/compile_checks.h"
#include "virtual/bf16/brain_float_emit_high_code.h"
#include "virtual/cached_code_emitter.h"
#include "virtual/data_deps.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"

namespace nyra::compile {
namespace {

using instructions::CachedCodeEmitter;
using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::LoadWeight;

bool HasChannelAxis(const ir::Tensor& tensor) {
  const std::vector<char>& letters = tensor.shape.layout.letters;
  return std::find(letters.begin(), letters.end(), 'C') != letters.end();
}

// What every visitor of one Compile call is built from, besides its batch and its output's
// weight-copy map.
struct VisitorFrame {
  const Arch& arch;
  const CCfg& ccfg;
  Relations& relations;
  const NodeParameterMap& params;
  CachedCodeEmitter& emitter;
  const IoOffsetMap& io_offset;
  const IoOffsetMap& io_output_offset;
  const Relations& graph_relations;
  const std::map<std::string, int64_t>& output_batch_span;
};

// One output tile: every record compiled in list order, then every record's results stored.
template <typename Visitor>
void EmitTile(const VisitorFrame& frame, int32_t batch,
              std::map<int32_t, int32_t>& weight_copy_next,
              const std::vector<Dependencies>& records) {
  Visitor visitor(frame.arch, frame.ccfg, frame.relations, frame.params, frame.emitter,
                  frame.io_offset, frame.io_output_offset, /*weight_copies=*/1, weight_copy_next,
                  batch, frame.graph_relations);
  visitor.output_batch_span = &frame.output_batch_span;
  for (const Dependencies& d : records) visitor.Compile(d);
  for (const Dependencies& d : records) visitor.StoreOutputs(d);
}

void EmitTile(CompileVisitorKind kind, const VisitorFrame& frame, int32_t batch,
              std::map<int32_t, int32_t>& weight_copy_next,
              const std::vector<Dependencies>& records) {
  switch (kind) {
    case CompileVisitorKind::kInteger:
      EmitTile<CompileVisitor>(frame, batch, weight_copy_next, records);
      return;
    case CompileVisitorKind::kOrvik1:
      EmitTile<CompileVisitorOrvik1>(frame, batch, weight_copy_next, records);
      return;
    case CompileVisitorKind::kBf16:
      EmitTile<CompileVisitorBf16>(frame, batch, weight_copy_next, records);
      return;
  }
}

// Bytes of one batch element of an I/O tensor. The areas are laid out in bytes, so a batch
// element of a wider type (the bf16 road's bf16 and float32 tensors) is its element count times
// the element size. An area with channels holds them in blocks of min(L, C) lanes (L: the lanes
// of a data word, Arch.channels / element size), so an element of more than L channels, not a
// multiple of L, spans its last block whole.
int64_t BatchElementBytes(const ir::Shape& shape, int32_t batches, int32_t element_bytes,
                          int32_t channels) {
  const int64_t plain = int64_t{shape.size} / batches * element_bytes;
  const std::vector<char>& letters = shape.layout.letters;
  if (std::find(letters.begin(), letters.end(), 'C') == letters.end()) return plain;
  const int64_t c = shape.DimOf('C');
  const int64_t lanes = std::min<int64_t>(channels / element_bytes, c);
  if (lanes <= 0 || c % lanes == 0) return plain;
  return plain / c * RoundUpTo(c, lanes);
}

// Bytes of one batch element of an I/O tensor; a tensor without a node of the subgraph counts
// 1 byte an element.
int64_t OffsetStep(const ir::Shape& shape, int32_t batches, const Relations& relations,
                   int32_t channels, const std::string& name) {
  int32_t element_bytes = 1;
  if (const auto node = relations.ops.find(name); node != relations.ops.end()) {
    const ir::DataType type = node->second.Visit(GetTensor{}).type;
    element_bytes = ir::type_map.at(static_cast<size_t>(type)).size_bytes;
  }
  return BatchElementBytes(shape, batches, element_bytes, channels);
}

// Moves each offset on by one batch element of its tensor.
void AdvanceOffsets(IoOffsetMap& offsets, const ShapeMap& shapes, int32_t batches,
                    const Relations& relations, int32_t channels) {
  for (auto& [name, offset] : offsets) {
    offset += static_cast<int32_t>(OffsetStep(shapes.at(name), batches, relations, channels, name));
  }
}

void SetSecondId(InstructionVariant& instr, InstrId id) {
  std::visit([id](auto& i) { i.id2 = id; }, instr);
}

// "Cannot satisfy tile constraints", naming the subgraph (its position in the cut, from the
// id base), its first and last node, graph inputs and constants aside, and the configuration's
// tile limits: the options, not the network, are what a host can change.
[[noreturn]] void ThrowNoTileSize(const Relations& relations, int64_t id_base, const CCfg& ccfg) {
  std::vector<std::string> nodes;
  for (const std::string& id : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    if (node.is<ir::Var>() || node.is<ir::OutputNode>() || node.is<ir::FloatVecConstant>() ||
        node.is<ir::Int32VecConstant>() || node.is<ir::Int8VecConstant>()) {
      continue;
    }
    nodes.push_back(id);
  }
  std::string text = "Cannot satisfy tile constraints: subgraph " + std::to_string(id_base >> 32);
  if (!nodes.empty()) text += " (nodes '" + nodes.front() + "' to '" + nodes.back() + "')";
  throw std::invalid_argument(text +
                              " has no tile size within the tile height, width and area limits "
                              "(max_tile_height " +
                              std::to_string(int{ccfg.max_tile_height}) + ", max_tile_width " +
                              std::to_string(int{ccfg.max_tile_width}) +
                              " of the compiler configuration)");
}

}  // namespace

bool IsNonConvGraph(const Relations& relations) {
  for (const auto& entry : relations.ops) {
    const ir::InternalNodeVariant& node = entry.second;
    if (const auto* input = node.get<ir::Var>(); input && HasChannelAxis(input->output)) {
      return false;
    }
    if (const auto* output = node.get<ir::OutputNode>()) {
      if (std::any_of(output->outputs.begin(), output->outputs.end(), HasChannelAxis)) return false;
    }
  }
  return true;
}

CompileVisitorKind SelectCompileVisitor(const Arch& arch) {
  if (arch.has_axo2) return CompileVisitorKind::kBf16;
  if (IsOrvik1(arch)) return CompileVisitorKind::kOrvik1;
  return CompileVisitorKind::kInteger;
}

CodeEmitter<InstructionVariant> Compile(const Arch& arch, const CCfg& ccfg, Relations& relations,
                                        const NodeParameterMap& params, IoOffsetMap io_offset,
                                        IoOffsetMap io_output_offset, const ShapeMap& input_shapes,
                                        const ShapeMap& output_shapes, int64_t id_base,
                                        const Relations& graph_relations) {
  CodeEmitter<InstructionVariant> code(id_base);
  CachedCodeEmitter emitter(code);

  // Everything that can make the subgraph unusable is rejected before the first instruction.
  if (input_shapes.empty()) {
    throw std::logic_error("Expected at least one subgraph input shape to take the batch from");
  }
  for (const auto& entry : relations.ops) {
    if (const auto* input = entry.second.get<ir::Var>()) CheckConvLayoutInput(*input);
  }
  const CompileVisitorKind kind = SelectCompileVisitor(arch);
  const int32_t batches = input_shapes.begin()->second.at(0);

  const std::optional<TileSizeMap> tile_sizes = GetTileSize(relations, arch, ccfg);
  if (!tile_sizes) ThrowNoTileSize(relations, id_base, ccfg);
  const DependencyMap dependencies = GetDependencies(relations, *tile_sizes, false);
  if (dependencies.empty()) throw std::logic_error("No data dependencies were found");

  std::map<std::string, int64_t> output_batch_span;
  for (const auto& [name, offset] : io_output_offset) {
    output_batch_span[name] =
        OffsetStep(output_shapes.at(name), batches, relations, arch.channels, name);
  }
  const VisitorFrame frame{arch,
                           ccfg,
                           relations,
                           params,
                           emitter,
                           io_offset,
                           io_output_offset,
                           graph_relations,
                           output_batch_span};
  std::list<InstrId>& order = code.program_order;
  for (int32_t b = 0; b < batches; ++b) {
    const bool started_empty = order.empty();
    const auto last_before = started_empty ? order.end() : std::prev(order.end());
    for (const auto& output : dependencies) {
      std::map<int32_t, int32_t> weight_copy_next;
      for (const auto& tile : output.second) {
        EmitTile(kind, frame, b, weight_copy_next, tile.second);
      }
    }
    AdvanceOffsets(io_offset, input_shapes, batches, relations, arch.channels);
    AdvanceOffsets(io_output_offset, output_shapes, batches, relations, arch.channels);
    LinkBatchToBatchZero(code, started_empty ? order.begin() : std::next(last_before), b);
  }
  return code;
}

void LinkBatchToBatchZero(CodeEmitter<InstructionVariant>& code, std::list<InstrId>::iterator first,
                          int32_t batch) {
  if (batch == 0) {
    for (const InstrId id : code.program_order) SetSecondId(code.instructions.at(id).first, id);
    return;
  }
  auto cursor = code.program_order.begin();
  for (auto it = first; it != code.program_order.end(); ++it) {
    InstructionVariant& instr = code.instructions.at(*it).first;
    if (std::holds_alternative<LoadWeight>(instr)) {
      throw std::logic_error("Unexpected LoadWeight in batch " + std::to_string(batch));
    }
    // Batch elements share their weights, so batch 0's weight loads have no counterpart.
    while (cursor != code.program_order.end() &&
           std::holds_alternative<LoadWeight>(code.instructions.at(*cursor).first)) {
      ++cursor;
    }
    CHECK(cursor != code.program_order.end()) << "No batch #0 instruction left for " << *it;
    const InstrId batch0_id = *cursor;
    const InstructionVariant* batch0_instr_p = &code.instructions.at(batch0_id).first;
    const int32_t b0_instr_batch = instructions::GetBatchIndex(*batch0_instr_p);
    CHECK(b0_instr_batch == 0) << batch0_id << " not in batch #0";
    CHECK(batch0_instr_p->index() == instr.index())
        << " Batch #0 instruction " << batch0_id << " " << *batch0_instr_p
        << " of different type than " << *it << " " << instr;
    SetSecondId(instr, batch0_id);
    ++cursor;
  }
}

}  // namespace nyra::compile
