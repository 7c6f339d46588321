// The IP executor on the fake device runtime, with profiling and power measurement off.
#include "execute/nv_execute_ip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "ip_translate/ip_translate_api.h"
#include "nv_execute_ip_test_util.h"
#include "support/host_cnn.h"
#include "support/wrong_arch_text.h"

namespace nyra::execute {
namespace {

using nyra::testing::Area;
using nyra::testing::ClearFakeRuntimeEvents;
using nyra::testing::FakeRuntimeEventNames;
using nyra::testing::FakeRuntimeOutputBytes;
using nyra::testing::kFakeTarget;
using nyra::testing::kUntouched;
using nyra::testing::OneFunction;
using nyra::testing::RunInputs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Params = std::vector<ir::QuantizationParameter>;

// The event log outlives a single test, and many tests here compare it whole, so it has to start
// empty. Tests that make no runtime use plain TEST instead.
class IpExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearFakeRuntimeEvents(); }
};

// Gives the message of what f throws, or an empty string when f returns normally, so comparing
// with a non-empty text also proves that something was thrown. Anything not derived from
// std::exception passes through.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The input side stores the reciprocal, 1 / 0.25 = 4, since quantising multiplies by it; the
// output side keeps 0.25 as given. The zero point is the same in both.
TEST(IpConversionRecords, TakeTheOneParameter) {
  const NyraInputQuantizer in(Params{{.scale = 0.25f, .zero_point = 3}});
  EXPECT_TRUE(in.enabled);
  EXPECT_EQ(in.scale, 4.0f);
  EXPECT_EQ(in.zero_point, 3);
  const NyraOutputDequantizer out(Params{{.scale = 0.25f, .zero_point = 3}});
  EXPECT_TRUE(out.enabled);
  EXPECT_EQ(out.scale, 0.25f);
  EXPECT_EQ(out.zero_point, 3);
}

// An empty parameter list is valid and means raw bytes: conversion is off, and the scale of 1 and
// zero point of 0 are neutral.
TEST(IpConversionRecords, NoParameterDisables) {
  const NyraInputQuantizer in(Params{});
  EXPECT_FALSE(in.enabled);
  EXPECT_EQ(in.scale, 1.0f);
  EXPECT_EQ(in.zero_point, 0);
  const NyraOutputDequantizer out(Params{});
  EXPECT_FALSE(out.enabled);
  EXPECT_EQ(out.scale, 1.0f);
}

// Both records refuse a second parameter, and only the words quant and dequant in the message tell
// which side refused.
TEST(IpConversionRecords, MoreThanOneParameterThrows) {
  const Params two{{.scale = 1.0f}, {.scale = 2.0f}};
  EXPECT_EQ(ThrownText([&] { NyraInputQuantizer{two}; }),
            "Check failed: q_param.size() <= 1 (2 vs. 1) Only per tensor quant allowed");
  EXPECT_EQ(ThrownText([&] { NyraOutputDequantizer{two}; }),
            "Check failed: q_param.size() <= 1 (2 vs. 1) Only per tensor dequant allowed");
}

// The map has an entry for input 0 but none for output 1. An absent entry is an error, unlike an
// entry with an empty list, which means no conversion. The lone unload event shows that the
// plug-in was already open and is closed again when the constructor throws.
TEST_F(IpExecutorTest, MissingQuantisationEntryThrowsBeforeAnyRuntime) {
  const IpModule module =
      OneFunction(16, {Area(0, {1, 16, 1, 1}, 16)}, {Area(1, {1, 16, 1, 1}, 16)}, {{{"f", 0}, {}}});
  EXPECT_THROW(IpExecutor(module, kFakeTarget), std::out_of_range);
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("unload"));
}

// An artifact's architecture text that does not parse is refused, naming it, before any runtime
// object is made; the runtime opened for the target is closed again. An unknown preset is
// refused before the runtime is opened, with the list of presets.
TEST_F(IpExecutorTest, ArchitectureThatDoesNotParseThrowsBeforeAnyRuntime) {
  IpModule module = OneFunction(16, {Area(0, {1, 4, 1, 1}, 4)}, {Area(1, {1, 4, 1, 1}, 16)},
                                {{{"f", 0}, {}}, {{"f", 1}, {}}});
  const struct {
    const char* text;
    std::string message;
    std::vector<std::string> events;
  } cases[] = {
      {"arch: NOT_A_PRESET",
       "Wrong arch config 'arch: NOT_A_PRESET': 'NOT_A_PRESET' is not a preset; the presets are " +
           ArchPresetNames(),
       {}},
      {"[not, a, map]", "Wrong arch config '[not, a, map]'", {"unload"}},
  };
  for (const auto& c : cases) {
    module.arch = c.text;
    const std::vector<std::uint8_t> artifact =
        compile::WriteIpArtifact({.target = compile::ExecutionTarget::IP, .arch = module.arch},
                                 module.functions, module.qtz_map);
    // Both cases share one test, so the log is emptied again for each; otherwise the second would
    // also see the events of the first.
    ClearFakeRuntimeEvents();
    ::testing::internal::CaptureStdout();  // the reader's own report of a rejected text
    // Stays in place if nothing is thrown, so the comparison below then fails with a readable
    // value.
    std::string thrown = "nothing";
    try {
      CreateExecutor(artifact, kFakeTarget);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(thrown, c.message);
    EXPECT_EQ(FakeRuntimeEventNames(), c.events) << c.text;
  }
}

// Input 0 has a valid empty entry, so the refusal comes from output 1, as the dequant wording
// confirms.
TEST_F(IpExecutorTest, SeveralParametersThrowBeforeAnyRuntime) {
  const IpModule module =
      OneFunction(16, {Area(0, {1, 16, 1, 1}, 16)}, {Area(1, {1, 16, 1, 1}, 16)},
                  {{{"f", 0}, {}}, {{"f", 1}, {{.scale = 1.0f}, {.scale = 2.0f}}}});
  EXPECT_EQ(ThrownText([&] { IpExecutor(module, kFakeTarget); }),
            "Check failed: q_param.size() <= 1 (2 vs. 1) Only per tensor dequant allowed");
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("unload"));
}

// The size is checked at construction, before a runtime exists, so Run can't write a second block
// past the end of the 20-byte area.
TEST_F(IpExecutorTest, AreaSmallerThanItsDeviceLayoutThrows) {
  // 20 channels in blocks of 16 take 32 bytes per pixel.
  const IpModule module =
      OneFunction(16, {Area(0, {1, 20, 1, 1}, 20, /*reorder=*/true)}, {}, {{{"f", 0}, {}}});
  EXPECT_THAT(ThrownText([&] { IpExecutor(module, kFakeTarget); }),
              HasSubstr("IP area 0 of function f needs 32 bytes"));
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("unload"));
}

// Destroying a runtime calls into the plug-in, so the plug-in has to be unloaded last. Area 5 is
// internal and has no quantisation entry, yet construction succeeds: internal areas need none.
TEST_F(IpExecutorTest, RuntimesGoBeforeThePlugInIsClosed) {
  const IpModule module =
      OneFunction(16, {Area(0, {1, 16, 1, 1}, 16), Area(5, {}, 4, false, true)},
                  {Area(1, {1, 16, 1, 1}, 16)}, {{{"f", 0}, {}}, {{"f", 1}, {}}});
  auto executor = std::make_unique<IpExecutor>(module, kFakeTarget);
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("create"));
  executor.reset();
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("create", "destroy", "unload"));
}

// Goes through the serialised artifact instead of building IpExecutor directly. The output area
// has 16 bytes but its shape only 4 elements, so 4 bytes reach the caller. With both flags off the
// metrics stay empty.
TEST_F(IpExecutorTest, CreateExecutorRunsAnIpArtifact) {
  const IpModule module = OneFunction(16, {Area(0, {1, 4, 1, 1}, 4)}, {Area(1, {1, 4, 1, 1}, 16)},
                                      {{{"f", 0}, {}}, {{"f", 1}, {}}});
  const std::vector<std::uint8_t> artifact =
      compile::WriteIpArtifact({.target = compile::ExecutionTarget::IP, .arch = module.arch},
                               module.functions, module.qtz_map);
  std::unique_ptr<Executor> executor = CreateExecutor(artifact, kFakeTarget);
  FakeRuntimeOutputBytes(1) = {9, 8, 7, 6};
  std::vector<std::uint8_t> in{1, 2, 3, 4}, out(4);
  IoBuffers io{in.data(), out.data()};
  const ExecutorMetrics metrics = executor->Run("f", io);
  EXPECT_TRUE(metrics.values.empty());
  EXPECT_THAT(RunInputs(0), ElementsAre(ElementsAre(1, 2, 3, 4)));
  EXPECT_THAT(out, ElementsAre(9, 8, 7, 6));
}

// Quantising adds 0.5, truncates and clamps to 0..255: 2.5 gives 3, 2.4 gives 2, -1.5 gives -1 and
// then 0, 255.5 gives 256 and then 255. NaN becomes the zero point, here 0. On the way back, (200
// - 128) * 0.5 = 36, (0 - 128) * 0.5 = -64 and (255 - 128) * 0.5 = 63.5.
TEST_F(IpExecutorTest, QuantisesSaturatingAndDequantises) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in{2.5f, 2.4f, -0.4f, -1.4f, -1.5f, 255.5f, 300.2f, nan};
  const IpModule module = OneFunction(16, {Area(0, {1, 8, 1, 1}, 8)}, {Area(1, {1, 3, 1, 1}, 16)},
                                      {{{"f", 0}, {{.scale = 1.0f, .zero_point = 0}}},
                                       {{"f", 1}, {{.scale = 0.5f, .zero_point = 128}}}});
  const IpExecutor executor(module, kFakeTarget);
  FakeRuntimeOutputBytes(1) = {200, 0, 255, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<float> input = in, output(3);
  IoBuffers io{input.data(), output.data()};
  executor.Run("f", io);
  EXPECT_THAT(RunInputs(0), ElementsAre(ElementsAre(3, 2, 0, 0, 0, 255, 255, 0)));
  EXPECT_THAT(output, ElementsAre(36.0f, -64.0f, 63.5f));
}

TEST_F(IpExecutorTest, ReordersIntoChannelBlocks) {
  // B = 16, C = 20, two pixels: each pixel has a block in plane 0 and one in plane 1.
  const IpModule module =
      OneFunction(16, {Area(0, {1, 20, 1, 2}, 64, /*reorder=*/true)}, {}, {{{"f", 0}, {}}});
  const IpExecutor executor(module, kFakeTarget);
  std::vector<std::uint8_t> input(40);
  for (int i = 0; i < 40; ++i) input[i] = static_cast<std::uint8_t>(i);
  IoBuffers io{input.data()};
  executor.Run("f", io);
  // Plane 1 uses 4 of its 16 channels per pixel. The other 12 bytes, 24 over both pixels, must
  // keep the fake's fill, which shows that the executor leaves padding unwritten.
  std::vector<std::uint8_t> expected(64, kUntouched);
  for (int w = 0; w < 2; ++w) {
    // For w = 1 and c = 17 the target is ((1 * 2) + 1) * 16 + 1 = 49, and it holds caller byte 37.
    for (int c = 0; c < 20; ++c) expected[((c / 16) * 2 + w) * 16 + c % 16] = w * 20 + c;
  }
  EXPECT_THAT(RunInputs(0), ElementsAre(ElementsAreArray(expected)));
}

// Without the reorder flag the 12 bytes are copied straight through, and the last 4 bytes of the
// larger area keep the fill.
TEST_F(IpExecutorTest, PlainInputKeepsTheCallerOrder) {
  const IpModule module = OneFunction(16, {Area(0, {1, 3, 2, 2}, 16)}, {}, {{{"f", 0}, {}}});
  const IpExecutor executor(module, kFakeTarget);
  std::vector<std::uint8_t> input(12);
  for (int i = 0; i < 12; ++i) input[i] = static_cast<std::uint8_t>(100 + i);
  IoBuffers io{input.data()};
  executor.Run("f", io);
  std::vector<std::uint8_t> expected(16, kUntouched);
  std::copy(input.begin(), input.end(), expected.begin());
  EXPECT_THAT(RunInputs(0), ElementsAre(ElementsAreArray(expected)));
}

// Construction accepts 8 channels; the refusal comes from Run, before the device is started.
TEST_F(IpExecutorTest, UnsupportedChannelCountThrows) {
  const IpModule module = OneFunction(8, {Area(0, {1, 8, 1, 1}, 8)}, {}, {{{"f", 0}, {}}});
  const IpExecutor executor(module, kFakeTarget);
  std::vector<std::uint8_t> input(8);
  IoBuffers io{input.data()};
  EXPECT_EQ(ThrownText([&] { executor.Run("f", io); }), "Unsupported channel count: 8");
  EXPECT_EQ(nyra::testing::CountEvents("run"), 0);
}

// The failures come in a fixed order. Area 0 has the bad three-extent shape in both later calls,
// yet with one buffer the count error wins; the shape is reached only once three buffers are
// given. The two exception types are siblings, so each EXPECT_THROW tells them apart.
TEST_F(IpExecutorTest, RunErrorsNameTheirInput) {
  const IpModule module = OneFunction(16, {Area(0, {1, 4, 1}, 4), Area(2, {}, 0)}, {},
                                      {{{"f", 0}, {}}, {{"f", 2}, {}}});
  const IpExecutor executor(module, kFakeTarget);
  std::vector<std::uint8_t> input(4);
  IoBuffers io{input.data()};
  EXPECT_EQ(ThrownText([&] { executor.Run("g", io); }),
            "Unknown function 'g'; the artifact holds 'f'");
  EXPECT_THROW(executor.Run("f", io), std::invalid_argument);  // too few buffers for index 2
  IoBuffers three{input.data(), input.data(), input.data()};
  EXPECT_THROW(executor.Run("f", three), std::out_of_range);  // three extents
  EXPECT_EQ(nyra::testing::CountEvents("run"), 0);
}

// The message has to name the area's own index, 2, and not its position in the input list, which
// is 0. Three caller buffers are passed so that the count check succeeds and the runtime's missing
// buffer is what fails.
TEST_F(IpExecutorTest, NullRuntimeBufferThrowsNamingTheIndex) {
  const IpModule module = OneFunction(16, {Area(2, {}, 0)}, {}, {{{"f", 2}, {}}});
  const IpExecutor executor(module, kFakeTarget);
  std::vector<std::uint8_t> input(4);
  IoBuffers io{input.data(), input.data(), input.data()};
  EXPECT_EQ(ThrownText([&] { executor.Run("f", io); }),
            "The device runtime has no input buffer for index 2");
}

TEST_F(IpExecutorTest, RepetitionsTakeConsecutiveSlices) {
  // Area 0 quantised (floats), area 1 raw bytes, 100 elements each; the identity copies its 3
  // bytes at byte 3r of both buffers.
  IpModule module = OneFunction(
      16, {Area(0, {1, 100, 1, 1}, 100), Area(1, {1, 100, 1, 1}, 100)}, {},
      {{{"f", 0}, {{.scale = 1.0f, .zero_point = 0}}}, {{"f", 1}, {}}}, /*batch_cutting_factor=*/3);
  // The identity bypasses the device: 3 bytes per repetition go from buffer 1 to buffer 2, so
  // three repetitions fill the 9 bytes of copied.
  module.functions.at("f").identities.push_back({.input_idx = 1, .output_idx = 2, .size = 3});
  const IpExecutor executor(module, kFakeTarget);
  std::vector<float> floats(300);
  std::vector<std::uint8_t> bytes(300), copied(9, 0);
  for (int i = 0; i < 300; ++i) {
    // Values stay within 0..249, so none saturates, and the slices start at the distinct values 0,
    // 100 and 200.
    floats[i] = static_cast<float>(i % 250);
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  }
  IoBuffers io{floats.data(), bytes.data(), copied.data()};
  executor.Run("f", io);
  const auto quantised = RunInputs(0);
  const auto raw = RunInputs(1);
  ASSERT_EQ(quantised.size(), 3u);
  ASSERT_EQ(raw.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 100; ++i) {
      // The step is 100 elements whatever their type: 400 bytes for the floats, 100 for the raw
      // buffer. For r = 2 and i = 60 the expected code is 260 % 250 = 10.
      EXPECT_EQ(quantised[r][i], (100 * r + i) % 250) << "r " << r << " i " << i;
      EXPECT_EQ(raw[r][i], bytes[100 * r + i]) << "r " << r << " i " << i;
    }
  }
  EXPECT_THAT(copied, ElementsAreArray(bytes.begin(), bytes.begin() + 9));
}

TEST_F(IpExecutorTest, ElementCountOfTheDimsAdvancesTheSlices) {
  // dims 1, 8, 8, 32 hold 2048 elements: the second repetition starts at byte 2048.
  const IpModule module = OneFunction(32, {Area(0, {1, 8, 8, 32}, 2048)}, {}, {{{"f", 0}, {}}},
                                      /*batch_cutting_factor=*/2);
  const IpExecutor executor(module, kFakeTarget);
  std::vector<std::uint8_t> input(4096);
  // Dividing by 16 spreads the values 0..255 once over the 4096 bytes, so the second slice runs
  // from 128 to 255 and a wrong start shows.
  for (int i = 0; i < 4096; ++i) input[i] = static_cast<std::uint8_t>(i / 16);
  IoBuffers io{input.data()};
  executor.Run("f", io);
  const auto runs = RunInputs(0);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_THAT(runs[1], ElementsAreArray(input.begin() + 2048, input.end()));
}

// The element rules of the moves, one element at a time.
std::uint8_t ReferenceCode(float x, float inv_scale, int zero_point) {
  const float v = x * inv_scale + static_cast<float>(zero_point);
  // NaN is handled first, because it would pass through the clamp and converting it to an integer
  // is undefined.
  if (std::isnan(v)) return static_cast<std::uint8_t>(std::clamp(zero_point, 0, 255));
  // The 0.5 is added in double. In float, the largest value below 0.5 plus 0.5 rounds up to 1 and
  // would give code 1 instead of 0.
  const double t = std::trunc(static_cast<double>(v) + 0.5);
  // Clamping comes before the cast, as casting an out-of-range double is undefined.
  return static_cast<std::uint8_t>(std::clamp(t, 0.0, 255.0));
}

// The extents are chosen to leave remainders: 37 channels need 3 blocks of 16, and the last block
// holds only 5. Input and output are checked in one run against the same index formulas.
TEST_F(IpExecutorTest, BlockMovesEqualTheElementRule) {
  constexpr int kN = 2, kC = 37, kH = 3, kW = 5, kB = 16, kG = 3;
  constexpr int kBytes = kN * kG * kH * kW * kB;
  const float scale = 0.07f;
  const int zero_point = 120;
  // The output area leaves the reorder flag false, yet its bytes are still expected in channel
  // blocks; here the flag matters for the input alone.
  const IpModule module = OneFunction(kB, {Area(0, {kN, kC, kH, kW}, kBytes, /*reorder=*/true)},
                                      {Area(1, {kN, kC, kH, kW}, kBytes)},
                                      {{{"f", 0}, {{.scale = scale, .zero_point = zero_point}}},
                                       {{"f", 1}, {{.scale = scale, .zero_point = zero_point}}}});
  const IpExecutor executor(module, kFakeTarget);
  std::mt19937 rng(7);
  // Codes range from about 120 - 171 = -51 to 120 + 171 = 291, so both ends of the clamp are
  // exercised.
  std::uniform_real_distribution<float> value(-12.0f, 12.0f);
  std::vector<float> input(kN * kH * kW * kC), output(input.size());
  for (float& x : input) x = value(rng);
  std::vector<std::uint8_t>& device_out = FakeRuntimeOutputBytes(1);
  device_out.resize(kBytes);
  // Filled before Run, which hands these bytes to the caller; the same vector then serves to
  // compute the expected floats.
  for (std::uint8_t& q : device_out) q = static_cast<std::uint8_t>(rng());
  IoBuffers io{input.data(), output.data()};
  executor.Run("f", io);
  const std::vector<std::uint8_t> device_in = RunInputs(0).at(0);
  // The reciprocal is formed once in float, like the scale the input record stores. Dividing by
  // scale per element could round differently and break the exact comparison.
  const float inv_scale = 1.0f / scale;
  for (int n = 0; n < kN; ++n) {
    for (int h = 0; h < kH; ++h) {
      for (int w = 0; w < kW; ++w) {
        for (int c = 0; c < kC; ++c) {
          // The caller's order has channels innermost. The last element, n = 1, h = 2, w = 4, c =
          // 36, is at 1109 of 1110.
          const int caller = ((n * kH + h) * kW + w) * kC + c;
          // The channel block sits outside height and width, with the channel within the block
          // innermost. That same last element lands at 1428 of 1440; the 11 bytes after it are
          // padding.
          const int blocked = (((n * kG + c / kB) * kH + h) * kW + w) * kB + c % kB;
          ASSERT_EQ(device_in[blocked], ReferenceCode(input[caller], inv_scale, zero_point));
          const float expected = static_cast<float>(device_out[blocked] - zero_point) * scale;
          ASSERT_EQ(output[caller], expected);
        }
      }
    }
  }
}

TEST_F(IpExecutorTest, RunsAnImageOfTheSecondGenerationTranslator) {
  const std::string arch = "arch: AXOM180R0003";
  std::vector<std::uint8_t> image;
  {
    // The translator library lives only in this block, so it is gone before the executor is made;
    // the image is kept in a vector outside.
    TranslatorLib translators(TranslatorLibraryVersion::Orvik2c);
    image = translators.CreateTranslator(arch)->EncodeIp(arch, {}, {}, {}, 0, "f", false, "");
  }
  ASSERT_FALSE(image.empty());
  axo::Function function;
  function.subfunctions.push_back({.code = image,
                                   .inputs = {Area(0, {1, 64, 1, 1}, 64, /*reorder=*/true)},
                                   .outputs = {Area(1, {1, 64, 1, 1}, 64)}});
  // With scale 0.5 and zero point 10, an input of 1.0 becomes 1 / 0.5 + 10 = 12, and device byte
  // 10 + c comes back as 0.5 * c.
  const QtzMap qtz = {{{"f", 0}, {{.scale = 0.5f, .zero_point = 10}}},
                      {{"f", 1}, {{.scale = 0.5f, .zero_point = 10}}}};
  const std::vector<std::uint8_t> artifact = compile::WriteIpArtifact(
      {.target = compile::ExecutionTarget::IP, .arch = arch}, {{"f", function}}, qtz);
  std::unique_ptr<Executor> executor = CreateExecutor(artifact, kFakeTarget);
  std::vector<std::uint8_t>& device_out = FakeRuntimeOutputBytes(1);
  for (int c = 0; c < 64; ++c) device_out.push_back(static_cast<std::uint8_t>(10 + c));
  std::vector<float> input(64, 1.0f), output(64);
  IoBuffers io{input.data(), output.data()};
  executor->Run("f", io);
  EXPECT_THAT(RunInputs(0), ElementsAre(std::vector<std::uint8_t>(64, 12)));
  for (int c = 0; c < 64; ++c) EXPECT_EQ(output[c], 0.5f * c);
}

// The compile road's IP artifact of a small quantized network (uint8 input x: scale 0.02, zero
// point 128; uint8 output y: scale 0.05, zero point 0), encoded by the second-generation
// translator, runs on the fake device: every input value 0.5 reaches the device as
// 0.5 / 0.02 + 128 = 153, and device bytes 40 come back as (40 - 0) * 0.05.
TEST_F(IpExecutorTest, RunsACompiledSecondGenerationArtifactEndToEnd) {
  const std::string arch = "arch: AXOM180R0003";
  const std::vector<std::uint8_t> artifact = compile::Compile(
      test::HostQuantizedModule("qnet"), arch,
      "max_tile_height: 64\nmax_tile_width: 64\ntarget: IP\nscheduler_config:\n  mode: Fast\n");
  ASSERT_EQ(compile::ReadArtifactTarget(artifact), compile::ExecutionTarget::IP);
  // The artifact is also decoded here to learn the area indices and sizes the compiler chose, so
  // the checks below don't assume them.
  const IpModule module = compile::ForIP(artifact);
  const axo::Function& function = module.functions.at("qnet");
  ASSERT_EQ(function.subfunctions.size(), 1u);
  const auto& sub = function.subfunctions[0];
  EXPECT_FALSE(sub.code.empty());
  ASSERT_EQ(sub.inputs.size(), 1u);
  ASSERT_EQ(sub.outputs.size(), 1u);

  std::unique_ptr<Executor> executor = CreateExecutor(artifact, kFakeTarget);
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("create"));
  // The whole area is filled, padding included, so the result doesn't depend on where the
  // compiler's layout puts each element.
  FakeRuntimeOutputBytes(sub.outputs[0].idx) =
      std::vector<std::uint8_t>(static_cast<std::size_t>(sub.outputs[0].size), 40);
  // With zero point 0 no device byte dequantises to a negative value, so any -1 left in y marks an
  // element that was never written.
  std::vector<float> x(3 * 8 * 8, 0.5f), y(4 * 8 * 8, -1.0f);
  IoBuffers io{x.data(), y.data()};
  // The second run shows that an executor can be used again, with its input quantised afresh.
  for (int run = 0; run < 2; ++run) executor->Run("qnet", io);

  const std::vector<std::vector<std::uint8_t>> seen = RunInputs(sub.inputs[0].idx);
  ASSERT_EQ(seen.size(), 2u);
  for (const std::vector<std::uint8_t>& bytes : seen) {
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(sub.inputs[0].size));
    // The area may be larger than the 192 input elements. Counting exactly 192 bytes of 153 checks
    // the values without fixing their positions, and padding with the fake's fill isn't counted.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), std::uint8_t{153}), 3 * 8 * 8);
  }
  EXPECT_THAT(y, ::testing::Each(40 * 0.05f));
  executor.reset();
  EXPECT_EQ(FakeRuntimeEventNames().back(), "unload");
}

}  // namespace
}  // namespace nyra::execute
