// Properties that every cut of the cut-and-merge and topological cutters must have, on
// seeded random fused int8 graphs and on a ResNet-18-shaped graph: each computed node lies
// in exactly one subgraph, and each subgraph reads only graph inputs and tensors that an
// earlier subgraph lists as outputs.
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cutter_test_util.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/cut_graph_topological.h"

namespace nyra::compile {
namespace {

using nyra::test::FusedInt8GraphBuilder;
using test::ArchWithTile;
using test::ComputedIds;
using test::Config;
using test::OutputIds;
using test::VarIds;

// A graph of convolution-activation pairs, residual blocks, max pools and concatenations
// (each read by one convolution), over one or two inputs with mixed plane sizes. Every
// tensor that nothing reads is a graph output, so no node is dead.
ir::InternalGraph RandomFusedGraph(uint32_t seed) {
  std::mt19937 rng(seed);
  // n must be at least 1, because n - 1 wraps around at zero; the callers pass constants or the
  // size of a list known to hold something.
  auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
  };
  // With the tile limits 8 and 12 used below, 6 and 8 fit both, 12 fits only the larger, and 16
  // exceeds both, so cuts are forced in some graphs and not in others.
  const int32_t sides[] = {6, 8, 12, 16};
  FusedInt8GraphBuilder b;
  // Candidates for later reads, each with four channels. Bare convolution and concatenation
  // results stay out of the list, so no later step can read accumulators or an eight-channel
  // tensor.
  std::vector<ir::Tensor> tensors;
  std::set<std::string> read;
  const std::size_t inputs = 1 + pick(2);
  for (std::size_t i = 0; i < inputs; ++i) {
    tensors.push_back(b.Input("in" + std::to_string(i), 4, sides[pick(4)], sides[pick(4)]));
  }
  const std::size_t steps = 6 + pick(14);
  for (std::size_t s = 0; s < steps; ++s) {
    const std::string name = "n" + std::to_string(s);
    const ir::Tensor t = tensors[pick(tensors.size())];
    // Keeps planes from shrinking away: a side of 6 halves to 3 and a side of 4 to 2, and neither
    // is halved again.
    const bool can_halve = t.shape.shape[2] >= 4 && t.shape.shape[3] >= 4;
    read.insert(t.id);
    switch (pick(4)) {
      case 0: {
        const int32_t stride = can_halve && pick(2) ? 2 : 1;
        tensors.push_back(b.Act(name + "a", b.Conv(name + "c", t, 4, pick(2) ? 3 : 1, stride)));
        break;
      }
      // The convolution keeps the plane and the four channels of t, so its result can be added to
      // t, which thus has two readers.
      case 1:
        tensors.push_back(b.Residual(name + "r", b.Conv(name + "c", t, 4, 3), t));
        break;
      case 2:
        tensors.push_back(can_halve && pick(2) ? b.MaxPool(name + "p", t, 2, 2, 0)
                                               : b.MaxPool(name + "p", t, 3, 1, 1));
        break;
      // A concatenation needs a second tensor with the same height and width. When there is none,
      // a pool takes its place, so each step still adds exactly one tensor.
      default: {
        std::vector<ir::Tensor> partners;
        for (const auto& u : tensors) {
          if (u.id != t.id && u.shape.shape[2] == t.shape.shape[2] &&
              u.shape.shape[3] == t.shape.shape[3]) {
            partners.push_back(u);
          }
        }
        if (partners.empty()) {
          tensors.push_back(b.MaxPool(name + "p", t, 3, 1, 1));
          break;
        }
        const ir::Tensor u = partners[pick(partners.size())];
        read.insert(u.id);
        const ir::Tensor c = b.Concat(name + "cat", {t, u});
        tensors.push_back(b.Act(name + "a", b.Conv(name + "c", c, 4, 1)));
        break;
      }
    }
  }
  // Never empty: the tensor of the last step is added after the last read is recorded. A graph
  // input that no step picked is listed here too.
  std::vector<ir::Tensor> outputs;
  for (const auto& t : tensors) {
    if (!read.count(t.id)) outputs.push_back(t);
  }
  // In about half the graphs one more tensor is listed, which may be one that other nodes also
  // read, or one that is already in the list.
  if (pick(2)) outputs.push_back(tensors[pick(tensors.size())]);
  b.Output(outputs);
  return std::move(b.graph());
}

// Relies on the order of the subgraphs: the second half walks them as they would run and lets each
// one read only what came before it.
void ExpectValidCut(const ir::InternalGraph& graph,
                    const std::vector<ir::InternalGraph>& subgraphs) {
  std::map<std::string, int> placed;
  for (const auto& subgraph : subgraphs) {
    for (const auto& id : ComputedIds(subgraph)) ++placed[id];
  }
  const std::vector<std::string> computed = ComputedIds(graph);
  // Indexing adds a missing id with count 0, so a lost node fails here as 0 against 1. Afterwards
  // each computed id is a key, and the size check can fail only on an id the graph does not
  // compute.
  for (const auto& id : computed) EXPECT_EQ(placed[id], 1) << id;
  EXPECT_EQ(placed.size(), computed.size());

  const std::vector<std::string> inputs = graph.GetInputs();
  std::set<std::string> available(inputs.begin(), inputs.end());
  for (std::size_t i = 0; i < subgraphs.size(); ++i) {
    for (const auto& id : VarIds(subgraphs[i])) {
      EXPECT_TRUE(available.count(id)) << "subgraph " << i << " reads " << id;
    }
    // Added after the reads are checked, so a subgraph that takes its own output as an input
    // fails, as does one that reads from a later subgraph.
    for (const auto& id : OutputIds(subgraphs[i])) available.insert(id);
  }
}

using CutterFn = std::function<std::vector<ir::InternalGraph>(const ir::InternalGraph&, const Arch&,
                                                              const CCfg&)>;

// The name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
struct NamedCutter {
  const char* name;
  CutterFn cut;
};

const NamedCutter kCutters[] = {{"CutAndMerge", PassCutGraph},
                                {"Topological", PassCutGraphTopological}};

class RandomGraphCut : public ::testing::TestWithParam<std::tuple<NamedCutter, uint32_t, int32_t>> {
};

TEST_P(RandomGraphCut, PlacesEachNodeOnceAndReadsOnlyWhatIsProduced) {
  const auto& [cutter, seed, limit] = GetParam();
  // Rebuilt from the seed alone, so both cutters and both limits are tried on the same graph.
  const ir::InternalGraph graph = RandomFusedGraph(seed);
  ExpectValidCut(graph, cutter.cut(graph, ArchWithTile(limit, limit), Config()));
}

// Two cutters, the seeds 0 to 24 and two limits give 100 tests, with names such as
// Topological_3_12.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphCut,
                         ::testing::Combine(::testing::ValuesIn(kCutters),
                                            ::testing::Range<uint32_t>(0, 25),
                                            ::testing::Values(8, 12)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "_" +
                                  std::to_string(std::get<2>(info.param));
                         });

class ResNetCut : public ::testing::TestWithParam<NamedCutter> {};

TEST_P(ResNetCut, CutsTheNetworkIntoSeveralValidSubgraphs) {
  const ir::InternalGraph graph = nyra::test::ResNet18Int8Graph(64, 64, 3, 8);
  const auto subgraphs = GetParam().cut(graph, ArchWithTile(16, 16), Config());
  // A single subgraph holding the whole network would pass ExpectValidCut, so the count is checked
  // separately.
  EXPECT_GT(subgraphs.size(), 1u);
  ExpectValidCut(graph, subgraphs);
}

INSTANTIATE_TEST_SUITE_P(Cutters, ResNetCut, ::testing::ValuesIn(kCutters),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nyra::compile
