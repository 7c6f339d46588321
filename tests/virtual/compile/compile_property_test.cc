// Seeded random Var -> MaxPool2d -> Concatenate subgraphs with two batch elements: the stores
// cover every output pixel of every channel group exactly once per batch element, every load
// reads exactly its tile's input window, and every later-batch instruction names a batch-0
// instruction of its kind.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compile_rig.h"
#include "virtual/instruction_queries.h"
#include "virtual/instructions.h"

namespace nyra::compile {
namespace {

using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::InstructionVariant;
using instructions::LoadTile;
using instructions::StoreTile;
using nyra::test::FusedInt8GraphBuilder;
using test::BatchInput;
using test::Config;
using test::IntegerArch;
using test::Subgraph;

constexpr int32_t kLanes = 16;
constexpr int32_t kBatch = 2;

struct RandomCase {
  ir::InternalGraph graph;
  std::string config;
};

// 1 to 3 inputs of the same plane, each pooled alike, concatenated; sometimes the last pool
// is concatenated twice, sometimes the first pool is a graph output as well.
RandomCase MakeCase(std::mt19937& rng) {
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int32_t height = pick(3, 20);
  const int32_t width = pick(3, 20);
  const int32_t kernel = pick(1, 3);
  const int32_t stride = pick(1, 2);
  const int32_t pad = pick(0, kernel / 2);
  FusedInt8GraphBuilder b;
  std::vector<ir::Tensor> pools;
  const int inputs = pick(1, 3);
  for (int i = 0; i < inputs; ++i) {
    const std::string name = "in" + std::to_string(i);
    const ir::Tensor in = BatchInput(b, name, kBatch, kLanes * pick(1, 3), height, width);
    pools.push_back(b.MaxPool("pool" + std::to_string(i), in, kernel, stride, pad));
  }
  // Sometimes a pool is listed twice.
  std::vector<ir::Tensor> listed = pools;
  if (pick(0, 2) == 0) listed.push_back(pools.back());
  const ir::Tensor cat = b.Concat("cat", listed);
  std::vector<ir::Tensor> outputs{cat};
  if (pick(0, 1) == 1) outputs.push_back(pools.front());
  b.Output(outputs);
  return {b.graph(), "max_tile_height: " + std::to_string(pick(3, 8)) +
                         "\nmax_tile_width: " + std::to_string(pick(3, 8))};
}

// Where an element offset lies in a tensor of the area: batch element, channel group, row
// and column.
struct Position {
  int32_t batch, group, y, x;
};

Position Locate(int64_t element, int32_t area_offset, const ir::Shape& shape) {
  const int64_t per_batch = shape.size / kBatch;
  const int64_t rel = element - area_offset;
  EXPECT_GE(rel, 0);
  EXPECT_LT(rel, shape.size);
  const int64_t in_batch = rel % per_batch;
  const int64_t plane = int64_t{shape.at(2)} * shape.at(3) * kLanes;
  EXPECT_EQ(in_batch % kLanes, 0);
  const int64_t pixel = (in_batch % plane) / kLanes;
  return {static_cast<int32_t>(rel / per_batch), static_cast<int32_t>(in_batch / plane),
          static_cast<int32_t>(pixel / shape.at(3)), static_cast<int32_t>(pixel % shape.at(3))};
}

// The output whose area holds `element`.
std::string OutputOf(const Subgraph& sub, int64_t element) {
  for (const auto& [name, offset] : sub.output_offsets) {
    if (element >= offset && element < offset + sub.output_shapes.at(name).size) return name;
  }
  ADD_FAILURE() << "store outside every output area: " << element;
  return {};
}

TEST(CompileProperty, StoresCoverTheOutputsAndLoadsReadTheirWindows) {
  std::mt19937 rng(20240611);
  const Arch arch = IntegerArch(kLanes, 8);
  int compiled = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const RandomCase c = MakeCase(rng);
    SCOPED_TRACE(c.config);
    Subgraph sub(c.graph);
    const CCfg ccfg = Config(c.config);
    // Tile limits that the tiling cannot meet are another test's subject.
    const std::optional<TileSizeMap> sizes = GetTileSize(sub.relations, arch, ccfg);
    if (!sizes) continue;
    ++compiled;
    const CodeEmitter<InstructionVariant> code = sub.Compile(arch, ccfg);

    // Coverage count per output, batch element, group, row, column.
    std::map<std::tuple<std::string, int32_t, int32_t, int32_t, int32_t>, int> covered;
    // Load windows as (input, batch, group, window).
    std::set<std::tuple<std::string, int32_t, int32_t, Tile>> loaded;
    for (const InstrId id : code.program_order) {
      const InstructionVariant& instr = code.instructions.at(id).first;
      const int32_t batch = instructions::GetBatchIndex(instr);
      if (const auto* store = std::get_if<StoreTile>(&instr)) {
        const std::string name = OutputOf(sub, store->bufferAddr);
        const ir::Shape& shape = sub.output_shapes.at(name);
        const Position p = Locate(store->bufferAddr, sub.output_offsets.at(name), shape);
        EXPECT_EQ(p.batch, batch);
        EXPECT_EQ(store->stride, shape.at(3));
        EXPECT_EQ(store->input_stride, store->w);
        EXPECT_EQ(store->tile_depth, kLanes);
        ASSERT_LE(p.y + store->h, shape.at(2));
        ASSERT_LE(p.x + store->w, shape.at(3));
        for (int32_t y = p.y; y < p.y + store->h; ++y) {
          for (int32_t x = p.x; x < p.x + store->w; ++x) ++covered[{name, p.batch, p.group, y, x}];
        }
      }
      if (const auto* load = std::get_if<LoadTile>(&instr)) {
        ASSERT_TRUE(load->loc.deps.op.is<ir::Var>());
        const std::string name = load->loc.tensor.id;
        const Position p =
            Locate(load->addr, sub.input_offsets.at(name), sub.input_shapes.at(name));
        EXPECT_EQ(p.batch, batch);
        EXPECT_EQ(load->loc.b, batch);
        EXPECT_EQ(load->loc.pane, p.group);
        EXPECT_EQ(load->d, kLanes);
        const Tile window(p.x, p.y, p.x + load->w - 1, p.y + load->h - 1);
        EXPECT_EQ(window, load->loc.deps.itile);
        loaded.insert({name, p.batch, p.group, window});
      }
      if (batch > 0) {
        const InstructionVariant& b0 =
            code.instructions.at(std::visit([](const auto& i) { return i.id2; }, instr)).first;
        EXPECT_EQ(instructions::GetBatchIndex(b0), 0);
        EXPECT_EQ(b0.index(), instr.index());
      }
    }

    for (const auto& [name, shape] : sub.output_shapes) {
      for (int32_t b = 0; b < kBatch; ++b) {
        for (int32_t g = 0; g < shape.at(1) / kLanes; ++g) {
          for (int32_t y = 0; y < shape.at(2); ++y) {
            for (int32_t x = 0; x < shape.at(3); ++x) {
              const auto count = covered.find({name, b, g, y, x});
              // A pool that is an output of its own is also stored by the concatenation's
              // tiles, whose size may differ: equal data, written once per tiling.
              const int most = name == "cat" ? 1 : 2;
              ASSERT_TRUE(count != covered.end() && count->second >= 1 && count->second <= most)
                  << name << " batch " << b << " group " << g << " pixel (" << x << "," << y
                  << ") stored " << (count == covered.end() ? 0 : count->second) << " times";
            }
          }
        }
      }
    }

    // The windows the tiling asks for, independently of the emitted program.
    std::set<std::tuple<std::string, int32_t, int32_t, Tile>> expected;
    const DependencyMap deps = GetDependencies(sub.relations, *sizes, true);
    for (const auto& [output, tiles] : deps) {
      for (const auto& [tile, records] : tiles) {
        for (const Dependencies& d : records) {
          const ir::Tensor in = d.op.Visit(GetTensor{});
          for (int32_t b = 0; b < kBatch; ++b) {
            for (int32_t g = 0; g < in.shape.at(1) / kLanes; ++g) {
              expected.insert({in.id, b, g, d.itile});
            }
          }
        }
      }
    }
    EXPECT_EQ(loaded, expected);
  }
  EXPECT_GE(compiled, 30);
}

}  // namespace
}  // namespace nyra::compile
