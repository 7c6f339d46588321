// Random valid float32 networks from a seed: chains and DAGs of the layers of net_recipe.h with
// sizes drawn around the limits of the architectures and the tiler.
#pragma once

#include <cstdint>

#include "generated/net_recipe.h"

namespace nyra::netgen {

struct GeneratorLimits {
  // Multiply-accumulates of one inference; a drawn network above it is drawn again smaller.
  double max_macs = 1.5e8;
  // Layers of a network at most.
  int max_nodes = 10;
  // Elements of any one value.
  std::int64_t max_elements = 3'000'000;
  // Whether the layer kinds of the second stream are drawn too (stand-alone activations,
  // further graph inputs, kernels and strides of two widths, uneven padding, bilinear and
  // threefold upsampling); the fixed seed set keeps its networks without them.
  bool later_kinds = true;
  // Multiply-accumulates of a full-size encoder block (ViT-Base: 197 tokens, 768 features, 12
  // heads, 3072 hidden features), drawn now and then in place of a transformer network when it
  // is within them; 0 draws none (the one half of a block is 4e8, both halves 1.3e9).
  double block_macs = 0;
  // Whether each network also gets a compiler configuration a user may write (tile limits, the
  // cutter, the search and its interconnect modes, batch interleaving and cutting, the
  // code-generation switches, compiler workers), on a stream of its own: the same seed draws the
  // same network with settings or without.
  bool settings = false;
};

// The limits of the fixed seed set in the test suite (`nyra_netgen --small` draws the same):
// networks that compile and run in seconds on every road.
inline constexpr GeneratorLimits kSmallLimits{2e7, 5, 300'000, false, 0};

// The same seed gives the same network on every machine (the draws use std::mt19937 and
// integer arithmetic only).
NetRecipe Generate(std::uint64_t seed, const GeneratorLimits& limits = {});

}  // namespace nyra::netgen
