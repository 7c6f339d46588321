// The cut and the tiling of an int8 ResNet-18 at 224 x 224 for AXOM180R0003 with its default
// tiles, on the compile road's passes: the subgraphs, each one's tile sizes and every record of
// every tile, folded into one fingerprint. Any change to the cutter's merges, the tile size
// search or a dependency record changes it.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "compile/compile_steps.h"
#include "compile/nv_compile_pipeline.h"
#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/relations.h"
#include "support/host_int8_net.h"
#include "virtual/data_deps.h"
#include "virtual/graph/graph_code_emit.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {
namespace {

// FNV-1a over the bytes of each value folded in.
std::uint64_t Fold(std::uint64_t h, std::int64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= static_cast<std::uint64_t>(v >> (8 * i)) & 0xffu;
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t Fold(std::uint64_t h, const std::string& text) {
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return Fold(h, static_cast<std::int64_t>(text.size()));
}

std::uint64_t Fold(std::uint64_t h, const Tile& t) {
  for (const std::int32_t v : {t.start_x, t.start_y, t.end_x, t.end_y}) h = Fold(h, v);
  return h;
}

struct CutAndTiles {
  std::size_t subgraphs = 0;
  std::size_t records = 0;
  std::uint64_t fingerprint = 1469598103934665603ull;
};

CutAndTiles ResNet18CutAndTiles() {
  const Arch arch = *Arch::FromString("arch: AXOM180R0003");
  const CCfg cfg =
      *CCfg::FromString("target: Empty\nmax_tile_height: " + std::to_string(arch.max_tile_height) +
                        "\nmax_tile_width: " + std::to_string(arch.max_tile_width) + "\n");
  const ir::Module host = test::HostInt8ResNet18(224, 224);
  const InputOrderMap order = GetInputOrder(host);
  ParameterContainer params;
  const ir::InternalModule mod =
      RunSteps(passTransformToInternalIr(host),
               IntegerSteps(IntegerRoad::Compile,
                            {.arch = &arch, .order = &order, .cfg = &cfg, .params = &params}));
  const std::string name = mod.functions.begin()->first;
  const ir::Graph limited = PassLimitBatchDimension(host.functions.at(name), 1);
  const ir::InternalGraph& graph = mod.functions.at(name);
  const SubgraphCompiler compiler{arch, cfg, &limited, Relations(graph),
                                  &params.parameters.at(name)};
  CutAndTiles result;
  std::uint64_t& h = result.fingerprint;
  for (const ir::InternalGraph& subgraph : SubgraphCutting(graph, name, arch, cfg, compiler)) {
    ++result.subgraphs;
    for (const ir::InternalNodeVariant& node : subgraph.operators) {
      h = Fold(h, node.Visit(GetTensor{}).id);
    }
    if (IsEmptySubgraph(subgraph)) continue;
    const Relations relations(subgraph);
    const std::optional<TileSizeMap> sizes = GetTileSize(relations, arch, cfg);
    h = Fold(h, sizes.has_value());
    if (!sizes) continue;
    for (const auto& [id, size] : *sizes) {
      h = Fold(Fold(Fold(h, id), size.first), size.second);
    }
    for (const auto& [id, tiles] : GetDependencies(relations, *sizes, false)) {
      h = Fold(h, id);
      for (const auto& [tile, records] : tiles) {
        h = Fold(h, tile);
        for (const Dependencies& d : records) {
          ++result.records;
          h = Fold(h, d.op.Visit(GetTensor{}).id);
          h = Fold(Fold(Fold(h, d.itile), d.otile), d.unclamped_itile);
          for (const std::int32_t v : {d.top, d.left, d.right, d.bottom}) h = Fold(h, v);
          for (const auto& [input, offset] : d.input_offsets) h = Fold(Fold(h, input), offset);
          for (const auto& [consumer, t] : d.consumer_tiles) h = Fold(Fold(h, consumer), t);
        }
      }
    }
  }
  return result;
}

TEST(ResNet18Cut, SubgraphsTileSizesAndRecordsStayAsTheyWere) {
  const CutAndTiles cut = ResNet18CutAndTiles();
  // Five subgraphs of coarser tiles, since the cutter makes no merge whose tiles read their
  // inputs three times over.
  EXPECT_EQ(cut.subgraphs, 5u);
  EXPECT_EQ(cut.records, 1305u);
  EXPECT_EQ(cut.fingerprint, 0x1b5712eb7a9111c9ull);
}

}  // namespace
}  // namespace nyra::compile
