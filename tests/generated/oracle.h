// The roads as each other's oracle. One network runs, in this process, through the calibration
// road and then on every int8 preset Simulator against InterpreterHw, on the bf16 preset
// SimulatorBf16 against InterpreterHwBf16: bit for bit, each within its quantisation error of
// the float32 interpreter, the artifacts of one and of eight compiler workers the same bytes.
// A compile may refuse the network instead, with an exception that names the node, as long as
// both roads of a pair refuse it. Anything else is a failure with a class that names what went
// wrong where.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "generated/net_recipe.h"
#include "ir/graph.h"

namespace nyra::netgen {

// The presets of the int8 roads, and the one preset of the bf16 roads.
extern const char* const kInt8Presets[4];
extern const char* const kBf16Preset;

struct Verdict {
  enum class Kind { kPass, kRefused, kFail };
  Kind kind = Kind::kPass;
  // The road of a failure or the last refusal: "int8 <preset>", "bf16 <preset>", "calibration",
  // "float32".
  std::string road;
  // What failed, with numbers and names taken out, so that one fault gives one class.
  std::string failure_class;
  // The whole message and the figures measured.
  std::string detail;
};

struct OracleOptions {
  // Only this road (as Verdict::road names it); empty: all that the network takes.
  std::string only_road;
  // OpenMP threads of the interpreters.
  int threads = 2;
  // Called with the road before each step, so that a process end can be placed.
  std::function<void(const std::string&)> at;
};

Verdict RunRoads(const NetRecipe& recipe, const OracleOptions& options);

// How far a bf16 road's LayerNorm of the row `x` (float32 values) with the gains `weight` may be
// from float32 at each element beyond its roundings of values: the row's centre rounded to bf16
// shifts every centred value alike, which the float32 LayerNorm would take back in full. One
// bound per element of the row.
std::vector<double> LayerNormCentreAllowances(const std::vector<float>& x,
                                              const std::vector<float>& weight);

// The largest step of the 8-bit domains the value of the graph output `output` passes from the
// last convolution or activation (or the graph input) on, through nodes that move a value
// without scaling it: the domain an int8 road's steps bound is taken in (0 for a float graph).
double CoarsestStep(const ir::Graph& graph, const std::string& output);

// What an int8 road can promise for one graph output. `step` is the output's own step; `coarsest`
// the largest step of the 8-bit domains the value passes on its way from the last convolution
// or activation (or the graph input) to the output; [lo, hi] the values the output's type holds
// in its domain; `fixed_shift` what rounding the fixed domains before it (FixedSteps) moves
// the output by (FixedShifts). A float module's outputs have step 0 and no bounds.
struct OutputDomain {
  double step = 0.0;
  double coarsest = 0.0;
  double lo = -INFINITY;
  double hi = INFINITY;
  double fixed_shift = 0.0;
};

// Empty when the int8 road's values `got` of one graph output are as near the float32 values
// `want` as the road promises in `domain`, else what is off.
std::string Int8Off(const std::vector<float>& got, const std::vector<float>& want,
                    const OutputDomain& domain);

// The domains of the calibrated module that a rule fixes rather than the tensor's own values:
// an average pool's result keeps its input's domain (pools are not observed), and a hard swish's
// or SiLU's result whose range would give a finer step takes the generic activation unit's
// smallest, 6/255. Their steps by tensor id of the float module `mod`, read from the
// quantizer's listing of its parameters (Quantizer::CalculateQParams); a tensor the listing
// does not name is left out.
std::map<std::string, double> FixedSteps(const ir::Module& mod, const std::string& listing);

// Per graph output of `mod`, the largest move of its float32 values on `inputs` when every
// tensor of `steps` is moved by one step of its domain, up or down as `seed` draws it per value
// (0 for every output when `steps` is empty). `reference`, when given, holds the float32 outputs
// on `inputs`.
std::vector<double> FixedShifts(const ir::Module& mod, const std::map<std::string, double>& steps,
                                const std::vector<std::vector<float>>& inputs, unsigned seed,
                                const std::vector<std::vector<float>>* reference = nullptr);

// The float module `mod` with the saturations of the int8 roads of its calibrated module
// `int8`, whose domains the quantizer's listing `listing` gives (Quantizer::CalculateQParams):
// each result that `int8` stores in 8 bits held (clamped) in the values its type holds in its
// domain, and, with `leaky_in_nine_bits`, a convolution's leaky input held in -256 to 255 steps
// of the leaky result's domain, where the generic activation unit holds it before the slope;
// each SiLU is the hard swish that the integer roads compute in its place. Empty when nothing is
// held or replaced.
std::optional<ir::Module> HeldInTheirDomains(const ir::Module& mod, const ir::Module& int8,
                                             const std::string& listing, bool leaky_in_nine_bits);

// Whether the int8 activation unit of `preset` holds a leaky ReLU's input in 9 bits
// (HeldInTheirDomains).
bool HoldsLeakyInNineBits(const std::string& preset);

// What the oracle holds an int8 road of `recipe`'s network to, as RunRoads computes it: the
// float32 outputs on the run's inputs and each output's domain in the calibrated module.
struct Int8Reference {
  std::vector<std::vector<float>> float32;
  std::vector<OutputDomain> domains;
};
Int8Reference Int8ReferenceOf(const NetRecipe& recipe);

// "Check failed: a.size() == 3 (4 vs. 3) node 'n12'" -> "Check failed: a.size() == # (# vs. #)
// node '…'": the form of a message that failure classes compare.
std::string Normalized(const std::string& message);

}  // namespace nyra::netgen
