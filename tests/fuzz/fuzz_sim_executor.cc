// Fuzzing harness of the Simulator executor on damaged artifacts: an artifact that creates an
// executor is run once on buffers large enough for every area and identity copy it names, and
// the run either completes or fails with std::runtime_error or std::invalid_argument. The
// simulator plug-ins are the real ones, chosen by the artifact's architecture.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "artifact/artifact.h"
#include "execute/nv_execute.h"
#include "fuzz/fuzz_support.h"

namespace {

// The most bytes a run may take from the caller's buffers; larger artifacts are not run.
constexpr std::int64_t kMaxBufferBytes = std::int64_t{64} << 20;

std::int64_t AreaBytes(const nyra::sim::SimIoArea& area) {
  std::int64_t elements = std::max<std::int64_t>(area.shape.size, 0);
  std::int64_t product = 1;
  for (std::int32_t extent : area.shape.shape) {
    product = std::min(product * std::max<std::int64_t>(extent, 0), kMaxBufferBytes + 1);
  }
  elements = std::max(elements, product);
  return 4 * elements;  // float32 for quantised areas; at most 4 bytes per element otherwise
}

// Bytes per caller buffer index, or empty when an index is negative or the total too large.
std::map<std::int32_t, std::int64_t> BufferBytes(const nyra::sim::Function& function,
                                                 std::int64_t slices) {
  std::map<std::int32_t, std::int64_t> bytes;
  bool fits = true;
  const auto add = [&](std::int32_t idx, std::int64_t count) {
    if (idx < 0 || idx > 1024) fits = false;
    bytes[idx] = std::min(bytes[idx] + slices * count, kMaxBufferBytes + 1);
  };
  for (const auto& sub : function.subfunctions) {
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const auto& area : *areas) {
        if (!area.is_internal) add(area.idx, AreaBytes(area));
      }
    }
  }
  for (const auto& id : function.identities) {
    add(id.input_idx, std::max<std::int64_t>(id.size, 0));
    add(id.output_idx, std::max<std::int64_t>(id.size, 0));
  }
  std::int64_t total = 0;
  for (const auto& [idx, count] : bytes) total += count;
  if (!fits || total > kMaxBufferBytes) bytes.clear();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  fuzz::QuietLogs();
  fuzz::KeepPluginsLoaded();
  const std::vector<std::uint8_t> bytes(data, data + size);
  execute::SimModule module;
  if (fuzz::Refuses([&] { module = compile::ForSim(bytes); })) return 0;
  if (module.functions.empty() || module.batch_cutting_factor > 64) return 0;
  std::unique_ptr<execute::Executor> executor;
  if (fuzz::Refuses(
          [&] { executor = execute::CreateExecutor(bytes, execute::DeviceRunTarget::NONE); })) {
    return 0;
  }
  // Plain references rather than a structured binding, which a lambda may not capture.
  const auto& name = module.functions.begin()->first;
  const auto& function = module.functions.begin()->second;
  // The caller buffer list a host asks for, whatever the indices the areas name.
  if (fuzz::Refuses([&] { static_cast<void>(executor->Buffers(name)); })) return 0;
  const std::map<std::int32_t, std::int64_t> sizes =
      BufferBytes(function, std::max<std::int64_t>(module.batch_cutting_factor, 1));
  if (sizes.empty() && !(function.subfunctions.empty() && function.identities.empty())) return 0;
  const std::int32_t count = sizes.empty() ? 0 : sizes.rbegin()->first + 1;
  std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(count));
  execute::IoBuffers io;
  for (std::int32_t i = 0; i < count; ++i) {
    const auto found = sizes.find(i);
    buffers[static_cast<std::size_t>(i)].assign(
        static_cast<std::size_t>(found == sizes.end() ? 0 : found->second), 0x3C);
    io.push_back(buffers[static_cast<std::size_t>(i)].data());
  }
  fuzz::Refuses([&] { executor->Run(name, io); });
  return 0;
}
