// Transformers of several graph outputs compiled for SimulatorBf16 with the batch cut into
// chunks: each run computes one chunk into areas that hold one chunk, so every output comes back
// bit for bit as without cutting, sequence by sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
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
  std::int32_t batch, tokens, embed;
  std::int32_t factor;
  // Builds the function "net" over an input of [batch, tokens, embed].
  std::function<ir::Module(const Case&)> build;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// LayerNorm and a linear h; a second LayerNorm of h + x read by a linear of 100 columns (an
// output) and, summed with h, by a linear back to the input's width (the other output).
ir::Module TwoLinearOutputs(const Case& c) {
  test::HostTransformerNet net(53);
  const ir::Tensor x = net.Input("x", {c.batch, c.tokens, c.embed});
  const ir::Tensor h = net.Linear("h", net.LayerNorm("ln1", x), 2 * c.embed);
  const ir::Tensor n = net.LayerNorm("ln2", net.Add("hx", h, net.Linear("xw", x, 2 * c.embed)));
  const ir::Tensor wide = net.Linear("wide", n, 100);
  const ir::Tensor back = net.Linear("back", net.Add("hn", h, n), c.embed);
  return net.Module("net", {back, wide});
}

// A masked attention of four heads read by a linear, with its LayerNorm and its input's
// LayerNorm returned as well.
ir::Module AttentionOutputs(const Case& c) {
  test::HostTransformerNet net(59);
  const ir::Tensor x = net.Input("x", {c.batch, c.tokens, c.embed});
  const ir::Tensor in = net.Linear("in", x, c.embed);
  const ir::Tensor att = net.Attention("att", in, 4);
  const ir::Tensor ln = net.LayerNorm("ln", att);
  const ir::Tensor out = net.Linear("out", net.LayerNorm("ln_out", ln), c.embed);
  return net.Module("net", {out, ln, net.LayerNorm("ln_in", in)});
}

class Bf16BatchCutting : public testing::TestWithParam<Case> {};

TEST_P(Bf16BatchCutting, EveryOutputMatchesTheUncutCompile) {
  const Case& c = GetParam();
  const ir::Module mod = c.build(c);
  const std::vector<float> input = test::SeededValues(
      static_cast<std::size_t>(c.batch) * static_cast<std::size_t>(c.tokens * c.embed), 61);
  Buffers whole;
  ASSERT_NO_THROW(whole = test::RunEveryOutput(mod, "AXOM180R0003", "SimulatorBf16", "net", input));
  Buffers cut;
  ASSERT_NO_THROW(
      cut = test::RunEveryOutput(mod, "AXOM180R0003", "SimulatorBf16", "net", input,
                                 "batch_cutting_factor: " + std::to_string(c.factor) + "\n"));
  ASSERT_EQ(cut.size(), whole.size());
  for (std::size_t o = 0; o < whole.size(); ++o) {
    SCOPED_TRACE("output " + std::to_string(o));
    const std::size_t per_sequence = whole[o].size() / static_cast<std::size_t>(c.batch);
    std::vector<std::size_t> differ(static_cast<std::size_t>(c.batch), 0);
    for (std::size_t i = 0; i < whole[o].size(); ++i) {
      differ[i / per_sequence] += std::memcmp(&cut[o][i], &whole[o][i], sizeof(float)) != 0;
    }
    EXPECT_EQ(differ, std::vector<std::size_t>(static_cast<std::size_t>(c.batch), 0))
        << "values of each sequence where the cut compile differs";
  }
}

const Case kCases[] = {
    {"two_linear_outputs_batch_2_cut_by_2", 2, 16, 32, 2, TwoLinearOutputs},
    {"two_linear_outputs_batch_4_cut_by_2", 4, 16, 32, 2, TwoLinearOutputs},
    {"two_linear_outputs_batch_4_cut_by_4", 4, 16, 32, 4, TwoLinearOutputs},
    {"attention_outputs_batch_2_cut_by_2", 2, 3, 64, 2, AttentionOutputs},
};

INSTANTIATE_TEST_SUITE_P(Bf16, Bf16BatchCutting, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra
