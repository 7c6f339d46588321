// The simulator runner and executor. Placement is checked on a fake simulator (the generic
// translator's file on LD_LIBRARY_PATH) whose records copy bytes within the data buffer, so
// the buffer dumps show the input placement and the copies decide what the outputs read.
#include "execute/nv_simulate.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "execute/nv_execute.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "support/temp_dir.h"
#include "support/wrong_arch_text.h"

namespace nyra::sim {
namespace {

// The fake simulator shadows the real generic translator only from a folder on
// LD_LIBRARY_PATH, which the dynamic loader reads once at start. ctest sets it; a run of the
// program without it would load the real plug-in, whose records the fake ones are not, so the
// program starts itself again with the folder in front.
const bool kFakeSimulatorOnPath = [] {
  // The initializer runs before main, so the restart comes before any test has started or printed
  // anything.
  const std::string folder = NYRA_FAKE_SIMULATOR_DIR;
  const char* current = std::getenv("LD_LIBRARY_PATH");
  const std::string path = current == nullptr ? "" : current;
  // The folder has to be the first entry, since the loader searches the path in order. This test
  // also ends the restart: the started program finds the folder in front, returns true here and
  // does not start itself again.
  if (path == folder || path.rfind(folder + ":", 0) == 0) return true;
  // With no earlier path the folder stands alone. A trailing colon would leave an empty entry,
  // which the loader takes for the working directory.
  const std::string value = path.empty() ? folder : folder + ":" + path;
  setenv("LD_LIBRARY_PATH", value.c_str(), 1);
  // The kernel keeps the arguments in this file separated by NUL bytes, so splitting on them hands
  // options such as a test filter to the restarted program unchanged, even where they hold spaces.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  std::vector<char*> argv;
  // Pointers are taken after the last push_back. Growing the vector moves its strings, and a short
  // string keeps its characters inside the object, so earlier pointers would dangle.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // On success this call does not return: the same binary replaces the process and inherits the
  // environment changed by setenv. The next line is reached if the call failed.
  execv("/proc/self/exe", argv.data());
  return false;  // the program goes on without the fake and its tests say so
}();

using ir::DataType;
using Bytes = std::vector<std::uint8_t>;

// The default of 128 bits makes an AXI word 16 bytes, exactly one line of the text dumps.
std::string FakeArch(int channels, int axi_data_width = 128) {
  return test::LatestArchText(
      {{"channels", std::to_string(channels)}, {"axi_data_width", std::to_string(axi_data_width)}});
}

// `idx` picks the caller's buffer and `start` is the area's byte offset in the data buffer. An
// internal area still takes up data buffer space, but stands for no caller buffer. A non-empty
// `qtz` makes the caller's side float while the area holds one byte per element.
SimIoArea Area(std::int32_t idx, std::int32_t start, DataType type, ir::Shape shape,
               std::vector<ir::QuantizationParameter> qtz = {}, bool internal = false) {
  return {.is_internal = internal,
          .idx = idx,
          .start = start,
          .dtype = static_cast<std::int32_t>(type),
          .shape = std::move(shape),
          .qtz_info = std::move(qtz)};
}

// kind 'C' within the data buffer, 'W' from it into the weight buffer, 'w' back.
Bytes Copy(std::int32_t src, std::int32_t dst, std::int32_t count, char kind = 'C') {
  // One byte for the kind, then three 32-bit integers at bytes 1, 5 and 9. They are copied with
  // memcpy because those offsets are not aligned for an int. The cycle counts expected below come
  // to 10 for each such record.
  Bytes record(13);
  record[0] = static_cast<std::uint8_t>(kind);
  const std::int32_t v[3] = {src, dst, count};
  std::memcpy(record.data() + 1, v, sizeof v);
  return record;
}

// All records are queued on this one unit, so they run in the order listed. The restart tests
// depend on that order.
const compile::Unit kUnit{compile::Module::LOAD_TILE, 0};

// A file that cannot be opened gives an empty result, which the callers' comparisons of size or
// content then report.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The data buffer before sub-function 0, read back from the dump.
Bytes PlacedInputs(const std::string& arch, const Function& function,
                   const std::vector<void*>& io) {
  // The folder is removed when this function returns, so the dump is read into memory first. The
  // run is a complete one: it also fills the output buffers in `io`, and callers check those
  // afterwards.
  test::TempDir dir;
  SimRunner runner(arch, function, {}, {}, 1);
  runner.TraceBufferState(dir.path(), "sub", false);
  runner.Run(io, "f");
  return ReadFile(dir.path() / "sub_0" / "databuf_before.bin");
}

// Channel-blocked placement with block width b of caller element (n, h, w, c): the layout
// formula of the IP's memories, written independently of the runner's loops.
std::size_t Blocked(int n, int c, int h, int w, int C, int H, int W, int b) {
  // The result counts elements, and callers multiply it by the element size. With N, C, H, W = 2,
  // 20, 2, 2 and b = 16 there are 2 blocks per image, and element n = 1, c = 17, h = 1, w = 0
  // lands at ((1 * 2 + 1) * 2 + 1) * 2 * 16 + 0 + 1 = 225.
  const int blocks = (C + b - 1) / b;
  return static_cast<std::size_t>(((n * blocks + c / b) * H + h) * W * b + w * b + c % b);
}

// `channels` is the IP's lane count in bytes and `e` the bytes per element. `lanes` is the smaller
// of C and channels / e: 3 for three int8 channels on 16 lanes, 32 for 40 two-byte channels on 64.
struct PlacementCase {
  std::string name;
  int channels;
  DataType type;
  int e;
  ir::Shape shape;
  int lanes;  // block width of the input placement, 0 for width blocks
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class SimRunnerPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(SimRunnerPlacement, PlacesInputsAndReadsOutputsBack) {
  const PlacementCase& p = GetParam();
  const auto [N, C, H, W] = p.shape.UnpackAs<4>(ir::layout::NCHW);
  const int count = p.shape.size;
  Bytes input(static_cast<std::size_t>(count) * p.e);
  // Counting from 1 tells input bytes from the zero padding. The values wrap after 255, which only
  // the 320 bytes of Bf16C40 reach.
  std::iota(input.begin(), input.end(), std::uint8_t{1});
  // An area is sized with its channels rounded up to the IP's count, even where the input is
  // packed more tightly. PackedC3 takes 1 * 16 * 2 * 3 = 96 bytes for 18 bytes of input, and
  // Bf16C40 takes 64 * 2 * 2 * 2 = 512.
  const int area_bytes = N * static_cast<int>(RoundUpTo(C, p.channels)) * H * W * p.e;
  Function function;
  function.subfunctions.resize(1);
  auto& sub = function.subfunctions[0];
  sub.inputs = {Area(0, 0, p.type, p.shape)};
  sub.outputs = {Area(1, area_bytes, p.type, p.shape)};

  // Zero-filled, so the comparison also requires zeros in the padding of the last block and in the
  // unused tail of the input area.
  Bytes expected(static_cast<std::size_t>(2 * area_bytes), 0);
  // Elements per full block: the lanes are counted in bytes, so two-byte elements on 64 lanes give
  // 32.
  const int l = p.channels / p.e;
  if (p.lanes > 0) {
    for (int n = 0; n < N; ++n)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int c = 0; c < C; ++c) {
            // The caller's elements lie densely with the channel running fastest, then column, row
            // and image.
            const std::size_t from =
                static_cast<std::size_t>((((n * H + h) * W + w) * C + c) * p.e);
            std::memcpy(&expected[Blocked(n, c, h, w, C, H, W, p.lanes) * p.e], &input[from], p.e);
          }
    // The output area spans l lanes per pixel: move every input pixel block there.
    const int blocks = (C + p.lanes - 1) / p.lanes;
    // Input and output number their pixel blocks in the same order and differ only in stride, so
    // block i moves as a unit. For PackedC3 it goes from byte 3i to byte 96 + 16i, three bytes
    // long.
    for (int i = 0; i < N * blocks * H * W; ++i) {
      sub.instructions[kUnit].push_back(
          Copy(i * p.lanes * p.e, area_bytes + i * l * p.e, p.lanes * p.e));
    }
  } else {
    // Width blocks of l columns, ordered image, block, row.
    std::size_t at = 0;
    // For W = 40 and l = 16 the blocks are 16, 16 and 8 columns wide. The last one is not padded,
    // so `at` runs on without gaps: with H = 3, column 16 of row 0 lands at element 3 * 16 = 48.
    for (int n = 0; n < N; ++n)
      for (int b0 = 0; b0 < W; b0 += l)
        for (int h = 0; h < H; ++h)
          for (int w = b0; w < std::min(W, b0 + l); ++w, ++at) {
            std::memcpy(&expected[at * p.e],
                        &input[static_cast<std::size_t>(((n * H + h) * W + w) * p.e)], p.e);
          }
    // The output is read back in the same width-block order, so one copy of the whole stretch is
    // enough.
    sub.instructions[kUnit].push_back(Copy(0, area_bytes, count * p.e));
  }
  // The fill makes output bytes that the runner leaves unwritten show up in the comparison with
  // the input.
  Bytes output(input.size(), 0xEE);
  const std::vector<void*> io = {input.data(), output.data()};
  const Bytes placed = PlacedInputs(FakeArch(p.channels), function, io);
  // The size must match before the ranges below are formed, because they reach `area_bytes` into
  // both vectors.
  ASSERT_EQ(placed.size(), expected.size());
  EXPECT_EQ(Bytes(placed.begin(), placed.begin() + area_bytes),
            Bytes(expected.begin(), expected.begin() + area_bytes));
  // The run inside PlacedInputs has filled `output`. Equality shows that reading back undoes the
  // placement, whatever the padding.
  EXPECT_EQ(output, input);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimRunnerPlacement,
    testing::Values(PlacementCase{"PackedC3", 16, DataType::Int8, 1,
                                  ir::Shape({1, 2, 3, 3}, ir::layout::NHWC), 3},
                    PlacementCase{"TwoBlocksC20", 16, DataType::Int8, 1,
                                  ir::Shape({2, 2, 2, 20}, ir::layout::NHWC), 16},
                    PlacementCase{"Bf16C40", 64, DataType::BrainFloat16, 2,
                                  ir::Shape({1, 2, 2, 40}, ir::layout::NHWC), 32},
                    PlacementCase{"Float32C8", 64, DataType::Float32, 4,
                                  ir::Shape({1, 2, 2, 8}, ir::layout::NHWC), 8},
                    PlacementCase{"WidthBlocksW40", 16, DataType::Int8, 1,
                                  ir::Shape({2, 3, 40}, ir::layout::NHW), 0}),
    [](const auto& info) { return info.param.name; });

TEST(SimRunner, PackedInputOutputOccupiesFullLanes) {
  // channels 16, C = 3: three bytes per input pixel, sixteen per output pixel.
  const ir::Shape shape({1, 1, 2, 3}, ir::layout::NHWC);
  // Although the packed input is 6 bytes long, its area counts 16 * 1 * 2 = 32, which is why the
  // output can start at byte 32.
  Function function;
  function.subfunctions.resize(1);
  auto& sub = function.subfunctions[0];
  sub.inputs = {Area(0, 0, DataType::Int8, shape)};
  sub.outputs = {Area(1, 32, DataType::Int8, shape)};
  // Byte k of output pixel p reads data byte 32 + 16p + k; fill them from the packed input.
  sub.instructions[kUnit] = {Copy(0, 32, 3), Copy(3, 48, 3)};
  Bytes input = {1, 2, 3, 4, 5, 6};
  Bytes output(6, 0);
  const std::vector<void*> io = {input.data(), output.data()};
  const Bytes placed = PlacedInputs(FakeArch(16), function, io);
  // The second pixel follows the first at byte 3, not at byte 16, and zeros follow the six input
  // bytes.
  EXPECT_EQ(Bytes(placed.begin(), placed.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(output, input);
}

struct SliceCase {
  std::string name;
  DataType type;
  int caller_e;  // bytes per caller element
  bool quantised;
};

void PrintTo(const SliceCase& c, std::ostream* os) { *os << c.name; }

class SimRunnerSlices : public testing::TestWithParam<SliceCase> {};

TEST_P(SimRunnerSlices, SecondSliceReadsAndWritesTheNextElements) {
  const SliceCase& p = GetParam();
  // A quantised area holds one byte per element while its caller passes four-byte floats, so the
  // data buffer and the caller's buffers advance by different amounts.
  const int e = p.quantised ? 1 : p.caller_e;
  const ir::Shape shape({1, 3, 4, 4}, ir::layout::NCHW);  // 48 elements
  std::vector<ir::QuantizationParameter> qtz;
  // With scale 1 and zero point 0 the values 0 to 95 are exact as uint8, so the round trip returns
  // the same floats bit for bit.
  if (p.quantised) qtz = {{.scale = 1.0f, .zero_point = 0}};
  const int l = 16 / e;
  Function function;
  function.subfunctions.resize(1);
  auto& sub = function.subfunctions[0];
  sub.inputs = {Area(0, 0, p.type, shape, qtz)};
  // The input area spans 16 padded channels times 16 pixels, 256 elements, and the output area
  // begins right after it.
  const int out_start = 16 * 16 * e;
  sub.outputs = {Area(1, out_start, p.type, shape, qtz)};
  // One record per pixel moves the three packed channels to the start of a full 16-byte pixel: the
  // source stride is 3e bytes and the target stride l * e = 16.
  for (int px = 0; px < 16; ++px)
    sub.instructions[kUnit].push_back(Copy(px * 3 * e, out_start + px * l * e, 3 * e));

  // 96 elements make two slices of 48, with different values in each, so a runner that read the
  // first slice twice would fail the comparison.
  std::vector<float> floats(96);
  std::iota(floats.begin(), floats.end(), 0.0f);
  Bytes input(96 * static_cast<std::size_t>(p.caller_e));
  if (p.caller_e == 4) {
    std::memcpy(input.data(), floats.data(), input.size());
  } else {
    // One-byte elements are filled directly. Taking them from the floats would copy just the first
    // bytes of float patterns.
    std::iota(input.begin(), input.end(), std::uint8_t{0});
  }
  Bytes output(input.size(), 0xEE);
  const std::vector<void*> io = {input.data(), output.data()};
  SimRunner runner(FakeArch(16), function, {}, {}, 2);
  // Two slices of 16 records at 10 cycles each give 320: the count adds up over the slices of a
  // run.
  EXPECT_EQ(runner.Run(io, "f"), 2u * 16u * 10u);
  EXPECT_EQ(output, input);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimRunnerSlices,
                         testing::Values(SliceCase{"UInt8", DataType::UInt8, 1, false},
                                         SliceCase{"Float32", DataType::Float32, 4, false},
                                         SliceCase{"Quantised", DataType::UInt8, 4, true}),
                         [](const auto& info) { return info.param.name; });

TEST(SimRunner, IdentityCopiesEverySlice) {
  Function function;
  // The size is in bytes per slice, so three slices cover all 192 bytes. No simulator program is
  // involved, and so the run costs 0 cycles.
  function.identities = {{.input_idx = 0, .output_idx = 2, .size = 64}};
  Bytes in(192), out(192, 0);
  std::iota(in.begin(), in.end(), std::uint8_t{0});
  // Nothing in the function refers to buffer 1, so it may be null.
  const std::vector<void*> io = {in.data(), nullptr, out.data()};
  SimRunner runner(FakeArch(16), function, {}, {}, 3);
  EXPECT_EQ(runner.Run(io, "f"), 0u);
  EXPECT_EQ(out, in);
}

TEST(SimRunner, NoSliceRunsNothing) {
  Function function;
  function.identities = {{.input_idx = 0, .output_idx = 1, .size = 4}};
  Bytes in = {1, 2, 3, 4}, out(4, 0);
  const std::vector<void*> io = {in.data(), out.data()};
  // For a count of zero or below even the identity copy must not happen, which the untouched zeros
  // in `out` show.
  for (const std::int64_t slices : {0, -1}) {
    SimRunner runner(FakeArch(16), function, {}, {}, slices);
    EXPECT_EQ(runner.Run(io, "f"), 0u);
    EXPECT_EQ(out, Bytes(4, 0));
  }
}

TEST(SimRunner, DataBufferCoversEveryAreaAndTheLargestSpill) {
  Function function;
  function.subfunctions.resize(2);
  // 1 x 16 x 2 x 2 x 1 = 64, internal output 1 x 48 x 1 x 1 x 2 = 96; spills 10 and 30.
  function.subfunctions[0].inputs = {
      Area(0, 0, DataType::Int8, ir::Shape({1, 2, 2, 3}, ir::layout::NHWC))};
  function.subfunctions[0].outputs = {
      Area(0, 64, DataType::BrainFloat16, ir::Shape({1, 1, 1, 40}, ir::layout::NHWC), {}, true)};
  // Only the larger of the two spills counts, 30 and not the sum of 40, which makes 190 bytes with
  // the two areas.
  function.subfunctions[0].spill_size = 10;
  function.subfunctions[1].spill_size = 30;
  Bytes in(12);
  const std::vector<void*> io = {in.data()};
  EXPECT_EQ(PlacedInputs(FakeArch(16), function, io).size(), 64u + 96u + 30u);
}

// A matrix area counts its one channel padded to a block, `channels` times its packed bytes.
// Where that passes the 32-bit size (two 8 MiB matrices of 128 lanes: 1 GiB each), the buffer
// takes the areas' packed bytes instead.
TEST(SimRunner, MatricesPastThe32BitSizeTakeTheirPackedBytes) {
  // The two padded areas come to 2 * 128 * 8388608 = 2147483648 bytes, one more than the largest
  // signed 32-bit value, so this is the smallest overflow there can be.
  const ir::Shape matrix({1, 2048, 4096}, ir::layout::NHW);
  const std::int32_t bytes = 2048 * 4096;
  Function function;
  function.subfunctions.resize(1);
  function.subfunctions[0].inputs = {Area(0, 0, DataType::Int8, matrix)};
  function.subfunctions[0].outputs = {Area(1, bytes, DataType::Int8, matrix)};
  function.subfunctions[0].spill_size = 64;
  Bytes in(static_cast<std::size_t>(bytes), 1);
  Bytes out(static_cast<std::size_t>(bytes), 0);
  const std::vector<void*> io = {in.data(), out.data()};
  // The packed size is 2 * 8388608 + 64 = 16777280 bytes: the spill is still added after the
  // areas.
  EXPECT_EQ(PlacedInputs(FakeArch(128), function, io).size(), 2u * bytes + 64u);
}

TEST(SimRunner, RejectsAreasItCannotCopy) {
  const ir::Shape shape({1, 1, 2, 16}, ir::layout::NHWC);
  struct Bad {
    SimIoArea area;
    std::string message;
  };
  // Each entry breaks one rule. Two parameter pairs are refused because an area takes a single
  // one, and quantisation needs one-byte elements. An area of 32 bytes from byte 8 would end at 40
  // in a buffer of 32, and 46341 * 46341 = 2147488281 alone exceeds the signed 32-bit range.
  const std::vector<Bad> cases = {
      {Area(0, 0, DataType::Int32, shape), "Unsupported SimCopyInputs type dtype(Int32)"},
      {Area(0, 0, DataType::UInt8, shape, {{1.0f, 0}, {2.0f, 0}}), "q_param.size() == 1"},
      {Area(0, 0, DataType::Float32, shape, {{1.0f, 0}}), "1-byte type"},
      {Area(0, 8, DataType::Int8, shape), "outside the simulator data buffer of 32 bytes"},
      {Area(0, 0, DataType::Int8, ir::Shape({1, 46341, 46341, 16}, ir::layout::NHWC)),
       "more than its 32-bit size allows"},
  };
  for (const Bad& bad : cases) {
    Function function;
    function.subfunctions.resize(1);
    function.subfunctions[0].inputs = {bad.area};
    try {
      // The constructor itself must refuse the area, before there is a run or any caller buffer to
      // touch.
      SimRunner runner(FakeArch(16), function, {}, {}, 1);
      ADD_FAILURE() << "accepted: " << bad.message;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(bad.message));
    }
  }
  Function function;
  function.subfunctions.resize(1);
  function.subfunctions[0].outputs = {Area(0, 0, DataType::Int32, shape)};
  // The inner handler checks the message and throws again, so that the outer macro still sees the
  // exception and checks its type. Without the rethrow the macro would report that nothing was
  // thrown.
  EXPECT_THROW(
      try { SimRunner(FakeArch(16), function, {}, {}, 1); } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("Unsupported SimCopyOutput type dtype(Int32)"));
        throw;
      },
      std::runtime_error);
}

// The program reads a stretch of the data buffer before it writes it: after a restart the
// stretch holds zeros again, as in a fresh runner, and the cycles count from 0 again.
TEST(SimRunner, RestartStartsTheNextRunAsAFreshRunnersFirst) {
  const ir::Shape shape({1, 1, 1, 16}, ir::layout::NHWC);
  Function function;
  function.subfunctions.resize(1);
  Function::SubFunction& sub = function.subfunctions[0];
  sub.inputs = {Area(0, 0, DataType::Int8, shape)};
  sub.outputs = {Area(1, 32, DataType::Int8, shape)};
  // The spill makes the buffer 16 + 16 + 64 = 96 bytes. The areas alone count 32, which would
  // leave no room for the output at bytes 32 to 47.
  sub.spill_size = 64;
  // The first record sends bytes 16 to 31 to the output, the second then puts the input there. A
  // second run without cleared bytes would therefore output the 7s of the run before it.
  sub.instructions[kUnit] = {Copy(16, 32, 16), Copy(0, 16, 16)};
  Bytes in(16, 7);
  SimRunner runner(FakeArch(16), function, {}, {}, 1);
  for (int run = 0; run < 3; ++run) {
    Bytes out(16, 0xAB);
    const std::vector<void*> io = {in.data(), out.data()};
    // Two records at 10 cycles each. A counter that survived the restart would give 40 on the
    // second run.
    EXPECT_EQ(runner.Run(io, "f"), 20u) << run;
    EXPECT_EQ(out, Bytes(16, 0)) << run;
    ASSERT_TRUE(runner.Restart());
  }
}

// A simulator that does not promise to keep the weight buffer may write it: each run reads
// the parameters, then writes its input over them, and after a restart the next run reads the
// parameters again.
TEST(SimRunner, RestartWritesTheParametersAgainWhereARunMayHaveChangedThem) {
  const ir::Shape shape({1, 1, 1, 16}, ir::layout::NHWC);
  Function function;
  function.params.resize(16);
  std::iota(function.params.begin(), function.params.end(), std::uint8_t{1});
  function.subfunctions.resize(1);
  Function::SubFunction& sub = function.subfunctions[0];
  sub.inputs = {Area(0, 0, DataType::Int8, shape)};
  sub.outputs = {Area(1, 16, DataType::Int8, shape)};
  // The order matters: the parameters reach the output first, then the input overwrites them in
  // the weight buffer. If a restart left the weights alone, the second run would output 7s instead
  // of 1 to 16.
  sub.instructions[kUnit] = {Copy(0, 16, 16, 'w'), Copy(0, 0, 16, 'W')};
  Bytes in(16, 7);
  const Bytes params(function.params.begin(), function.params.end());
  SimRunner runner(FakeArch(16), function, {}, {}, 1);
  for (int run = 0; run < 3; ++run) {
    Bytes out(16, 0xAB);
    const std::vector<void*> io = {in.data(), out.data()};
    runner.Run(io, "f");
    EXPECT_EQ(out, params) << run;
    ASSERT_TRUE(runner.Restart());
  }
}

TEST(SimRunner, LockedSubFunctionThrowsAndLeavesOutputsUntouched) {
  const ir::Shape shape({1, 1, 1, 16}, ir::layout::NHWC);
  Function function;
  function.subfunctions.resize(3);
  function.subfunctions[0].inputs = {Area(0, 0, DataType::Int8, shape)};
  function.subfunctions[0].instructions[kUnit] = {Copy(0, 16, 16)};
  // A record of the single byte 'L' makes the simulator report this sub-function as locked. The
  // one before it completes normally, and the one after it holds the output area.
  function.subfunctions[1].instructions[kUnit] = {Bytes{'L'}};
  function.subfunctions[2].outputs = {Area(1, 16, DataType::Int8, shape)};
  Bytes in(16, 7), out(16, 0xAB);
  const std::vector<void*> io = {in.data(), out.data()};
  test::TempDir dir;
  SimRunner runner(FakeArch(16), function, {}, {}, 1);
  runner.TraceBufferState(dir.path(), "sub", false);
  try {
    runner.Run(io, "f");
    ADD_FAILURE() << "a locked program ran to the end";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "simulation did not complete: sub-function 1 is locked");
  }
  // The result already lies in the data buffer at byte 16, but the failed run must not hand it to
  // the caller.
  EXPECT_EQ(out, Bytes(16, 0xAB));
  // The dumps show how far the run came: sub-function 0 finished, 1 began without finishing, and 2
  // was never entered.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub_0" / "databuf_after.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sub_1" / "databuf_before.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub_1" / "databuf_after.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub_2"));
}

// ---- Buffer dumps.

TEST(DumpAsText, ShowsWholeAxiWordsOfSixteenByteLines) {
  test::TempDir dir;
  // 100 bytes round up to two 64-byte words, 128 bytes or 8 lines, with the bytes past the end
  // shown as 00.
  Bytes data(100, 0);
  std::iota(data.begin() + 64, data.begin() + 80, std::uint8_t{0});
  // Byte 99 is 0x63, so it belongs in the line at 0x60 as its fourth value.
  data[99] = 0xFF;
  DumpAsText(dir.path() / "a.hex", data.data(), 100, 64, 0, false);
  const std::string text = ReadText(dir.path() / "a.hex");
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].substr(0, 9), "00000000/");
  EXPECT_EQ(lines[4], "00000040/00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F;");
  EXPECT_EQ(lines[6], "00000060/00 00 00 FF 00 00 00 00 00 00 00 00 00 00 00 00;");
  EXPECT_EQ(lines[7].substr(0, 9), "00000070/");
  EXPECT_EQ(text.back(), '\n');
}

TEST(DumpAsText, OneLinePerSixteenByteWordAndAppends) {
  test::TempDir dir;
  const Bytes data(17, 0xAB);
  // Empty data still creates the file, with nothing in it. The second call then appends 17 bytes
  // as two lines, numbered from the given base 0xC0.
  DumpAsText(dir.path() / "a.hex", data.data(), 0, 16, 0, false);
  EXPECT_EQ(ReadText(dir.path() / "a.hex"), "");
  DumpAsText(dir.path() / "a.hex", data.data(), 17, 16, 0xC0, true);
  const std::string row = "AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB;\n";
  EXPECT_EQ(ReadText(dir.path() / "a.hex"),
            "000000C0/" + row + "000000D0/AB 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00;\n");
}

TEST(DumpAsText, UnopenableFileThrowsNamingIt) {
  test::TempDir dir;
  const Bytes data(16);
  // The parent folder does not exist: the dump does not create it, and reports the whole path.
  const auto path = dir.path() / "missing" / "a.hex";
  EXPECT_THAT([&] { DumpAsText(path, data.data(), 16, 16, 0, false); },
              testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr(path.string())));
}

TEST(DumpAsText, RejectsWordsOfNoWholeLines) {
  test::TempDir dir;
  const Bytes data(16);
  // A word must be a positive multiple of the 16-byte line: 0 gives no word at all, 8 is half a
  // line and 24 one and a half.
  for (const int width : {0, 8, 24}) {
    EXPECT_THROW(DumpAsText(dir.path() / "a.hex", data.data(), 16, width, 0, false),
                 std::invalid_argument)
        << width;
  }
}

TEST(WeightDumpBase, IsTheWordAfterTheData) {
  // Data that ends exactly on a word boundary is still followed by one free word: 128 / 64 + 1 = 3
  // words give 192, where rounding up alone would give 128. For 100 bytes the same sum gives 2
  // words, 128.
  EXPECT_EQ(WeightDumpBase(128, 64), 192);
  EXPECT_EQ(WeightDumpBase(100, 64), 128);
}

Function FourEmptySubFunctions(const ir::Shape& input) {
  Function function;
  // Ten bytes fill no whole word of either IP, so the text dump has to pad them while weights.bin
  // keeps exactly ten.
  function.params = Bytes(10, 0x5A);
  // No sub-function has instructions, so the data buffer holds the placed input unchanged through
  // all four, and any of their dumps can be checked against it.
  function.subfunctions.resize(4);
  function.subfunctions[0].inputs = {Area(0, 0, DataType::Int8, input)};
  return function;
}

TEST(SimRunnerDumps, SecondGenerationAppendsWeightsFromTheWeightBase) {
  test::TempDir dir;
  // AXOM180R0003: 64 channels, 512-bit AXI; a 1 x 64 x 1 x 2 area gives 128 data bytes.
  SimRunner runner("arch: AXOM180R0003",
                   FourEmptySubFunctions(ir::Shape({1, 1, 2, 64}, ir::layout::NHWC)), {}, {}, 1);
  runner.TraceBufferState(dir.path() / "out", "run", false);
  Bytes in(128, 0x11);
  const std::vector<void*> io = {in.data()};
  runner.Run(io, "f");
  // The last sub-function is checked, to show that the dumps go on past the first and that its
  // folder carries its index.
  const auto sub3 = dir.path() / "out" / "run_3";
  EXPECT_EQ(ReadFile(sub3 / "databuf_before.bin").size(), 128u);
  EXPECT_EQ(ReadFile(sub3 / "weights.bin"), Bytes(10, 0x5A));
  const std::string data = ReadText(sub3 / "data.hex");
  const std::string weights = ReadText(sub3 / "weights.hex");
  // 128 data bytes are 8 lines. The weights start one free word later, at 192 = 0xC0, and their
  // ten bytes pad to one 64-byte word, 4 lines.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 8);
  EXPECT_EQ(weights.substr(0, 9), "000000C0/");
  EXPECT_EQ(std::count(weights.begin(), weights.end(), '\n'), 4);
  // The text from before the run holds the data followed by the weights, the one from after it the
  // data alone.
  EXPECT_EQ(ReadText(sub3 / "databuf_before.hex"), data + weights);
  EXPECT_EQ(ReadText(sub3 / "databuf_after.hex"), data);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "run_0" / "databuf_after.bin"));
}

TEST(SimRunnerDumps, GenericIpDumpsWeightsFromZeroWithoutDataHex) {
  test::TempDir dir;
  SimRunner runner(FakeArch(16), FourEmptySubFunctions(ir::Shape({1, 1, 2, 16}, ir::layout::NHWC)),
                   {}, {}, 1);
  // The last argument is true here, which also turns on the simulator's own trace. The fake writes
  // it as fake_trace.txt into the sub-function's folder.
  runner.TraceBufferState(dir.path(), "sub", true);
  Bytes in(32, 0x11);
  const std::vector<void*> io = {in.data()};
  runner.Run(io, "f");
  const auto sub0 = dir.path() / "sub_0";
  EXPECT_FALSE(std::filesystem::exists(sub0 / "data.hex"));
  EXPECT_EQ(ReadText(sub0 / "weights.hex").substr(0, 9), "00000000/");
  // On this IP the text holds the data alone, without the weights appended.
  EXPECT_EQ(ReadText(sub0 / "databuf_before.hex"),
            "00000000/11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11;\n"
            "00000010/11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11;\n");
  EXPECT_TRUE(std::filesystem::exists(sub0 / "fake_trace.txt"));
}

TEST(SimRunnerDumps, NothingIsWrittenWithoutTraceBufferState) {
  test::TempDir dir;
  SimRunner runner(FakeArch(16), FourEmptySubFunctions(ir::Shape({1, 1, 2, 16}, ir::layout::NHWC)),
                   {}, {}, 1);
  // Naming a trace folder does not by itself turn on any dump.
  runner.SetTraceDir(dir.path(), "run");
  Bytes in(32);
  const std::vector<void*> io = {in.data()};
  runner.Run(io, "f");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(SimRunnerDumps, RejectsAxiWidthsTheTextCannotShow) {
  for (const auto& [width, message] :
       std::vector<std::pair<int, std::string>>{{0, "arch_.axi_data_width % 8 == 0"},
                                                {100, "arch_.axi_data_width % 8 == 0"},
                                                {64, "axi_byte_width % line_byte_width == 0"}}) {
    // The width is accepted at construction and refused once dumps are asked for. 100 bits are no
    // whole number of bytes, and 64 bits make 8 bytes, half a dump line.
    SimRunner runner(FakeArch(16, width), Function{}, {}, {}, 1);
    EXPECT_THAT([&] { runner.TraceBufferState("out", "sub", false); },
                testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr(message)))
        << width;
  }
}

// ---- The executor.

std::vector<std::uint8_t> CopyArtifact(std::int32_t batch_cutting_factor) {
  compile::SimulatorFunctionSerDes function;
  function.subfunctions.resize(1);
  auto& sub = function.subfunctions[0];
  const ir::Shape shape({1, 1, 1, 16}, ir::layout::NHWC);
  sub.io.inputs = {{.idx = 0, .start = 0, .size = 16, .dtype = 0, .shape = shape}};
  sub.io.outputs = {{.idx = 1, .start = 16, .size = 16, .dtype = 0, .shape = shape}};
  // The second record repeats the first. It leaves the output as it is and doubles the cycles to
  // 20 a slice, so the count depends on every record being run.
  sub.instructions[kUnit] = {Copy(0, 16, 16), Copy(0, 16, 16)};
  // The arguments are the frequency in MHz, the number of batch slices, the architecture text and
  // the functions by name.
  return compile::WriteSimArtifact(100, batch_cutting_factor, FakeArch(16), {{"main", function}});
}

TEST(SimExecutor, RunsTheArtifactOnAFreshSimulatorEveryTime) {
  const auto executor = execute::CreateExecutor(CopyArtifact(2), execute::DeviceRunTarget::NONE);
  Bytes in(32), out(32, 0);
  std::iota(in.begin(), in.end(), std::uint8_t{0});
  execute::IoBuffers io = {in.data(), out.data()};
  for (int run = 0; run < 2; ++run) {
    const execute::ExecutorMetrics metrics = executor->Run("main", io);
    // Two slices of two records at 10 cycles each. The second run must give 40 again, not 80, so
    // no count carries over between runs.
    EXPECT_EQ(metrics.values.at("total_sim_cycles"), "40");
    EXPECT_EQ(metrics.values.at("freq_mhz"), "100");
  }
  EXPECT_EQ(out, in);
  EXPECT_THROW(executor->Run("other", io), std::out_of_range);
}

// One input read by two sub-functions, each copying it to an output of its own, run in two
// batch slices: each slice reads the input's next 16 bytes once, however many areas read them.
TEST(SimExecutor, AdvancesEachCallerBufferOnceASlice) {
  compile::SimulatorFunctionSerDes function;
  function.subfunctions.resize(2);
  const ir::Shape shape({1, 1, 1, 16}, ir::layout::NHWC);
  for (int s = 0; s < 2; ++s) {
    auto& sub = function.subfunctions[static_cast<std::size_t>(s)];
    // Both sub-functions name caller buffer 0 but place it in stretches of their own, at bytes 0
    // and 32. If the buffer advanced with each area that reads it, the second sub-function would
    // already read bytes 16 to 31 in the first slice.
    sub.io.inputs = {{.idx = 0, .start = 32 * s, .size = 16, .dtype = 0, .shape = shape}};
    sub.io.outputs = {{.idx = 1 + s, .start = 32 * s + 16, .size = 16, .dtype = 0, .shape = shape}};
    sub.instructions[kUnit] = {Copy(32 * s, 32 * s + 16, 16)};
  }
  const auto executor =
      execute::CreateExecutor(compile::WriteSimArtifact(100, 2, FakeArch(16), {{"main", function}}),
                              execute::DeviceRunTarget::NONE);
  Bytes in(32), first(32, 0), second(32, 0);
  std::iota(in.begin(), in.end(), std::uint8_t{0});
  execute::IoBuffers io = {in.data(), first.data(), second.data()};
  executor->Run("main", io);
  EXPECT_EQ(first, in);
  EXPECT_EQ(second, in);
}

TEST(SimExecutor, RejectsAnArchitectureThatDoesNotParse) {
  const auto artifact = compile::WriteSimArtifact(100, 1, "[not, a, map]", {});
  // Creating the executor succeeds, as the architecture text is parsed when a run starts. The run
  // reports the text, although the artifact also has no function called main.
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::IoBuffers io;
  test::ExpectWrongArchText([&] { executor->Run("main", io); }, "[not, a, map]");
}

TEST(SimExecutor, RunsOnTheSecondGenerationSimulator) {
  compile::SimulatorFunctionSerDes function;
  function.params = Bytes(64, 1);
  // Eight bytes per slice over two slices cover the 16-byte buffers. The sub-functions stay empty,
  // so the outputs come from the identity copy alone and the cycle count is 0.
  function.identities = {{.input_idx = 0, .output_idx = 1, .size = 8}};
  function.subfunctions.resize(2);
  const auto artifact =
      compile::WriteSimArtifact(800, 2, "arch: AXOM180R0003", {{"main", function}});
  const auto executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  Bytes in(16), out(16, 0);
  std::iota(in.begin(), in.end(), std::uint8_t{1});
  execute::IoBuffers io = {in.data(), out.data()};
  const execute::ExecutorMetrics metrics = executor->Run("main", io);
  EXPECT_EQ(metrics.values.at("total_sim_cycles"), "0");
  EXPECT_EQ(metrics.values.at("freq_mhz"), "800");
  EXPECT_EQ(out, in);
}

// Every other test here needs the fake; run alone, the program has put it on the path itself.
TEST(SimRunner, RunsOnTheFakeSimulator) { EXPECT_TRUE(kFakeSimulatorOnPath); }

TEST(SimExecutor, ConcurrentRunsDoNotInterfere) {
  const auto executor = execute::CreateExecutor(CopyArtifact(1), execute::DeviceRunTarget::NONE);
  std::vector<Bytes> ins(8, Bytes(16)), outs(8, Bytes(16, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Every thread has its own value from 1 to 8, which also differs from the zeroed outputs, so
    // bytes taken from another thread's run or never written both fail the comparison.
    std::fill(ins[t].begin(), ins[t].end(), static_cast<std::uint8_t>(t + 1));
    threads.emplace_back([&, t] {
      execute::IoBuffers io = {ins[t].data(), outs[t].data()};
      // A failed run is reported by the comparison below, not by ending the process.
      try {
        for (int run = 0; run < 5; ++run) executor->Run("main", io);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "thread " << t << ": " << error.what();
      }
    });
  }
  // All threads are joined before the vectors they write are compared.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outs, ins);
}

}  // namespace
}  // namespace nyra::sim
