// Fuzzing harness of interpreter and Quantizer artifacts from outside bytes as a host uses them:
// CreateQuantizer, one calibration sample, QuantizeTransform and its listing for a Quantizer
// artifact; CreateExecutor and one run for the other interpreter targets. The caller's buffers
// are sized from the stored graph's inputs and outputs and hold values with NaN and
// infinities among them. Every step either succeeds or refuses with std::runtime_error or
// std::invalid_argument.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "execute/nv_execute.h"
#include "fuzz/fuzz_support.h"
#include "quantizer/quantizer.h"

namespace {

// Larger graphs are left alone: their runs would only cost time.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 20;

// One float buffer per graph input (Var, in graph order), then one per graph output; empty when
// a count is negative or the total is beyond kMaxElements.
std::vector<std::vector<float>> Buffers(const nyra::ir::InternalGraph& graph) {
  std::vector<std::int64_t> counts;
  for (const nyra::ir::InternalNodeVariant& node : graph.operators) {
    if (const auto* var = node.get<nyra::ir::Var>()) counts.push_back(var->output.shape.size);
  }
  for (const nyra::ir::InternalNodeVariant& node : graph.operators) {
    const auto* out = node.get<nyra::ir::OutputNode>();
    if (out == nullptr) continue;
    for (const nyra::ir::Tensor& t : out->outputs) counts.push_back(t.shape.size);
  }
  std::int64_t total = 0;
  for (const std::int64_t c : counts) {
    if (c < 0 || c > kMaxElements) return {};
    total += c;
  }
  if (total > kMaxElements) return {};
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float pattern[] = {0.5f, -1.0f, 3.0f, NAN, kInf, -kInf, 1e30f, -0.25f};
  std::vector<std::vector<float>> buffers;
  for (const std::int64_t c : counts) {
    std::vector<float>& b = buffers.emplace_back(static_cast<std::size_t>(c));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern[i % 8];
  }
  return buffers;
}

std::vector<void*> Pointers(std::vector<std::vector<float>>& buffers) {
  std::vector<void*> ptrs;
  for (auto& b : buffers) ptrs.push_back(b.data());
  return ptrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra;
  fuzz::QuietLogs();
  fuzz::WorkInScratchFolder();
  const std::vector<std::uint8_t> bytes(data, data + size);
  compile::InterpreterArtifact read;
  if (fuzz::Refuses([&] { read = compile::ReadInterpreterArtifact(bytes); })) return 0;
  if (read.module.functions.size() != 1) return 0;
  // Named copies: a lambda cannot capture a structured binding in every compiler.
  const std::string name = read.module.functions.begin()->first;
  const ir::InternalGraph& graph = read.module.functions.begin()->second;
  std::vector<std::vector<float>> buffers = Buffers(graph);
  if (buffers.empty()) return 0;
  std::vector<void*> ptrs = Pointers(buffers);

  if (read.target == compile::ExecutionTarget::Quantizer) {
    std::unique_ptr<quantizer::Quantizer> q;
    if (fuzz::Refuses([&] { q = quantizer::CreateQuantizer(bytes); })) return 0;
    if (fuzz::Refuses([&] { q->RunCalibrationImage(ptrs); })) return 0;
    if (fuzz::Refuses([&] { q->QuantizeTransform(); })) return 0;
    fuzz::Refuses([&] { q->CalculateQParams(); });
    return 0;
  }
  std::unique_ptr<execute::Executor> executor;
  if (fuzz::Refuses(
          [&] { executor = execute::CreateExecutor(bytes, execute::DeviceRunTarget::NONE); })) {
    return 0;
  }
  execute::IoBuffers io = ptrs;
  fuzz::Refuses([&] { execute::Execute(executor.get(), name, io); });
  return 0;
}
