// The tile moves' functional model: what lands where, what is traced and the reference checks.
#include "ip_translate/orvik2c/tile_move_execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/cpu_isa.h"
#include "support/isa_cases.h"
#include "support/temp_dir.h"

namespace nyra::sim {
namespace {

namespace fs = std::filesystem;
using T = DumpTransaction::MemTarget;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A logger of unit "dma" 0 over both memories, writing into a fresh directory.
class Traced {
 public:
  explicit Traced(int lanes) {
    fs::create_directories(dir_.path() / "dmaData0");
    fs::create_directories(dir_.path() / "dmaWeight0");
    log_.emplace(true, dir_.path(), "dma", 0, lanes, std::vector<T>{T::Data, T::Weight});
  }
  DumpTransaction& log() { return *log_; }
  std::string Lane(const char* memory, int lane) const {
    return Read(dir_.path() / (std::string("dma") + memory + "0") /
                ("ch" + std::to_string(lane) + ".hex"));
  }

 private:
  test::TempDir dir_;
  std::optional<DumpTransaction> log_;
};

DumpTransaction Off() { return DumpTransaction(false, {}, "dma", 0, 0, {}); }

axo::LoadTile OnePixel(uint32_t depth) {
  axo::LoadTile r;
  r.local_addr = {2};
  r.tile_height = 1;
  r.tile_width = 1;
  r.tile_depth = depth;
  r.stride = 1;
  return r;
}

std::vector<uint8_t> Bytes(std::initializer_list<float> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  size_t i = 0;
  for (const float v : values) std::memcpy(&bytes[4 * i++], &v, 4);
  return bytes;
}

TEST(LoadTileModel, CopiesAndTracesEachLaneOnce) {
  // A 2 x 2 tile of depth 2 with a local row step of 3, into three addresses.
  axo::LoadTile load;
  load.local_addr = {0, 10, 20};
  load.tile_height = 2;
  load.tile_width = 2;
  load.tile_depth = 2;
  load.local_stride = 3;
  load.stride = 2;
  const std::vector<uint8_t> ext = {1, 2, 3, 4, 5, 6, 7, 8};
  DataMemory mem(4, std::vector<uint8_t>(32, 0xEE));
  Traced traced(4);
  ExecuteLoadTile(load, traced.log(), ext, mem, {}, debug::Location{}, {}, 4, 8);
  for (const uint32_t base : {0u, 10u, 20u}) {
    EXPECT_EQ(mem[0][base + 0], 1);
    EXPECT_EQ(mem[1][base + 1], 4);
    EXPECT_EQ(mem[0][base + 3], 5);
    EXPECT_EQ(mem[1][base + 4], 8);
    EXPECT_EQ(mem[0][base + 2], 0xEE);  // the gap left by the row step
    EXPECT_EQ(mem[3][base + 4], 0);     // lanes past the depth get 0
  }
  EXPECT_EQ(traced.Lane("Data", 1), "00000000 02\n00000001 04\n00000003 06\n00000004 08\n");
}

TEST(LoadTileModel, ADuplicateLoadRepeatsThePixelInEveryMergeGroup) {
  DataMemory mem(16, std::vector<uint8_t>(4));
  axo::LoadTile load = OnePixel(3);
  load.duplicate = 1;
  DumpTransaction off = Off();
  ExecuteLoadTile(load, off, {7, 8, 9}, mem, {}, debug::Location{}, {}, 16, 8);
  std::vector<uint8_t> lanes;
  for (const auto& lane : mem) lanes.push_back(lane[2]);
  EXPECT_EQ(lanes, (std::vector<uint8_t>{7, 8, 9, 0, 0, 0, 0, 0, 7, 8, 9, 0, 0, 0, 0, 0}));
}

TEST(LoadTileModel, ConvertsFp32IntoTheChosenLaneHalf) {
  // 16 lanes: 4 bf16 values per row, 2 per half.
  const std::vector<uint8_t> ext = Bytes({1.0f, -2.0f, 3.0f, 4.0f});
  axo::LoadTile load = OnePixel(8);
  load.fp32_to_bf16_en = true;
  load.ch_half = true;
  DataMemory mem(16, std::vector<uint8_t>(4));
  Traced traced(16);
  ExecuteLoadTile(load, traced.log(), ext, mem, {}, debug::Location{}, {}, 16, 8);
  // 1.0 = 0x3F80, -2.0 = 0xC000 in lanes 8 to 11; values past depth / 4 are zero.
  EXPECT_EQ(mem[8][2], 0x80);
  EXPECT_EQ(mem[9][2], 0x3F);
  EXPECT_EQ(mem[11][2], 0xC0);
  EXPECT_EQ(mem[12][2], 0);
  EXPECT_EQ(mem[0][2], 0);
  EXPECT_EQ(traced.Lane("Data", 9), "00000000 0000003F\n");

  load.ch_half_zero = true;
  ExecuteLoadTile(load, traced.log(), ext, mem, {}, debug::Location{}, {}, 16, 8);
  EXPECT_EQ(mem[9][2], 0);
  EXPECT_EQ(traced.Lane("Data", 9), "00000000 0000003F\n00000000 0000003F\n00000000 00000000\n");
}

// One load, untraced against traced (which takes every pixel byte by byte, its accesses
// checked): the lanes, the memory's rows, the tile, the local addresses and how many bytes the
// external buffer has beyond (or short of) the last one the tile's last pixel reads.
struct Load {
  const char* name;
  uint32_t channels;
  uint32_t memory_rows;
  std::vector<uint32_t> local_addr;
  uint32_t local_stride;
  uint32_t height;
  uint32_t width;
  uint32_t depth;
  uint32_t stride;
  uint32_t ddr_offset;
  int ext_extra;
  bool fp32;
  uint8_t duplicate;
  bool ch_half;
  bool ch_half_zero;
};

class LoadTest : public ::testing::TestWithParam<std::tuple<Load, cpu::Isa>> {};

TEST_P(LoadTest, LeavesWhatTheTracedLoadLeaves) {
  const Load c = std::get<0>(GetParam());
  const cpu::Isa isa = std::get<1>(GetParam());
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  axo::LoadTile load;
  load.local_addr = c.local_addr;
  load.local_stride = c.local_stride;
  load.tile_height = c.height;
  load.tile_width = c.width;
  load.tile_depth = c.depth;
  load.stride = c.stride;
  load.ddr_offset = c.ddr_offset;
  load.fp32_to_bf16_en = c.fp32;
  load.duplicate = c.duplicate;
  load.ch_half = c.ch_half;
  load.ch_half_zero = c.ch_half_zero;
  constexpr int kMerge = 8;
  std::mt19937 rng(13);
  DataMemory start(c.channels, std::vector<uint8_t>(c.memory_rows));
  for (auto& lane : start) {
    for (uint8_t& b : lane) b = static_cast<uint8_t>(rng());
  }
  // The traced fp32 load reads a whole row of lanes per pixel.
  const uint32_t read = c.fp32 ? c.channels : c.depth;
  const uint64_t reached =
      (uint64_t{c.height - 1} * c.stride + c.width - 1) * c.depth + c.ddr_offset + read;
  std::vector<uint8_t> ext(static_cast<size_t>(static_cast<int64_t>(reached) + c.ext_extra));
  if (c.fp32) {
    // Finite values of all magnitudes, a NaN and ties of the rounding among them.
    for (size_t i = 0; i + 4 <= ext.size(); i += 4) {
      uint32_t bits = static_cast<uint32_t>(rng());
      if (i % 40 == 8) bits = 0x7FC00001u;
      if (i % 40 == 12) bits = (bits & 0xFFFF0000u) | 0x8000u;
      std::memcpy(&ext[i], &bits, 4);
    }
  } else {
    for (uint8_t& b : ext) b = static_cast<uint8_t>(rng());
  }
  const auto run = [&](DataMemory& mem, DumpTransaction& log) -> bool {
    try {
      ExecuteLoadTile(load, log, ext, mem, {}, debug::Location{}, {}, static_cast<int>(c.channels),
                      kMerge, isa);
    } catch (const std::out_of_range&) {
      return false;
    }
    return true;
  };
  DataMemory want = start;
  Traced traced(static_cast<int>(c.channels));
  const bool fits = run(want, traced.log());
  DataMemory got = start;
  DumpTransaction off = Off();
  EXPECT_EQ(run(got, off), fits);
  for (uint32_t n = 0; n < c.channels; ++n) EXPECT_EQ(got[n], want[n]) << "lane " << n;

  // The lanes the load writes zeros only to, holding zeros already and named so, may be left:
  // the load leaves what the traced one leaves.
  const std::vector<uint8_t> zero = LoadTileZeroLanes(load, static_cast<int>(c.channels), kMerge);
  ASSERT_EQ(zero.size(), c.channels);
  for (uint32_t n = 0; n < c.channels; ++n) {
    if (zero[n] != 0) std::fill(start[n].begin(), start[n].end(), uint8_t{0});
  }
  DataMemory zeroed_want = start;
  Traced zeroed_traced(static_cast<int>(c.channels));
  const bool zeroed_fits = run(zeroed_want, zeroed_traced.log());
  DataMemory zeroed_got = start;
  try {
    ExecuteLoadTile(load, off, ext, zeroed_got, {}, debug::Location{}, {},
                    static_cast<int>(c.channels), kMerge, isa, &zero);
    EXPECT_TRUE(zeroed_fits);
  } catch (const std::out_of_range&) {
    EXPECT_FALSE(zeroed_fits);
  }
  for (uint32_t n = 0; n < c.channels; ++n) {
    EXPECT_EQ(zeroed_got[n], zeroed_want[n]) << "lane " << n << " of the zeroed start";
  }
}

const Load kLoads[] = {
    // name, channels, memory rows, local addresses, local stride, height, width, depth, stride,
    // ddr offset, external bytes beyond, fp32, duplicate, upper half, upper half zero
    {"OnePixel", 64, 64, {5}, 0, 1, 1, 64, 1, 0, 0, false, 0, false, false},
    {"NarrowRows", 64, 256, {3}, 0, 4, 11, 64, 11, 7, 0, false, 0, false, false},
    {"RowsOfFifteen", 64, 256, {0}, 20, 3, 15, 64, 15, 0, 0, false, 0, false, false},
    {"OneBlockOfSixteen", 64, 256, {0}, 0, 2, 16, 64, 16, 0, 0, false, 0, false, false},
    {"BlockAndTail", 64, 512, {9}, 0, 3, 22, 64, 30, 0, 0, false, 0, false, false},
    {"TwoBlocksAndTail", 64, 512, {0}, 40, 2, 37, 64, 37, 3, 0, false, 0, false, false},
    {"ShallowPixelsDuplicated", 64, 256, {1}, 0, 3, 13, 6, 13, 0, 0, false, 3, false, false},
    // Three channels of 64 lanes, rows one after the other and apart, whole blocks of 16 and
    // not, into one address and into two.
    {"ThreeChannels", 64, 512, {4}, 0, 5, 20, 3, 20, 1, 0, false, 0, false, false},
    {"ThreeChannelsRowsApart", 64, 512, {0}, 40, 3, 32, 3, 32, 0, 0, false, 0, false, false},
    {"ThreeChannelsNarrow", 64, 256, {2}, 0, 4, 9, 3, 9, 0, 0, false, 0, false, false},
    {"ThreeChannelsTwoAddresses", 64, 256, {0, 120}, 0, 2, 11, 3, 11, 0, 0, false, 0, false, false},
    {"ThreeChannelsPastTheLanes", 64, 40, {0}, 0, 3, 16, 3, 16, 0, 0, false, 0, false, false},
    {"DeeperPixelsThanLanes", 32, 256, {0}, 0, 2, 19, 40, 19, 5, 0, false, 0, false, false},
    {"LastPixelPastTheBuffer", 64, 256, {0}, 0, 2, 11, 64, 11, 0, -1, false, 0, false, false},
    {"RowsPastTheLanes", 64, 30, {0}, 0, 3, 12, 64, 12, 0, 0, false, 0, false, false},
    {"Fp32Duplicated", 64, 700, {2}, 0, 5, 22, 12, 22, 0, 0, true, 3, false, false},
    {"Fp32LowerHalf", 64, 256, {0}, 0, 3, 9, 64, 9, 4, 0, true, 0, false, false},
    {"Fp32UpperHalfOfTwoAddresses", 64, 256, {0, 100}, 0, 2, 7, 32, 7, 0, 0, true, 0, true, false},
    {"Fp32UpperHalfZeroed", 64, 256, {4}, 0, 2, 7, 32, 7, 0, 0, true, 0, false, true},
    {"Fp32DuplicatedUpperHalfZeroed", 32, 256, {0}, 0, 2, 5, 12, 5, 0, 0, true, 3, false, true},
    {"Fp32LastPixelPastTheBuffer", 64, 256, {0}, 0, 2, 6, 12, 6, 0, -1, true, 3, false, false},
    {"Fp32RowsPastTheLanes", 64, 20, {0}, 0, 3, 8, 64, 8, 0, 0, true, 0, false, false},
    // Each row lands on the one before it: rows are converted in their order.
    {"Fp32RowsOverlappingAtAStride", 64, 256, {3}, 4, 4, 9, 12, 9, 0, 0, true, 3, false, false},
    {"Fp32LastRowEndingAtTheLanesEnd", 64, 112, {2}, 0, 5, 22, 12, 22, 0, 0, true, 3, false, false},
    // Two addresses one apart: a pixel's bytes land where its neighbour's did.
    {"Fp32AddressesOneApart", 64, 256, {0, 1}, 0, 2, 7, 32, 7, 0, 0, true, 0, false, false},
    {"Fp32RowsOfOnePixel", 64, 256, {5}, 0, 4, 1, 12, 1, 0, 0, true, 3, false, false},
};

INSTANTIATE_TEST_SUITE_P(Shapes, LoadTest,
                         ::testing::Combine(::testing::ValuesIn(kLoads),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

// The lanes a load writes zeros only to: past the depth, by lane or by lane of a merge group;
// none for an fp32 load or a merge a duplicating load cannot divide by.
struct ZeroLanesCase {
  const char* name;
  uint32_t depth;
  uint8_t duplicate;
  bool fp32;
  int merge;
  std::vector<uint8_t> want;
};

class LoadTileZeroLanesTest : public ::testing::TestWithParam<ZeroLanesCase> {};

TEST_P(LoadTileZeroLanesTest, ArePastTheDepth) {
  const ZeroLanesCase& c = GetParam();
  axo::LoadTile load = OnePixel(c.depth);
  load.duplicate = c.duplicate;
  load.fp32_to_bf16_en = c.fp32;
  EXPECT_EQ(LoadTileZeroLanes(load, 8, c.merge), c.want);
}

const ZeroLanesCase kZeroLanesCases[] = {
    {"ThreeOfEight", 3, 0, false, 4, {0, 0, 0, 1, 1, 1, 1, 1}},
    {"AllDeep", 8, 0, false, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"DeeperThanTheLanes", 20, 0, false, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"NoDepth", 0, 0, false, 4, {1, 1, 1, 1, 1, 1, 1, 1}},
    {"DuplicatedOneOfFour", 1, 1, false, 4, {0, 1, 1, 1, 0, 1, 1, 1}},
    {"DuplicatedDeeperThanTheMerge", 6, 1, false, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"DuplicatedMergeZero", 1, 1, false, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {"Fp32", 3, 0, true, 4, {0, 0, 0, 0, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadTileZeroLanesTest, ::testing::ValuesIn(kZeroLanesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadTileModel, OnlyLoadsIntoTheDataMemory) {
  axo::LoadTile load = OnePixel(1);
  load.dest_mem_type = axo::MemType::WeightMem;
  DataMemory mem(4, std::vector<uint8_t>(4));
  DumpTransaction off = Off();
  try {
    ExecuteLoadTile(load, off, {1}, mem, {}, debug::Location{}, {}, 4, 8);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LoadTile simulation model currently only supports loads from DataMem.");
  }
}

// A damaged artifact's data_row_merge below what a duplicating load divides by is refused with
// an error naming it, traced or not, and on every path: it must never end the process.
struct MergeCase {
  const char* name;
  bool fp32;
  int merge;
  // The error's text; empty where the load runs.
  const char* error;
};

class LoadTileMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(LoadTileMergeTest, RefusesAMergeItCannotDivideBy) {
  const MergeCase& c = GetParam();
  axo::LoadTile load = OnePixel(c.fp32 ? 16 : 3);
  load.duplicate = 1;
  load.fp32_to_bf16_en = c.fp32;
  const std::vector<uint8_t> ext =
      c.fp32 ? Bytes({1.0f, 2.0f, 3.0f, 4.0f}) : std::vector<uint8_t>{7, 8, 9};
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    DataMemory mem(16, std::vector<uint8_t>(4));
    Traced log(16);
    DumpTransaction off = Off();
    std::string error;
    try {
      ExecuteLoadTile(load, traced ? log.log() : off, ext, mem, {}, debug::Location{}, {}, 16,
                      c.merge);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

const MergeCase kMergeCases[] = {
    {"BytesMergeZero", false, 0, "A duplicating tile load needs a data_row_merge above 0, not 0"},
    {"BytesMergeNegative", false, -3,
     "A duplicating tile load needs a data_row_merge above 0, not -3"},
    {"BytesMergeOne", false, 1, ""},
    {"Fp32MergeZero", true, 0, "A duplicating tile load needs a data_row_merge above 0, not 0"},
    {"Fp32MergeOne", true, 1,
     "A duplicating fp32 tile load needs a data_row_merge of at least 2, not 1"},
    {"Fp32MergeTwo", true, 2, ""},
    {"Fp32MergeThree", true, 3, ""},
};

INSTANTIATE_TEST_SUITE_P(Merges, LoadTileMergeTest, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class LoadTileCheck : public ::testing::Test {
 protected:
  LoadTileCheck() {
    location_.tensor.id = "t";
    location_.deps.otile = compile::Tile(0, 0, 0, 0);
    shapes_["t"] = ir::Shape({1, 4, 1, 1}, ir::Layout{'N', 'C', 'H', 'W'});
    // A narrowed instruction set is announced once, on stderr, when it is first read: read it
    // before any capture, so that only the load's report is compared.
    (void)cpu::KernelIsa();
  }
  debug::Location location_;
  ReferenceShapes shapes_;
};

TEST_F(LoadTileCheck, ReportsTheFirstDifferingByte) {
  std::vector<uint8_t> reference = {1, 2, 9, 4};
  const ReferenceBuffers buffers = {{"t", reference.data()}};
  DataMemory mem(4, std::vector<uint8_t>(4));
  DumpTransaction off = Off();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(
      ExecuteLoadTile(OnePixel(4), off, {1, 2, 3, 4}, mem, buffers, location_, shapes_, 4, 8),
      std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Output mismatch at 2, reference: 9, got: 3\n"
            "Node (load tile): t, tile: Tile[(0,0), (0,0)]: (h=0, w= 0, c=2)\n");
  // Lanes before the failing one were written.
  EXPECT_EQ(mem[1][2], 2);
  reference[2] = 3;
  ExecuteLoadTile(OnePixel(4), off, {1, 2, 3, 4}, mem, buffers, location_, shapes_, 4, 8);
  // Skipped when the location says so.
  reference[2] = 0;
  location_.skip_ref_check = true;
  ExecuteLoadTile(OnePixel(4), off, {1, 2, 3, 4}, mem, buffers, location_, shapes_, 4, 8);
}

TEST_F(LoadTileCheck, AReferenceIndexPastTheTensorThrowsBeforeReading) {
  std::vector<uint8_t> reference = {1, 2, 3, 4};
  const ReferenceBuffers buffers = {{"t", reference.data()}};
  DataMemory mem(4, std::vector<uint8_t>(4));
  DumpTransaction off = Off();
  axo::LoadTile load = OnePixel(4);
  load.tile_width = 2;
  load.stride = 2;
  EXPECT_THROW(
      ExecuteLoadTile(load, off, {1, 2, 3, 4, 5, 6, 7, 8}, mem, buffers, location_, shapes_, 4, 8),
      std::out_of_range);
}

TEST_F(LoadTileCheck, NanAgainstNanIsAMismatch) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<uint8_t> reference = Bytes({nan});
  const ReferenceBuffers buffers = {{"t", reference.data()}};
  DataMemory mem(4, std::vector<uint8_t>(4));
  DumpTransaction off = Off();
  axo::LoadTile load = OnePixel(4);
  load.fp32_to_bf16_en = true;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ExecuteLoadTile(load, off, Bytes({nan}), mem, buffers, location_, shapes_, 4, 8),
               std::runtime_error);
  std::ostringstream want;
  want << "\n\n"
       << load << "\nref_idx: 0\nOutput mismatch at 0, reference: nan, got: nan\n"
       << "[LoadTile] Node: t, tile: Tile[(0,0), (0,0)], pane: 0: (h=0, w= 0, c=0)\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), want.str());
}

TEST(StoreTileModel, StoresFromWeightMemoryWithSignExtendedTrace) {
  axo::StoreTile store;
  store.local_addr = 1;
  store.tile_height = 1;
  store.tile_width = 2;
  store.tile_depth = 2;
  store.ddr_offset = 1;
  store.src_mem_type = axo::MemType::WeightMem;
  WeightMemory weight(2, std::vector<int8_t>(4));
  weight[0][1] = static_cast<int8_t>(0x80);
  weight[1][2] = 5;
  std::vector<uint8_t> ext(6, 0xAA);
  Traced traced(2);
  ExecuteStoreTile(store, traced.log(), ext, DataMemory(2, std::vector<uint8_t>(4)), weight, 2);
  EXPECT_EQ(ext, (std::vector<uint8_t>{0xAA, 0x80, 0, 0, 5, 0xAA}));
  EXPECT_EQ(traced.Lane("Weight", 0), "00000000 FFFFFF80\n00000001 00000000\n");
  EXPECT_EQ(traced.Lane("Data", 0), "");
}

TEST(StoreTileModel, WidensBf16ValuesToFloat) {
  axo::StoreTile store;
  store.tile_height = 1;
  store.tile_width = 1;
  store.tile_depth = 8;
  store.bf16_to_fp32_en = true;
  store.ch_half = true;
  DataMemory data(8, std::vector<uint8_t>(1));
  data[4][0] = 0x80;  // 1.0 in lanes 4 and 5
  data[5][0] = 0x3F;
  data[7][0] = 0xC0;  // -2.0 in lanes 6 and 7
  std::vector<uint8_t> ext(8);
  Traced traced(8);
  ExecuteStoreTile(store, traced.log(), ext, data, WeightMemory(8, std::vector<int8_t>(1)), 8);
  EXPECT_EQ(ext, Bytes({1.0f, -2.0f}));
  EXPECT_EQ(traced.Lane("Data", 5), "00000000 3F\n");
}

// One untraced byte store: the lanes, the memory's lanes and rows, the tile, and how many
// bytes the external buffer has beyond (or short of) the last one the tile reaches.
struct ByteStore {
  const char* name;
  uint32_t channels;
  uint32_t memory_lanes;
  uint32_t memory_rows;
  uint32_t local_addr;
  uint32_t local_stride;
  uint32_t height;
  uint32_t width;
  uint32_t depth;
  uint32_t stride;
  uint32_t ddr_offset;
  int ext_extra;
  bool from_weight;
};

// The store as the rule reads: pixel after pixel, lane after lane, every access checked. False
// where an access falls outside, with the bytes stored before it kept.
template <typename Lanes>
bool StoredByTheRule(const axo::StoreTile& s, const Lanes& mem, uint32_t lanes,
                     std::vector<uint8_t>& ext) {
  const uint32_t step = s.local_stride != 0 ? s.local_stride : s.tile_width;
  try {
    for (uint32_t y = 0; y < s.tile_height; ++y) {
      for (uint32_t x = 0; x < s.tile_width; ++x) {
        for (uint32_t n = 0; n < lanes; ++n) {
          ext.at((x + y * s.stride) * s.tile_depth + s.ddr_offset + n) =
              static_cast<uint8_t>(mem.at(n).at(s.local_addr + y * step + x));
        }
      }
    }
  } catch (const std::out_of_range&) {
    return false;
  }
  return true;
}

class ByteStoreTest : public ::testing::TestWithParam<std::tuple<ByteStore, cpu::Isa>> {};

TEST_P(ByteStoreTest, LeavesTheBytesOfTheRule) {
  const ByteStore c = std::get<0>(GetParam());
  const cpu::Isa isa = std::get<1>(GetParam());
  if (isa > cpu::ProcessorIsa()) {
    GTEST_SKIP() << "this processor does not run the " << cpu::IsaName(isa) << " variant";
  }
  axo::StoreTile store;
  store.local_addr = c.local_addr;
  store.local_stride = c.local_stride;
  store.tile_height = c.height;
  store.tile_width = c.width;
  store.tile_depth = c.depth;
  store.stride = c.stride;
  store.ddr_offset = c.ddr_offset;
  store.src_mem_type = c.from_weight ? axo::MemType::WeightMem : axo::MemType::DataMem;
  std::mt19937 rng(11);
  DataMemory data(c.memory_lanes, std::vector<uint8_t>(c.memory_rows));
  WeightMemory weight(c.memory_lanes, std::vector<int8_t>(c.memory_rows));
  for (uint32_t n = 0; n < c.memory_lanes; ++n) {
    for (uint32_t r = 0; r < c.memory_rows; ++r) {
      data[n][r] = static_cast<uint8_t>(rng());
      weight[n][r] = static_cast<int8_t>(rng());
    }
  }
  const uint64_t reached =
      (uint64_t{c.height - 1} * c.stride + c.width - 1) * c.depth + c.ddr_offset + c.channels;
  std::vector<uint8_t> ext(static_cast<size_t>(static_cast<int64_t>(reached) + c.ext_extra));
  for (uint8_t& b : ext) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> want = ext;
  const bool fits = c.from_weight ? StoredByTheRule(store, weight, c.channels, want)
                                  : StoredByTheRule(store, data, c.channels, want);
  DumpTransaction off = Off();
  const auto run = [&] {
    ExecuteStoreTile(store, off, ext, data, weight, static_cast<int>(c.channels), isa);
  };
  if (fits) {
    run();
  } else {
    EXPECT_THROW(run(), std::out_of_range);
  }
  EXPECT_EQ(ext, want);
}

const ByteStore kByteStores[] = {
    // name, channels, memory lanes, rows, local address, local stride, height, width, depth,
    // stride, ddr offset, external bytes beyond the tile, from weight memory
    {"WideRowsOfSquares", 64, 64, 256, 3, 0, 3, 37, 64, 37, 5, 0, false},
    {"DeeperPixelsKeepTheGapBytes", 64, 64, 256, 0, 25, 4, 20, 80, 30, 7, 9, false},
    {"ShallowPixelsOverlap", 64, 64, 128, 0, 0, 2, 19, 16, 19, 0, 0, false},
    {"RowsOverlapAndTheLaterWins", 64, 64, 128, 0, 0, 3, 20, 64, 10, 0, 0, false},
    {"FromTheWeightMemory", 64, 64, 128, 9, 0, 2, 33, 64, 33, 0, 0, true},
    {"OnePixelOfSixteenLanes", 16, 16, 8, 7, 0, 1, 1, 16, 1, 3, 0, false},
    {"NarrowLanesOddWidth", 32, 32, 300, 1, 0, 5, 45, 32, 50, 11, 0, false},
    {"RowsBelowASquare", 64, 64, 64, 0, 0, 2, 7, 64, 7, 0, 0, false},
    {"LastRowRunsPastTheLanes", 64, 64, 70, 0, 0, 4, 20, 64, 20, 0, 0, false},
    {"LastPixelPastTheBuffer", 64, 64, 128, 0, 0, 3, 16, 64, 16, 0, -1, false},
    {"FewerMemoryLanesThanChannels", 64, 32, 64, 0, 0, 2, 8, 64, 8, 0, 0, false},
    {"WeightRowsRunOut", 64, 64, 40, 30, 0, 1, 20, 64, 20, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ByteStoreTest,
                         ::testing::Combine(::testing::ValuesIn(kByteStores),
                                            nyra::testing::EveryKernelIsa()),
                         nyra::testing::CaseAndIsaName());

TEST(MatMulStoreTileModel, SplitsTheWidthIntoBlocksOfTheLaneCount) {
  // Width 100 on 64 lanes: a block of 64 bytes and one of 36.
  axo::MatMulStoreTile store;
  store.height = 2;
  store.width = 100;
  store.input_stride = 4;
  store.output_stride = 2;
  DataMemory data(64, std::vector<uint8_t>(8));
  for (size_t lane = 0; lane < 64; ++lane) {
    for (size_t row = 0; row < 8; ++row) data[lane][row] = static_cast<uint8_t>(lane + 64 * row);
  }
  std::vector<uint8_t> ext(64 * 2 * 2);
  DumpTransaction off = Off();
  ExecuteMatMulStoreTile(store, off, ext, data, {}, 64);
  EXPECT_EQ(ext[64 + 63], static_cast<uint8_t>(63 + 64));            // block 0, row 1
  EXPECT_EQ(ext[128 + 36 + 35], static_cast<uint8_t>(35 + 64 * 5));  // block 1, row 1
  EXPECT_EQ(ext[128 + 72], 0);  // nothing past the second block's two rows of 36

  // With bf16 widening, 9 floats per row of the second block, from the upper lane half.
  store.bf16_to_fp32_en = true;
  std::fill(ext.begin(), ext.end(), 0);
  Traced traced(64);
  ExecuteMatMulStoreTile(store, traced.log(), ext, data, {}, 64);
  const uint8_t lo = data[32 + 16][1];
  const uint8_t hi = data[32 + 17][1];
  float want;
  const uint32_t bits = static_cast<uint32_t>(hi << 8 | lo) << 16;
  std::memcpy(&want, &bits, 4);
  float got;
  std::memcpy(&got, &ext[128 + 4 * 9 * 1 + 4 * 8], 4);
  EXPECT_EQ(got, want);
  EXPECT_EQ(ext[128 + 4 * 9 * 2], 0);
  // Lane 49 is the high byte of the block's last value, rows 0 and 1 (bytes 49 and 113).
  EXPECT_EQ(traced.Lane("Data", 49), "00000000 31\n00000001 71\n");
}

TEST(ModPrinter, NamesEveryKindAndMarksOthers) {
  std::ostringstream os;
  os << axo::Mod::Act << " " << axo::Mod::Permutator << " " << static_cast<axo::Mod>(7) << " "
     << static_cast<axo::Mod>(-1);
  EXPECT_EQ(os.str(), "Mod::Act Mod::Permutator Mod::??? Mod::???");
}

axo::MatMulLoadTile MatrixLoad(uint32_t width, bool convert) {
  axo::MatMulLoadTile r;
  r.local_addr = {0, 16};
  r.input_height = convert ? 1 : 2;
  r.input_width = width;
  r.input_stride = convert ? 1 : 2;
  r.output_stride = 4;
  r.fp32_to_bf16_en = convert;
  return r;
}

TEST(MatMulLoadTileModel, CopiesBlocksAndZeroesTheLastBlocksTail) {
  // 11 bytes in blocks of 8: the last block has 3 real lanes.
  std::vector<uint8_t> ext(64);
  for (size_t i = 0; i < ext.size(); ++i) ext[i] = static_cast<uint8_t>(120 + i);
  DataMemory data(8, std::vector<uint8_t>(32, 0xEE));
  WeightMemory weight(8, std::vector<int8_t>(32, 0x11));
  Traced traced(8);
  ExecuteMatMulLoadTile(MatrixLoad(11, false), traced.log(), ext, data, weight, {},
                        debug::Location{}, {}, 8);
  for (uint32_t h = 0; h < 2; ++h) {
    for (uint32_t c = 0; c < 8; ++c) {
      EXPECT_EQ(data[c][h], ext[h * 8 + c]) << h << " " << c;
      EXPECT_EQ(data[c][16 + h], ext[h * 8 + c]);
      // Block 1 starts 8 x (1 x 2) bytes in, rows of 3 bytes.
      EXPECT_EQ(data[c][4 + h], c < 3 ? ext[16 + 3 * h + c] : 0) << h << " " << c;
    }
  }
  EXPECT_EQ(weight[0][0], 0x11);
  // One line per byte at the row offset, sign-extended: 120 + 8 = 128 is FFFFFF80.
  EXPECT_EQ(traced.Lane("Data", 0),
            "00000000 00000078\n00000001 FFFFFF80\n"
            "00000004 FFFFFF88\n00000005 FFFFFF8B\n");
}

TEST(MatMulLoadTileModel, ARunPastEitherMemoryStopsWhereACheckedAccessWould) {
  // 11 bytes in blocks of 8 read external bytes 0 to 21 and write offsets 0 to 5 from each of
  // the local addresses 0 and 16.
  std::vector<uint8_t> ext(22);
  for (size_t i = 0; i < ext.size(); ++i) ext[i] = static_cast<uint8_t>(120 + i);
  const auto run = [&](const std::vector<uint8_t>& bytes, size_t words) {
    DataMemory data(8, std::vector<uint8_t>(words, 0xEE));
    WeightMemory weight(8, std::vector<int8_t>(32, 0x11));
    DumpTransaction off = Off();
    bool threw = false;
    try {
      ExecuteMatMulLoadTile(MatrixLoad(11, false), off, bytes, data, weight, {}, debug::Location{},
                            {}, 8);
    } catch (const std::out_of_range&) {
      threw = true;
    }
    return std::make_pair(threw, data);
  };
  const auto [full_threw, full] = run(ext, 22);
  ASSERT_FALSE(full_threw);
  // The last external byte missing: block 1's second row stops at lane 2.
  const auto [short_ext_threw, short_ext] =
      run(std::vector<uint8_t>(ext.begin(), ext.end() - 1), 22);
  EXPECT_TRUE(short_ext_threw);
  // The last local word missing: the local address 16 of lane 0 fails at offset 5.
  const auto [short_local_threw, short_local] = run(ext, 21);
  EXPECT_TRUE(short_local_threw);
  for (size_t lane = 0; lane < 8; ++lane) {
    for (size_t addr = 0; addr < 22; ++addr) {
      const bool unwritten = (addr == 5 || addr == 21) && lane >= 2;
      EXPECT_EQ(short_ext[lane][addr], unwritten ? 0xEE : full[lane][addr]) << lane << " " << addr;
      if (addr == 21) continue;
      EXPECT_EQ(short_local[lane][addr], addr == 5 && lane >= 1 ? 0xEE : full[lane][addr])
          << lane << " " << addr;
    }
  }
}

std::vector<uint8_t> Floats(std::initializer_list<float> values) { return Bytes(values); }

TEST(MatMulLoadTileModel, ConvertsTwoBlocksIntoOneWordAndZeroesAnUnpairedUpperHalf) {
  // 20 bytes in blocks of 8: three blocks, the last with 4 bytes (one real value of two).
  const std::vector<uint8_t> ext = Floats({1.5f, -2.0f, 3.0f, 0.25f, 5.0f, 6.0f});
  for (const bool saturate : {false, true}) {
    WeightMemory weight(8, std::vector<int8_t>(32, 0x11));
    DataMemory data(8, std::vector<uint8_t>(32, 0xEE));
    axo::MatMulLoadTile load = MatrixLoad(20, true);
    load.dest_mem_type = axo::MemType::WeightMem;
    load.saturate_fp32_to_bf16 = saturate;
    DumpTransaction off = Off();
    ExecuteMatMulLoadTile(load, off, ext, data, weight, {}, debug::Location{}, {}, 8);
    const auto value = [&](uint32_t lane, uint32_t addr) {
      return static_cast<uint16_t>(static_cast<uint8_t>(weight[lane + 1][addr]) << 8 |
                                   static_cast<uint8_t>(weight[lane][addr]));
    };
    for (const uint32_t base : {0u, 16u}) {
      EXPECT_EQ(value(0, base), brain_float::bf16(1.5f, true).Raw());
      EXPECT_EQ(value(2, base), brain_float::bf16(-2.0f, true).Raw());
      EXPECT_EQ(value(4, base), brain_float::bf16(3.0f, true).Raw());
      EXPECT_EQ(value(6, base), brain_float::bf16(0.25f, true).Raw());
      // Block 2 lands in the next word: its second value lies beyond the row.
      EXPECT_EQ(value(0, base + 4), brain_float::bf16(5.0f, true).Raw());
      EXPECT_EQ(value(2, base + 4), 0);
      EXPECT_EQ(value(4, base + 4), 0);
      EXPECT_EQ(value(6, base + 4), 0);
    }
    EXPECT_EQ(data[0][0], 0xEE);
  }
}

TEST(MatMulLoadTileModel, ComparesConvertedValuesWithTheReference) {
  const std::vector<uint8_t> ext = Floats({1.5f, -2.0f, 3.0f, 0.25f, 5.0f, 6.0f});
  std::vector<uint8_t> reference = Floats({1.5f, -2.0f, 3.0f, 7.0f, 5.0f, 99.0f});
  debug::Location location;
  location.tensor.id = "m";
  location.tensor.shape = ir::Shape({1, 1, 1, 6}, ir::Layout{'N', 'C', 'H', 'W'});
  ReferenceShapes shapes{{"m", location.tensor.shape}};
  ReferenceBuffers buffers{{"m", reference.data()}};
  WeightMemory weight(8, std::vector<int8_t>(32));
  DataMemory data(8, std::vector<uint8_t>(32));
  DumpTransaction off = Off();
  const axo::MatMulLoadTile load = MatrixLoad(20, true);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ExecuteMatMulLoadTile(load, off, ext, data, weight, buffers, location, shapes, 8),
               std::runtime_error);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("\nref_idx: 12\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Output mismatch at 3, reference: 7, got: 0.25\n"
                        "[MatMulLoadTile] Node: m, b: 0, pos_x: 0, pos_y: 0: (col=1, h= 0, w=1)\n"),
            std::string::npos)
      << report;
  // The value beyond the row (99 against 6) is not compared; exempt locations compare nothing.
  const std::vector<uint8_t> fixed = Floats({1.5f, -2.0f, 3.0f, 0.25f, 5.0f, 99.0f});
  std::copy(fixed.begin(), fixed.end(), reference.begin());
  EXPECT_NO_THROW(
      ExecuteMatMulLoadTile(load, off, ext, data, weight, buffers, location, shapes, 8));
  location.skip_ref_check = true;
  reference[0] = 0;
  EXPECT_NO_THROW(
      ExecuteMatMulLoadTile(load, off, ext, data, weight, buffers, location, shapes, 8));
}

}  // namespace
}  // namespace nyra::sim
