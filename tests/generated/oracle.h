// The roads as each other's oracle. One network runs, in this process, through the calibration
// road and then on every int8 preset Simulator against InterpreterHw, on the bf16 preset
// SimulatorBf16 against InterpreterHwBf16: bit for bit, each within its quantisation error of
// the float32 interpreter, the artifacts of one and of eight compiler workers the same bytes.
// A compile may refuse the network instead, with an exception that names the node, as long as
// both roads of a pair refuse it. Anything else is a failure with a class that names what went
// wrong where; a failing pair does not stop the later ones, so that every preset a fault shows
// on is named, the first failure being the network's.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
  // Of a failure: the other roads that failed too, in the order they ran, each as
  // "<road>: <failure_class>" (the failure above is the first).
  std::vector<std::string> also_failed;
};

struct OracleOptions {
  // Only this road (as Verdict::road names it); empty: all that the network takes.
  std::string only_road;
  // OpenMP threads of the interpreters.
  int threads = 2;
  // Called with the road before each step, so that a process end can be placed.
  std::function<void(const std::string&)> at;
  // Called with each failure as it is met, before the later roads run, so that a process end
  // on a later road keeps the failures before it.
  std::function<void(const Verdict&)> failed;
};

Verdict RunRoads(const NetRecipe& recipe, const OracleOptions& options);

// A network's compiler settings (NetRecipe::settings).
using Settings = std::vector<std::pair<std::string, std::string>>;

// The compiler configuration of `target` with `workers` compiler workers: `settings` (but for
// their compiler workers), or without settings tiles of at most 64 x 64 and the Fast search.
std::string Config(const std::string& target, int workers, const Settings& settings = {});

// The compiler workers `settings` ask for (1 unless they say).
int WorkersOf(const Settings& settings);

// Whether `e`, thrown by a compile under `settings`, refuses one of them: an error (not a
// failed check) that names an option the settings set, or the cutter they choose, or the batch
// limiting's check of a batch cutting factor that does not divide the batch.
bool RefusesASetting(const std::exception& e, const Settings& settings);

// Whether `e`, thrown by a compile or by calibration, is a refusal: a target's error that names
// the node it cannot take (one of `ids`, the module's tensor ids, quoted, or the word "node").
// A failed internal check (std::logic_error) is none, and neither is a failed check's text that
// speaks of a node without naming one quoted.
bool IsRefusal(const std::exception& e, const std::vector<std::string>& ids);

// How far a bf16 road's LayerNorm of the row `x` (float32 values) with the gains `weight` may be
// from float32 at each element beyond its roundings of values: the row's centre rounded to bf16
// shifts every centred value alike, which the float32 LayerNorm would take back in full. One
// bound per element of the row.
std::vector<double> LayerNormCentreAllowances(const std::vector<float>& x,
                                              const std::vector<float>& weight);

// How far a bf16 road's LayerNorm of the row `x` (float32 values) with the gains `weight` may be
// from float32 at each element for the error its input comes with: each value of the row may be
// off by `move` (a road's value is held to twice the float32 road's move on nudged operands), and
// the roads round every value on its own way, so the moves need not be alike. Moving each value
// by up to `move` moves each centred value, and the row's spread, by up to 2 move (1 - 1/D); an
// element becomes (c + dc) / sqrt(s^2 + eps) with s the spread moved so, which is largest at
// the corners of those two ranges, and never beyond sqrt(D - 1) in magnitude. The element is
// also its centred value c' over sqrt(c'^2 / D + r + eps), with r the mean of the other centred
// values' squares, which lies within what the others' moves allow and is at least
// c'^2 / (D (D - 1)), their sum being -c' (with two features, exactly that): its extremes are at
// c' = c -+ d with the least or the most r, and the allowance is the smaller of the two bounds.
// In a row of few features that keeps an element tied to the spread it is divided by: two
// features 0.2 apart, each moved by 0.0035, allow 0.00004 rather than 0.068. That allowance is
// small where the spread is far above `move`; in a row of nearly equal values (two features
// that differ by a hundredth of their error) the centring takes back what the values share and
// divides the rest by sqrt(eps), so that a LayerNorm may turn its input's error into almost any
// value. One bound per element of the row, the move times the gain.
std::vector<double> LayerNormInputAllowances(const std::vector<float>& x,
                                             const std::vector<float>& weight, double move);

// What LayerNormInputAllowances allows beyond its first order: an element c / sqrt(s^2 + eps)
// moves, to first order, by d / sqrt(s^2 + eps) + |c| s d / (s^2 + eps)^(3/2) times the gain
// when its centred value c and the spread s each move by up to d = 2 move (1 - 1/D); the
// nudged run passes that on through the LayerNorm to every later node, as it does for
// every rounding of an operand, where the LayerNorm is near its first order: in a row whose
// spread s is at least 8 d (its terms of second order a 64th of the first). What is left is
// the LayerNorm's own: about 0 in such a row, the whole allowance in a row whose spread is
// within 8 d, where the first order says nothing (two nearly equal features).
std::vector<double> LayerNormInputExcess(const std::vector<float>& x,
                                         const std::vector<float>& weight, double move);

// An allowance per element of a tensor of rows of `width` features: how far a bf16 road's
// values of it may be from float32, each on its own way.
struct CarriedAllowance {
  std::size_t width = 0;
  std::vector<double> allowed;
};

// Per graph output of `mod`, per element, what the float32 road's output moves by on `inputs`
// at most, to first order, when each tensor of `allowed` (by id) is moved anywhere within its
// allowance: for each feature, the move of every output when that feature of every row is moved
// by its allowance, summed over the features as absolute values. Moving each value of a row by
// up to its allowance moves an output that later nodes compute from the row, to first order, by
// the sum over the features of |d output / d feature| times the allowance: exactly that for
// nodes that keep the rows apart (linears, element-wise ones); nodes that mix rows (an
// attention) see each feature moved alike in every row. At the tensor itself, a graph output,
// this gives its allowance. `reference`, when given, holds the float32 outputs on `inputs`. A
// bf16 road's LayerNorm of few features can be off float32 by up to its gain in rows of nearly
// equal values (LayerNormCentreAllowances, LayerNormInputAllowances), and a linear after it
// spreads that over every column it computes.
std::vector<std::vector<double>> CarriedAllowances(
    const ir::Module& mod, const std::vector<std::vector<float>>& inputs,
    const std::map<std::string, CarriedAllowance>& allowed,
    const std::vector<std::vector<float>>* reference = nullptr);

// What a bf16 road's softmax of one row of attention scores may be off the float32 one by.
// `probability`: the float32 softmax of the row; `relative`: per score, how far the road's
// probability may be off it, relative to it, beyond `common`, a factor all of them share.
struct SoftmaxRowBound {
  std::vector<double> probability;
  std::vector<double> relative;
  double common = 0.0;
};

// The bound of one query row of an attention of head width `dim` from the row's dot products
// q . k_j (float32 values, -infinity where masked), each off by up to `dot_errors` (the MAC
// array's loss, an allowance of q or k; 0 where not given). The road computes, as documented,
// S_j = bf16(bf16(q . k_j) x bf16(1/sqrt(dim))), the row maximum M, e_j = exp(bf16(S_j - M)) by
// the bf16 exponential, their sum by the MAC array, its bf16 and reciprocal r, and bf16(e_j r).
// A shift that every S_j shares (the maximum's error, the scale's error at the maximum's dot)
// cancels in the normalisation; what differs between scores is each S_j's own rounding and the
// scale's error over its distance to the maximum's dot, the rounding of S_j - M (up to a bf16
// step at that distance, the sum's renormalisation truncating: 0.125 at 16 below the maximum;
// a product's rounding alike) and the exponential's miss at it (log2(e) as
// 1.4453125 and the product rounded to bf16: 2.5 % at 20 below the maximum), bounded over every
// bf16 difference up to the furthest it can reach (ExpErrorEnvelope). Their sum L_j bounds
// |ln e_j - (t_j - t_max)| up to the shared shift, so the road's e_j / (C p_j) lies within
// exp(+-L_j) of 1 for one C: `relative` is exp(L_j) - 1 (at least 1 where the exponential may
// give 0). `common` bounds the sum's MAC loss and rounding and the reciprocal's table.
SoftmaxRowBound BoundSoftmaxRow(const std::vector<double>& dots, int dim,
                                const std::vector<double>& dot_errors = {});

// How far a bf16 road's attention result at one query row and column may be from the float32
// o = sum_j p_j v_j, given the row's bound and the column's values v_j, each off by up to
// `value_allowances` (0 where not given): with road probabilities p_j (1 + e_j) / sum_i p_i
// (1 + e_i), |e_j| <= E_j, the result moves by |sum_j p_j e_j (v_j - o)| / (1 + sum_i p_i e_i)
// <= sum_j p_j E_j |v_j - o| / (1 - sum_i p_i E_i) (the p_j (v_j - o) sum to 0), never further
// than the furthest value it weighs; the values' own allowances add their weighted sum; the
// shared factor, each product's rounding to bf16, the MAC array's sum and the result's rounding
// add their share of the result.
double AttentionAllowance(const SoftmaxRowBound& row, const std::vector<double>& values,
                          const std::vector<double>& value_allowances = {});

// Per graph output of `mod`, per element, how far a bf16 road's values may be off float32 for
// the allowances `own` (by tensor id, per element: what a LayerNorm carries on, its centre's
// and its input's beyond the first order, LayerNormInputExcess) and every attention's own
// arithmetic (BoundSoftmaxRow, AttentionAllowance), followed node by node on the float32
// road's values on `inputs` to first order, without a run per feature: a linear takes
// sum_f |W[c][f]| a_f, a sum adds its operands', an activation takes its largest slope within
// the allowance, a LayerNorm w_i / s sum_j |delta_ij - 1/D - z_i z_j / D| a_j (never past
// w_i (sqrt(D - 1) + |z_i|)), an attention its allowances of q and k as errors of the dot
// products and of v as errors of the values. An attention's own allowance is followed only
// through the nodes that keep each value apart (a sum, a bias, an activation): its errors of
// one row share their sources, the probabilities' errors, and a linear's or a LayerNorm's bound
// would add each column's worst case (0.94 of the largest after a linear of 256 columns, which
// would hide any fault after it), so what a node that mixes a row makes of it is left to the
// fixed and the nudged bounds. Empty when the module has a node it does not follow (a
// convolution, a pool).
std::optional<std::vector<std::vector<double>>> FollowedAllowances(
    const ir::Module& mod, const std::vector<std::vector<float>>& inputs,
    const std::map<std::string, std::vector<double>>& own);

// A bf16 road evaluates GELU, SiLU, the sigmoid and the hard swish by their 64-segment lookup
// tables (brain_float::GELUPwLa, SiLuPwLa, SigmoidPwLa, HSwishPwLa, the objects the roads use).
// A table's line misses the function by up to its fit error, an amount that does not shrink with
// the values: at x = 0 the SiLU table gives -0.0024 (its documented pairs 31 and 32 have the
// offset 0xBB20), so SiLUs of values near zero, a convolution's outputs of 0.06 at most, are off
// by a tenth of their largest on every road alike, and a convolution after them carries that on
// to its outputs. No move of the operands shows this: the float32 road computes the function
// itself. Per graph output of `mod`, per element, what the float32 road's output moves by on
// `inputs` when the result of every such activation is moved by the table's miss at its value,
// T(bf16(x)) - f(x): to first order, what computing the tables instead of the functions does to
// the output, through every node after them. `reference`, when given, holds the float32
// outputs on `inputs`. All zeros for a module without such an activation.
std::vector<std::vector<double>> TableMoves(
    const ir::Module& mod, const std::vector<std::vector<float>>& inputs,
    const std::vector<std::vector<float>>* reference = nullptr);

// How many moves of its values the bf16 bound of an output takes at least (NudgedShifts).
constexpr std::size_t kNudgedSamples = 16;

// Per graph output of `mod`, the fewest values of a tensor that every path from the graph inputs
// to it passes through, the output itself included (a value computed from constants alone counts
// its own).
std::vector<std::size_t> NarrowestSources(const ir::Module& mod);

// Per graph output of `mod`, the largest move of its float32 values `reference` on `inputs` when
// every input and constant is moved by one bf16 unit, up or down as a draw from `seed` gives it
// per value (the first draw's outputs `first`, when given): what a bf16 road's bound follows
// beside the fixed one. The move of one output value in one draw is a sum of many such moves of
// random sign, which can come out near zero by chance however large the rounding errors it sums
// are (a one-column linear of 128 products that cancel to 0.18 moves by 0.0103 in the mean
// square and by 0.0011 in one draw). The largest over an output's values is a sound measure of
// that spread where they move apart, many of them; an output moves with the fewest values it is
// computed from (NarrowestSources): 63 values of a 1x1 convolution over 3 take their moves from
// those 3, save for their own weights'. An output of fewer than `samples` such values takes the
// largest over as many further draws as it needs to be moved `samples` times (the chance that
// all sixteen come out below half the mean square move is about 2e-7), the others keep the
// first draw's move.
std::vector<double> NudgedShifts(const ir::Module& mod,
                                 const std::vector<std::vector<float>>& inputs,
                                 const std::vector<std::vector<float>>& reference, unsigned seed,
                                 const std::vector<std::vector<float>>* first = nullptr,
                                 std::size_t samples = kNudgedSamples);

// The largest step of the 8-bit domains the value of the graph output `output` passes from the
// last convolution or activation (or the graph input) on, through nodes that move a value
// without scaling it: the domain an int8 road's steps bound is taken in (0 for a float graph).
// A step of the inputs of the convolution that computes the output moves it by that step times
// RootSumOfSquares of its weights, which counts as a step too where it is the larger.
double CoarsestStep(const ir::Graph& graph, const std::string& output);

// The largest over the `channels` output channels of the root of the sum of a channel's squared
// weights: `weights` holds the quantised weights channel after channel (O x I x H x W),
// `channel_scales` one scale per output channel or one for all; 0 when the counts do not fit.
double RootSumOfSquares(const std::vector<std::int8_t>& weights, std::size_t channels,
                        const std::vector<float>& channel_scales);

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
// (0 for every output when `steps` is empty); an output of fewer than kNudgedSamples values
// keeps the largest move of as many draws as make that many values. `reference`, when given,
// holds the float32 outputs on `inputs`.
std::vector<double> FixedShifts(const ir::Module& mod, const std::map<std::string, double>& steps,
                                const std::vector<std::vector<float>>& inputs, unsigned seed,
                                const std::vector<std::vector<float>>* reference = nullptr);

// A sum that a generic int8 road computes in the residual form of its activation unit
// (ActResidual): the accumulator of one operand, the branch, is requantised into the step of the
// other, the residual, and saturated to 9 bits there, -256 to 255 residual steps, before the
// branch's activation; the activated branch is then requantised into the sum's step over the
// sum's zero point, again in 9 bits, and, where no activation follows the sum, the residual
// into the sum's step in 9 bits, before the two are added. A residual of few steps holds little
// of the branch: a ReLU that no calibration image lifts above 0 gets the step FLT_EPSILON, and a
// branch of -0.0962 beside it comes out 256 of those steps, 0 in the sum's domain.
struct ResidualHold {
  // The float module's AddOp.
  std::string sum;
  // The operand that is the branch, and whether it is the sum's left one.
  std::string branch;
  bool branch_is_lhs = true;
  // What is held in the residual's 9 bits: the branch's convolution sum (a BiasAdd result) that
  // its activation reads, or the branch itself.
  std::string held;
  double residual_step = 0.0;
  double sum_step = 0.0;
  int sum_zero_point = 0;
  // An activation follows the sum and is computed with it (the branch and the residual are
  // added in the residual's step).
  bool add_before_act = false;
  // Whether the unit holds the branch and the residual in 9 bits as above (the generic presets);
  // the first generation's unit only reads the branch's accumulators. On every preset the sum
  // reads the branch as the accumulators give it, not held in the branch's own domain.
  bool nine_bits = true;
};

// The residual sums of `fused`, the module that the InterpreterHw preparation of a generic preset
// makes of `int8`, the calibrated module of the float module `mod`: one per ActResidual whose
// sum, operands and steps it finds in the three modules (the residual by its id in `int8`'s
// QuantizedAdd, the branch's convolution by its accumulator's id).
std::vector<ResidualHold> ResidualHolds(const ir::Module& mod, const ir::Module& int8,
                                        const ir::InternalModule& fused);

// The float module `mod` with the saturations of the int8 roads of its calibrated module
// `int8`, whose domains the quantizer's listing `listing` gives (Quantizer::CalculateQParams):
// each result that `int8` stores in 8 bits held (clamped) in the values its type holds in its
// domain, and, with `leaky_in_nine_bits`, a convolution's leaky input held in -256 to 255 steps
// of the leaky result's domain, where the generic activation unit holds it before the slope;
// each SiLU is the hard swish that the integer roads compute in its place. The sums of
// `residual_holds` are held as the residual form computes them, and the leaky input of a
// branch is held there rather than in the leaky result's domain. Empty when nothing is held or
// replaced.
std::optional<ir::Module> HeldInTheirDomains(const ir::Module& mod, const ir::Module& int8,
                                             const std::string& listing, bool leaky_in_nine_bits,
                                             const std::vector<ResidualHold>& residual_holds = {});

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

// An int8 road of `preset` on `recipe`'s network as RunRoads judges it: the float32 outputs it is
// held to (`reference`), the same without the holds of its residual sums (`without_residual`),
// the InterpreterHw outputs, the output domains and the residual sums found.
struct Int8RoadRun {
  std::vector<std::vector<float>> reference, without_residual, road;
  std::vector<OutputDomain> domains;
  std::vector<ResidualHold> holds;
};
Int8RoadRun Int8RoadRunOf(const NetRecipe& recipe, const std::string& preset);

// "Check failed: a.size() == 3 (4 vs. 3) node 'n12'" -> "Check failed: a.size() == # (# vs. #)
// node '…'": the form of a message that failure classes compare.
std::string Normalized(const std::string& message);

}  // namespace nyra::netgen
