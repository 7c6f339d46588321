// The converted input tiles the int8 convolutions keep between instructions: a write that may
// reach a kept tile's rows drops it, one beside them keeps it, and a convolution after a write
// into its tile reads the memory as it is then, whichever instruction wrote it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/orvik2c/axo_simulator.h"
#include "ip_translate/orvik2c/kept_pair_tiles.h"
#include "ip_translate/orvik2c/sim_i8_instruction_execute.h"
#include "sim_test_util.h"

namespace nyra::sim {
namespace {

using testing::Ip;
using testing::MainPreset;

DumpTransaction NoTrace() { return DumpTransaction(false, {}, "conv", 0, 0, {}); }

// A 3 x 3 convolution of an 8 x 8 tile at data address `input_addr`, rows `stride` apart, padded
// by one on every side, into the 64 accumulator words at `output_addr`.
axo::Convolution TileConv(uint32_t input_addr, uint32_t stride, uint32_t output_addr) {
  axo::Convolution c;
  c.input_addr = input_addr;
  c.input_height = c.input_width = 8;
  c.input_stride = stride;
  c.kernel_height = c.kernel_width = 3;
  c.x_stride = c.y_stride = 1;
  c.top_pad = c.left_pad = 1;
  c.output_height = c.output_width = 8;
  c.output_addr = output_addr;
  return c;
}

struct SpanCase {
  const char* name;
  std::vector<uint32_t> addresses;
  uint64_t height, width, pitch;
  bool kept;
};

// The tile of TileConv(100, 16, 0) lies in rows [100, 100 + 7 × 16 + 8) = [100, 220).
const SpanCase kSpanCases[] = {
    {"EndsJustBeforeTheTile", {90}, 1, 10, 0, true},
    {"EndsOnTheFirstRow", {90}, 1, 11, 0, false},
    {"StartsOnTheLastRow", {219}, 1, 4, 0, false},
    {"StartsJustPastTheTile", {220}, 3, 8, 8, true},
    {"ReachesTheTileOnItsLastRowOnly", {0}, 4, 10, 31, false},
    {"StopsBelowTheTileOnItsLastRow", {0}, 4, 10, 30, true},
    {"SecondAddressReachesTheTile", {0, 150}, 1, 1, 0, false},
    {"NoRows", {100}, 0, 8, 8, true},
    {"EmptyRows", {100}, 8, 0, 8, true},
    {"WrapsPast32Bits", {0xFFFFFFF0u}, 2, 8, 16, false},
};

// Runs `c` through the whole-tile form on small memories of ones, keeping its tile in `tiles`.
void Convolve(const axo::Convolution& c, KeptPairTiles& tiles) {
  std::vector<std::vector<int8_t>> weights(64, std::vector<int8_t>(576, 1));
  std::vector<std::vector<uint8_t>> data(64, std::vector<uint8_t>(1024, 1));
  std::vector<std::vector<int32_t>> acc(64, std::vector<int32_t>(1024, 0));
  DumpTransaction off = NoTrace();
  ExecuteI8ConvPw(c, off, weights, data, acc, MainPreset(), ConvForm::kAny, cpu::KernelIsa(),
                  &tiles);
}

class KeptTileSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(KeptTileSpans, DropsTheTileExactlyWhenTheWriteMayReachItsRows) {
  const SpanCase& s = GetParam();
  KeptPairTiles tiles;
  Convolve(TileConv(100, 16, 0), tiles);
  ASSERT_EQ(tiles.held(), 1u);
  tiles.Written(s.addresses, s.height, s.width, s.pitch);
  EXPECT_EQ(tiles.held(), s.kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, KeptTileSpans, ::testing::ValuesIn(kSpanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeptTiles, AnotherGeometryOfTheSameRowsConvertsItsOwn) {
  KeptPairTiles tiles;
  const axo::Convolution c = TileConv(100, 16, 0);
  Convolve(c, tiles);
  // The output address is not part of the conversion.
  Convolve(TileConv(100, 16, 512), tiles);
  ASSERT_EQ(tiles.held(), 1u);
  const std::function<void(axo::Convolution&)> changes[] = {
      [](axo::Convolution& d) { d.zero_point = 3; },
      [](axo::Convolution& d) { d.signed_input = true; },
      [](axo::Convolution& d) { d.left_pad = 0; },
      [](axo::Convolution& d) { d.top_pad = 0; },
      [](axo::Convolution& d) { d.x_stride = 2; },
      [](axo::Convolution& d) { d.output_height = 7; },
      [](axo::Convolution& d) { d.input_stride = 17; },
  };
  size_t held = 1;
  for (const auto& change : changes) {
    axo::Convolution d = c;
    change(d);
    Convolve(d, tiles);
    EXPECT_EQ(tiles.held(), ++held) << "a convolution of another geometry read a kept tile";
  }
}

// A tile of 64 lanes that convolutions of other weights read in turn, 3 x 3 and padded by one,
// so that the outputs are as many as the inputs.
struct SharedTileCase {
  const char* name;
  uint32_t height, width;
  int32_t zero_point;
  bool is_signed;
};

// The exact forms of 3x3 kernels, whose input transforms the tile keeps: the 2x2 form and the
// wider one (4x4 blocks), the zero point at the bound of the wider form's exactness and past it
// (the 2x2 form then), blocks cut short, and few enough blocks that only a kept transform makes
// the wider form pay (the kernel positions over a tile of its own).
const SharedTileCase kSharedTileCases[] = {
    {"EightByEight", 8, 8, 7, false},
    {"ZeroPointAtTheWideBound", 8, 8, 327, false},
    {"ZeroPointPastTheWideBound", 8, 8, 328, false},
    {"SignedAtMinusTheWideBound", 8, 8, -327, true},
    {"SignedPastMinusTheWideBound", 8, 8, -328, true},
    {"BlocksCutShort", 7, 6, 0, true},
    {"TwoBlocksWideOnlyWhenKept", 4, 8, 5, false},
};

class KeptSharedTile : public ::testing::TestWithParam<SharedTileCase> {};

// Convolutions of other weights over one kept tile, set and accumulated: each leaves the words
// it leaves over a tile of its own, and those of the step form, on every instruction set the
// processor runs.
TEST_P(KeptSharedTile, ConvolutionsOverOneTileLeaveTheWordsOfTheirOwnTiles) {
  const SharedTileCase& s = GetParam();
  std::mt19937 rng(5);
  std::vector<std::vector<uint8_t>> data(64, std::vector<uint8_t>(1024));
  for (auto& lane : data) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(rng());
  }
  // Three weight sets one after the other, each of the 9 kernel positions' 64 entries.
  std::vector<std::vector<int8_t>> weights(64, std::vector<int8_t>(3 * 576));
  for (auto& lane : weights) {
    for (int8_t& w : lane) w = static_cast<int8_t>(rng());
  }
  std::vector<axo::Convolution> convs;
  for (uint32_t k = 0; k < 3; ++k) {
    axo::Convolution c = TileConv(100, 16, k == 2 ? 0 : 64 * k);
    c.input_height = c.output_height = s.height;
    c.input_width = c.output_width = s.width;
    c.weight_addr = 576 * k;
    c.accumulate = k == 2;
    c.zero_point = static_cast<uint32_t>(s.zero_point);
    c.signed_input = s.is_signed;
    convs.push_back(c);
  }
  DumpTransaction off = NoTrace();
  std::vector<std::vector<int32_t>> step(64, std::vector<int32_t>(256, 3));
  for (const axo::Convolution& c : convs) {
    ExecuteI8ConvPw(c, off, weights, data, step, MainPreset(), ConvForm::kStep);
  }
  for (const cpu::Isa isa : {cpu::Isa::kGeneric, cpu::Isa::kAvx2, cpu::Isa::kAvx512}) {
    if (isa > cpu::ProcessorIsa()) continue;
    std::vector<std::vector<int32_t>> own(64, std::vector<int32_t>(256, 3));
    std::vector<std::vector<int32_t>> kept = own;
    KeptPairTiles tiles;
    for (const axo::Convolution& c : convs) {
      ExecuteI8ConvPw(c, off, weights, data, own, MainPreset(), ConvForm::kAny, isa, nullptr);
      ExecuteI8ConvPw(c, off, weights, data, kept, MainPreset(), ConvForm::kAny, isa, &tiles);
    }
    EXPECT_EQ(tiles.held(), 1u) << cpu::IsaName(isa);
    EXPECT_EQ(kept, own) << cpu::IsaName(isa);
    EXPECT_EQ(own, step) << cpu::IsaName(isa);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, KeptSharedTile, ::testing::ValuesIn(kSharedTileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Through the simulator: every kind of data write between two convolutions of one tile.

constexpr int kBufferBytes = 1 << 16;

// What comes between the first and the second convolution of the tile at data address 0.
struct WriteCase {
  const char* name;
  std::function<void(AxoSimulator&)> write;
};

void FillBuffer(AxoSimulator& sim, int seed) {
  for (int i = 0; i < kBufferBytes; ++i) {
    sim.DataBufferPtr()[i] = static_cast<uint8_t>((i * 7 + seed * 13 + i / 97) & 0xFF);
  }
}

// A load of the 8 x 8 tile of 64 channels at data address `addr`, `height` rows.
axo::LoadTile TileLoad(uint32_t addr, uint32_t height) {
  axo::LoadTile r = testing::Load(addr, 64);
  r.tile_height = height;
  return r;
}

axo::MatMulLoadTile MatrixLoad(axo::MemType dest, uint32_t ddr_offset, uint32_t height) {
  axo::MatMulLoadTile r;
  r.local_addr = {0};
  r.input_height = height;
  r.input_width = 64;
  r.input_stride = 64;
  r.output_stride = height;
  r.dest_mem_type = dest;
  r.ddr_offset = ddr_offset;
  return r;
}

const axo::Unit kLoad = Ip(axo::Mod::LoadTile, 0);
const axo::Unit kConv = Ip(axo::Mod::Convolution, 0);
const debug::Location kHere{};

const WriteCase kWriteCases[] = {
    {"TileLoadOverTheTile",
     [](AxoSimulator& sim) {
       FillBuffer(sim, 2);
       sim.Execute_(kLoad, TileLoad(0, 8), kHere);
     }},
    {"TileLoadOfItsLastRow",
     [](AxoSimulator& sim) {
       FillBuffer(sim, 3);
       axo::LoadTile r = TileLoad(56, 1);
       sim.Execute_(kLoad, r, kHere);
     }},
    {"MatrixLoadIntoTheDataMemory",
     [](AxoSimulator& sim) {
       FillBuffer(sim, 4);
       sim.Execute_(kLoad, MatrixLoad(axo::MemType::DataMem, 0, 64), kHere);
     }},
    {"Restart",
     [](AxoSimulator& sim) {
       ASSERT_TRUE(sim.Restart());
       // The weights again, over a data memory of zeros.
       sim.Execute_(kLoad, MatrixLoad(axo::MemType::WeightMem, 4096, 576), kHere);
     }},
};

class KeptTileWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(KeptTileWrites, TheNextConvolutionReadsTheMemoryAsItIsThen) {
  AxoSimulator sim(MainPreset(), {}, {});
  sim.ResizeDataBuffer(kBufferBytes);
  FillBuffer(sim, 1);
  sim.Execute_(kLoad, MatrixLoad(axo::MemType::WeightMem, 4096, 576), kHere);
  sim.Execute_(kLoad, TileLoad(0, 8), kHere);
  const axo::Convolution first = TileConv(0, 8, 0);
  const axo::Convolution second = TileConv(0, 8, 256);
  sim.Execute_(kConv, first, kHere);
  const auto data_before = sim.data_mem();
  GetParam().write(sim);
  sim.Execute_(kConv, second, kHere);

  // The second convolution's words, as the step form computes them from the memories as they
  // are now and as they were before the write.
  const auto step = [&](const std::vector<std::vector<uint8_t>>& data) {
    auto weights = sim.weight_mem();
    auto memory = data;
    auto acc = sim.acc_mem();
    DumpTransaction off = NoTrace();
    ExecuteI8ConvPw(second, off, weights, memory, acc, MainPreset(), ConvForm::kStep);
    std::vector<int32_t> words;
    for (const auto& lane : acc) words.insert(words.end(), lane.begin() + 256, lane.begin() + 320);
    return words;
  };
  const std::vector<int32_t> now = step(sim.data_mem());
  ASSERT_NE(now, step(data_before)) << "the write must change what the convolution reads";
  std::vector<int32_t> got;
  for (const auto& lane : sim.acc_mem())
    got.insert(got.end(), lane.begin() + 256, lane.begin() + 320);
  EXPECT_EQ(got, now);
}

INSTANTIATE_TEST_SUITE_P(Writes, KeptTileWrites, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::sim
