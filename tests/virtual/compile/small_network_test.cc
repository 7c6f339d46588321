// A small channel-padded network through parameter computation, Compile and the lowering, on
// a generic and on the first-generation preset with two batch elements: the instruction kinds
// of a one-tile program written out by hand, weight loads inside their nodes' blobs, every
// output pixel stored once per batch element, batch 1 tied to batch 0, and the lowered program
// with each activation's setup chain on its origin's unit.
//
// in -> conv1 -> act1 -> conv2 -> res (+ act1) -> pool -> up -> conv3 -> act3 -> output
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "virtual/code/pass_lower.h"
#include "virtual/instruction_equality.h"
#include "virtual/instruction_printer.h"
#include "virtual/instruction_queries.h"
#include "virtual/instructions.h"
#include "virtual/lowered_instructions.h"
#include "virtual/parameter/pass_compute_parameters.h"

namespace nyra::compile {
namespace {

using namespace instructions;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::Config;
using test::Subgraph;

constexpr int32_t kBatch = 2;
constexpr int64_t kIdBase = int64_t{5} << 32;

// The network on an input of `channels` channels (one channel group of the architecture);
// every other tensor has two groups.
ir::InternalGraph Network(int32_t channels, int32_t height, int32_t width) {
  FusedInt8GraphBuilder b;
  const ir::Tensor in = BatchInput(b, "in", kBatch, channels, height, width);
  const ir::Tensor act1 = b.Act("act1", b.Conv("conv1", in, 2 * channels, 3));
  b.graph().operators.back().get<ir::ActRegular>()->clip_min = 0;  // gives it an act section
  const ir::Tensor res = b.Residual("res", b.Conv("conv2", act1, 2 * channels, 3), act1);
  const ir::Tensor pool = b.MaxPool("pool", res, 2, 2, 0);
  const ir::Tensor up = b.Upsample("up", pool, 2);
  b.Output({b.Act("act3", b.Conv("conv3", up, 2 * channels, 3))});
  return b.graph();
}

struct Preset {
  const char* name;
  const char* arch;
};
constexpr Preset kPresets[] = {{"generic", "AXOK145T0001"}, {"orvik1", "AXOM180R0002"}};

// The network compiled on one preset: its parameters, subgraph maps and program.
struct Compiled {
  Compiled(const Preset& preset, const std::string& config, int32_t height, int32_t width)
      : arch(Arch::FromString(std::string("arch: ") + preset.arch).value()),
        ccfg(Config(config)),
        sub(Network(arch.channels, height, width)) {
    ir::InternalModule module;
    module.functions["main"] = sub.graph;
    sub.params = PassComputeParameters(module, arch, ccfg).parameters.at("main");
  }

  void Compile() { code.emplace(sub.Compile(arch, ccfg, kIdBase)); }

  std::vector<InstructionVariant> Program() const {
    std::vector<InstructionVariant> program;
    for (const InstrId id : code->program_order) program.push_back(code->instructions.at(id).first);
    return program;
  }

  Arch arch;
  CCfg ccfg;
  Subgraph sub;
  std::optional<CodeEmitter<InstructionVariant>> code;
};

// ---- the hand-written listing ----

using Kinds = std::vector<std::size_t>;

template <typename T>
std::size_t K() {
  return InstructionVariant(std::in_place_type<T>).index();
}

Kinds Cat(std::initializer_list<Kinds> parts) {
  Kinds all;
  for (const Kinds& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Kinds Times(int n, const Kinds& part) {
  Kinds all;
  for (int i = 0; i < n; ++i) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One 16 x 16 tile, four 8 x 8 accumulator sub-tiles per convolution and output-channel group,
// batch 0. Per node: the input's one load; per output-channel group and input pane the
// block's load and the four sub-tiles' convolutions; per channel group of an activation one
// load of its block (the other sub-tiles' loads are cache hits), the four sub-tile
// activations and their merge; a pool per group; the tables' one load and an upsampling per
// group; a store per output group.
Kinds BatchZeroListing() {
  const Kinds conv = Cat({{K<LoadWeight>()}, Times(4, {K<Convolution>()})});
  const Kinds act = Cat({{K<LoadWeight>()}, Times(4, {K<ActRegular>()}), {K<MergeSubTiles>()}});
  const Kinds res = Cat({{K<LoadWeight>()}, Times(4, {K<ActResidual>()}), {K<MergeSubTiles>()}});
  return Cat({
      {K<LoadTile>()},                                      // in
      Times(2, conv),                                       // conv1: 2 groups x 1 pane
      Times(2, act),                                        // act1
      Times(4, conv),                                       // conv2: 2 groups x 2 panes
      Times(2, res),                                        // res
      {K<RunMaxPool>(), K<RunMaxPool>()},                   // pool
      {K<LoadWeight>(), K<Upsampling>(), K<Upsampling>()},  // up
      Times(4, conv),                                       // conv3: 2 groups x 2 panes
      Times(2, act),                                        // act3
      {K<StoreTile>(), K<StoreTile>()},                     // stores of act3
  });
}

constexpr const char* kOneTile =
    "max_tile_height: 16\nmax_tile_width: 16\nuse_small_acc_mem: true\n"
    "max_acc_tile_height: 8\nmax_acc_tile_width: 8";

class SmallNetwork : public ::testing::TestWithParam<Preset> {};

TEST_P(SmallNetwork, OneTileListing) {
  Compiled c(GetParam(), kOneTile, 16, 16);
  c.Compile();
  Kinds batch0;
  Kinds batch1;
  for (const InstructionVariant& instr : c.Program()) {
    (GetBatchIndex(instr) == 0 ? batch0 : batch1).push_back(instr.index());
  }
  const Kinds expected = BatchZeroListing();
  EXPECT_EQ(batch0, expected);
  // Batch 1 repeats batch 0 without the weight loads, which it shares.
  Kinds without_loads;
  std::copy_if(expected.begin(), expected.end(), std::back_inserter(without_loads),
               [](std::size_t k) { return k != K<LoadWeight>(); });
  EXPECT_EQ(batch1, without_loads);
  // Batch 0 ends before batch 1 starts.
  const std::vector<InstructionVariant> program = c.Program();
  ASSERT_EQ(program.size(), batch0.size() + batch1.size());
  EXPECT_EQ(GetBatchIndex(program[batch0.size() - 1]), 0);
}

// ---- the properties, over tilings of several tiles ----

struct Tiling {
  const char* name;
  const char* config;
};
constexpr Tiling kTilings[] = {
    {"16x16 tiles, 8x8 sub-tiles", kOneTile},
    {"14x14 tiles, 4x4 sub-tiles",
     "max_tile_height: 14\nmax_tile_width: 14\nuse_small_acc_mem: true\n"
     "max_acc_tile_height: 4\nmax_acc_tile_width: 4"},
    {"12x18 tiles, 4x3 sub-tiles",
     "max_tile_height: 12\nmax_tile_width: 18\nuse_small_acc_mem: true\n"
     "max_acc_tile_height: 4\nmax_acc_tile_width: 3"},
    {"14x14 tiles, one sub-tile", "max_tile_height: 14\nmax_tile_width: 14"},
};

// The node whose blob holds byte `address` of the packed parameter area.
std::string BlobAt(const NodeParameterMap& params, int64_t address, int64_t* end) {
  for (const auto& [name, record] : params) {
    const auto [offset, size] = std::visit(
        [](const auto& r) { return std::pair<int64_t, int64_t>(r.offset, r.data.size()); }, record);
    if (address >= offset && address < offset + size) {
      *end = offset + size;
      return name;
    }
  }
  ADD_FAILURE() << "weight load at " << address << " outside every blob";
  return {};
}

// The node that emitted each weight buffer's readers: an activation or upsampling names
// itself; a convolution is the input of the activation its accumulator chain ends in.
std::map<int64_t, std::set<std::string>> ReadersOfWeights(const Compiled& c) {
  const std::vector<InstructionVariant> program = c.Program();
  std::map<int64_t, const InstructionVariant*> acc_reader;
  for (const InstructionVariant& instr : program) {
    if (const auto* conv = std::get_if<Convolution>(&instr)) acc_reader[conv->acc.id] = &instr;
    if (const auto* a = std::get_if<ActRegular>(&instr)) acc_reader[a->input_buf.id] = &instr;
    if (const auto* a = std::get_if<ActResidual>(&instr)) acc_reader[a->i0_buf.id] = &instr;
  }
  const auto conv_node = [&](const Convolution& conv) {
    ABuf acc = conv.dest;
    while (const auto* next = std::get_if<Convolution>(acc_reader.at(acc.id))) acc = next->dest;
    const InstructionVariant& act = *acc_reader.at(acc.id);
    const std::string name = std::visit(
        [](const auto& i) -> std::string {
          if constexpr (requires { i.loc; }) return i.loc.tensor.id;
          return {};
        },
        act);
    const ir::InternalNodeVariant& node = c.sub.relations.ops.at(name);
    if (const auto* a = node.get<ir::ActRegular>()) return a->input.id;
    return node.get<ir::ActResidual>()->input0.id;
  };
  std::map<int64_t, std::set<std::string>> readers;
  for (const InstructionVariant& instr : program) {
    if (const auto* conv = std::get_if<Convolution>(&instr)) {
      readers[conv->wbuf.id].insert(conv_node(*conv));
    }
    if (const auto* a = std::get_if<ActRegular>(&instr))
      readers[a->param_buf.id].insert(a->loc.tensor.id);
    if (const auto* a = std::get_if<ActResidual>(&instr))
      readers[a->param_buf.id].insert(a->loc.tensor.id);
    if (const auto* u = std::get_if<Upsampling>(&instr))
      readers[u->param_buf.id].insert(u->loc.tensor.id);
  }
  return readers;
}

void CheckWeightLoads(const Compiled& c) {
  const std::map<int64_t, std::set<std::string>> readers = ReadersOfWeights(c);
  int loads = 0;
  for (const InstructionVariant& instr : c.Program()) {
    const auto* load = std::get_if<LoadWeight>(&instr);
    if (load == nullptr) continue;
    ++loads;
    int64_t end = 0;
    const std::string node = BlobAt(c.sub.params, load->buff_addr, &end);
    const int64_t bytes = int64_t{load->count} * c.arch.channels * c.arch.w_width / 8;
    EXPECT_GT(bytes, 0) << node;
    EXPECT_LE(load->buff_addr + bytes, end) << node << " load at " << load->buff_addr;
    ASSERT_TRUE(readers.contains(load->dest.id)) << "unread weight load of " << node;
    EXPECT_EQ(readers.at(load->dest.id), std::set<std::string>{node});
  }
  EXPECT_GT(loads, 0);
}

// Every pixel of every channel group of the output is stored once per batch element.
void CheckStores(const Compiled& c) {
  const ir::Shape& shape = c.sub.output_shapes.at("act3");
  const int32_t lanes = c.arch.channels;
  const int64_t per_batch = shape.size / kBatch;
  const int64_t plane = int64_t{shape.at(2)} * shape.at(3) * lanes;
  std::map<std::tuple<int32_t, int64_t, int32_t, int32_t>, int> stored;
  const int32_t bytes_per_element = c.arch.a_width / 8;
  for (const InstructionVariant& instr : c.Program()) {
    const auto* store = std::get_if<StoreTile>(&instr);
    if (store == nullptr) continue;
    const int64_t rel = store->bufferAddr / bytes_per_element - c.sub.output_offsets.at("act3");
    ASSERT_GE(rel, 0);
    const int32_t batch = static_cast<int32_t>(rel / per_batch);
    EXPECT_EQ(batch, store->batch_index);
    const int64_t group = (rel % per_batch) / plane;
    const int64_t pixel = (rel % plane) / lanes;
    const int32_t y0 = static_cast<int32_t>(pixel / shape.at(3));
    const int32_t x0 = static_cast<int32_t>(pixel % shape.at(3));
    for (int32_t y = y0; y < y0 + store->h; ++y) {
      for (int32_t x = x0; x < x0 + store->w; ++x) ++stored[{batch, group, y, x}];
    }
  }
  for (int32_t b = 0; b < kBatch; ++b) {
    for (int64_t g = 0; g < shape.at(1) / lanes; ++g) {
      for (int32_t y = 0; y < shape.at(2); ++y) {
        for (int32_t x = 0; x < shape.at(3); ++x) {
          const auto it = stored.find({b, g, y, x});
          ASSERT_TRUE(it != stored.end() && it->second == 1)
              << "batch " << b << " group " << g << " pixel (" << x << "," << y << ") stored "
              << (it == stored.end() ? 0 : it->second) << " times";
        }
      }
    }
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(shape.size / lanes));
}

InstrId SecondId(const InstructionVariant& instr) {
  return std::visit([](const auto& i) { return i.id2; }, instr);
}

// Batch 0 names itself; batch 1 names, in order, batch 0's instructions of the same kind
// without the weight loads.
void CheckBatchLinks(const Compiled& c) {
  std::vector<InstrId> batch0;
  std::vector<InstrId> linked;
  for (const InstrId id : c.code->program_order) {
    const InstructionVariant& instr = c.code->instructions.at(id).first;
    if (GetBatchIndex(instr) == 0) {
      EXPECT_EQ(SecondId(instr), id);
      if (!std::holds_alternative<LoadWeight>(instr)) batch0.push_back(id);
      continue;
    }
    ASSERT_EQ(GetBatchIndex(instr), 1);
    ASSERT_FALSE(std::holds_alternative<LoadWeight>(instr));
    const InstructionVariant& counterpart = c.code->instructions.at(SecondId(instr)).first;
    EXPECT_EQ(GetBatchIndex(counterpart), 0);
    EXPECT_EQ(counterpart.index(), instr.index());
    linked.push_back(SecondId(instr));
  }
  EXPECT_EQ(linked, batch0);
}

// ---- the lowering ----

template <typename T>
std::size_t L() {
  return LoweredInstructionVariant(std::in_place_type<T>).index();
}

// A unit per instruction: one unit per kind, the activations alternating between two.
LoweredUnits AssignUnits(const CodeEmitter<InstructionVariant>& code) {
  LoweredUnits units;
  int32_t k = 0;
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    Unit unit{Module::ACTIVATION, k++ % 2};
    if (std::holds_alternative<LoadWeight>(instr)) unit = {Module::LOAD_WEIGHT, 0};
    if (std::holds_alternative<LoadTile>(instr)) unit = {Module::LOAD_TILE, 0};
    if (std::holds_alternative<StoreTile>(instr)) unit = {Module::STORE_TILE, 0};
    if (std::holds_alternative<Convolution>(instr)) unit = {Module::CONVOLUTION, 1};
    if (std::holds_alternative<MergeSubTiles>(instr)) unit = {Module::MERGE, 0};
    units[id] = unit;
  }
  return units;
}

template <typename T>
std::string Text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The lowered kinds of one activation, by its implementation record.
Kinds ChainOf(const InstructionVariant& instr) {
  const auto setups = [](int requantisations) {
    return Cat({{L<BiasAddSetup>(), L<ActivationSetup>()},
                Times(requantisations, {L<RequantizeSetup>()}),
                {L<RunPipeline>()}});
  };
  if (const auto* a = std::get_if<ActRegular>(&instr)) {
    return setups(std::holds_alternative<ActRegular::ActRegularImpl>(a->impl) ? 4 : 3);
  }
  const auto& r = std::get<ActResidual>(instr);
  return setups(std::holds_alternative<ActResidual::ActResidualImpl>(r.impl) ? 4 : 3);
}

void CheckRun(const ActRegular& a, const RunPipeline& run, bool generic) {
  EXPECT_EQ(run.dest, std::get<DBuf>(a.dest));
  EXPECT_EQ(run.input0, a.input_buf);
  EXPECT_EQ(run.input1, buffer::D_ZERO_BUFFER);
  EXPECT_EQ(run.pattern, generic ? 3 : 1);
  EXPECT_EQ(run.i0H, a.height);
  EXPECT_EQ(run.i0W, a.width);
  EXPECT_EQ(run.out_stride, a.out_stride);
  EXPECT_EQ(run.osub_off, a.osub_off);
  EXPECT_EQ(run.loc.tensor.id, a.loc.tensor.id);
}

void CheckRun(const ActResidual& a, const RunPipeline& run, bool generic) {
  EXPECT_EQ(run.dest, std::get<DBuf>(a.dest));
  EXPECT_EQ(run.input0, a.i0_buf);
  EXPECT_EQ(run.input1, a.i1_buf);
  EXPECT_EQ(run.pattern, generic ? 15 : 3);  // the residual is added after the activation
  EXPECT_EQ(run.i0H, a.i0h);
  EXPECT_EQ(run.i0W, a.i0w);
  std::visit(
      [&](const auto& r) {
        if constexpr (requires { r.i1_off; }) {
          EXPECT_EQ(run.i1W, r.i1w);
          EXPECT_EQ(run.i1_off, r.i1_off);
          EXPECT_EQ(run.res_in_sub_off, r.res_in_sub_off);
        }
      },
      a.impl);
}

// The setups of an int8 chain read the activation's block, but for the unused requantisation
// branch of a single-input activation.
template <typename Act>
void CheckSetups(const Act& a, const std::vector<LoweredInstructionVariant>& chain) {
  for (std::size_t s = 0; s + 1 < chain.size(); ++s) {
    const WBuf buf = std::visit(
        [](const auto& i) -> WBuf {
          if constexpr (requires { i.buf; }) return i.buf;
          return {};
        },
        chain[s]);
    bool unused_branch = false;
    if (const auto* req = std::get_if<RequantizeSetup>(&chain[s])) {
      const int32_t branch = std::visit([](const auto& p) { return p.branch; }, req->params);
      const bool generic =
          std::holds_alternative<RequantizeSetup::RequantizeSetupImpl>(req->params);
      unused_branch = std::is_same_v<Act, ActRegular> && branch == (generic ? 3 : 1);
    }
    EXPECT_EQ(buf, unused_branch ? buffer::W_ZERO_BUFFER : a.param_buf) << "setup " << s;
  }
}

void CheckLowering(Compiled& c) {
  CodeEmitter<InstructionVariant>& code = *c.code;
  const LoweredUnits units = AssignUnits(code);
  InstrId highest;
  for (const InstrId id : code.program_order) highest = std::max(highest, id);

  // Named copies: clang 14 cannot capture structured bindings in the lambdas below.
  const auto result = PassLower(code, {}, units, c.arch);
  const LoweredUnits& lowered_units = result.first;
  const CodeEmitter<LoweredInstructionVariant>& lowered = result.second;
  EXPECT_EQ(lowered.id_gen.get(), code.id_gen.get());
  std::vector<InstrId> order(lowered.program_order.begin(), lowered.program_order.end());
  EXPECT_EQ(lowered_units.size(), order.size());
  const auto at = [&](std::size_t k) -> const LoweredInstructionVariant& {
    return lowered.instructions.at(order.at(k)).first;
  };

  std::size_t k = 0;
  InstrId last_new = highest;
  int chains = 0;
  // A new instruction of origin `origin`: the next id of the shared generator, no second id,
  // the origin's batch index and unit.
  const auto check_new = [&](std::size_t at_k, InstrId origin, int32_t batch) {
    const InstrId id = order[at_k];
    EXPECT_GT(id, last_new) << "lowered " << at_k;
    last_new = id;
    EXPECT_EQ(std::visit([](const auto& i) { return i.id2; }, at(at_k)), InstrId{});
    EXPECT_EQ(GetBatchIndex(at(at_k)), batch);
    EXPECT_EQ(lowered_units.at(id), units.at(origin));
  };
  for (const InstrId id : code.program_order) {
    const InstructionVariant& instr = code.instructions.at(id).first;
    const int32_t batch = GetBatchIndex(instr);
    SCOPED_TRACE(Text(instr));
    if (std::holds_alternative<ActRegular>(instr) || std::holds_alternative<ActResidual>(instr)) {
      const Kinds kinds = ChainOf(instr);
      std::vector<LoweredInstructionVariant> chain;
      for (std::size_t s = 0; s < kinds.size(); ++s) {
        ASSERT_LT(k + s, order.size());
        EXPECT_EQ(at(k + s).index(), kinds[s]) << "chain step " << s;
        check_new(k + s, id, batch);
        chain.push_back(at(k + s));
      }
      const auto& run = std::get<RunPipeline>(chain.back());
      if (const auto* a = std::get_if<ActRegular>(&instr)) {
        CheckRun(*a, run, kinds.size() == 7);
        CheckSetups(*a, chain);
      } else {
        const auto& r = std::get<ActResidual>(instr);
        CheckRun(r, run, kinds.size() == 7);
        CheckSetups(r, chain);
      }
      k += kinds.size();
      ++chains;
      continue;
    }
    if (const auto* u = std::get_if<Upsampling>(&instr)) {
      ASSERT_LT(k + 2, order.size());
      const auto& width = std::get<ScaleSetup>(at(k));
      const auto& height = std::get<ScaleSetup>(at(k + 1));
      const auto& run = std::get<RunScale>(at(k + 2));
      EXPECT_EQ(width.dim_sel, 0);
      EXPECT_EQ(width.offset, u->up_aux1);
      EXPECT_EQ(height.dim_sel, 1);
      EXPECT_EQ(height.offset, 0);
      EXPECT_EQ(run.dest, u->dest);
      EXPECT_EQ(run.input, u->in_buf);
      for (std::size_t s = 0; s < 3; ++s) check_new(k + s, id, batch);
      k += 3;
      continue;
    }
    // Everything else passes through with its id, fields and unit.
    ASSERT_LT(k, order.size());
    EXPECT_EQ(order[k], id);
    EXPECT_EQ(lowered_units.at(id), units.at(id));
    EXPECT_EQ(Text(at(k)), Text(instr));
    std::visit(
        [&](const auto& original) {
          using T = std::decay_t<decltype(original)>;
          if constexpr (std::is_constructible_v<LoweredInstructionVariant, T>) {
            const T* copy = std::get_if<T>(&at(k));
            ASSERT_NE(copy, nullptr);
            EXPECT_TRUE(*copy == original);
            EXPECT_EQ(copy->id2, original.id2);
            EXPECT_EQ(copy->batch_index, original.batch_index);
          } else {
            ADD_FAILURE() << "unexpected kind";
          }
        },
        instr);
    ++k;
  }
  EXPECT_EQ(k, order.size());
  EXPECT_GT(chains, 0);
  EXPECT_EQ(code.id_gen->instr_counter, last_new.value);
}

TEST_P(SmallNetwork, PropertiesOverTilings) {
  for (const Tiling& t : kTilings) {
    SCOPED_TRACE(t.name);
    Compiled c(GetParam(), t.config, 12, 20);
    const std::optional<TileSizeMap> sizes = GetTileSize(c.sub.relations, c.arch, c.ccfg);
    ASSERT_TRUE(sizes.has_value());
    // Every tiling cuts the 12 x 20 output into several tiles.
    const std::pair<int32_t, int32_t> size = sizes->at("act3");
    EXPECT_TRUE(size.first < 12 || size.second < 20) << size.first << " x " << size.second;
    c.Compile();
    CheckWeightLoads(c);
    CheckStores(c);
    CheckBatchLinks(c);
    CheckLowering(c);
  }
}

INSTANTIATE_TEST_SUITE_P(Presets, SmallNetwork, ::testing::ValuesIn(kPresets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile
