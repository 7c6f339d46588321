// Seeded random plain, depthwise, grouped and small-channel convolutions, tiled and emitted with
// the weight blobs the parameter pass computes for them: every weight load reads inside its
// node's blob, the loads of plain, small-channel and depthwise convolutions cover their blob
// byte for byte once, and every sub-tile's final accumulator is the end of a chain of one
// convolution per input pane the output-channel group reads.
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "virtual/instructions.h"
#include "virtual/parameter/pass_compute_parameters.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using buffer::WBuf;
using instructions::Convolution;
using instructions::DWConvolution;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::LoadWeight;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::Config;
using test::IntegerArch;
using test::Subgraph;

constexpr int32_t kLanes = 16;

enum class Kind { kPlain, kDepthwise, kGrouped, kSmall };

struct RandomCase {
  Kind kind;
  ir::InternalGraph graph;
  std::string config;
  std::string text;    // for the failure trace
  int32_t panes;       // of the convolution's input
  int32_t groups;      // output-channel groups of Arch.channels channels
  bool dense = false;  // a grouped weight of every input block that each group reads whole
};

// "in" -> "aconv" (a plain 1 x 1 sibling that puts "conv"'s blob behind its own) and
// "in" -> "conv", both graph outputs.
RandomCase MakeCase(Kind kind, std::mt19937& rng) {
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  RandomCase c{.kind = kind};
  const int32_t height = pick(6, 14);
  const int32_t width = pick(6, 14);
  const int32_t kh = pick(1, 3);
  const int32_t kw = pick(1, 3);
  ir::QuantizedConv2d attrs;
  attrs.strides = {pick(1, 2), pick(1, 2)};
  attrs.dilations = {1, 1};
  attrs.padding = {pick(0, kh - 1), pick(0, kh - 1), pick(0, kw - 1), pick(0, kw - 1)};
  attrs.groups = 1;
  int32_t in_channels = 0;
  int32_t weight_in = 0;
  switch (kind) {
    case Kind::kPlain:
      c.panes = pick(1, 3);
      c.groups = pick(1, 3);
      in_channels = c.panes * kLanes;
      attrs.dilations = {pick(1, 2), pick(1, 2)};
      break;
    case Kind::kDepthwise:
      c.groups = pick(1, 3);
      c.panes = c.groups;
      in_channels = c.groups * kLanes;
      attrs.groups = in_channels;
      attrs.dilations = {pick(1, 2), pick(1, 2)};
      break;
    case Kind::kGrouped: {
      static constexpr int32_t kCounts[] = {1, 2, 4};
      c.panes = kCounts[pick(0, 2)];
      c.groups = kCounts[pick(0, 2)];
      in_channels = c.panes * kLanes;
      // The channel padding widens a grouped weight to all input channels where there are
      // fewer output groups than panes, or where no stack of groups fits the blocks; a stacked
      // weight holds one block per output group.
      // Fewer output groups than panes keep to their own share of the panes only where the
      // weight blocks of the other panes are zero; these random weights fill every block.
      c.dense = (c.groups >= c.panes && c.panes > 1 && pick(0, 1) == 1) || c.groups < c.panes;
      weight_in = c.groups >= c.panes && !c.dense ? kLanes : in_channels;
      attrs.groups = 2;
      break;
    }
    case Kind::kSmall:
      c.panes = 1;
      c.groups = pick(1, 3);
      in_channels = pick(1, 8);
      weight_in = kLanes;
      break;
  }
  attrs.output_channels = c.groups * kLanes;

  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", 1, in_channels, height, width);
  ir::QuantizedConv2d sibling;
  sibling.strides = {1, 1};
  sibling.dilations = {1, 1};
  sibling.groups = 1;
  sibling.output_channels = kLanes;
  const ir::Tensor a = b.ConvFrom("aconv", in, sibling, 1, 1, kind == Kind::kSmall ? kLanes : 0);
  const ir::Tensor conv = b.ConvFrom("conv", in, attrs, kh, kw, weight_in);
  b.Output({a, conv});
  c.graph = b.graph();

  c.config = "max_tile_height: " + std::to_string(pick(4, 12)) +
             "\nmax_tile_width: " + std::to_string(pick(4, 12)) +
             "\nmax_acc_tile_height: " + std::to_string(pick(1, 6)) +
             "\nmax_acc_tile_width: " + std::to_string(pick(1, 6));
  std::ostringstream text;
  text << "kind " << static_cast<int>(kind) << ", in " << in_channels << "x" << height << "x"
       << width << ", kernel " << kh << "x" << kw << ", strides " << attrs.strides.h << ","
       << attrs.strides.w << ", dilations " << attrs.dilations.h << "," << attrs.dilations.w
       << ", groups " << attrs.groups << ", out " << attrs.output_channels << ", " << c.config;
  c.text = text.str();
  return c;
}

// The convolution-type instruction that wrote accumulator `acc`.
struct Writer {
  ABuf acc;  // its accumulator input
  DBuf dbuf;
  WBuf wbuf;
  bool accumulate;
};

std::map<int64_t, Writer> Writers(const instructions::CodeEmitter<InstructionVariant>& code) {
  std::map<int64_t, Writer> writers;
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (const auto* c = std::get_if<Convolution>(&instr)) {
      writers[c->dest.id] = Writer{c->acc, c->dbuf, c->wbuf, c->accumulate};
    }
    if (const auto* c = std::get_if<DWConvolution>(&instr)) {
      writers[c->dest.id] = Writer{c->acc, c->dbuf, c->wbuf, c->accumulate};
    }
  }
  return writers;
}

// The panes that output-channel group g reads, in order.
std::vector<int32_t> PanesOfGroup(const RandomCase& c, int32_t g) {
  const bool all_panes =
      c.kind == Kind::kPlain || c.kind == Kind::kSmall || (c.kind == Kind::kGrouped && c.dense);
  if (all_panes) {
    std::vector<int32_t> all;
    for (int32_t i = 0; i < c.panes; ++i) all.push_back(i);
    return all;
  }
  if (c.kind == Kind::kDepthwise) return {g};
  if (c.groups >= c.panes) return {g / (c.groups / c.panes)};
  const int32_t r = c.panes / c.groups;
  std::vector<int32_t> selected;
  for (int32_t j = 0; j < r; ++j) selected.push_back(g * r + j);
  return selected;
}

// Follows the chain that ends in each sub-tile accumulator of "conv" back to its start.
void CheckChains(const RandomCase& c, const CompileVisitor& v,
                 const instructions::CodeEmitter<InstructionVariant>& code) {
  const std::map<int64_t, Writer> writers = Writers(code);
  const std::vector<StructuredOutput>& panes = v.outputs.at("in");
  ASSERT_EQ(static_cast<int32_t>(panes.size()), c.panes);
  const std::vector<StructuredOutput>& groups = v.outputs.at("conv");
  ASSERT_EQ(static_cast<int32_t>(groups.size()), c.groups);
  for (int32_t g = 0; g < c.groups; ++g) {
    const std::vector<int32_t> read = PanesOfGroup(c, g);
    for (const Output& out : groups[static_cast<size_t>(g)].outs) {
      std::vector<Writer> chain;
      for (ABuf acc = std::get<ABuf>(out.buf); acc.id != 0; acc = chain.back().acc) {
        ASSERT_TRUE(writers.contains(acc.id)) << "no writer of accumulator " << acc.id;
        chain.push_back(writers.at(acc.id));
      }
      ASSERT_EQ(chain.size(), read.size()) << "group " << g;
      for (size_t i = 0; i < read.size(); ++i) {
        const Writer& w = chain[read.size() - 1 - i];  // the chain was walked backwards
        EXPECT_EQ(w.dbuf, std::get<DBuf>(panes[static_cast<size_t>(read[i])].outs.at(0).buf));
        EXPECT_EQ(w.accumulate, c.kind != Kind::kDepthwise && i > 0);
      }
    }
  }
}

TEST(ConvolutionProperty, LoadsStayInTheirBlobsAndChainsSpanThePanes) {
  std::mt19937 rng(20250607);
  const Arch arch = IntegerArch(kLanes);
  int compiled = 0;
  for (int n = 0; n < 48; ++n) {
    const RandomCase c = MakeCase(static_cast<Kind>(n % 4), rng);
    SCOPED_TRACE(c.text);
    const CCfg ccfg = Config(c.config);
    ir::InternalModule module;
    module.functions["main"] = c.graph;
    const NodeParameterMap params = PassComputeParameters(module, arch, ccfg).parameters.at("main");

    Subgraph sub(c.graph);
    const std::optional<TileSizeMap> sizes = GetTileSize(sub.relations, arch, ccfg);
    if (!sizes) continue;
    ++compiled;
    const DependencyMap deps = GetDependencies(sub.relations, *sizes, false);
    instructions::CodeEmitter<InstructionVariant> code(int64_t{3} << 32);
    instructions::CachedCodeEmitter emitter(code);
    std::map<InstrId, std::string> node_of;  // the node whose handler appended the load
    for (const auto& [output, tiles] : deps) {
      std::map<int32_t, int32_t> weight_copy_next;
      for (const auto& tile : tiles) {
        CompileVisitor v(arch, ccfg, sub.relations, params, emitter, sub.input_offsets,
                         sub.output_offsets, 1, weight_copy_next, 0, sub.relations);
        for (const Dependencies& d : tile.second) {
          const size_t before = code.program_order.size();
          v.Compile(d);
          auto it = code.program_order.begin();
          std::advance(it, before);
          for (; it != code.program_order.end(); ++it) node_of[*it] = d.op.Visit(GetTensor{}).id;
        }
        if (output == "conv") CheckChains(c, v, code);
      }
    }

    std::map<std::string, std::vector<int32_t>> covered;
    for (const InstrId id : code.program_order) {
      const auto* load = std::get_if<LoadWeight>(&code.instructions.at(id).first);
      if (load == nullptr) continue;
      const std::string& node = node_of.at(id);
      const auto& blob = std::get<parameter::ConvParameter>(params.at(node));
      std::vector<int32_t>& bytes = covered[node];
      bytes.resize(blob.data.size());
      const int64_t first = load->buff_addr - static_cast<int64_t>(blob.offset);
      const int64_t size = int64_t{load->count} * arch.channels * arch.w_width / 8;
      ASSERT_GE(first, 0) << node;
      ASSERT_LE(first + size, static_cast<int64_t>(blob.data.size())) << node;
      for (int64_t b = first; b < first + size; ++b) ++bytes[static_cast<size_t>(b)];
    }
    ASSERT_EQ(covered.count("aconv"), 1u);
    ASSERT_EQ(covered.count("conv"), 1u);
    EXPECT_GT(std::get<parameter::ConvParameter>(params.at("conv")).offset, 0u);
    for (const auto& [node, bytes] : covered) {
      if (node == "conv" && c.kind == Kind::kGrouped) continue;
      for (size_t b = 0; b < bytes.size(); ++b) {
        ASSERT_EQ(bytes[b], 1) << node << " byte " << b;
      }
    }
  }
  EXPECT_GE(compiled, 40);
}

}  // namespace
}  // namespace nyra::compile
