// A network compiled for the second-generation chip's IP target, its images encoded by the real
// second-generation translator, run end to end on the fake device runtime (the Xilinx runtime's
// file) and, compiled for a hardware model, on the fake model library (NYRA_FAKE_VERILATOR_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "compile/nv_compile.h"
#include "config/arch.h"
#include "execute/nv_execute.h"
#include "fake_runtime/fake_runtime_events.h"
#include "ip_translate/ip_translate_api.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace nyra {
namespace {

using testing::ClearFakeRuntimeEvents;
using ::testing::ElementsAreArray;
using testing::FakeRuntimeEvent;
using testing::FakeRuntimeEvents;
using testing::FakeRuntimeOutputBytes;

const std::string kArch = "arch: AXOM180R0003";
const std::string kName = "qnet";

std::string Config(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

// The hand-quantised network (uint8 x 1x3x8x8 with scale 0.02 and zero point 128, y 1x4x8x8
// with scale 0.05 and zero point 0) compiled once, and both artifacts written from its records.
struct Road {
  test::TempDir dir;
  std::map<std::string, compile::FuncLow> low;
  std::vector<std::uint8_t> ip, verilator;
};

Road* road = nullptr;

struct Nchw {
  int n, c, h, w;
};

Nchw DimsOf(const axo::IoArea& area) {
  return {area.shape.at(0), area.shape.at(1), area.shape.at(2), area.shape.at(3)};
}

// Byte of element (n, c, h, w) in blocks of `b` channels.
int BlockedByte(const Nchw& d, int b, int n, int c, int h, int w) {
  const int groups = (d.c + b - 1) / b;
  return (((n * groups + c / b) * d.h + h) * d.w + w) * b + c % b;
}

int CallerElement(const Nchw& d, int n, int c, int h, int w) {
  return ((n * d.h + h) * d.w + w) * d.c + c;
}

// The saturating code of x with the input scale s and zero point z, one element at a time.
std::uint8_t Code(float x, float s, int z) {
  const float v = x * (1.0f / s) + static_cast<float>(z);
  return static_cast<std::uint8_t>(std::clamp(std::trunc(double{v} + 0.5), 0.0, 255.0));
}

// Seeded float inputs in [-3, 3): beyond the input's range [-2.56, 2.54] at both ends.
std::vector<float> Inputs(std::size_t count) {
  std::vector<float> values = test::SeededValues(count, 5);
  for (float& v : values) v *= 3.0f;
  return values;
}

const axo::IoArea& OnlyArea(const std::vector<axo::IoArea>& areas) {
  EXPECT_EQ(areas.size(), 1u);
  return areas.at(0);
}

class IpRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    road = new Road;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(road->dir.path());
    const ir::Module mod = test::HostQuantizedModule(kName);
    road->low = compile::CompileToLow(mod, kArch, Config("IP"));
    road->ip = compile::CompileToBytestream(road->low, kArch, Config("IP"));
    road->verilator = compile::CompileToBytestream(road->low, kArch, Config("Simulator:K115"));
    std::filesystem::current_path(previous);
  }
  static void TearDownTestSuite() {
    delete road;
    road = nullptr;
  }
  void SetUp() override { ClearFakeRuntimeEvents(); }

  static const FakeRuntimeEvent& Only(const std::string& what) {
    const FakeRuntimeEvent* found = nullptr;
    for (const FakeRuntimeEvent& event : FakeRuntimeEvents()) {
      if (event.what != what) continue;
      EXPECT_EQ(found, nullptr) << "a second event " << what;
      found = &event;
    }
    if (found == nullptr) throw std::out_of_range("no event " + what);
    return *found;
  }

  const int channels_ = Arch::FromString(kArch).value().channels;
};

TEST_F(IpRoad, ImagesAreTheSecondGenerationTranslatorsEncoding) {
  ASSERT_EQ(GetTranslatorLibVersion(kArch), TranslatorLibraryVersion::Orvik2c);
  const compile::FuncLow& low = road->low.at(kName);
  const axo::Function f = compile::ForIP(road->ip).functions.at(kName);
  EXPECT_EQ(f.params, low.params);
  ASSERT_EQ(f.subfunctions.size(), low.subfunctions.size());
  ASSERT_FALSE(f.subfunctions.empty());
  TranslatorLib translators(TranslatorLibraryVersion::Orvik2c);
  for (std::size_t i = 0; i < f.subfunctions.size(); ++i) {
    const compile::SubFuncLow& sub = low.subfunctions[i];
    const std::vector<std::uint8_t> image = translators.CreateTranslator(kArch)->EncodeIp(
        kArch, sub.program, sub.buffers, sub.units, static_cast<int>(i), kName, false, "");
    EXPECT_FALSE(image.empty()) << i;
    EXPECT_EQ(f.subfunctions[i].code, image) << i;
  }
}

TEST_F(IpRoad, RunsOnTheFakeDeviceRuntime) {
  const execute::IpModule module = compile::ForIP(road->ip);
  ASSERT_EQ(module.functions.size(), 1u);
  const axo::Function& f = module.functions.at(kName);
  ASSERT_EQ(f.subfunctions.size(), 1u);
  const axo::IoArea& in = OnlyArea(f.subfunctions[0].inputs);
  const axo::IoArea& out = OnlyArea(f.subfunctions[0].outputs);
  ASSERT_EQ(in.idx, 0);
  ASSERT_EQ(out.idx, 1);
  const Nchw di = DimsOf(in), dout = DimsOf(out);
  EXPECT_EQ(in.shape, (std::vector<std::int32_t>{1, 3, 8, 8}));
  EXPECT_EQ(out.shape, (std::vector<std::int32_t>{1, 4, 8, 8}));

  std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(road->ip, execute::DeviceRunTarget::XILINX_U50);
  // The runtime was handed the parameters and the image.
  const FakeRuntimeEvent& created = Only("create");
  std::vector<std::uint8_t> loaded = f.params;
  loaded.insert(loaded.end(), f.subfunctions[0].code.begin(), f.subfunctions[0].code.end());
  EXPECT_EQ(created.idx, static_cast<int>(f.params.size()));
  EXPECT_THAT(created.bytes, ElementsAreArray(loaded));

  std::vector<std::uint8_t> device_out(static_cast<std::size_t>(out.size));
  for (std::size_t i = 0; i < device_out.size(); ++i) device_out[i] = (i * 37 + 11) % 256;
  FakeRuntimeOutputBytes(1) = device_out;
  std::vector<float> x = Inputs(3 * 8 * 8), y(4 * 8 * 8, -1.0f);
  execute::IoBuffers io{x.data(), y.data()};
  EXPECT_TRUE(executor->Run(kName, io).values.empty());

  EXPECT_EQ(testing::FakeRuntimeEventNames(),
            (std::vector<std::string>{"create", "run", "run-input", "run-output"}));
  // The input's buffer holds the saturated codes where the area's layout puts them.
  const std::vector<std::uint8_t>& device_in = Only("run-input").bytes;
  ASSERT_EQ(device_in.size(), static_cast<std::size_t>(in.size));
  EXPECT_EQ(Only("run-output").bytes.size(), static_cast<std::size_t>(out.size));
  std::vector<std::uint8_t> expected(device_in.size(), 0xEE);
  for (int h = 0; h < 8; ++h) {
    for (int w = 0; w < 8; ++w) {
      for (int c = 0; c < 3; ++c) {
        const int at =
            in.layout_flag ? BlockedByte(di, channels_, 0, c, h, w) : CallerElement(di, 0, c, h, w);
        expected.at(at) = Code(x[CallerElement(di, 0, c, h, w)], 0.02f, 128);
      }
    }
  }
  EXPECT_THAT(device_in, ElementsAreArray(expected));
  EXPECT_TRUE(std::count(device_in.begin(), device_in.end(), 0) > 0 &&
              std::count(device_in.begin(), device_in.end(), 255) > 0);
  // The output is read from channel blocks and dequantised with scale 0.05, zero point 0.
  for (int h = 0; h < 8; ++h) {
    for (int w = 0; w < 8; ++w) {
      for (int c = 0; c < 4; ++c) {
        const std::uint8_t q = device_out.at(BlockedByte(dout, channels_, 0, c, h, w));
        ASSERT_EQ(y[CallerElement(dout, 0, c, h, w)], static_cast<float>(q) * 0.05f)
            << c << " " << h << " " << w;
      }
    }
  }
  executor.reset();
  EXPECT_EQ(
      testing::FakeRuntimeEventNames(),
      (std::vector<std::string>{"create", "run", "run-input", "run-output", "destroy", "unload"}));
}

TEST_F(IpRoad, RunsOnTheFakeHardwareModel) {
  ASSERT_EQ(compile::ReadVerilatorSettings(road->verilator).verilator_sim_arch,
            compile::VerilatorSimulationArch::K115);
  const execute::IpModule module = compile::ForIP(road->verilator);
  const axo::Function& f = module.functions.at(kName);
  ASSERT_EQ(f.subfunctions.size(), 1u);
  const axo::Function::SubFunction& sub = f.subfunctions[0];
  EXPECT_EQ(sub.code, compile::ForIP(road->ip).functions.at(kName).subfunctions[0].code);
  const axo::IoArea& in = OnlyArea(sub.inputs);
  const axo::IoArea& out = OnlyArea(sub.outputs);
  const Nchw dout = DimsOf(out);
  const int image_size = in.size + out.size + sub.spill_size;

  setenv("NYRA_VER_LIB_DIR", NYRA_FAKE_VERILATOR_DIR, 1);
  std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(road->verilator, execute::DeviceRunTarget::NONE);
  std::vector<std::uint8_t> image_out(static_cast<std::size_t>(image_size));
  for (std::size_t i = 0; i < image_out.size(); ++i) image_out[i] = (i * 29 + 3) % 256;
  FakeRuntimeOutputBytes(-1) = image_out;
  std::vector<float> x = Inputs(3 * 8 * 8), y(4 * 8 * 8, -1.0f);
  execute::IoBuffers io{x.data(), y.data()};
  const execute::ExecutorMetrics metrics = executor->Run(kName, io);
  unsetenv("NYRA_VER_LIB_DIR");
  EXPECT_EQ(metrics.values.at("total_sim_cycles"), "1000");

  EXPECT_EQ(
      testing::FakeRuntimeEventNames(),
      (std::vector<std::string>{"text", "text", "text", "resize-data", "data", "resize-weights",
                                "weights", "resize-instructions", "instructions", "weight-bytes",
                                "code-bytes", "simulate", "cycles"}));
  EXPECT_EQ(Only("resize-data").idx, image_size);
  EXPECT_EQ(Only("resize-weights").idx, static_cast<int>(8 * f.params.size()));
  EXPECT_EQ(Only("resize-instructions").idx, static_cast<int>(sub.code.size()));
  const std::vector<std::uint8_t>& weights = Only("weight-bytes").bytes;
  ASSERT_EQ(weights.size(), 8 * f.params.size());
  EXPECT_TRUE(std::equal(f.params.begin(), f.params.end(), weights.begin()));
  EXPECT_EQ(Only("code-bytes").bytes, sub.code);
  // The image holds the input's codes at its offset, in blocks of min(C, channels) = 3 bytes
  // (the caller's order), and zeros elsewhere.
  const std::vector<std::uint8_t>& image = Only("simulate").bytes;
  ASSERT_EQ(image.size(), static_cast<std::size_t>(image_size));
  std::vector<std::uint8_t> expected(image.size(), 0);
  for (int i = 0; i < 3 * 8 * 8; ++i) expected.at(in.start + i) = Code(x[i], 0.02f, 128);
  EXPECT_THAT(image, ElementsAreArray(expected));
  // The output comes from its offset in blocks of `channels` bytes.
  for (int h = 0; h < 8; ++h) {
    for (int w = 0; w < 8; ++w) {
      for (int c = 0; c < 4; ++c) {
        const std::uint8_t q = image_out.at(out.start + BlockedByte(dout, channels_, 0, c, h, w));
        ASSERT_EQ(y[CallerElement(dout, 0, c, h, w)], static_cast<float>(q) * 0.05f)
            << c << " " << h << " " << w;
      }
    }
  }
}

}  // namespace
}  // namespace nyra
