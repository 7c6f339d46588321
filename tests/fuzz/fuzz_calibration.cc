// Fuzzing harness of the calibration road as a careless host drives it: the small host CNN with
// calibration samples and weights taken from the input's bytes (NaN, infinities and extremes
// included), RunCalibrationImage, QuantizeTransform, LoadNyraQuantizedModule, Compile for an
// int8 target and a run on an input holding the same values. Every step either succeeds or
// refuses with std::runtime_error or std::invalid_argument.
//
// Input: byte 0 chooses the road, byte 1 the sample count (1 to 3), byte 2 whether the bytes
// also replace the weights (bit 0); the rest are float32 values, used cyclically (all 0 when
// there are none).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "fuzz/fuzz_support.h"
#include "quantizer/quantized_module.h"
#include "quantizer/quantizer.h"
#include "support/host_cnn.h"

namespace {

struct Road {
  const char* arch;
  const char* target;
};

// The first-generation chip (its own hard swish and requantisation) and a generic preset, each
// on the integer interpreter and on the simulator.
constexpr Road kRoads[] = {
    {"arch: AXOM180R0002\n", "InterpreterHw"},
    {"arch: AXOK185R0003\n", "InterpreterHw"},
    {"arch: AXOM180R0002\n", "Simulator"},
    {"arch: AXOK185R0003\n", "Simulator"},
};

std::string Config(const char* target) {
  return std::string("max_tile_height: 16\nmax_tile_width: 16\ntarget: ") + target + "\n";
}

// The input's float values, handed out one after another and from the start again.
class Values {
 public:
  Values(const std::uint8_t* data, std::size_t size) : floats_(size / sizeof(float)) {
    if (!floats_.empty()) std::memcpy(floats_.data(), data, floats_.size() * sizeof(float));
  }
  float Next() {
    if (floats_.empty()) return 0.0f;
    const float v = floats_[next_];
    next_ = (next_ + 1) % floats_.size();
    return v;
  }
  void Fill(std::vector<float>& out) {
    for (float& v : out) v = Next();
  }

 private:
  std::vector<float> floats_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  fuzz::QuietLogs();
  fuzz::KeepPluginsLoaded();
  fuzz::WorkInScratchFolder();
  if (size < 3) return 0;
  const Road& road = kRoads[data[0] % (sizeof(kRoads) / sizeof(kRoads[0]))];
  const int samples = 1 + data[1] % 3;
  const bool edit_weights = (data[2] & 1) != 0;
  Values values(data + 3, size - 3);

  ir::Module module = test::HostCnnModule("cnn");
  if (edit_weights) {
    for (ir::NodeVariant& node : module.functions.at("cnn").operators) {
      if (auto* constant = node.get<ir::FloatVecConstant>()) values.Fill(constant->values);
    }
  }
  std::unique_ptr<quantizer::Quantizer> quantizer;
  if (fuzz::Refuses([&] {
        quantizer =
            quantizer::CreateQuantizer(compile::Compile(module, road.arch, Config("Quantizer")));
      })) {
    return 0;
  }
  std::vector<float> x(3 * 8 * 8), y(2 * 4 * 4);
  for (int s = 0; s < samples; ++s) {
    values.Fill(x);
    if (fuzz::Refuses([&] { quantizer->RunCalibrationImage({x.data(), y.data()}); })) return 0;
  }
  std::optional<ir::Module> quantized;
  if (fuzz::Refuses([&] {
        quantized = quantizer::LoadNyraQuantizedModule(quantizer->QuantizeTransform(), "cnn");
      })) {
    return 0;
  }
  std::vector<std::uint8_t> artifact;
  if (fuzz::Refuses(
          [&] { artifact = compile::Compile(*quantized, road.arch, Config(road.target)); })) {
    return 0;
  }
  std::unique_ptr<execute::Executor> executor;
  if (fuzz::Refuses(
          [&] { executor = execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE); })) {
    return 0;
  }
  values.Fill(x);
  execute::IoBuffers io{x.data(), y.data()};
  fuzz::Refuses([&] { execute::Execute(executor.get(), "cnn", io); });
  return 0;
}
