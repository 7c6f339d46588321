// Fuzzing harness of the Verilator executor on damaged artifacts, with the fake hardware model
// library (NYRA_FAKE_VERILATOR_DIR) standing for the models: an artifact that creates an
// executor is run once on buffers large enough for every area and identity copy it names, when
// those buffers and the data image it declares stay within the harness's bound. The
// run completes or fails with std::runtime_error or std::invalid_argument, or with the
// std::out_of_range the runner gives for an area without a quantisation entry or with fewer
// than four extents.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "artifact/artifact.h"
#include "execute/nv_execute.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::int64_t kMaxBufferBytes = std::int64_t{64} << 20;

const bool kModelDir = [] { return setenv("NYRA_VER_LIB_DIR", NYRA_FAKE_VERILATOR_DIR, 1) == 0; }();

// Caller elements an area touches: the larger of all extents' product and the first four's,
// four bytes each (float32 where it is quantised).
std::int64_t AreaBytes(const nyra::axo::IoArea& area) {
  std::int64_t product = 1;
  for (std::int32_t extent : area.shape) {
    product = std::min(product * std::max<std::int64_t>(extent, 0), kMaxBufferBytes + 1);
  }
  return 4 * product;
}

std::map<std::int32_t, std::int64_t> BufferBytes(const nyra::axo::Function& function) {
  std::map<std::int32_t, std::int64_t> bytes;
  bool fits = true;
  const auto add = [&](std::int32_t idx, std::int64_t count) {
    if (idx < 0 || idx > 1024) fits = false;
    bytes[idx] = std::min(bytes[idx] + count, kMaxBufferBytes + 1);
  };
  for (const auto& sub : function.subfunctions) {
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const auto& area : *areas) {
        if (!area.is_internal) add(area.idx, AreaBytes(area));
      }
    }
  }
  std::int64_t total = 0;
  for (const auto& [idx, count] : bytes) total += count;
  if (!fits || total > kMaxBufferBytes) bytes.clear();
  return bytes;
}

// The data image the runner allocates, as it sizes it: every area's size and the largest spill.
// The model library allocates as much again, so an artifact declaring a large image would only
// measure the machine's memory.
std::int64_t ImageBytes(const nyra::axo::Function& function) {
  std::int64_t areas_total = 0;
  std::int64_t spill = 0;
  for (const auto& sub : function.subfunctions) {
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const auto& area : *areas) areas_total += area.size;
    }
    spill = std::max<std::int64_t>(spill, sub.spill_size);
  }
  return areas_total + spill;
}

template <typename F>
void Accepts(F&& f) {
  try {
    f();
  } catch (const std::runtime_error&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  fuzz::QuietLogs();
  (void)kModelDir;
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (fuzz::Refuses([&] {
        if (compile::ReadArtifactTarget(bytes) != compile::ExecutionTarget::VerilatorSimulator) {
          throw std::runtime_error("not a Verilator artifact");
        }
      })) {
    return 0;
  }
  execute::IpModule module;
  if (fuzz::Refuses([&] { module = compile::ForIP(bytes); })) return 0;
  if (module.functions.empty()) return 0;
  std::unique_ptr<execute::Executor> executor;
  if (fuzz::Refuses(
          [&] { executor = execute::CreateExecutor(bytes, execute::DeviceRunTarget::NONE); })) {
    return 0;
  }
  // Plain references rather than a structured binding, which a lambda may not capture.
  const auto& name = module.functions.begin()->first;
  const auto& function = module.functions.begin()->second;
  const std::map<std::int32_t, std::int64_t> sizes = BufferBytes(function);
  if (sizes.empty() && !function.subfunctions.empty()) return 0;
  if (ImageBytes(function) > kMaxBufferBytes) return 0;
  const std::int32_t count = sizes.empty() ? 0 : sizes.rbegin()->first + 1;
  std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(count));
  execute::IoBuffers io;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto found = sizes.find(i);
    buffers[static_cast<std::size_t>(i)].assign(
        static_cast<std::size_t>(found == sizes.end() ? 0 : found->second), 0x3C);
    io.push_back(buffers[static_cast<std::size_t>(i)].data());
  }
  Accepts([&] { executor->Run(name, io); });
  return 0;
}
