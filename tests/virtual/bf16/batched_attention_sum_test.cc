// An attention added to its input, an attention of that sum added to the input again and a
// wide linear of the first attention, over batches of 196 tokens of one feature: the graph
// input is read by several nodes and comes into weight memory a batch at a time on both load
// units. SimulatorBf16 and InterpreterHwBf16 agree bit for bit at every batch count, and
// InterpreterHwBf16 stays within the bf16 rounding of float32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "support/host_transformer.h"
#include "support/road_outputs.h"

namespace nyra {
namespace {

using Buffers = std::vector<std::vector<float>>;

struct Case {
  const char* name;
  std::int32_t batch;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// x [batch, 196, 1]: a = attention(x), b = attention(x + a); outputs x + b and linear(a) of 241.
ir::Module Build(std::int32_t batch) {
  test::HostTransformerNet net(43);
  const ir::Tensor x = net.Input("x", {batch, 196, 1});
  const ir::Tensor a = net.Attention("a", x, 1, true);
  const ir::Tensor b = net.Attention("b", net.Add("xa", x, a), 1, true);
  return net.Module("sum", {net.Add("xb", x, b), net.Linear("wide", a, 241)});
}

Buffers RunRoad(const ir::Module& mod, const std::string& arch, const std::string& target,
                const std::vector<float>& input) {
  return test::RunEveryOutput(mod, arch, target, "sum", input);
}

class BatchedAttentionSum : public testing::TestWithParam<Case> {};

TEST_P(BatchedAttentionSum, RoadsAgreeInEverySequenceAndStayNearFloat32) {
  const Case& c = GetParam();
  const ir::Module mod = Build(c.batch);
  std::vector<float> input(static_cast<std::size_t>(c.batch) * 196);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : input) v = dist(rng);

  const Buffers f32 = RunRoad(mod, "AXOM180R0001", "Interpreter", input);
  const Buffers hw = RunRoad(mod, "AXOM180R0003", "InterpreterHwBf16", input);
  Buffers sim;
  ASSERT_NO_THROW(sim = RunRoad(mod, "AXOM180R0003", "SimulatorBf16", input));
  ASSERT_EQ(sim.size(), hw.size());
  ASSERT_EQ(f32.size(), hw.size());
  for (std::size_t o = 0; o < hw.size(); ++o) {
    SCOPED_TRACE("output " + std::to_string(o));
    float largest = 0.0f;
    for (float v : f32[o]) largest = std::max(largest, std::fabs(v));
    // Two softmaxes and linears of one feature in bf16 stay within a hundredth of the largest
    // here; a twentieth leaves room for the weights of other seeds.
    const float bound = 0.05f * largest;
    std::size_t far = 0;
    for (std::size_t i = 0; i < hw[o].size(); ++i)
      far += !(std::fabs(hw[o][i] - f32[o][i]) <= bound);
    EXPECT_EQ(far, 0u) << "InterpreterHwBf16 against float32 (largest " << largest << ")";
    // Differing values counted per sequence: a sequence read before it was loaded stands out.
    const std::size_t per_sequence = hw[o].size() / static_cast<std::size_t>(c.batch);
    std::vector<std::size_t> differ(static_cast<std::size_t>(c.batch), 0);
    for (std::size_t i = 0; i < hw[o].size(); ++i) {
      differ[i / per_sequence] += std::memcmp(&sim[o][i], &hw[o][i], sizeof(float)) != 0;
    }
    EXPECT_EQ(differ, std::vector<std::size_t>(static_cast<std::size_t>(c.batch), 0))
        << "values of each sequence where SimulatorBf16 differs from InterpreterHwBf16";
  }
}

const Case kCases[] = {
    {"batch_1", 1},
    {"batch_2", 2},
    {"batch_3", 3},
    {"batch_4", 4},
};

INSTANTIATE_TEST_SUITE_P(Bf16, BatchedAttentionSum, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra
