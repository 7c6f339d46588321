// Reduces a failing network while it still fails the same way: layers taken out, outputs
// dropped, extents and channel counts made smaller, parameters made plain.
#pragma once

#include <functional>

#include "generated/net_spec.h"
#include "generated/oracle.h"

namespace nyra::netgen {

// Runs a candidate on the road that failed and says how it ended.
using CandidateRun = std::function<Verdict(const NetSpec&)>;

struct ShrinkResult {
  NetSpec spec;
  // Candidates run, and of those, the ones that failed the same way and were kept.
  int tried = 0;
  int kept = 0;
};

// The smallest network found from `failing`, whose failure was `verdict`, within `budget`
// candidate runs.
ShrinkResult Shrink(const NetSpec& failing, const Verdict& verdict, const CandidateRun& run,
                    int budget);

// The simpler networks one step from `spec`, the most reducing first; all valid.
std::vector<NetSpec> ShrinkSteps(const NetSpec& spec);

}  // namespace nyra::netgen
