// Reduces a failing network while it still fails the same way: layers taken out, outputs
// dropped, extents and channel counts made smaller, parameters made plain.
#pragma once

#include <functional>

#include "generated/net_recipe.h"
#include "generated/oracle.h"

namespace nyra::netgen {

// Runs a candidate on the road that failed and says how it ended.
using CandidateRun = std::function<Verdict(const NetRecipe&)>;

struct ShrinkResult {
  NetRecipe recipe;
  // Candidates run, and of those, the ones that failed the same way and were kept.
  int tried = 0;
  int kept = 0;
};

// The smallest network found from `failing`, whose failure was `verdict`, within `budget`
// candidate runs.
ShrinkResult Shrink(const NetRecipe& failing, const Verdict& verdict, const CandidateRun& run,
                    int budget);

// The simpler networks one step from `recipe`, the most reducing first; all valid.
std::vector<NetRecipe> ShrinkSteps(const NetRecipe& recipe);

}  // namespace nyra::netgen
