// Fuzzing harness of a restored module handed to Compile and CreateExecutor: the first byte
// chooses an interpreter target and architecture, the rest is a quantized module's bytes
// (LoadNyraQuantizedModule). A module the reader accepts either compiles into an artifact that
// creates an executor, or is refused with std::runtime_error or std::invalid_argument.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "fuzz/fuzz_support.h"
#include "quantizer/quantized_module.h"

namespace {

struct Road {
  const char* arch;
  const char* cfg;
};

constexpr Road kRoads[] = {
    {"arch: AXOK185R0003\n", "max_tile_height: 16\nmax_tile_width: 16\ntarget: Interpreter\n"},
    {"arch: AXOK185R0003\n", "max_tile_height: 16\nmax_tile_width: 16\ntarget: InterpreterHw\n"},
    {"arch: AXOM180R0002\n", "max_tile_height: 16\nmax_tile_width: 16\ntarget: InterpreterHw\n"},
    {"arch: AXOM180R0003\n", "max_tile_height: 16\nmax_tile_width: 16\ntarget: InterpreterHw\n"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  fuzz::QuietLogs();
  fuzz::KeepPluginsLoaded();
  fuzz::WorkInScratchFolder();
  if (size == 0) return 0;
  const Road& road = kRoads[data[0] % (sizeof(kRoads) / sizeof(kRoads[0]))];
  const std::vector<unsigned char> bytes(data + 1, data + size);
  std::optional<ir::Module> module;
  if (fuzz::Refuses([&] { module = quantizer::LoadNyraQuantizedModule(bytes, "f"); })) return 0;
  std::vector<std::uint8_t> artifact;
  if (fuzz::Refuses([&] { artifact = compile::Compile(*module, road.arch, road.cfg); })) return 0;
  fuzz::Refuses([&] { execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE); });
  return 0;
}
