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

// Stand-alone ReLUs of stored bytes keep their results through the interpreter-hardware rows,
// which read each through an identity chain and fuse it: a ReLU of a convolution's result that
// a sum adds to that result (either side), and a ReLU of a pool into a domain whose zero point
// lies above the type's bottom (a leaky ReLU of slope 0), alone or added to its input.
TEST(Int8PassList, StandAloneRelusKeepTheirResults) {
  enum class Shape { kReluPlusResult, kResultPlusRelu, kReluOfAPool, kReluOfAPoolPlusThePool };
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"relu of a convolution result plus the result", Shape::kReluPlusResult},
      {"convolution result plus its relu", Shape::kResultPlusRelu},
      {"relu of a pool into a zero point of 40", Shape::kReluOfAPool},
      {"relu of a pool into a zero point of 40 plus the pool", Shape::kReluOfAPoolPlusThePool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Int8Net net(7);
    const ir::Tensor x = net.Input("x", {1, 8, 6, 6});
    const bool pooled = c.shape == Shape::kReluOfAPool || c.shape == Shape::kReluOfAPoolPlusThePool;
    ir::Tensor stored, relu;
    if (pooled) {
      stored = net.MaxPool("m", x, 2, 2, 0);
      ir::LeakyReLU leaky;
      leaky.input = stored;
      leaky.input_scale = net.F32("l_is", {0.05F});
      leaky.input_zero_point = net.I32("l_iz", {0});
      leaky.output_scale = net.F32("l_os", {0.05F});
      leaky.output_zero_point = net.I32("l_oz", {40});
      leaky.negative_slope = 0.0;
      leaky.output = Int8Net::Like(stored, "relu");
      relu = net.Push(leaky);
    } else {
      const ir::Tensor conv = net.Conv("c", x, 8, 3, 1, 0, -6, 6);
      const ir::Tensor d = net.BiasAdd("d", conv, net.I32("b", std::vector<std::int32_t>(8, 40)));
      const ir::Tensor r = net.Requantize("r", d, {0.0005F}, 0, 0.05F, 10, ir::DataType::Int32);
      stored = net.Cast("n", net.Clip("k", r, 10.0F, 255.0F), ir::DataType::UInt8);
      relu = net.Clip("relu", stored, 10.0F, 255.0F);
    }
    std::string result = "relu";
    if (c.shape == Shape::kReluPlusResult) {
      result = net.QAdd("sum", relu, stored, 0.05F, 10, 0.05F, 10, 0.1F, 0).id;
    } else if (c.shape == Shape::kResultPlusRelu) {
      result = net.QAdd("sum", stored, relu, 0.05F, 10, 0.05F, 10, 0.1F, 0).id;
    } else if (c.shape == Shape::kReluOfAPoolPlusThePool) {
      result = net.QAdd("sum", relu, stored, 0.05F, 40, 0.05F, 0, 0.1F, 0).id;
    }
    net.Output({ir::Tensor{relu.type, relu.shape, result}});
    const ir::InternalGraph g = OnlyGraph(HardwareList(net.Module(), test::QuantizedTestArch()));
    const std::vector<std::int8_t> input = net.Random(8 * 36, -60, 60);
    const auto expected = test::RunQuantized(net.graph(), {input}).at(result);
    const auto actual = test::RunQuantized(g, {input}).at(result);
    ASSERT_EQ(actual.size(), expected.size());
    // A sum's block rounds twice where the unfused sum rounds each operand once.
    int exact = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      EXPECT_LE(std::abs(actual[i] - expected[i]), 2) << i;
      exact += actual[i] == expected[i] ? 1 : 0;
    }
    EXPECT_GT(exact, static_cast<int>(actual.size() / 2));
    EXPECT_GT(std::set<std::int64_t>(expected.begin(), expected.end()).size(), 5u);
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
