// The integer fusion rows of the compile and InterpreterHw step tables, on one small network:
// what remains of it is only what the IP executes, the interpreter-hardware rows keep the
// results close, and the compile road's rows end with padded channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "compile/compile_steps.h"
#include "int8_net.h"
#include "ir/relations.h"
#include "support/graph_builder.h"

namespace nyra::compile {
namespace {

using test::Int8Net;
using test::OnlyGraph;

// x -> Pad -> conv -> ReLU-like clip -> max pool -> a lone Requantize and a conv, concatenated
// -> a conv whose activation is added to the max pool's result.
Int8Net Network(unsigned seed) {
  Int8Net net(seed);
  const ir::Tensor x = net.Input("x", {1, 8, 6, 6});
  const ir::Tensor p = net.Pad("p", x, {1, 1, 1, 1}, 2.0);
  const ir::Tensor c1 = net.Conv("c1", p, 8, 3, 0, 2, -6, 6);
  const ir::Tensor r1 = net.Requantize("r1", c1, {0.001F}, 0, 0.05F, 0, ir::DataType::Int8);
  const ir::Tensor k1 = net.Clip("k1", r1, 0.0F, 127.0F);
  const ir::Tensor m = net.MaxPool("m", k1, 2, 2, 0);
  const ir::Tensor rq = net.Requantize("rq", m, {0.05F}, 0, 0.05F, 0, ir::DataType::Int8);
  const ir::Tensor c2 = net.Conv("c2", m, 8, 1, 0, 0, -6, 6);
  const ir::Tensor r2 = net.Requantize("r2", c2, {0.0025F}, 0, 0.05F, 0, ir::DataType::Int8);
  const ir::Tensor cat =
      net.Push(ir::Concatenate{{rq, r2}, 1, test::MakeTensor("cat", {1, 16, 3, 3})});
  const ir::Tensor c3 = net.Conv("c3", cat, 8, 1, 0, 0, -6, 6);
  const ir::Tensor r3 = net.Requantize("r3", c3, {0.0025F}, 0, 0.05F, 0, ir::DataType::Int8);
  const ir::Tensor sum = net.QAdd("sum", r3, m, 0.05F, 0, 0.05F, 0, 0.05F, 0);
  net.Output({sum});
  return net;
}

// The rows of `road` from the one named `first` to the one named `last`, run on `mod`.
ir::InternalModule RunRows(const ir::InternalModule& mod, IntegerRoad road, const Arch& arch,
                           const std::string& first, const std::string& last) {
  std::vector<PassStep> rows;
  for (const PassStep& step : IntegerSteps(road, {.arch = &arch})) {
    if (rows.empty() && step.name != first) continue;
    rows.push_back(step);
    if (step.name == last) break;
  }
  EXPECT_TRUE(!rows.empty() && rows.back().name == last) << first << " .. " << last;
  return RunSteps(mod, rows);
}

// The interpreter-hardware rows, from the conversion to convolutions to the residual merge.
ir::InternalModule HardwareList(const ir::InternalModule& mod, const Arch& arch) {
  return RunRows(mod, IntegerRoad::InterpreterHw, arch, "TransformToConv", "MergeActResidual");
}

std::multiset<std::string> Kinds(const ir::InternalGraph& g) {
  std::multiset<std::string> kinds;
  for (const auto& node : g.operators) {
    if (node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
        node.is<ir::Int8VecConstant>()) {
      continue;
    }
    kinds.insert(node.is<ir::Var>()               ? "Var"
                 : node.is<ir::QuantizedConv2d>() ? "QConv"
                 : node.is<ir::ActRegular>()      ? "ActRegular"
                 : node.is<ir::ActResidual>()     ? "ActResidual"
                 : node.is<ir::MaxPool2d>()       ? "MaxPool"
                 : node.is<ir::Concatenate>()     ? "Concat"
                 : node.is<ir::OutputNode>()      ? "Output"
                                                  : "other");
  }
  return kinds;
}

TEST(Int8PassList, LeavesOnlyWhatTheIpExecutes) {
  const Arch arch = test::QuantizedTestArch();
  const ir::InternalGraph g = OnlyGraph(HardwareList(Network(1).Module(), arch));
  EXPECT_EQ(Kinds(g), (std::multiset<std::string>{"Var", "QConv", "QConv", "QConv", "QConv",
                                                  "ActRegular", "ActRegular", "ActRegular",
                                                  "ActResidual", "MaxPool", "Concat", "Output"}));
}

TEST(Int8PassList, HardwareListKeepsTheResultsClose) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    Int8Net net = Network(seed);
    const ir::InternalGraph g = OnlyGraph(HardwareList(net.Module(), test::QuantizedTestArch()));
    const std::vector<std::int8_t> input = net.Random(8 * 36, -40, 40);
    const auto expected = test::RunQuantized(net.graph(), {input}).at("sum");
    const auto actual = test::RunQuantized(g, {input}).at("sum");
    ASSERT_EQ(actual.size(), expected.size());
    int exact = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_LE(std::abs(actual[i] - expected[i]), 2) << seed << ": " << i;
      exact += actual[i] == expected[i] ? 1 : 0;
    }
    EXPECT_GT(exact, static_cast<int>(actual.size() / 2)) << seed;
    EXPECT_GT(std::set<std::int64_t>(expected.begin(), expected.end()).size(), 10u) << seed;
  }
}

TEST(Int8PassList, IpListEndsWithPaddedChannels) {
  Arch arch = test::QuantizedTestArch();
  arch.channels = 16;
  // The compile road's rows from the add replacement to the channel padding.
  const ir::InternalGraph g = OnlyGraph(
      RunRows(Network(1).Module(), IntegerRoad::Compile, arch, "ReplaceAdd", "PadIoChannels"));
  for (const auto& node : g.operators) {
    const ir::Tensor out = node.Visit(GetTensor{});
    // A graph input of fewer channels than the IP keeps them; the convolution reading it pads
    // its own view.
    if (out.shape.rank == 4 && !node.is<ir::Int8VecConstant>() && !node.is<ir::Var>()) {
      EXPECT_EQ(out.shape.shape[1] % 16, 0) << out.id;
    }
  }
  // The bias update folded every convolution's input zero point into its bias.
  for (const auto& node : g.operators) {
    if (const auto* act = node.get<ir::ActRegular>()) {
      EXPECT_NE(test::Find<ir::Int32VecConstant>(g, act->bias.id), nullptr) << act->output.id;
    }
  }
}

}  // namespace
}  // namespace nyra::compile
