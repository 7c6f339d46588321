// The matrix-layout subgraph compiler: the target check, the walk over the nodes and their tile
// dependencies, and the stores of seeded random matrix-multiply chains.
#include "virtual/compile/compile_matmul.h"
#include "support/check_failure.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "virtual/bf16/bf16_emit_rig.h"
#include "virtual/instructions.h"
#include "virtual/mm_data_deps.h"

namespace nyra::compile {
namespace {

using buffer::DBuf;
using instructions::ActRegular;
using instructions::ActResidualNoAcc;
using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::MatMul;
using instructions::MatMulLoadTile;
using instructions::MatMulLoadWeight;
using instructions::MatMulStoreTile;
using ir::DataType;
using nyra::test::FloatGraph;
using nyra::test::FT;
using test::OfKind;

constexpr DataType kBf16 = DataType::BrainFloat16;

CodeEmitter<InstructionVariant> CompileWhole(const Arch& arch, test::Subgraph& sub,
                                             const CCfg& ccfg = CCfg()) {
  return CompileMatMul(arch, ccfg, sub.relations, sub.params, sub.input_offsets, sub.output_offsets,
                       sub.input_shapes, sub.output_shapes, 0);
}

// x (bf16 NHW) -> graph output.
ir::InternalGraph InputToOutput(std::vector<int32_t> extents) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", std::move(extents), ir::layout::NHW, kBf16);
  g.Output({x});
  return g.graph;
}

TEST(CompileMatMul, FirstGenerationAndGenericIpsThrowBeforeTiling) {
  // The tiler has no rule for a convolution: tiling this graph is fatal.
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 4, 4}, ir::layout::NCHW, kBf16);
  const ir::Tensor w = g.Const("w", {8, 8, 1, 1}, ir::layout::OIHW, {}, kBf16);
  g.Output({g.Conv("c", x, w, 8)});
  for (const char* name : {"AXOM180R0002", "AXOK145T0001"}) {
    SCOPED_TRACE(name);
    const Arch arch = Arch::FromString(std::string("arch: ") + name).value();
    ASSERT_FALSE(arch.has_axo2);
    test::Subgraph sub(g.graph);
    try {
      CompileWhole(arch, sub);
      ADD_FAILURE() << "expected a logic error";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Call this flow only for BF16+orvik2c for now");
    }
  }
  test::Subgraph sub(g.graph);
  EXPECT_CHECK_FAILURE(CompileWhole(test::Orvik2Arch(), sub), "Unhandled operator");
}

TEST(CompileMatMulDeathTest, ANodeWithoutTilingIsFatal) {
  // An input of no batch has no tile, so the tiling has no entry for it.
  test::Subgraph sub(InputToOutput({0, 8, 64}));
  ASSERT_FALSE(mm::MMComputeTiling(sub.relations, test::Orvik2Arch()).contains("x"));
  EXPECT_CHECK_FAILURE(CompileWhole(test::Orvik2Arch(), sub),
                       "Check failed: tiling.contains\\(name\\) No tiling info for node x");
}

// The tensor, first column and first row an instruction's debug location names.
struct Step {
  std::string kind;
  std::string tensor;
  int32_t x = 0;
  int32_t y = 0;

  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << s.kind << " " << s.tensor << " (" << s.x << "," << s.y << ")";
}

template <typename T>
Step StepOf(const char* kind, const T& instr) {
  return Step{kind, instr.loc.tensor.id, instr.loc.pos_x, instr.loc.pos_y};
}

// x (bf16 1 x 8 x 256) -> ActInternal a (reading x from data memory); both are graph outputs.
// With data banks of 16 words each tensor takes four tiles of 8 x 64, and each tile of a needs
// the one tile of x at its place.
TEST(CompileMatMul, EveryTileIsStoredRightAfterItIsComputedNodeByNode) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 8, 256}, ir::layout::NHW, kBf16);
  ir::ActInternal act;
  act.input = x;
  act.spare_flag = true;
  act.output = FT("a", {1, 8, 256}, ir::layout::NHW, kBf16);
  const ir::Tensor a = g.Add(act);
  g.Output({x, a});
  Arch arch = test::Orvik2Arch();
  arch.data_mem_bank_size = 16;
  test::Subgraph sub(g.graph);
  sub.input_offsets = {{"x", 0}};
  sub.output_offsets = {{"x", 1 << 16}, {"a", 1 << 17}};

  const auto tiling = mm::MMComputeTiling(sub.relations, arch);
  // The OutputNode has no tiling entry and needs none.
  EXPECT_FALSE(tiling.contains("GraphOutputs"));
  ASSERT_EQ(tiling.at("x").size(), 4u);
  std::vector<Step> expected;
  for (const auto& [node, kind] : {std::pair<std::string, std::string>{"x", "load"},
                                   std::pair<std::string, std::string>{"a", "act"}}) {
    for (const mm::MMTileDependency& d : tiling.at(node)) {
      ASSERT_EQ(d.out_tile.batch_count, 1u);
      const int32_t tx = static_cast<int32_t>(d.out_tile.position.x);
      const int32_t ty = static_cast<int32_t>(d.out_tile.position.y);
      expected.push_back(Step{kind, node, tx, ty});
      expected.push_back(Step{"store", node, tx, ty});
    }
  }

  const auto code = CompileWhole(arch, sub);
  std::vector<Step> steps;
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    if (const auto* l = std::get_if<MatMulLoadTile>(&instr)) {
      steps.push_back(StepOf("load", *l));
    } else if (const auto* r = std::get_if<ActResidualNoAcc>(&instr)) {
      steps.push_back(StepOf("act", *r));
    } else if (const auto* s = std::get_if<MatMulStoreTile>(&instr)) {
      steps.push_back(StepOf("store", *s));
    } else {
      ADD_FAILURE() << "unexpected instruction " << instr.index();
    }
  }
  EXPECT_EQ(steps, expected);
}

// x (bf16 1 x 300 x 64) times w (448 x 64) -> m, then ActInternal a -> graph output, on the
// preset's own banks. The product takes accumulator tiles of 64 columns, the activation data tiles
// [0, 416) and [416, 448): the product tile [384, 448) crosses the activation's cut.
TEST(CompileMatMul, AProductTileAcrossAnActivationCutFeedsBothActivationTiles) {
  FloatGraph g;
  const ir::Tensor x = g.Var("x", {1, 300, 64}, ir::layout::NHW, kBf16);
  const ir::Tensor w = g.Const("w", {448, 64}, ir::layout::HW, {}, kBf16);
  const ir::Tensor m = g.Add(ir::MatMul{x, w, FT("m", {1, 300, 448}, ir::layout::NHW)});
  ir::ActInternal act;
  act.input = m;
  act.output = FT("a", {1, 300, 448}, ir::layout::NHW, kBf16);
  const ir::Tensor a = g.Add(act);
  g.Output({a});
  const Arch arch = test::Orvik2Arch();
  test::Subgraph sub(g.graph);
  parameter::Orvik2ConvParameter p;
  p.offset = 1 << 16;
  sub.params["m"] = p;

  const auto tiling = mm::MMComputeTiling(sub.relations, arch);
  const auto& acts = tiling.at("a");
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[0].out_tile, mm::MMTile({0, 0}, 300, 416, 0, 1));
  EXPECT_EQ(acts[1].out_tile, mm::MMTile({416, 0}, 300, 32, 0, 1));
  // The product tile [384, 448) is cut at 416; each half feeds the activation tile it lies in.
  const std::vector<mm::MMTile>& first = acts[0].in_tiles.at("m");
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first.back(), mm::MMTile({384, 0}, 300, 32, 0, 1));
  ASSERT_EQ(acts[1].in_tiles.at("m").size(), 1u);
  EXPECT_EQ(acts[1].in_tiles.at("m").front(), mm::MMTile({416, 0}, 300, 32, 0, 1));

  const auto code = CompileWhole(arch, sub);
  // One activation per product tile, each writing its own columns of the activation tile.
  std::map<int32_t, int32_t> act_columns;
  for (const ActRegular& r : OfKind<ActRegular>(code)) act_columns[r.loc.pos_x] = r.width / 2;
  std::map<int32_t, int32_t> expected;
  for (int32_t c = 0; c < 384; c += 64) expected[c] = 64;
  expected[384] = 32;
  expected[416] = 32;
  EXPECT_EQ(act_columns, expected);
}

// x (bf16 1 x 8 x 256) -> sqrt s -> 1/x i -> graph output, on data banks of 16 words and
// 4 weight banks: s, read by i, lies in weight memory, 4 tiles of it beside the look-up table of
// sqrt. A table shares the banks of the weight memory with the weight buffers its readers use
// beside it, and the bank colouring refuses a buffer with more neighbours than banks: each load
// of a table serves readers with fewer such buffers than banks, and a table is loaded again
// only when they would not fit.
TEST(CompileMatMul, ATableServesReadersWithFewerWeightBuffersThanBanks) {
  for (const int banks : {2, 4, 32}) {
    SCOPED_TRACE("banks " + std::to_string(banks));
    FloatGraph g;
    const ir::Tensor x = g.Var("x", {1, 8, 256}, ir::layout::NHW, kBf16);
    ir::ActInternal sqrt_act;
    sqrt_act.input = x;
    sqrt_act.spare_flag = true;
    sqrt_act.op = ir::ActInternalOp::Sqrt;
    sqrt_act.output = FT("s", {1, 8, 256}, ir::layout::NHW, kBf16);
    const ir::Tensor s = g.Add(sqrt_act);
    ir::ActInternal inv_act;
    inv_act.input = s;
    inv_act.op = ir::ActInternalOp::Inv;
    inv_act.output = FT("i", {1, 8, 256}, ir::layout::NHW, kBf16);
    const ir::Tensor i = g.Add(inv_act);
    g.Output({i});
    Arch arch = test::Orvik2Arch();
    arch.data_mem_bank_size = 16;
    arch.weight_mem_banks = banks;
    test::Subgraph sub(g.graph);
    sub.input_offsets = {{"x", 0}};
    sub.output_offsets = {{"i", 1 << 17}};
    parameter::ActResidualBf16Parameter table;
    table.offset = 1 << 16;
    table.word_size = 4;
    sub.params["s"] = table;
    table.offset = 1 << 15;
    sub.params["i"] = table;

    const auto code = CompileWhole(arch, sub);
    std::map<buffer::WBuf, std::set<buffer::WBuf>> beside;
    for (const instructions::LoadWeight& l : OfKind<instructions::LoadWeight>(code)) {
      beside[l.dest];
    }
    for (const InstrId id : code.program_order) {
      std::vector<buffer::WBuf> used;
      const auto add = [&used](const buffer::XBuf& b) {
        if (const auto* w = std::get_if<buffer::WBuf>(&b)) used.push_back(*w);
      };
      instructions::ForEachSource(code.instructions.at(id).first, add);
      instructions::ForEachDestination(code.instructions.at(id).first, add);
      for (const buffer::WBuf& t : used) {
        if (!beside.contains(t)) continue;
        for (const buffer::WBuf& other : used) {
          if (!(other == t)) beside.at(t).insert(other);
        }
      }
    }
    std::size_t readers = 0;
    for (const auto& [load, buffers] : beside) {
      EXPECT_LT(buffers.size(), static_cast<std::size_t>(banks)) << load;
      readers += buffers.size();
    }
    // Four tiles of s beside the table of sqrt, four beside that of 1/x; as few loads as fit.
    EXPECT_EQ(readers, 8u);
    const std::size_t per_load = static_cast<std::size_t>(banks - 1);
    EXPECT_EQ(beside.size(), 2 * ((4 + per_load - 1) / per_load));
  }
}

// ---- Seeded random chains of matrix multiplies ----

struct ChainCase {
  unsigned seed;
  int32_t batch;
};

// x (bf16 N x H x W0) -> [MatMul with constant weight w_i (HW, D_i x W_i-1) -> ActInternal a_i]
// for i = 1..layers; the last activation, and at random some earlier ones, are graph outputs.
struct Chain {
  ir::InternalGraph graph;
  std::vector<ir::Tensor> outputs;
  std::vector<std::string> matmuls;
};

Chain RandomChain(const ChainCase& c) {
  std::mt19937 rng(c.seed);
  const auto pick = [&](std::vector<int32_t> values) {
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng)];
  };
  const int32_t height = std::uniform_int_distribution<int32_t>(22, 32)(rng);
  const int layers = std::uniform_int_distribution<int>(1, 3)(rng);
  Chain chain;
  FloatGraph g;
  ir::Tensor prev = g.Var("x", {c.batch, height, pick({32, 64, 96, 128})}, ir::layout::NHW, kBf16);
  for (int i = 1; i <= layers; ++i) {
    const std::string n = std::to_string(i);
    const int32_t width = prev.shape.DimOf('W');
    const int32_t out = pick({32, 40, 64, 96, 128, 160});
    const ir::Tensor w = g.Const("w" + n, {out, width}, ir::layout::HW, {}, kBf16);
    const ir::Tensor m =
        g.Add(ir::MatMul{prev, w, FT("m" + n, {c.batch, height, out}, ir::layout::NHW)});
    chain.matmuls.push_back(m.id);
    ir::ActInternal act;
    act.input = m;
    act.output = FT("a" + n, {c.batch, height, out}, ir::layout::NHW, kBf16);
    prev = g.Add(act);
    if (i == layers || std::bernoulli_distribution(0.5)(rng)) chain.outputs.push_back(prev);
  }
  g.Output(chain.outputs);
  chain.graph = g.graph;
  return chain;
}

// Decodes every MatMulStoreTile of `code` from its external address alone (`by_offset` maps the
// first byte of each output area to its tensor) and counts, per tensor, the stores of every
// element (batch, row, column, row-major). Every store must read a buffer written before it.
void CountStores(const CodeEmitter<InstructionVariant>& code,
                 const std::map<int64_t, const ir::Tensor*>& by_offset,
                 std::map<std::string, std::vector<int>>& counts) {
  for (const auto& [offset, tensor] : by_offset) {
    counts[tensor->id].assign(static_cast<size_t>(tensor->shape.size), 0);
  }
  // Buffers written by the program so far.
  std::set<int64_t> written;
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    const auto* s = std::get_if<MatMulStoreTile>(&instr);
    if (s == nullptr) {
      std::visit(
          [&](const auto& i) {
            using I = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<I, ActRegular> ||
                          std::is_same_v<I, instructions::MergeSubTiles>) {
              if (const auto* d = std::get_if<DBuf>(&i.dest)) written.insert(d->id);
            } else if constexpr (std::is_same_v<I, MatMulLoadTile>) {
              written.insert(i.dest.id);
            }
          },
          instr);
      continue;
    }
    ASSERT_TRUE(written.contains(s->databuf.id)) << "store of an unwritten buffer";
    auto area = by_offset.upper_bound(s->bufferAddr);
    ASSERT_NE(area, by_offset.begin());
    --area;
    const ir::Tensor& o = *area->second;
    const int32_t N = o.shape.DimOf('N');
    const int32_t H = o.shape.DimOf('H');
    const int32_t W = o.shape.DimOf('W');
    // bf16: 32 elements per column block; the last block holds what remains.
    constexpr int32_t kE = 2;
    constexpr int32_t kPerBlock = 32;
    int64_t rest = s->bufferAddr - area->first;
    const int32_t b = static_cast<int32_t>(rest / (int64_t{H} * W * kE));
    rest %= int64_t{H} * W * kE;
    const int32_t block = static_cast<int32_t>(rest / (int64_t{H} * kPerBlock * kE));
    rest -= int64_t{block} * H * kPerBlock * kE;
    const int32_t pitch = std::min(kPerBlock, W - block * kPerBlock);
    ASSERT_EQ(rest % (pitch * kE), 0) << o.id << " store at " << s->bufferAddr;
    const int32_t y = static_cast<int32_t>(rest / (pitch * kE));
    const int32_t x0 = block * kPerBlock;
    ASSERT_LT(b, N);
    EXPECT_EQ(s->y_offset, y);
    EXPECT_EQ(s->ostride, H);
    EXPECT_EQ(s->w % kE, 0);
    ASSERT_LE(y + s->h, H) << o.id;
    ASSERT_LE(x0 + s->w / kE, W) << o.id;
    EXPECT_FALSE(s->bf16_to_fp32);
    std::vector<int>& count = counts.at(o.id);
    for (int32_t r = y; r < y + s->h; ++r) {
      for (int32_t col = x0; col < x0 + s->w / kE; ++col) {
        ++count[(static_cast<size_t>(b) * H + r) * W + col];
      }
    }
  }
}

// Every element of every tensor of `outputs` is stored exactly once.
void ExpectStoredOnce(const std::vector<ir::Tensor>& outputs,
                      const std::map<std::string, std::vector<int>>& counts) {
  for (const ir::Tensor& o : outputs) {
    SCOPED_TRACE(o.id);
    const int32_t H = o.shape.DimOf('H');
    const int32_t W = o.shape.DimOf('W');
    const std::vector<int>& count = counts.at(o.id);
    for (size_t i = 0; i < count.size(); ++i) {
      ASSERT_EQ(count[i], 1) << "batch " << i / (H * W) << " row " << i / W % H << " column "
                             << i % W;
    }
  }
}

class RandomMatMulChain : public testing::TestWithParam<ChainCase> {};

// The stores of every graph output, decoded from their external addresses alone, cover every
// element of every batch exactly once.
TEST_P(RandomMatMulChain, StoresCoverEveryOutputBlockOfEveryBatchOnce) {
  const Chain chain = RandomChain(GetParam());
  Arch arch = test::Orvik2Arch();
  // Small banks, so that every tensor takes several tiles: with 22 to 32 rows, every data and
  // accumulator tile spans all rows and at most 64 columns.
  arch.data_mem_bank_size = 64;
  arch.acc_mem_bank_size = 32;
  test::Subgraph sub(chain.graph);
  sub.input_offsets = {{"x", 0}};
  sub.output_offsets.clear();
  constexpr int64_t kOutputArea = 1 << 20;
  std::map<int64_t, const ir::Tensor*> by_offset;
  for (size_t i = 0; i < chain.outputs.size(); ++i) {
    const int64_t offset = kOutputArea * static_cast<int64_t>(i + 1);
    sub.output_offsets[chain.outputs[i].id] = static_cast<int32_t>(offset);
    by_offset[offset] = &chain.outputs[i];
  }
  for (size_t i = 0; i < chain.matmuls.size(); ++i) {
    parameter::Orvik2ConvParameter p;
    p.offset = (i + 1) << 16;
    sub.params[chain.matmuls[i]] = p;
  }

  const auto code = CompileWhole(arch, sub);
  EXPECT_FALSE(OfKind<MatMul>(code).empty());
  EXPECT_FALSE(OfKind<MatMulLoadWeight>(code).empty());
  EXPECT_FALSE(OfKind<ActRegular>(code).empty());

  std::map<std::string, std::vector<int>> counts;
  ASSERT_NO_FATAL_FAILURE(CountStores(code, by_offset, counts));
  ExpectStoredOnce(chain.outputs, counts);
}

std::vector<ChainCase> ChainCases() {
  std::vector<ChainCase> cases;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    for (int32_t batch : {1, 2}) cases.push_back(ChainCase{seed, batch});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomMatMulChain, testing::ValuesIn(ChainCases()),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                           return "seed" + std::to_string(info.param.seed) + "_batch" +
                                  std::to_string(info.param.batch);
                         });

// ---- Seeded chains on the preset's own banks ----

// Elements of an N x H x W tensor, row-major; tiles of it are counted into them.
struct ElementCount {
  explicit ElementCount(const ir::Shape& s)
      : n(s.DimOf('N', 1)), h(s.DimOf('H', 1)), w(s.DimOf('W')) {
    count.assign(static_cast<size_t>(n) * h * w, 0);
  }

  void Add(const mm::MMTile& t) {
    ASSERT_LE(t.batch_start + t.batch_count, static_cast<uint64_t>(n)) << t;
    ASSERT_LE(t.position.y + t.height, static_cast<uint64_t>(h)) << t;
    ASSERT_LE(t.position.x + t.width, static_cast<uint64_t>(w)) << t;
    for (uint64_t b = t.batch_start; b < t.batch_start + t.batch_count; ++b) {
      for (uint64_t y = t.position.y; y < t.position.y + t.height; ++y) {
        for (uint64_t x = t.position.x; x < t.position.x + t.width; ++x) {
          ++count[(b * static_cast<uint64_t>(h) + y) * static_cast<uint64_t>(w) + x];
        }
      }
    }
  }

  // Every element inside `t` (or inside the whole tensor) counted once, every other one never.
  void ExpectOnceWithin(const mm::MMTile& t) const {
    for (size_t i = 0; i < count.size(); ++i) {
      const uint64_t b = i / (static_cast<size_t>(h) * w);
      const uint64_t y = i / w % h;
      const uint64_t x = i % w;
      const bool inside = b >= t.batch_start && b < t.batch_start + t.batch_count &&
                          y >= t.position.y && y < t.position.y + t.height && x >= t.position.x &&
                          x < t.position.x + t.width;
      ASSERT_EQ(count[i], inside ? 1 : 0)
          << "batch " << b << " row " << y << " column " << x << " for tile " << t;
    }
  }
  void ExpectOnce() const {
    ExpectOnceWithin(mm::MMTile({0, 0}, static_cast<uint64_t>(h), static_cast<uint64_t>(w), 0,
                                static_cast<uint64_t>(n)));
  }

  int32_t n, h, w;
  std::vector<int> count;
};

// The tiles of every tensor cover it exactly once; every activation tile takes tiles of its
// input that cover exactly its own elements; every product tile takes weight rows for each of
// its columns and input columns for the whole reduction.
void ExpectTilingCoversOnce(
    const Relations& relations,
    const std::map<std::string, std::vector<mm::MMTileDependency>>& tiling) {
  for (const auto& [id, deps] : tiling) {
    SCOPED_TRACE(id);
    const ir::Tensor out = relations.ops.at(id).Visit(GetTensor{});
    if (out.shape.layout == ir::layout::HW) continue;  // constant weights: read, never produced
    ElementCount produced(out.shape);
    for (const mm::MMTileDependency& d : deps) ASSERT_NO_FATAL_FAILURE(produced.Add(d.out_tile));
    ASSERT_NO_FATAL_FAILURE(produced.ExpectOnce());
    for (const mm::MMTileDependency& d : deps) {
      SCOPED_TRACE(testing::Message() << d);
      const mm::MMTile& t = d.out_tile;
      if (const auto* act = d.op.get<ir::ActInternal>()) {
        ElementCount read(act->input.shape);
        ASSERT_TRUE(d.in_tiles.contains(act->input.id));
        for (const mm::MMTile& s : d.in_tiles.at(act->input.id)) {
          ASSERT_NO_FATAL_FAILURE(read.Add(s));
        }
        ASSERT_NO_FATAL_FAILURE(read.ExpectOnceWithin(t));
      } else if (const auto* mm = d.op.get<ir::MatMul>()) {
        ASSERT_TRUE(d.in_tiles.contains(mm->data.id));
        std::vector<bool> weight_rows(t.width, false);
        for (const mm::MMTile& s : d.in_tiles.at(mm->data.id)) {
          for (uint64_t r = s.position.y; r < s.position.y + s.height; ++r) {
            if (r >= t.position.x && r < t.position.x + t.width) {
              weight_rows[r - t.position.x] = true;
            }
          }
        }
        EXPECT_EQ(std::count(weight_rows.begin(), weight_rows.end(), false), 0);
        ASSERT_TRUE(d.in_tiles.contains(mm->input.id));
        std::vector<bool> reduction(static_cast<size_t>(mm->input.shape.DimOf('W')), false);
        for (const mm::MMTile& s : d.in_tiles.at(mm->input.id)) {
          EXPECT_LE(s.position.y, t.position.y);
          EXPECT_GE(s.position.y + s.height, t.position.y + t.height);
          for (uint64_t c = s.position.x; c < s.position.x + s.width; ++c) reduction[c] = true;
        }
        EXPECT_EQ(std::count(reduction.begin(), reduction.end(), false), 0);
      }
    }
  }
}

// x (bf16 batch x height x in_width) -> [MatMul with constant weight w_i (HW, outs[i-1] x
// W_i-1) -> ActInternal a_i] for i = 1, 2, ...; a_i is a graph output where stored[i-1] is set.
Chain ProductChain(int32_t batch, int32_t height, int32_t in_width,
                   const std::vector<int32_t>& outs, const std::vector<bool>& stored) {
  Chain chain;
  FloatGraph g;
  ir::Tensor prev = g.Var("x", {batch, height, in_width}, ir::layout::NHW, kBf16);
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const int32_t width = prev.shape.DimOf('W');
    const ir::Tensor w = g.Const("w" + n, {outs[i], width}, ir::layout::HW, {}, kBf16);
    const ir::Tensor m =
        g.Add(ir::MatMul{prev, w, FT("m" + n, {batch, height, outs[i]}, ir::layout::NHW)});
    chain.matmuls.push_back(m.id);
    ir::ActInternal act;
    act.input = m;
    act.output = FT("a" + n, {batch, height, outs[i]}, ir::layout::NHW, kBf16);
    prev = g.Add(act);
    if (stored[i]) chain.outputs.push_back(prev);
  }
  g.Output(chain.outputs);
  chain.graph = g.graph;
  return chain;
}

// One or two layers, sized so that on the preset's banks the product and the activation of one
// shape are often cut at different columns, and for several batches at different batches.
Chain WideChain(unsigned seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::vector<int32_t> values) {
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(rng)];
  };
  const int32_t batch = pick({1, 1, 2, 3, 5, 14, 20});
  const int32_t height = std::uniform_int_distribution<int32_t>(60, 320)(rng);
  const int layers = std::uniform_int_distribution<int>(1, 2)(rng);
  const int32_t in_width = pick({32, 64, 100});
  std::vector<int32_t> outs;
  std::vector<bool> stored;
  for (int i = 1; i <= layers; ++i) {
    outs.push_back(pick({64, 64, 100, 192, 320, 448, 520, 640}));
    stored.push_back(i == layers || std::bernoulli_distribution(0.5)(rng));
  }
  return ProductChain(batch, height, in_width, outs, stored);
}

// The tiling of `chain` on the preset's banks covers every tensor once from inputs that cover
// each tile, and the compiled stores write every element of every graph output once.
void ExpectEveryElementProducedOnce(const Chain& chain) {
  const Arch arch = test::Orvik2Arch();
  test::Subgraph sub(chain.graph);
  sub.input_offsets = {{"x", 0}};
  sub.output_offsets.clear();
  constexpr int64_t kOutputArea = 1 << 24;
  std::map<int64_t, const ir::Tensor*> by_offset;
  for (size_t i = 0; i < chain.outputs.size(); ++i) {
    const int64_t offset = kOutputArea * static_cast<int64_t>(i + 1);
    sub.output_offsets[chain.outputs[i].id] = static_cast<int32_t>(offset);
    by_offset[offset] = &chain.outputs[i];
  }
  for (size_t i = 0; i < chain.matmuls.size(); ++i) {
    parameter::Orvik2ConvParameter p;
    p.offset = (i + 1) << 20;
    sub.params[chain.matmuls[i]] = p;
  }

  ASSERT_NO_FATAL_FAILURE(
      ExpectTilingCoversOnce(sub.relations, mm::MMComputeTiling(sub.relations, arch)));
  const auto code = CompileWhole(arch, sub);
  std::map<std::string, std::vector<int>> counts;
  ASSERT_NO_FATAL_FAILURE(CountStores(code, by_offset, counts));
  ExpectStoredOnce(chain.outputs, counts);
}

// The batches of one tile of each tensor, in tiling order.
std::vector<std::pair<uint64_t, uint64_t>> BatchRanges(
    const std::vector<mm::MMTileDependency>& deps) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const mm::MMTileDependency& d : deps) {
    ranges.emplace_back(d.out_tile.batch_start, d.out_tile.batch_start + d.out_tile.batch_count);
  }
  return ranges;
}

TEST(CompileMatMul, ProductTilesAreCutAtTheBatchCutsAroundThem) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  {
    SCOPED_TRACE("activation");
    // 14 x 150 x 64: the product takes 3 batches per accumulator tile, the activation 13 per
    // data tile, so the product tile of batches 12 and 13 is cut at 13.
    const Chain chain = ProductChain(14, 150, 64, {64}, {true});
    const Relations relations(chain.graph);
    const auto tiling = mm::MMComputeTiling(relations, test::Orvik2Arch());
    EXPECT_EQ(BatchRanges(tiling.at("a1")), (Ranges{{0, 13}, {13, 14}}));
    EXPECT_EQ(BatchRanges(tiling.at("m1")),
              (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 12}, {12, 13}, {13, 14}}));
    ExpectEveryElementProducedOnce(chain);
  }
  {
    SCOPED_TRACE("product input");
    // 2 x 246 x 32 -> 520 -> 64: a1 takes one batch per tile, while m2 would fit both batches
    // in one accumulator tile; one matrix multiply reads a single input tile's batches.
    const Chain chain = ProductChain(2, 246, 32, {520, 64}, {false, true});
    const Relations relations(chain.graph);
    const auto tiling = mm::MMComputeTiling(relations, test::Orvik2Arch());
    EXPECT_EQ(BatchRanges(tiling.at("a1")), (Ranges{{0, 1}, {0, 1}, {1, 2}, {1, 2}}));
    EXPECT_EQ(BatchRanges(tiling.at("m2")), (Ranges{{0, 1}, {1, 2}}));
    EXPECT_EQ(BatchRanges(tiling.at("a2")), (Ranges{{0, 2}}));
    ExpectEveryElementProducedOnce(chain);
  }
}

class PresetBankChain : public testing::TestWithParam<unsigned> {};

TEST_P(PresetBankChain, EveryElementIsProducedOnceFromInputsThatCoverIt) {
  ExpectEveryElementProducedOnce(WideChain(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PresetBankChain, testing::Range(1u, 41u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace nyra::compile
