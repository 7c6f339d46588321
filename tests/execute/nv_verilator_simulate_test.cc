// The Verilator executor and runner on the fake hardware model library (the K115 model's file
// in NYRA_FAKE_VERILATOR_DIR), which records every call and the bytes handed over.
#include "execute/nv_verilator_simulate.h"

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact/artifact.h"
#include "execute/nv_execute.h"
#include "fake_runtime/fake_runtime_events.h"
#include "nv_execute_ip_test_util.h"

namespace nyra::sim {
namespace {

using compile::VerilatorSimulationArch;
using nyra::testing::Area;
using nyra::testing::FakeRuntimeEventNames;
using nyra::testing::FakeRuntimeEvents;
using nyra::testing::FakeRuntimeOutputBytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

axo::IoArea Placed(int idx, std::vector<std::int32_t> shape, int size, int start,
                   bool internal = false) {
  axo::IoArea area = Area(idx, std::move(shape), size, false, internal);
  area.start = start;
  return area;
}

// The events of the first event named `what`.
const nyra::testing::FakeRuntimeEvent& First(const std::string& what) {
  for (const auto& event : FakeRuntimeEvents()) {
    if (event.what == what) return event;
  }
  throw std::out_of_range("no event " + what);
}

class VerilatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nyra::testing::ClearFakeRuntimeEvents();
    setenv("NYRA_VER_LIB_DIR", NYRA_FAKE_VERILATOR_DIR, 1);
    unsetenv("NYRA_VERLIB_NAME");
  }
  void TearDown() override { unsetenv("NYRA_VER_LIB_DIR"); }

  std::uint64_t RunOn(const axo::Function& function, std::vector<void*> io,
                      const execute::QtzMap& qtz,
                      VerilatorSimulationArch model = VerilatorSimulationArch::K115) {
    const VerilatorSimRunner runner(arch_, "f", function, io, model, qtz, "a", "b", "");
    return runner.GetTotalSimCycles();
  }

  const Arch arch_ = Arch::FromString(nyra::testing::ArchWithChannels(16)).value();
};

TEST(ShapeSize, MultipliesTheExtentsIn32Bits) {
  EXPECT_EQ(ShapeSize({1, 8, 8, 32}), 2048);
  EXPECT_EQ(ShapeSize({}), 1);
  EXPECT_EQ(ShapeSize({65536, 65536}), 0);  // 2^32 wraps to 0
  EXPECT_EQ(ShapeSize({65536, 32768}), -2147483648);
  EXPECT_EQ(ShapeSize({3, -2}), -6);
}

TEST_F(VerilatorTest, ChoosesTheModelLibrary) {
  const axo::Function none;
  EXPECT_EQ(ThrownText([&] { RunOn(none, {}, {}, VerilatorSimulationArch::None); }),
            "Currently, verilator simulation library is not supported for this target");
  EXPECT_EQ(ThrownText([&] { RunOn(none, {}, {}, VerilatorSimulationArch::Custom); }),
            "Custom verilator target specified but NYRA_VERLIB_NAME environment is not defined.");
  setenv("NYRA_VERLIB_NAME", "/nonexistent/model.so", 1);
  EXPECT_EQ(ThrownText([&] { RunOn(none, {}, {}, VerilatorSimulationArch::Custom); }),
            "Custom verilator library '/nonexistent/model.so' could not be found.");
  unsetenv("NYRA_VER_LIB_DIR");
  EXPECT_EQ(ThrownText([&] { RunOn(none, {}, {}); }),
            "/opt/norvale/SimulatorK115.so could not be found.");
}

TEST_F(VerilatorTest, CustomModelPathIsTakenUnchanged) {
  setenv("NYRA_VERLIB_NAME", NYRA_FAKE_VERILATOR_DIR "/SimulatorK115.so", 1);
  EXPECT_EQ(RunOn(axo::Function{}, {}, {}, VerilatorSimulationArch::Custom), 0u);
}

TEST_F(VerilatorTest, FeedsEverySubFunctionInOrder) {
  // Input 0 (3 channels, stored unchanged) feeds sub-function 0, whose internal area 7 feeds
  // sub-function 1, whose output 1 takes 16 bytes per pixel. Image: 6 + 10 + 10 + 32 bytes of
  // areas plus the largest spill of 9.
  axo::Function function{.params = {1, 2, 3}};
  function.subfunctions.push_back({.code = {0xA0, 0xA1},
                                   .inputs = {Placed(0, {1, 3, 1, 2}, 6, 0)},
                                   .outputs = {Placed(7, {1, 10, 1, 1}, 10, 38, true)},
                                   .spill_size = 5});
  function.subfunctions.push_back({.code = {0xB0, 0xB1, 0xB2},
                                   .inputs = {Placed(7, {1, 10, 1, 1}, 10, 38, true)},
                                   .outputs = {Placed(1, {1, 3, 1, 2}, 32, 6)},
                                   .spill_size = 9});
  std::vector<std::uint8_t> image_out(67);
  for (int i = 0; i < 67; ++i) image_out[i] = static_cast<std::uint8_t>(200 - i);
  FakeRuntimeOutputBytes(-1) = image_out;
  std::vector<std::uint8_t> input{11, 12, 13, 14, 15, 16}, output(6);
  const std::vector<std::uint8_t> artifact =
      compile::WriteIpArtifact({.target = compile::ExecutionTarget::VerilatorSimulator,
                                .verilator_sim_arch = VerilatorSimulationArch::K115,
                                .sim_freq_mhz = 500,
                                .arch = nyra::testing::ArchWithChannels(16)},
                               {{"f", function}}, {{{"f", 0}, {}}, {{"f", 1}, {}}});
  std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  execute::IoBuffers io{input.data(), output.data()};
  const execute::ExecutorMetrics metrics = executor->Run("f", io);
  EXPECT_EQ(metrics.values.at("total_sim_cycles"), "2000");
  EXPECT_EQ(metrics.values.at("sim_time_us"), "4");

  const std::vector<std::string> one = {
      "text",         "text",           "text",       "resize-data",
      "data",         "resize-weights", "weights",    "resize-instructions",
      "instructions", "weight-bytes",   "code-bytes", "simulate",
      "cycles"};
  std::vector<std::string> expected = one;
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAreArray(expected));
  const auto& events = FakeRuntimeEvents();
  EXPECT_EQ(std::string(events[0].bytes.begin(), events[0].bytes.end()), "f_sub_0_cycles_on_state");
  EXPECT_EQ(std::string(events[1].bytes.begin(), events[1].bytes.end()),
            "f_sub_0_state_realtime_log");
  EXPECT_TRUE(events[2].bytes.empty());
  EXPECT_EQ(std::string(events[13].bytes.begin(), events[13].bytes.end()),
            "f_sub_1_cycles_on_state");
  EXPECT_EQ(events[3].idx, 67);
  EXPECT_EQ(events[5].idx, 24);  // 8 x 3 parameter bytes
  EXPECT_EQ(events[7].idx, 2);
  EXPECT_EQ(events[20].idx, 3);
  EXPECT_THAT(std::vector<std::uint8_t>(events[9].bytes.begin(), events[9].bytes.begin() + 3),
              ElementsAre(1, 2, 3));
  EXPECT_THAT(events[10].bytes, ElementsAre(0xA0, 0xA1));
  EXPECT_THAT(events[23].bytes, ElementsAre(0xB0, 0xB1, 0xB2));
  // The first image holds the input unchanged and zeros elsewhere; the second the first's result.
  std::vector<std::uint8_t> first_image(67, 0);
  std::copy(input.begin(), input.end(), first_image.begin());
  EXPECT_THAT(events[11].bytes, ElementsAreArray(first_image));
  EXPECT_THAT(events[24].bytes, ElementsAreArray(image_out));
  // Output pixel w, channel c from image byte 6 + 16w + c.
  EXPECT_THAT(output, ElementsAre(image_out[6], image_out[7], image_out[8], image_out[22],
                                  image_out[23], image_out[24]));
}

TEST_F(VerilatorTest, InputBeyondTheChannelsTakesTwoBlocks) {
  axo::Function function;
  function.subfunctions.push_back({.inputs = {Placed(0, {1, 17, 1, 1}, 32, 0)}});
  std::vector<std::uint8_t> input(17);
  for (int c = 0; c < 17; ++c) input[c] = static_cast<std::uint8_t>(c + 1);
  EXPECT_EQ(RunOn(function, {input.data()}, {{{"f", 0}, {}}}), 1000u);
  std::vector<std::uint8_t> expected(32, 0);
  std::copy(input.begin(), input.end(), expected.begin());
  EXPECT_THAT(First("simulate").bytes, ElementsAreArray(expected));
}

TEST_F(VerilatorTest, QuantisesInputsAndDequantisesOutputs) {
  axo::Function function;
  function.subfunctions.push_back(
      {.inputs = {Placed(0, {1, 2, 1, 1}, 2, 0)}, .outputs = {Placed(1, {1, 2, 1, 1}, 16, 2)}});
  FakeRuntimeOutputBytes(-1) = {0, 0, 200, 0};
  std::vector<float> input{2.5f, 300.0f}, output(2);
  RunOn(function, {input.data(), output.data()},
        {{{"f", 0}, {{.scale = 1.0f, .zero_point = 0}}},
         {{"f", 1}, {{.scale = 0.5f, .zero_point = 128}}}});
  EXPECT_THAT(std::vector<std::uint8_t>(First("simulate").bytes.begin(),
                                        First("simulate").bytes.begin() + 2),
              ElementsAre(3, 255));
  EXPECT_THAT(output, ElementsAre(36.0f, -64.0f));
}

TEST_F(VerilatorTest, NoSubFunctionGivesZeroCycles) {
  EXPECT_EQ(RunOn(axo::Function{}, {}, {}), 0u);
  EXPECT_TRUE(FakeRuntimeEvents().empty());
}

TEST_F(VerilatorTest, BadAreasThrowBeforeAnyInstance) {
  struct Case {
    axo::IoArea area;
    execute::QtzMap qtz;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Placed(0, {1, 20, 1, 1}, 20, 0),
       {{{"f", 0}, {}}},
       "Verilator area 0 of function f places 32"},
      {Placed(0, {1, 0, 1, 1}, 4, 0),
       {{{"f", 0}, {}}},
       "Verilator area 0 of function f has 0 channels"},
      // The extents' product is 4 and the placement walks none: the mover would stage 4.
      {Placed(0, {1, 4, -1, -1}, 4, 0),
       {{{"f", 0}, {{.scale = 1.0f}}}},
       "Verilator area 0 of function f has the negative extent -1"},
      {Placed(0, {1, 4, 1, 1}, 4, 0),
       {{{"f", 0}, {{.scale = 1.0f}, {.scale = 2.0f}}}},
       "Only per tensor quant/dequant allowed"},
  };
  for (const Case& c : cases) {
    nyra::testing::ClearFakeRuntimeEvents();
    axo::Function function;
    function.subfunctions.push_back({.inputs = {c.area}});
    std::vector<std::uint8_t> input(32);
    EXPECT_THAT(ThrownText([&] { RunOn(function, {input.data()}, c.qtz); }), HasSubstr(c.text));
    EXPECT_TRUE(FakeRuntimeEvents().empty()) << c.text;
  }
  axo::Function function;
  function.subfunctions.push_back({.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0)}});
  EXPECT_THROW(RunOn(function, {nullptr}, {}), std::out_of_range);
}

// The image is sized from the areas' declared byte sizes and the largest spill, all from the
// artifact: sizes that no data buffer of the architecture addresses (here internal areas of
// 2^31 - 1 bytes each), or a negative size, are refused before the image is allocated.
TEST_F(VerilatorTest, AnImageBeyondTheDataBufferIsRefusedBeforeAllocating) {
  const std::int32_t huge = std::numeric_limits<std::int32_t>::max();
  const std::string limit = std::to_string(arch_.max_data_buffer_size);
  struct Case {
    axo::Function::SubFunction sub;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0), Placed(1, {1, 1, 1, 1}, huge, 4, true)},
        .outputs = {Placed(2, {1, 1, 1, 1}, huge, 4, true)}},
       "Verilator function f asks for a data image of 4294967298 bytes (its areas' sizes and "
       "the largest spill), more than the " +
           limit + " bytes the architecture's data buffer addresses"},
      {{.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0)}, .spill_size = huge},
       "Verilator function f asks for a data image of 2147483651 bytes"},
      {{.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0), Placed(1, {1, 1, 1, 1}, -8, 4, true)}},
       "Verilator area 1 of function f has the negative size -8"},
  };
  for (const Case& c : cases) {
    nyra::testing::ClearFakeRuntimeEvents();
    axo::Function function;
    function.subfunctions.push_back(c.sub);
    std::vector<std::uint8_t> input(4);
    EXPECT_THAT(ThrownText([&] {
                  RunOn(function, {input.data()}, {{{"f", 0}, {}}});
                }),
                HasSubstr(c.text));
    EXPECT_TRUE(FakeRuntimeEvents().empty()) << c.text;
  }
}

// A quantising input mover reads as many floats as its area's extents multiply to, which for an
// area the placement refuses is more than a caller's buffer sized by the placement holds: the
// refusal comes before the caller's buffer (here none) is read.
TEST_F(VerilatorTest, QuantisedInputsThatThePlacementRefusesAreNotRead) {
  struct Case {
    axo::IoArea area;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Placed(0, {1, 4, -1, -1}, 4, 0),
       "Verilator area 0 of function f has the negative extent -1"},
      {Placed(0, {1, 20, 1, 1}, 20, 0), "Verilator area 0 of function f places 32"},
      {Placed(0, {1, -117440448, 16777214, 1}, 64, 0),
       "Verilator area 0 of function f has -117440448 channels"},
  };
  for (const Case& c : cases) {
    nyra::testing::ClearFakeRuntimeEvents();
    axo::Function function;
    function.subfunctions.push_back({.inputs = {c.area}});
    EXPECT_THAT(ThrownText([&] {
                  RunOn(function, {nullptr}, {{{"f", 0}, {{.scale = 1.0f}}}});
                }),
                HasSubstr(c.text));
    EXPECT_TRUE(FakeRuntimeEvents().empty()) << c.text;
  }
}

// The model writes an output in whole blocks of the channel count, so its placement needs
// N x ceil(C / 16) x H x W x 16 bytes of the image, also for fewer than 16 channels.
TEST_F(VerilatorTest, OutputsArePlacedInWholeBlocks) {
  axo::Function function;
  function.subfunctions.push_back({.outputs = {Placed(0, {1, 1, 1, 2}, 2, 0)}});
  std::vector<std::uint8_t> output(2);
  EXPECT_EQ(ThrownText([&] {
              RunOn(function, {output.data()}, {{{"f", 0}, {}}});
            }),
            "Verilator area 0 of function f places 32 bytes at offset 0, outside the data image "
            "of 2 bytes");
  EXPECT_TRUE(FakeRuntimeEvents().empty());
}

// An area with an extent of 0 has no element: it is walked at once, however large its other
// extents.
TEST_F(VerilatorTest, AnAreaWithAZeroExtentIsWalkedAtOnce) {
  axo::Function function;
  function.subfunctions.push_back({.inputs = {Placed(0, {1, 123855876, 6303744, 0}, 4, 0)},
                                   .outputs = {Placed(1, {1, 1 << 30, 1 << 30, 0}, 4, 4)}});
  EXPECT_EQ(RunOn(function, {nullptr, nullptr}, {{{"f", 0}, {}}, {{"f", 1}, {}}}), 1000u);
}

// An index that is the input of one sub-function and the quantised output of another: the input
// is read from the caller's floats (quantised), not from the output mover's one-byte staging
// buffer, and the output reaches the caller after the run.
TEST_F(VerilatorTest, AnIndexThatIsInputAndQuantisedOutputKeepsThemApart) {
  axo::Function function;
  function.subfunctions.push_back({.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0)}});
  function.subfunctions.push_back({.outputs = {Placed(0, {1, 1, 1, 1}, 16, 4)}});
  std::vector<std::uint8_t> image(20, 0);
  image[4] = 9;
  FakeRuntimeOutputBytes(-1) = image;
  std::vector<float> buffer{1.0f, 2.0f, 3.0f, 4.0f};
  EXPECT_EQ(RunOn(function, {buffer.data()}, {{{"f", 0}, {{.scale = 1.0f, .zero_point = 0}}}}),
            2000u);
  EXPECT_THAT(std::vector<std::uint8_t>(First("simulate").bytes.begin(),
                                        First("simulate").bytes.begin() + 4),
              ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(buffer[0], 9.0f);
}

// A quantising mover stages the element count of the first area of its index; a later area of
// the index that needs more elements is refused before any instance exists.
TEST_F(VerilatorTest, AnAreaLargerThanItsIndexsStagingBufferIsRefused) {
  struct Case {
    axo::Function::SubFunction sub;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0), Placed(0, {1, 8, 1, 1}, 8, 4)}},
       "Verilator input area 0 of function f has 8 elements, but the quantised buffer of index 0 "
       "holds 4"},
      {{.outputs = {Placed(1, {1, 2, 1, 1}, 16, 0), Placed(1, {1, 3, 1, 1}, 16, 16)}},
       "Verilator output area 1 of function f has 3 elements, but the quantised buffer of index 1 "
       "holds 2"},
      {{.inputs = {Placed(0, {1, 4, 1, 1, 0}, 4, 0)}},
       "Verilator input area 0 of function f has 4 elements, but the quantised buffer of index 0 "
       "holds 0"},
  };
  for (const Case& c : cases) {
    nyra::testing::ClearFakeRuntimeEvents();
    axo::Function function;
    function.subfunctions.push_back(c.sub);
    std::vector<float> a(16), b(16);
    const execute::QtzMap qtz = {{{"f", 0}, {{.scale = 1.0f}}}, {{"f", 1}, {{.scale = 1.0f}}}};
    EXPECT_EQ(ThrownText([&] { RunOn(function, {a.data(), b.data()}, qtz); }), c.text);
    EXPECT_TRUE(FakeRuntimeEvents().empty()) << c.text;
  }
}

TEST_F(VerilatorTest, AModelThatGivesNoInstanceIsRefused) {
  setenv("NYRA_VERLIB_NAME", NYRA_FAKE_VERILATOR_DIR "/NoInstance.so", 1);
  axo::Function function;
  function.subfunctions.push_back({.inputs = {Placed(0, {1, 4, 1, 1}, 4, 0)}});
  std::vector<std::uint8_t> input(4);
  EXPECT_EQ(ThrownText([&] {
              RunOn(function, {input.data()}, {{{"f", 0}, {}}}, VerilatorSimulationArch::Custom);
            }),
            "Could not create verilator sim instance");
  EXPECT_THAT(FakeRuntimeEventNames(), ElementsAre("text", "text", "text"));
}

}  // namespace
}  // namespace nyra::sim
