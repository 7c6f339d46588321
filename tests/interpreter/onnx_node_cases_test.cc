// Runs the cases tools/onnx_node_cases.py made from the ONNX node tests (saved IR graphs with
// their inputs and expected outputs) through the float32 interpreter, and compares with the
// tolerance of the ONNX backend tests; the road of the Interpreter target (channels-last,
// convolution chains fused) must also agree with the plain one within 1e-5. Prints the covered
// operators with their case counts and the skipped node tests with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "interpreter/interpreter.h"
#include "ir/dump_restore.h"
#include "ir/graph.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::execute::interpreter {
namespace {

constexpr double kRelativeTolerance = 1e-3;
constexpr double kAbsoluteTolerance = 1e-7;
constexpr double kRoadTolerance = 1e-5;

std::vector<float> ReadFloats(const std::string& path, std::size_t count) {
  std::ifstream file(path, std::ios::binary);
  std::vector<float> values(count);
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(count * sizeof(float)));
  if (!file)
    throw std::runtime_error("cannot read " + std::to_string(count) + " floats of " + path);
  return values;
}

// Rank-4 caller buffers are NHWC; the cases hold the IR's NCHW order.
std::vector<float> Reorder(const std::vector<float>& values, const ir::Shape& shape, bool to_nhwc) {
  if (shape.rank != 4) return values;
  const std::int64_t n = shape.at(0), c = shape.at(1), h = shape.at(2), w = shape.at(3);
  std::vector<float> out(values.size());
  for (std::int64_t in = 0; in < n; ++in) {
    for (std::int64_t ic = 0; ic < c; ++ic) {
      for (std::int64_t ih = 0; ih < h; ++ih) {
        for (std::int64_t iw = 0; iw < w; ++iw) {
          const std::int64_t nchw = ((in * c + ic) * h + ih) * w + iw;
          const std::int64_t nhwc = ((in * h + ih) * w + iw) * c + ic;
          out[static_cast<std::size_t>(to_nhwc ? nhwc : nchw)] =
              values[static_cast<std::size_t>(to_nhwc ? nchw : nhwc)];
        }
      }
    }
  }
  return out;
}

bool Close(float actual, float expected) {
  if (std::isnan(expected)) return std::isnan(actual);
  if (std::isinf(expected)) return actual == expected;
  return std::fabs(double{actual} - expected) <=
         kAbsoluteTolerance + kRelativeTolerance * std::fabs(double{expected});
}

// The largest difference between the fused and the unfused road, relative to the largest
// magnitude of the unfused output; NaN and infinities must sit at the same places.
double RoadDifference(const std::vector<float>& fused, const std::vector<float>& unfused) {
  double worst = 0.0, largest = 0.0;
  for (std::size_t k = 0; k < unfused.size(); ++k) {
    if (!std::isfinite(unfused[k])) {
      if (!(std::isnan(unfused[k]) ? std::isnan(fused[k]) : fused[k] == unfused[k]))
        return INFINITY;
      continue;
    }
    worst = std::max(worst, std::fabs(double{fused[k]} - unfused[k]));
    largest = std::max(largest, std::fabs(double{unfused[k]}));
  }
  return largest == 0.0 ? worst : worst / largest;
}

// Empty when the case passes, else what went wrong. The case runs on the plain road and on the
// one the Interpreter target takes (channels-last activations, convolution chains fused), which
// must agree within 1e-5 of the output's largest magnitude.
std::string RunCase(const std::string& dir) {
  ir::Module module;
  module.functions.emplace("f", ir::RestoreFunc(dir + "/graph.nyir"));
  const ir::InternalGraph graph = compile::passTransformToInternalIr(module).functions.at("f");
  static const Arch arch = *Arch::FromString("arch: AXOK160R0001");
  static const compile::CCfg ccfg;
  std::vector<std::vector<float>> inputs;
  for (const auto& node : graph.operators) {
    if (!node.is<ir::Var>()) continue;
    const ir::Tensor& t = node.get<ir::Var>()->output;
    const std::string path = dir + "/input_" + std::to_string(inputs.size()) + ".bin";
    inputs.push_back(
        Reorder(ReadFloats(path, static_cast<std::size_t>(t.shape.size)), t.shape, true));
  }
  const std::vector<ir::Tensor>& outputs = graph.operators.back().get<ir::OutputNode>()->outputs;
  // The outputs in the IR's order.
  const auto run = [&](bool fused) {
    const auto interpreter = CreateInterpreter(graph, "f", compile::ExecutionTarget::Interpreter,
                                               CompatibilityMode::NONE, arch, ccfg);
    if (fused) {
      auto& f32 = dynamic_cast<F32Interpreter&>(*interpreter);
      f32.KeepActivationsChannelsLast();
      f32.FuseConvolutions();
    }
    std::vector<std::vector<float>> buffers = inputs;
    for (const ir::Tensor& t : outputs)
      buffers.emplace_back(static_cast<std::size_t>(t.shape.size));
    std::vector<void*> ptrs;
    for (auto& b : buffers) ptrs.push_back(b.data());
    interpreter->Run(ptrs);
    std::vector<std::vector<float>> results;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      results.push_back(Reorder(buffers[inputs.size() + i], outputs[i].shape, false));
    }
    return results;
  };
  const std::vector<std::vector<float>> plain = run(false);
  const std::vector<std::vector<float>> fused = run(true);

  std::ostringstream problems;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const ir::Tensor& t = outputs[i];
    const std::vector<float> expected = ReadFloats(dir + "/output_" + std::to_string(i) + ".bin",
                                                   static_cast<std::size_t>(t.shape.size));
    const std::vector<float>& actual = plain[i];
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < actual.size(); ++k) {
      if (Close(actual[k], expected[k])) continue;
      if (wrong++ == 0) {
        problems << "output " << i << " element " << k << ": " << actual[k] << " instead of "
                 << expected[k] << "; ";
      }
    }
    if (wrong > 0) problems << wrong << " of " << actual.size() << " elements differ. ";
    const double difference = RoadDifference(fused[i], actual);
    if (!(difference <= kRoadTolerance)) {
      problems << "output " << i << " of the fused channels-last road differs by " << difference
               << " of its largest magnitude. ";
    }
  }
  return problems.str();
}

TEST(OnnxNodeCases, MatchTheExpectedOutputs) {
  const char* root = std::getenv("NYRA_ONNX_CASES_DIR");
  ASSERT_NE(root, nullptr) << "NYRA_ONNX_CASES_DIR names the folder of the generated cases";
  std::ifstream manifest(std::string(root) + "/manifest.txt");
  ASSERT_TRUE(manifest) << "no manifest in " << root;
  std::map<std::string, int> covered;                // operator -> cases run
  std::map<std::string, std::set<std::string>> run;  // operator -> node tests run
  std::vector<std::string> skipped;
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string kind, first, second;
    fields >> kind >> first >> second;
    if (kind == "skip") {
      skipped.push_back(line.substr(5));
      continue;
    }
    if (kind != "case") continue;
    std::string test;
    fields >> test;
    std::string problem;
    try {
      problem = RunCase(std::string(root) + "/" + first);
    } catch (const std::exception& e) {
      problem = std::string("error: ") + e.what();
    }
    EXPECT_EQ(problem, "") << first << " (" << second << ")";
    ++covered[second];
    run[second].insert(test);
  }
  std::cout << "Covered operators (cases, node tests):\n";
  for (const auto& [op, count] : covered) {
    std::cout << "  " << op << ": " << count << ", " << run[op].size() << "\n";
  }
  std::cout << skipped.size() << " node tests skipped (operator, test, reason):\n";
  for (const std::string& s : skipped) std::cout << "  " << s << "\n";
  EXPECT_FALSE(covered.empty());
}

}  // namespace
}  // namespace nyra::execute::interpreter
