// Which graph inputs take the small-channel scheme: the walk back to the input, the readers
// it allows and the channel bounds.
#include "ir/small_channel_inputs.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"

namespace nyra::small_ch {
namespace {

Arch Preset() { return *Arch::FromString("arch: AXOM180R0002"); }  // 64 lanes, merge 8

ir::Tensor T(const std::string& id, int channels = 3) {
  return ir::Tensor{.type = ir::DataType::Int8,
                    .shape = ir::Shape({1, channels, 16, 16}, ir::layout::NCHW),
                    .id = id};
}

// A graph under construction: nodes are appended in order and an OutputNode closes it.
struct Builder {
  ir::InternalGraph graph;

  Builder& Input(const std::string& id, int channels = 3) {
    graph.operators.emplace_back(ir::Var{.output = T(id, channels)});
    return *this;
  }
  Builder& InputNoChannels(const std::string& id) {
    ir::Tensor t = T(id);
    t.shape = ir::Shape({1, 16, 16}, ir::layout::NHW);
    graph.operators.emplace_back(ir::Var{.output = t});
    return *this;
  }
  Builder& QConv(const std::string& in, const std::string& out, int groups = 1, int dil = 1) {
    ir::QuantizedConv2d node;
    node.dilations = {dil, dil};
    node.groups = groups;
    node.output_channels = 64;
    node.input = T(in);
    node.weight = T(out + "_w");
    node.output = T(out, 64);
    graph.operators.emplace_back(node);
    return *this;
  }
  Builder& FConv(const std::string& in, const std::string& out) {
    ir::Conv2d node;
    node.dilations = {1, 1};
    node.groups = 1;
    node.output_channels = 64;
    node.input = T(in);
    node.weight = T(out + "_w");
    node.output = T(out, 64);
    graph.operators.emplace_back(node);
    return *this;
  }
  Builder& Up(const std::string& in, const std::string& out) {
    ir::Upsampling node;
    node.input = T(in);
    node.output = T(out);
    graph.operators.emplace_back(node);
    return *this;
  }
  Builder& UpFp(const std::string& in, const std::string& out) {
    ir::UpsamplingFp node;
    node.input = T(in);
    node.output = T(out);
    graph.operators.emplace_back(node);
    return *this;
  }
  Builder& Cast(const std::string& in, const std::string& out) {
    graph.operators.emplace_back(ir::Cast{.input = T(in), .output = T(out)});
    return *this;
  }
  ir::InternalGraph Done(const std::vector<std::string>& outputs) {
    ir::OutputNode node;
    for (const auto& id : outputs) node.outputs.push_back(T(id, 64));
    graph.operators.emplace_back(node);
    return graph;
  }
};

struct SelectionCase {
  const char* name;
  ir::InternalGraph graph;
  std::set<std::string> selected;  // every other node id is rejected
};

TEST(SmallChannelsNode, SelectsInputsReadOnlyByPlainConvolutions) {
  const SelectionCase cases[] = {
      {"three channels", Builder().Input("in").QConv("in", "conv").Done({"conv"}), {"in"}},
      {"nine channels", Builder().Input("in", 9).QConv("in", "conv").Done({"conv"}), {}},
      {"eight channels (the merge)",
       Builder().Input("in", 8).QConv("in", "conv").Done({"conv"}),
       {"in"}},
      {"also a depthwise reader",
       Builder().Input("in").QConv("in", "conv").QConv("in", "dw", 3).Done({"conv", "dw"}),
       {}},
      {"also a dilated reader",
       Builder().Input("in").QConv("in", "conv").QConv("in", "dil", 1, 2).Done({"conv", "dil"}),
       {}},
      {"no channel axis", Builder().InputNoChannels("in").QConv("in", "conv").Done({"conv"}), {}},
      {"upsampling",
       Builder().Input("in").Up("in", "up").QConv("up", "conv").Done({"conv"}),
       {"in", "up"}},
      {"cast",
       Builder().Input("in").Cast("in", "cast").QConv("cast", "conv").Done({"conv"}),
       {"in", "cast"}},
      {"cast then upsampling",
       Builder().Input("in").Cast("in", "cast").Up("cast", "up").QConv("up", "conv").Done({"conv"}),
       {"in", "cast", "up"}},
      {"cast then cast",
       Builder().Input("in").Cast("in", "c1").Cast("c1", "c2").QConv("c2", "conv").Done({"conv"}),
       {}},
      {"float upsampling",
       Builder().Input("in").UpFp("in", "up").FConv("up", "conv").Done({"conv"}),
       {"in", "up"}},
      // A float input reaches data memory as bf16: two bytes of the merged row per channel.
      {"float convolution of four channels",
       Builder().Input("in", 4).FConv("in", "conv").Done({"conv"}),
       {"in"}},
      {"float convolution of five channels",
       Builder().Input("in", 5).FConv("in", "conv").Done({"conv"}),
       {}},
      {"int8 upsampling before a float convolution",
       Builder().Input("in").Up("in", "up").FConv("up", "conv").Done({"conv"}),
       {}},
      {"also a graph output", Builder().Input("in").QConv("in", "conv").Done({"conv", "in"}), {}},
  };
  const Arch arch = Preset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const compile::Relations relations(c.graph);
    for (const std::string& id : relations.op_ids) {
      EXPECT_EQ(IsSmallChannelsNode(relations, arch, id), c.selected.contains(id)) << id;
    }
    ir::InternalModule module;
    module.AddFunction("f") = c.graph;
    EXPECT_EQ(GetSmallChannelsOptNodes(module, arch), c.selected);
  }
}

TEST(SmallChannelsNode, NeedsFewerChannelsThanLanesAndNoMoreThanTheMerge) {
  const ir::InternalGraph graph = Builder().Input("in", 8).QConv("in", "conv").Done({"conv"});
  const compile::Relations relations(graph);
  Arch arch = Preset();
  arch.channels = 8;
  EXPECT_FALSE(IsSmallChannelsNode(relations, arch, "in"));
  arch.channels = 64;
  arch.data_row_merge = 4;
  EXPECT_FALSE(IsSmallChannelsNode(relations, arch, "in"));
  arch.data_row_merge = 8;
  EXPECT_TRUE(IsSmallChannelsNode(relations, arch, "in"));
}

TEST(SmallChannelsNode, UnknownIdThrows) {
  const ir::InternalGraph graph = Builder().Input("in").QConv("in", "conv").Done({"conv"});
  const compile::Relations relations(graph);
  EXPECT_THROW(IsSmallChannelsNode(relations, Preset(), "nowhere"), std::out_of_range);
}

TEST(SmallChannelsOptNodes, CollectsEveryFunction) {
  ir::InternalModule module;
  module.AddFunction("a") =
      Builder().Input("img").Up("img", "img_up").QConv("img_up", "c").Done({"c"});
  module.AddFunction("b") = Builder().Input("x", 9).QConv("x", "c").Done({"c"});
  module.AddFunction("c") = Builder().Input("rgb").QConv("rgb", "c").Done({"c"});
  EXPECT_EQ(GetSmallChannelsOptNodes(module, Preset()),
            (std::set<std::string>{"img", "img_up", "rgb"}));
}

}  // namespace
}  // namespace nyra::small_ch
