// Runs one generated network through every road it takes and judges the results.
#include "generated/oracle.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <nop/base/members.h>

#include "artifact/artifact.h"
#include "brain_float/brain_float16_math.h"
#include "brain_float/pwla.h"
#include "compile/nv_compile.h"
#include "config/arch.h"
#include "config/compile_checks.h"
#include "execute/nv_execute.h"
#include "ir/nodes.h"
#include "ir/relations.h"
#include "support/standard_networks.h"
#include "virtual/pass_merge_act_regular.h"

namespace nyra::netgen {

const char* const kInt8Presets[4] = {"AXOM180R0002", "AXOM180R0003", "AXOK145T0001",
                                     "AXOK185R0003"};
const char* const kBf16Preset = "AXOM180R0003";

namespace {

// How far a road may be from float32: int8 by the cosine of its outputs with the float32 ones
// (random weights through several requantised layers) or, for outputs of a few values where a
// cosine says little, a worst error of a few steps of the coarsest domain the value passes
// (CoarsestStep); bf16 by its worst error against the largest float32 output.
constexpr double kInt8MinCosine = 0.95;
constexpr double kInt8MaxSteps = 3.0;
constexpr double kBf16MaxError = 0.06;
// A network can magnify the bf16 roundings past that on every road alike: one value made of a
// thousand cancelling products, which a LayerNorm over features that all follow it spreads back
// to unit size, moves its output by a tenth of the largest for a rounding of 2^-9. No road can do
// better than the network's condition allows, so the bf16 bound also follows the float32 road's
// own shift when its inputs and constants are each moved by one bf16 unit (2^-8, twice the worst
// rounding, in a random direction per value): to first order that shift is the error of rounding
// those operands once. The bf16 roads round them and, once more, the output of every node on the
// way (each such rounding moves the output by no more than rounding the operands it comes from
// does), so they may be off by twice the shift; a shift below the fixed bound changes nothing.
constexpr double kBf16Unit = 1.0 / 256.0;
constexpr double kBf16ShiftFactor = 2.0;
// Some domains of the calibrated module are fixed by a rule rather than by the values they
// hold (FixedSteps): an average pool's result keeps its input's domain (pools are not observed,
// as the quantizer documents), and the means of a wide plane of values can spread over less than
// a step of it; a hard swish's or SiLU's result takes the generic activation unit's smallest
// scale, 6/255, however small its values. A convolution that reads a few such values then reads
// mostly their rounding, on every int8 road alike, and neither the cosine nor the steps of the
// output's own domain allow for that. The rounding is the documented quantisation, so the bound
// also follows the float32 road's own move when each such value is moved by one step of its
// domain, up or down per value (as the bf16 bound moves its operands): to first order that is
// what rounding them by a step does to the output, through every layer after them. A road rounds
// a pool result by half a step, plus half a step per further stage of a staged pool, plus what
// the rounding of its input leaves after averaging (at most half a step): up to two steps for
// three stages, so twice the move. A network without such a domain moves by 0 and keeps its
// bound.
constexpr double kFixedShiftFactor = 2.0;
// An int8 road holds every value it stores in the domain calibrated for it and saturates what
// lies outside, as the quantiser documents; calibrating on the run's own images first does not
// keep their values inside, since a histogram counts a sample over the whole-number range of its
// extremes and sheds what lies past it (a ReLU's 1.264 beside a 0 is not counted, and the range
// search gives that tensor 0..0.079). A generic road also holds a convolution's leaky input in 9
// bits of the leaky result's step before the slope: its activation unit requantises the
// convolution's result to that step first, and the leaky's result is calibrated on the result, a
// tenth of its negative input, so a result more than 25.6 steps below 0 comes from an input
// that 9 bits cannot hold (the first-generation unit keeps its 32-bit accumulator through the
// slope). And the integer roads compute a SiLU as a hard swish (the compile maps one to the
// other), which differs from it by up to 0.14 (x·relu6(x + 3)/6 is 1.23 where the SiLU of 1.6
// is 1.33). The int8 roads are judged against float32 with each SiLU a hard swish, each stored
// value held in its domain, and on the generic roads the leaky's input held in 9 bits
// (HeldInTheirDomains), which changes nothing where every value lies inside.

using Buffers = std::vector<std::vector<float>>;
using Allowances = std::vector<std::vector<double>>;

constexpr const char* kNested = "scheduler_config.";

}  // namespace

std::string Config(const std::string& target, int workers, const Settings& settings) {
  if (settings.empty()) {
    return "max_tile_height: 64\nmax_tile_width: 64\ntarget: " + target +
           "\ncompiler_workers: " + std::to_string(workers) + "\nscheduler_config:\n  mode: Fast\n";
  }
  std::string text = "target: " + target + "\ncompiler_workers: " + std::to_string(workers) + "\n";
  std::string nested;
  for (const auto& [key, value] : settings) {
    if (key.rfind(kNested, 0) == 0) {
      nested += "  " + key.substr(std::string(kNested).size()) + ": " + value + "\n";
    } else if (key != "compiler_workers") {
      text += key + ": " + value + "\n";
    }
  }
  return nested.empty() ? text : text + "scheduler_config:\n" + nested;
}

int WorkersOf(const Settings& settings) {
  for (const auto& [key, value] : settings) {
    if (key == "compiler_workers") return std::stoi(value);
  }
  return 1;
}

bool RefusesASetting(const std::exception& e, const Settings& settings) {
  if (dynamic_cast<const std::logic_error*>(&e) != nullptr &&
      dynamic_cast<const std::invalid_argument*>(&e) == nullptr) {
    return false;
  }
  const std::string what = e.what();
  const auto has = [&](const auto& key) {
    return std::any_of(settings.begin(), settings.end(),
                       [&](const auto& setting) { return setting.first == key; });
  };
  // The batch limiting's documented check of a batch cutting factor that does not divide the
  // batch.
  if (has("batch_cutting_factor") &&
      what.find("is not a multiple of batch_factor") != std::string::npos) {
    return true;
  }
  if (what.find("Check failed") != std::string::npos ||
      what.find("Assert failed") != std::string::npos) {
    return false;
  }
  return std::any_of(settings.begin(), settings.end(), [&](const auto& setting) {
    std::string key = setting.first;
    if (key.rfind(kNested, 0) == 0) key = key.substr(std::string(kNested).size());
    if (key == "cutting_type")
      return what.find("cutting type: " + setting.second) != std::string::npos;
    return what.find(key) != std::string::npos;
  });
}

namespace {

struct Io {
  std::vector<std::size_t> inputs, outputs;
};

Io IoOf(const ir::Module& mod) {
  Io io;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    if (const auto* var = node.get<ir::Var>()) {
      io.inputs.push_back(static_cast<std::size_t>(var->output.shape.size));
    }
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const ir::Tensor& t : out->outputs) {
        io.outputs.push_back(static_cast<std::size_t>(t.shape.size));
      }
    }
  }
  return io;
}

Buffers Inputs(const Io& io, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Buffers inputs;
  for (std::size_t n : io.inputs) {
    std::vector<float>& b = inputs.emplace_back(n);
    for (float& v : b) v = d(rng);
  }
  return inputs;
}

Buffers Run(const std::vector<std::uint8_t>& artifact, Buffers inputs, const Io& io) {
  const std::unique_ptr<execute::Executor> executor =
      execute::CreateExecutor(artifact, execute::DeviceRunTarget::NONE);
  // A host sizes its buffers by what the executor says they take: each output the network's
  // float32 values, no more and no less.
  const execute::FunctionBuffers layouts = executor->Buffers("net");
  for (std::size_t o = 0; o < io.outputs.size() && o < layouts.outputs.size(); ++o) {
    const std::size_t want = io.outputs[o] * sizeof(float);
    if (layouts.outputs[o].bytes != want) {
      throw std::runtime_error("Buffers gives output " + std::to_string(o) + " " +
                               std::to_string(layouts.outputs[o].bytes) + " bytes, its " +
                               std::to_string(io.outputs[o]) + " float32 values take " +
                               std::to_string(want));
    }
  }
  Buffers outputs;
  for (std::size_t n : io.outputs) outputs.emplace_back(n, NAN);
  execute::IoBuffers pointers;
  for (std::vector<float>& b : inputs) pointers.push_back(b.data());
  for (std::vector<float>& b : outputs) pointers.push_back(b.data());
  execute::Execute(executor.get(), "net", pointers);
  return outputs;
}

// Every tensor id of the module, for telling a refusal that names its node.
std::vector<std::string> TensorIds(const ir::Module& mod) {
  std::vector<std::string> ids;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const ir::Tensor& t : out->outputs) ids.push_back(t.id);
      continue;
    }
    ids.push_back(node.Visit(compile::GetTensor{}).id);
  }
  return ids;
}

// Thrown inside the roads to end the network with a failure.
struct Failure {
  std::string road, failure_class, detail;
};

struct Refused {
  std::string road, detail;
};

std::string Differences(const Buffers& a, const Buffers& b) {
  std::ostringstream text;
  for (std::size_t o = 0; o < a.size(); ++o) {
    std::size_t differing = 0, first = 0;
    for (std::size_t e = 0; e < a[o].size(); ++e) {
      if (std::memcmp(&a[o][e], &b[o][e], sizeof(float)) == 0) continue;
      if (differing++ == 0) first = e;
    }
    if (differing == 0) continue;
    text << "output " << o << ": " << differing << " of " << a[o].size() << " differ, first at "
         << first << ": " << a[o][first] << " against " << b[o][first] << "; ";
  }
  return text.str();
}

bool IsEightBit(const ir::Tensor& t) {
  return t.type == ir::DataType::UInt8 || t.type == ir::DataType::Int8;
}

// The domains of the module's outputs (step 0 and no bounds for a float module).
std::vector<OutputDomain> OutputDomains(const ir::Module& mod) {
  std::vector<OutputDomain> domains;
  const ir::Graph& g = mod.functions.begin()->second;
  for (const ir::Tensor& t : g.operators.back().get<ir::OutputNode>()->outputs) {
    OutputDomain& d = domains.emplace_back();
    const auto q = g.quantization_params.find(t.id);
    if (q == g.quantization_params.end() || q->second.empty()) continue;
    d.step = q->second[0].scale;
    d.coarsest = std::max(d.step, CoarsestStep(g, t.id));
    if (!IsEightBit(t)) continue;
    const double zero_point = q->second[0].zero_point;
    const bool is_signed = t.type == ir::DataType::Int8;
    d.lo = ((is_signed ? -128.0 : 0.0) - zero_point) * d.step;
    d.hi = ((is_signed ? 127.0 : 255.0) - zero_point) * d.step;
  }
  return domains;
}

// The lookup table a bf16 road evaluates the float32 module's activation `node` with (the same
// objects the roads use), or nullptr for a node it computes otherwise.
const brain_float::PwLaBase* TableOf(const ir::NodeVariant& node) {
  static const brain_float::GELUPwLa gelu;
  static const brain_float::SiLuPwLa silu;
  static const brain_float::SigmoidPwLa sigmoid;
  static const brain_float::HSwishPwLa hswish;
  if (node.is<ir::GELU>()) return &gelu;
  if (node.is<ir::SiLUFp>()) return &silu;
  if (node.is<ir::Sigmoid>()) return &sigmoid;
  if (node.is<ir::HSwishFp>()) return &hswish;
  return nullptr;
}

// The operand and the result of a tabulated activation (nulls for any other node).
template <typename NodeVariant>
auto OperandAndResult(NodeVariant& node) {
  using Tensor = std::conditional_t<std::is_const_v<NodeVariant>, const ir::Tensor, ir::Tensor>;
  using Ends = std::pair<Tensor*, Tensor*>;
  if (auto* n = node.template get<ir::GELU>()) return Ends{&n->input, &n->output};
  if (auto* n = node.template get<ir::SiLUFp>()) return Ends{&n->input, &n->output};
  if (auto* n = node.template get<ir::Sigmoid>()) return Ends{&n->input, &n->output};
  if (auto* n = node.template get<ir::HSwishFp>()) return Ends{&n->input, &n->output};
  return Ends{nullptr, nullptr};
}

// `values` each moved by one bf16 unit up or down, the direction drawn from `rng`.
void Nudge(std::vector<float>& values, std::mt19937& rng) {
  std::bernoulli_distribution up(0.5);
  for (float& v : values) v *= static_cast<float>(up(rng) ? 1.0 + kBf16Unit : 1.0 - kBf16Unit);
}

// The constants of `mod` and then the `inputs`, each value moved by one bf16 unit (Nudge).
void NudgeOperands(ir::Module& mod, Buffers& inputs, std::mt19937& rng) {
  for (ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    if (auto* constant = node.get<ir::FloatVecConstant>()) Nudge(constant->values, rng);
  }
  for (std::vector<float>& b : inputs) Nudge(b, rng);
}

// The rounding error of bf16 at most, half a step of the binade of `v`.
double HalfStep(double v) {
  if (v == 0.0) return 0.0;
  int exponent = 0;
  std::frexp(v, &exponent);
  return std::ldexp(1.0, exponent - 9);
}

// The float32 road of `mod` on `inputs` with the tensors `wanted` as further outputs: their values
// in the order of `wanted` (a graph input's are taken from `inputs`).
Buffers ValuesOf(const ir::Module& mod, const Buffers& inputs,
                 const std::vector<ir::Tensor>& wanted) {
  std::map<std::string, std::size_t> input_index;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    if (const auto* v = node.get<ir::Var>()) input_index.emplace(v->output.id, input_index.size());
  }
  ir::Module probe = mod;
  std::vector<ir::Tensor>& probed =
      probe.functions.begin()->second.operators.back().get<ir::OutputNode>()->outputs;
  std::vector<std::size_t> at;
  bool run = false;
  for (const ir::Tensor& t : wanted) {
    if (input_index.contains(t.id)) {
      at.push_back(0);
      continue;
    }
    run = true;
    const auto found = std::find_if(probed.begin(), probed.end(),
                                    [&](const ir::Tensor& p) { return p.id == t.id; });
    at.push_back(static_cast<std::size_t>(found - probed.begin()));
    if (found == probed.end()) probed.push_back(t);
  }
  const Buffers values =
      run ? Run(compile::Compile(probe, "arch: AXOM180R0001", Config("Interpreter", 1)), inputs,
                IoOf(probe))
          : Buffers{};
  Buffers result;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto input = input_index.find(wanted[i].id);
    result.push_back(input != input_index.end() ? inputs[input->second] : values[at[i]]);
  }
  return result;
}

// The largest difference of two runs' values of one tensor, leaving out values that float32
// cannot hold on either side.
double LargestMove(const std::vector<float>& a, const std::vector<float>& b) {
  double move = 0.0;
  for (std::size_t e = 0; e < a.size() && e < b.size(); ++e) {
    const double d = std::fabs(static_cast<double>(a[e]) - b[e]);
    if (std::isfinite(d)) move = std::max(move, d);
  }
  return move;
}

// A LayerNorm's allowances per element: `own`, how far a bf16 road's values of it may be off
// float32 for its own arithmetic; `carried`, what of it later nodes carry on beyond
// what the nudged bound takes.
struct NormAllowance {
  std::size_t width = 0;
  std::vector<double> own, carried;
};

// Per LayerNorm of `mod`, by its output id: its own allowances, for its centre
// (LayerNormCentreAllowances) and for its input's own error (LayerNormInputAllowances: a
// computed input's values allowed twice their move on nudged operands, `nudged_mod` on
// `nudged_inputs`, a graph input's their rounding to bf16), on the float32 road's values of its
// input; and what later nodes carry on: the centre's, which no move of the operands shows, and
// of the input's only what lies beyond its first order (LayerNormInputExcess), which the nudged
// run passes on through the LayerNorm to every later node. Both float32 roads run once more
// with the LayerNorms' inputs as outputs.
std::map<std::string, NormAllowance> LayerNormOwnAllowances(const ir::Module& mod,
                                                            const Buffers& inputs,
                                                            const ir::Module& nudged_mod,
                                                            const Buffers& nudged_inputs) {
  const ir::Graph& g = mod.functions.begin()->second;
  std::map<std::string, const std::vector<float>*> constants;
  std::set<std::string> graph_inputs;
  for (const ir::NodeVariant& node : g.operators) {
    if (const auto* c = node.get<ir::FloatVecConstant>()) constants[c->output.id] = &c->values;
    if (const auto* v = node.get<ir::Var>()) graph_inputs.insert(v->output.id);
  }
  std::vector<const ir::LayerNorm*> norms;
  std::vector<ir::Tensor> norm_inputs;
  for (const ir::NodeVariant& node : g.operators) {
    const auto* n = node.get<ir::LayerNorm>();
    if (n == nullptr || !constants.contains(n->weight.id)) continue;
    norms.push_back(n);
    norm_inputs.push_back(n->input);
  }
  std::map<std::string, NormAllowance> own;
  if (norms.empty()) return own;
  const Buffers values = ValuesOf(mod, inputs, norm_inputs);
  const Buffers nudged = ValuesOf(nudged_mod, nudged_inputs, norm_inputs);
  for (std::size_t k = 0; k < norms.size(); ++k) {
    const std::vector<float>& x = values[k];
    double move = kBf16ShiftFactor * LargestMove(x, nudged[k]);
    if (graph_inputs.contains(norm_inputs[k].id)) {
      // The road's only error of a graph input is its rounding.
      move = 0.0;
      for (float v : x) move = std::max(move, HalfStep(v));
    }
    const std::vector<float>& weight = *constants.at(norms[k]->weight.id);
    const std::size_t width = weight.size();
    NormAllowance& allowed = own[norms[k]->output.id];
    allowed.width = width;
    for (std::size_t row = 0; row + width <= x.size() && width > 0; row += width) {
      const std::vector<float> values_of_row(x.begin() + static_cast<std::ptrdiff_t>(row),
                                             x.begin() + static_cast<std::ptrdiff_t>(row + width));
      const std::vector<double> centre = LayerNormCentreAllowances(values_of_row, weight);
      const std::vector<double> input = LayerNormInputAllowances(values_of_row, weight, move);
      const std::vector<double> excess = LayerNormInputExcess(values_of_row, weight, move);
      for (std::size_t i = 0; i < width; ++i) {
        allowed.own.push_back(centre[i] + input[i]);
        allowed.carried.push_back(centre[i] + excess[i]);
      }
    }
  }
  return own;
}

// The widest LayerNorm whose allowance later nodes carry on where FollowedAllowances cannot
// follow the module: one further float32 run per feature (CarriedAllowances).
constexpr std::size_t kCarriedFeatures = 16;

// Per graph output, per element, what the LayerNorms `own` (LayerNormOwnAllowances) add to the
// bf16 bound of a module that FollowedAllowances cannot follow: each one's allowance where it
// produces the output; where later nodes carry its values on to the output, what they make of
// it (CarriedAllowances, for a LayerNorm of up to kCarriedFeatures features).
Allowances CarriedLayerNormAllowances(const ir::Module& mod, const Buffers& inputs,
                                      const Buffers& reference,
                                      const std::map<std::string, NormAllowance>& own) {
  const std::vector<ir::Tensor>& outputs =
      mod.functions.begin()->second.operators.back().get<ir::OutputNode>()->outputs;
  Allowances allowances(outputs.size());
  const auto add = [&](std::size_t o, const std::vector<double>& allowed) {
    std::vector<double>& a = allowances[o];
    if (a.size() < allowed.size()) a.resize(allowed.size(), 0.0);
    for (std::size_t e = 0; e < allowed.size(); ++e) a[e] += allowed[e];
  };
  std::map<std::string, CarriedAllowance> carried;
  for (const auto& [id, allowed] : own) {
    // Any other output may be computed from the LayerNorm's values.
    bool others = false;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      if (outputs[o].id == id) {
        add(o, allowed.own);
      } else {
        others = true;
      }
    }
    if (others && allowed.width > 0 && allowed.width <= kCarriedFeatures) {
      carried[id] = {allowed.width, allowed.own};
    }
  }
  if (carried.empty()) return allowances;
  const Allowances later = CarriedAllowances(mod, inputs, carried, &reference);
  for (std::size_t o = 0; o < outputs.size() && o < later.size(); ++o) {
    // Where a LayerNorm produces the output, its own allowance above is what it carries there.
    if (carried.contains(outputs[o].id)) continue;
    add(o, later[o]);
  }
  return allowances;
}

// Per graph output, per element, what a bf16 road may be off float32 by beyond the fixed and the
// nudged bounds: its LayerNorms' and attentions' allowances followed to the output
// (FollowedAllowances, or for a module it cannot follow CarriedLayerNormAllowances) plus what
// its lookup tables move the output by (TableMoves).
Allowances Bf16Allowances(const ir::Module& mod, const Buffers& inputs, const Buffers& reference,
                          const ir::Module& nudged_mod, const Buffers& nudged_inputs) {
  const std::map<std::string, NormAllowance> norms =
      LayerNormOwnAllowances(mod, inputs, nudged_mod, nudged_inputs);
  const std::vector<ir::NodeVariant>& nodes = mod.functions.begin()->second.operators;
  const bool attention = std::any_of(
      nodes.begin(), nodes.end(), [](const ir::NodeVariant& n) { return n.is<ir::Attention>(); });
  std::optional<Allowances> followed;
  if (!norms.empty() || attention) {
    std::map<std::string, std::vector<double>> carried;
    for (const auto& [id, a] : norms) carried[id] = a.carried;
    followed = FollowedAllowances(mod, inputs, carried);
  }
  if (followed) {
    // Where a LayerNorm produces an output, its whole own allowance holds there.
    const std::vector<ir::Tensor>& outputs = nodes.back().get<ir::OutputNode>()->outputs;
    for (std::size_t o = 0; o < outputs.size() && o < followed->size(); ++o) {
      const auto norm = norms.find(outputs[o].id);
      if (norm == norms.end()) continue;
      std::vector<double>& allowed = (*followed)[o];
      for (std::size_t e = 0; e < allowed.size() && e < norm->second.own.size(); ++e) {
        allowed[e] += norm->second.own[e] - norm->second.carried[e];
      }
    }
  }
  Allowances allowances =
      followed ? std::move(*followed) : CarriedLayerNormAllowances(mod, inputs, reference, norms);
  const Allowances moves = TableMoves(mod, inputs, &reference);
  for (std::size_t o = 0; o < allowances.size() && o < moves.size(); ++o) {
    std::vector<double>& allowed = allowances[o];
    if (allowed.size() < moves[o].size()) allowed.resize(moves[o].size(), 0.0);
    for (std::size_t e = 0; e < moves[o].size(); ++e) allowed[e] += moves[o][e];
  }
  return allowances;
}

// Empty when the values `got` of graph output `o` are as near `want` as the road promises,
// else what is off; `domain` is the output's domain on an int8 road, `shift` the float32
// output's move on nudged operands on a bf16 road and `allowed`, where not null, per element
// what a bf16 road's lookup tables and LayerNorms may add to that bound (Bf16Allowances).
// An int8 output holds only the values of its type's range in its domain: where float32 lies
// outside it (the histogram's range search clips a tail, as it is documented to; a one-pixel
// output has a handful of values over the calibration images and its outlier is such a tail)
// the road saturates at the range's end, so float32 is judged clamped to that range.
std::string OutputOff(std::size_t o, const std::vector<float>& got, const std::vector<float>& want,
                      bool int8, const OutputDomain& domain, double shift,
                      const std::vector<double>* allowed = nullptr) {
  std::ostringstream text;
  double dot = 0, ww = 0, gg = 0, largest = 0, worst = 0, excess = 0;
  bool finite = true;
  for (std::size_t e = 0; e < want.size(); ++e) {
    const double w = std::clamp(static_cast<double>(want[e]), domain.lo, domain.hi);
    const double g = got[e];
    if (!std::isfinite(g)) finite = false;
    dot += w * g;
    ww += w * w;
    gg += g * g;
    largest = std::max(largest, std::fabs(w));
    worst = std::max(worst, std::fabs(w - g));
    const double extra = allowed != nullptr && e < allowed->size() ? (*allowed)[e] : 0.0;
    excess = std::max(excess, std::fabs(w - g) - extra);
  }
  if (!finite) {
    text << "output " << o << " is not finite; ";
    return text.str();
  }
  const double int8_bound =
      kInt8MaxSteps * domain.coarsest + kFixedShiftFactor * domain.fixed_shift;
  // A float32 output of (near) zero everywhere: only a large error counts.
  if (largest < 1e-6) {
    if (worst > std::max(1e-3, int8_bound)) {
      text << "output " << o << ": " << worst << " off an output of zeros; ";
    }
    return text.str();
  }
  if (int8) {
    const double cosine = gg > 0 ? dot / std::sqrt(ww * gg) : 0.0;
    if (cosine < kInt8MinCosine && worst > int8_bound) {
      text << "output " << o << ": cosine " << cosine << " with float32 (worst " << worst / largest
           << " of the largest, " << worst / domain.step << " steps, " << worst / domain.coarsest
           << " of the coarsest domain";
      if (domain.fixed_shift > 0) {
        text << ", float32 " << domain.fixed_shift / largest << " on fixed domains moved a step";
      }
      text << "); ";
    }
  } else if (excess > std::max(kBf16MaxError * largest, kBf16ShiftFactor * shift)) {
    text << "output " << o << ": worst error " << worst / largest << " of the largest (float32 "
         << shift / largest << " on nudged operands); ";
  }
  return text.str();
}

// OutputOff for every graph output; `domains` holds the output domains of an int8 road,
// `shifts` the float32 outputs' moves on nudged operands (NudgedShifts) and `allowances` the
// allowances per element of a bf16 road.
std::string Accuracy(const Buffers& got, const Buffers& want, bool int8,
                     const std::vector<OutputDomain>& domains, const std::vector<double>& shifts,
                     const Allowances& allowances) {
  std::string text;
  for (std::size_t o = 0; o < want.size(); ++o) {
    const double shift = o < shifts.size() ? shifts[o] : 0.0;
    text += OutputOff(o, got[o], want[o], int8,
                      int8 && o < domains.size() ? domains[o] : OutputDomain{}, shift,
                      o < allowances.size() ? &allowances[o] : nullptr);
  }
  return text;
}

// The int8 module, calibrated on the run's own inputs first and then on `extra` random images.
// The int8 roads promise float32 within their rounding (half an output step per requantisation)
// for values inside each tensor's calibrated range; a value outside it saturates, as the
// quantiser documents. Calibrated on random images alone, a tensor of few values (a one-pixel
// input, a mean whose signal is about one input code) can take values on the run's inputs far
// outside the range that two other images gave it, and its saturation is no fault of a road.
// `listing` receives the quantizer's listing of the parameters it derived.
ir::Module Calibrate(const ir::Module& mod, const Buffers& inputs, const Io& io, int extra,
                     unsigned seed, std::string& listing) {
  const auto quantizer = quantizer::CreateQuantizer(compile::Compile(
      mod, "arch: AXOM180R0001", "max_tile_height: 64\nmax_tile_width: 64\ntarget: Quantizer"));
  const auto sample = [&](Buffers images) {
    for (std::size_t n : io.outputs) images.emplace_back(n, 0.0f);
    std::vector<void*> pointers;
    for (std::vector<float>& b : images) pointers.push_back(b.data());
    quantizer->RunCalibrationImage(pointers);
  };
  sample(inputs);
  for (int i = 0; i < extra; ++i) sample(Inputs(io, seed + static_cast<unsigned>(i)));
  const std::vector<unsigned char> bytes = quantizer->QuantizeTransform();
  listing = quantizer->CalculateQParams();
  return quantizer::LoadNyraQuantizedModule(bytes, mod.functions.begin()->first);
}

std::vector<std::uint8_t> CompileOrRefuse(const ir::Module& mod, const std::string& preset,
                                          const std::string& target, int workers,
                                          const Settings& settings, const std::string& road,
                                          std::string& refusal) {
  try {
    return compile::Compile(mod, "arch: " + preset, Config(target, workers, settings));
  } catch (const std::exception& e) {
    if (!IsRefusal(e, TensorIds(mod)) && !RefusesASetting(e, settings)) {
      throw Failure{road, "compile " + target + " threw: " + Normalized(e.what()), e.what()};
    }
    refusal = e.what();
    return {};
  }
}

// The residual sums of the calibrated module `int8` of `mod` as the InterpreterHw preparation of
// `preset` fuses them; none where that compile fails (the pair of roads reports it).
std::vector<ResidualHold> ResidualHoldsOn(const ir::Module& mod, const ir::Module& int8,
                                          const std::string& preset, const Settings& settings) {
  try {
    std::vector<ResidualHold> holds =
        ResidualHolds(mod, int8,
                      compile::ReadInterpreterArtifact(
                          compile::Compile(int8, "arch: " + preset,
                                           Config("InterpreterHw", WorkersOf(settings), settings)))
                          .module);
    for (ResidualHold& h : holds) h.nine_bits = HoldsLeakyInNineBits(preset);
    return holds;
  } catch (const std::exception&) {
    return {};
  }
}

// One pair of roads on one preset: the simulated road against its interpreter, bit for bit,
// both near float32.
void Pair(const ir::Module& mod, const std::string& preset, const std::string& sim_target,
          const std::string& hw_target, const std::string& road, const Buffers& inputs,
          const Buffers& reference, const std::vector<double>& shifts, const Allowances& allowances,
          const std::vector<double>& fixed_shifts, const OracleOptions& options, bool int8,
          const Settings& settings, std::vector<Refused>& refusals) {
  const Io io = IoOf(mod);
  if (options.at) options.at(road + " compile");
  std::string sim_refusal, hw_refusal;
  const int workers = WorkersOf(settings);
  const std::vector<std::uint8_t> sim =
      CompileOrRefuse(mod, preset, sim_target, workers, settings, road, sim_refusal);
  const std::vector<std::uint8_t> hw =
      CompileOrRefuse(mod, preset, hw_target, workers, settings, road, hw_refusal);
  if (!sim_refusal.empty() || !hw_refusal.empty()) {
    if (!sim_refusal.empty() && !hw_refusal.empty()) {
      refusals.push_back({road, sim_refusal});
      return;
    }
    const std::string& why = sim_refusal.empty() ? hw_refusal : sim_refusal;
    throw Failure{road,
                  "refused by " + (sim_refusal.empty() ? hw_target : sim_target) +
                      " only: " + Normalized(why),
                  why};
  }
  if (options.at) options.at(road + " compile with 8 workers");
  std::string refusal;
  const std::vector<std::uint8_t> sim8 =
      CompileOrRefuse(mod, preset, sim_target, 8, settings, road, refusal);
  if (sim8 != sim) {
    throw Failure{road,
                  sim_target + " artifacts of " + std::to_string(workers) + " and 8 workers differ",
                  std::to_string(sim.size()) + " and " + std::to_string(sim8.size()) + " bytes"};
  }
  Buffers sim_out, hw_out;
  if (options.at) options.at(road + " run " + sim_target);
  try {
    sim_out = Run(sim, inputs, io);
  } catch (const std::exception& e) {
    throw Failure{road, "run " + sim_target + " threw: " + Normalized(e.what()), e.what()};
  }
  if (options.at) options.at(road + " run " + hw_target);
  try {
    hw_out = Run(hw, inputs, io);
  } catch (const std::exception& e) {
    throw Failure{road, "run " + hw_target + " threw: " + Normalized(e.what()), e.what()};
  }
  if (const std::string d = Differences(sim_out, hw_out); !d.empty()) {
    throw Failure{road, sim_target + " differs from " + hw_target, d};
  }
  std::vector<OutputDomain> domains = OutputDomains(mod);
  for (std::size_t o = 0; o < domains.size() && o < fixed_shifts.size(); ++o) {
    domains[o].fixed_shift = fixed_shifts[o];
  }
  if (const std::string d = Accuracy(hw_out, reference, int8, domains, shifts, allowances);
      !d.empty()) {
    throw Failure{road, hw_target + " far from float32", d};
  }
}

}  // namespace

bool IsRefusal(const std::exception& e, const std::vector<std::string>& ids) {
  if (dynamic_cast<const std::logic_error*>(&e) != nullptr &&
      dynamic_cast<const std::invalid_argument*>(&e) == nullptr) {
    return false;
  }
  const std::string what = e.what();
  const bool names_a_node = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return what.find("'" + id + "'") != std::string::npos;
  });
  // A failed check is a refusal only where it names the node it refuses, quoted (a target's
  // documented refusals of a kind of node have that form); one that merely speaks of a node,
  // as "Could not find Q parameters for node n3" does, is a fault.
  if (what.find("Check failed") != std::string::npos ||
      what.find("Assert failed") != std::string::npos) {
    return names_a_node;
  }
  return names_a_node || what.find("node") != std::string::npos;
}

std::string Normalized(const std::string& message) {
  static const std::regex kQuoted("'[^']*'");
  static const std::regex kNumber("-?[0-9]+(\\.[0-9]+)?(e-?[0-9]+)?");
  std::string text = message.substr(0, message.find('\n'));
  text = std::regex_replace(text, kQuoted, "'…'");
  text = std::regex_replace(text, kNumber, "#");
  if (text.size() > 160) text.resize(160);
  return text;
}

double RootSumOfSquares(const std::vector<std::int8_t>& weights, std::size_t channels,
                        const std::vector<float>& channel_scales) {
  if (channels == 0 || weights.size() % channels != 0) return 0.0;
  if (channel_scales.size() != 1 && channel_scales.size() != channels) return 0.0;
  const std::size_t per_channel = weights.size() / channels;
  double largest = 0.0;
  for (std::size_t o = 0; o < channels; ++o) {
    double squares = 0.0;
    for (std::size_t i = o * per_channel; i < (o + 1) * per_channel; ++i) {
      squares += static_cast<double>(weights[i]) * weights[i];
    }
    const double channel_scale = channel_scales[channel_scales.size() == 1 ? 0 : o];
    largest = std::max(largest, std::sqrt(squares) * channel_scale);
  }
  return largest;
}

namespace {

// CoarsestStep's walk over one graph: its producers and constants.
class StepWalk {
 public:
  explicit StepWalk(const ir::Graph& g) : g_(g) {
    for (const ir::NodeVariant& node : g.operators) {
      if (node.get<ir::OutputNode>() != nullptr) continue;
      if (const auto* c = node.get<ir::FloatVecConstant>()) {
        double largest = 0.0;
        for (float v : c->values) largest = std::max(largest, static_cast<double>(v));
        scales_[c->output.id] = largest;
        scale_values_[c->output.id] = &c->values;
      }
      if (const auto* c = node.get<ir::Int8VecConstant>()) weights_[c->output.id] = &c->values;
      producers_[node.Visit(compile::GetTensor{}).id] = &node;
    }
  }

  double Coarsest(const std::string& output) { return Walk(output); }

 private:
  double Scale(const ir::Tensor& t) const {
    const auto it = scales_.find(t.id);
    return it == scales_.end() ? 0.0 : it->second;
  }

  // What the error its inputs carry moves the convolution behind the accumulator `id` by
  // (through its bias sum), in the channel it moves most; 0 where no convolution with constant
  // weights is. Inputs that are a convolution's result carry its step or, where the rounding of
  // that convolution's own inputs moves it by more (a fine ReLU6 domain), that move
  // (ConvolutionStep); other inputs their own step.
  double InputReach(std::string id) {
    for (auto it = producers_.find(id); it != producers_.end(); it = producers_.find(id)) {
      if (const auto* b = it->second->get<ir::BiasAdd>()) {
        id = b->data.id;
        continue;
      }
      const auto* conv = it->second->get<ir::QuantizedConv2d>();
      if (conv == nullptr) return 0.0;
      const auto w = weights_.find(conv->weight.id);
      const auto ws = scale_values_.find(conv->weight_scale.id);
      if (w == weights_.end() || ws == scale_values_.end()) return 0.0;
      const std::vector<std::int32_t>& extents = conv->weight.shape.shape;
      if (extents.empty() || extents[0] <= 0) return 0.0;
      const double input_step = std::max(Scale(conv->input_scale), ConvolutionStep(conv->input.id));
      return input_step *
             RootSumOfSquares(*w->second, static_cast<std::size_t>(extents[0]), *ws->second);
    }
    return 0.0;
  }

  // The step of the 8-bit value `id` when it is a convolution's result, down its cast chain, or
  // what the error of that convolution's inputs moves it by where that is the larger; 0 for
  // any other value.
  double ConvolutionStep(std::string id) {
    for (auto it = producers_.find(id); it != producers_.end(); it = producers_.find(id)) {
      if (const auto* c = it->second->get<ir::Cast>()) {
        id = c->input.id;
        continue;
      }
      if (const auto* c = it->second->get<ir::Clip>()) {
        id = c->input.id;
        continue;
      }
      const auto* r = it->second->get<ir::Requantize>();
      if (r == nullptr || IsEightBit(r->input)) return 0.0;
      return std::max(Scale(r->output_scale), InputReach(r->input.id));
    }
    return 0.0;
  }

  double Walk(const std::string& output) {
    double coarsest = 0.0;
    std::vector<std::string> todo = {output};
    std::set<std::string> seen;
    // The output's own cast chain, down to the Requantize of the convolution that computes it.
    std::set<std::string> own_chain = {output};
    while (!todo.empty()) {
      const std::string id = todo.back();
      todo.pop_back();
      if (!seen.insert(id).second) continue;
      const auto it = producers_.find(id);
      if (it == producers_.end()) continue;
      const ir::NodeVariant& node = *it->second;
      const auto walk = [&](const ir::Tensor& t) {
        if (IsEightBit(t)) todo.push_back(t.id);
      };
      if (node.get<ir::Var>() != nullptr) {
        const auto q = g_.quantization_params.find(id);
        if (q != g_.quantization_params.end() && !q->second.empty()) {
          coarsest = std::max(coarsest, static_cast<double>(q->second[0].scale));
        }
      } else if (const auto* r = node.get<ir::Requantize>()) {
        coarsest = std::max(coarsest, Scale(r->output_scale));
        if (IsEightBit(r->input)) coarsest = std::max(coarsest, Scale(r->input_scale));
        if (!IsEightBit(r->input) && own_chain.contains(id)) {
          coarsest = std::max(coarsest, InputReach(r->input.id));
        }
        walk(r->input);
      } else if (const auto* a = node.get<ir::QuantizedAdd>()) {
        coarsest =
            std::max({coarsest, Scale(a->output_scale), Scale(a->lhs_scale), Scale(a->rhs_scale)});
        walk(a->lhs);
        walk(a->rhs);
      } else if (const auto* u = node.get<ir::Upsampling>()) {
        coarsest = std::max(coarsest, Scale(u->input_scale));
        walk(u->input);
      } else if (const auto* k = node.get<ir::Concatenate>()) {
        for (const ir::Tensor& t : k->inputs) walk(t);
      } else if (const auto* c = node.get<ir::Clip>()) {
        // A convolution's cast chain clips and casts in the accumulator's type; its Requantize
        // gives the domain.
        if (own_chain.contains(id)) own_chain.insert(c->input.id);
        todo.push_back(c->input.id);
      } else if (const auto* c = node.get<ir::Cast>()) {
        if (own_chain.contains(id)) own_chain.insert(c->input.id);
        todo.push_back(c->input.id);
      } else if (const auto* p = node.get<ir::Pad>()) {
        walk(p->input);
      } else if (const auto* m = node.get<ir::MaxPool2d>()) {
        walk(m->input);
      } else if (const auto* m = node.get<ir::AvgPooling2d>()) {
        walk(m->input);
      }
    }
    return coarsest;
  }

  const ir::Graph& g_;
  std::map<std::string, const ir::NodeVariant*> producers_;
  std::map<std::string, double> scales_;
  std::map<std::string, const std::vector<float>*> scale_values_;
  std::map<std::string, const std::vector<std::int8_t>*> weights_;
};

}  // namespace

// The largest step of the domains `output` passes through nodes that move a value without scaling
// it (Requantize, Clip, Cast, Pad, pools, upsampling, concatenation, addition). Each such node adds
// at most half a step of its own domain to the error a value carries and never amplifies the
// error it came with, so the output's error is a sum of half steps of those domains: the steps
// bound holds in the coarsest of them. A pooling keeps its input's domain (pools are not
// observed): a mean of about half an input step is 0 in the pool and stays 0 when a finer
// domain (a concatenation's of the means alone) takes it over. A convolution or an activation
// ends the walk: its result's domain is calibrated on that result. But the error the inputs of
// the convolution that computes the output carry, a few steps of their domain, reaches the
// output through its weights: moved by a step each, in random directions, the inputs move an
// output channel by their step times the root of the channel's sum of squared weights
// (RootSumOfSquares). Where the output's domain is much finer than that (a ReLU whose values lie
// mostly at 0, with a step a fifth of its input's), its steps would not even hold the rounding of
// the inputs, so that move counts as a step too. Inputs that are themselves a convolution's
// result carry what the rounding of its inputs moves them by in turn, where that is the larger:
// a ReLU6 convolution of step 0.0077 whose inputs' rounding moves it by 0.050 is 0.03 off
// float32 on a sound road, and a 1x1 convolution reading it carries those 0.03 through its
// weights into an output of step 0.0032. Only the output's own convolution counts, and only a
// chain of convolutions carries on: one that an addition, a concatenation or a pool reads passes
// its result on in a domain of its own (what rounding a pool's means does is FixedShifts').
double CoarsestStep(const ir::Graph& g, const std::string& output) {
  return StepWalk(g).Coarsest(output);
}

// The mean and the variance of a LayerNorm row, in double.
std::pair<double, double> RowMoments(const std::vector<float>& x) {
  double mean = 0.0;
  for (float v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double variance = 0.0;
  for (float v : x) variance += (v - mean) * (v - mean);
  return {mean, variance / static_cast<double>(x.size())};
}

// A bf16 road computes a LayerNorm as documented: the centre m' = bf16(sum of x_i x bf16(1/D)),
// centred values x_i - m', their variance the same way, then (x_i - m') / sqrt(var' + eps) times
// the gain. The float32 road gives w (x_i - m) / sqrt(var + eps). A rounding of a value moves the
// output by what the same rounding of the operands it comes from does, which the fixed and the
// nudged bounds cover; the centre does not: moving every value of a row alike leaves the
// float32 LayerNorm as it is, so no move of its operands shows what the bf16 centre's own error
// does. That error, d, is at most |m| |D bf16(1/D) - 1| (the weight 1/D rounded) plus half a
// step of bf16 at the centre (the result rounded); the accumulator's truncations, a few units in
// the sixteenth bit of a product, are far below either. The centred values all move by d and
// the variance becomes D bf16(1/D) (var + d^2), so an element moves by up to
// |w| max over |d'| <= d of |(c + d') / sqrt(D bf16(1/D) (var + d'^2) + eps) - c / sqrt(var + eps)|
// with c = x_i - m: about |w| d / sqrt(var + eps), large in a row whose spread is far below its
// mean (two outputs of wide linears, 0.866 and 0.826: d is 0.002, a tenth of the deviation
// 0.02, and the bf16 roads are off 0.09 at a gain near 1). Taken at the float32 road's values of
// the row.
std::vector<double> LayerNormCentreAllowances(const std::vector<float>& x,
                                              const std::vector<float>& weight) {
  const std::size_t width = x.size();
  std::vector<double> allowed(width, 0.0);
  if (width == 0) return allowed;
  const double scale =
      static_cast<double>(width) * static_cast<float>(brain_float::bf16(
                                       static_cast<float>(1.0 / static_cast<double>(width)), true));
  const auto [mean, variance] = RowMoments(x);
  constexpr double kEpsilon = 1e-5;
  const double deviation = std::sqrt(variance + kEpsilon);
  const double shift = std::fabs(mean) * std::fabs(scale - 1.0) + HalfStep(mean * scale);
  // The move is smooth in d' and about linear for d' below the spread: its largest is found on a
  // grid of 2 x 16 steps over [-d, d].
  constexpr int kSteps = 16;
  for (std::size_t i = 0; i < width && i < weight.size(); ++i) {
    const double c = x[i] - mean;
    const double want = c / deviation;
    double moved = 0.0;
    for (int k = -kSteps; k <= kSteps; ++k) {
      const double d = shift * k / kSteps;
      const double got = (c + d) / std::sqrt(scale * (variance + d * d) + kEpsilon);
      moved = std::max(moved, std::fabs(got - want));
    }
    allowed[i] = std::fabs(weight[i]) * moved;
  }
  return allowed;
}

std::vector<double> LayerNormInputAllowances(const std::vector<float>& x,
                                             const std::vector<float>& weight, double move) {
  const std::size_t width = x.size();
  std::vector<double> allowed(width, 0.0);
  if (width == 0 || !(move > 0.0)) return allowed;
  const auto [mean, variance] = RowMoments(x);
  constexpr double kEpsilon = 1e-5;
  const double deviation = std::sqrt(variance + kEpsilon);
  const double spread = std::sqrt(variance);
  const double reach = std::sqrt(static_cast<double>(width) - 1.0);
  const double d = 2.0 * move * (1.0 - 1.0 / static_cast<double>(width));
  const double least = std::sqrt(std::pow(std::max(0.0, spread - d), 2) + kEpsilon);
  const double most = std::sqrt(std::pow(spread + d, 2) + kEpsilon);
  // Each element is also c' / sqrt(c'^2 / D + r + eps), with c' its centred value and r the
  // mean over the row of the others' squares. It grows with c' at a fixed r, and its magnitude
  // falls as r grows. Each centred value lies within d of its own, so r lies between the
  // means of (|c_j| - d)^2 (0 at least) and of (|c_j| + d)^2 over the others; and the others sum
  // to -c', so r is at least c'^2 / (D (D - 1)), with two features exactly that. Its extremes
  // are at c' = c - d and c + d, each with the r that takes it furthest from 0 or nearest to it.
  // A row of few features keeps so the tie of an element to the spread it is divided by, which
  // the corners above let go.
  const double features = static_cast<double>(width);
  double low_squares = 0.0, high_squares = 0.0;
  for (float v : x) {
    low_squares += std::pow(std::max(0.0, std::fabs(v - mean) - d), 2);
    high_squares += std::pow(std::fabs(v - mean) + d, 2);
  }
  for (std::size_t i = 0; i < width && i < weight.size(); ++i) {
    const double c = x[i] - mean;
    const double want = c / deviation;
    double moved = 0.0;
    for (const double centred : {c - d, c + d}) {
      for (const double by : {least, most}) {
        moved = std::max(moved, std::fabs(std::clamp(centred / by, -reach, reach) - want));
      }
    }
    if (width > 1) {
      const double low = (low_squares - std::pow(std::max(0.0, std::fabs(c) - d), 2)) / features;
      const double high = (high_squares - std::pow(std::fabs(c) + d, 2)) / features;
      // `outward`: the r that takes the element furthest from 0.
      const auto element = [&](double centred, bool outward) {
        const double tied = centred * centred / (features * (features - 1.0));
        const double r = width == 2 ? tied : std::max(outward ? low : high, tied);
        return centred / std::sqrt(centred * centred / features + r + kEpsilon);
      };
      const double largest = element(c + d, c + d > 0.0);
      const double smallest = element(c - d, c - d < 0.0);
      moved = std::min(moved, std::max(std::fabs(largest - want), std::fabs(smallest - want)));
    }
    allowed[i] = std::fabs(weight[i]) * moved;
  }
  return allowed;
}

// How many of its centred values' moves a row's spread must be for its LayerNorm to count as
// near its first order: there its terms of second order are (d / s)^2, a 64th, of the first.
constexpr double kLinearSpread = 8.0;

std::vector<double> LayerNormInputExcess(const std::vector<float>& x,
                                         const std::vector<float>& weight, double move) {
  std::vector<double> excess = LayerNormInputAllowances(x, weight, move);
  const std::size_t width = x.size();
  if (width == 0 || !(move > 0.0)) return excess;
  const auto [mean, variance] = RowMoments(x);
  constexpr double kEpsilon = 1e-5;
  const double deviation = std::sqrt(variance + kEpsilon);
  const double spread = std::sqrt(variance);
  const double d = 2.0 * move * (1.0 - 1.0 / static_cast<double>(width));
  // A row whose spread is within kLinearSpread moves of its centred values is no longer near
  // its first order: all of its allowance is its own.
  if (spread < kLinearSpread * d) return excess;
  for (std::size_t i = 0; i < width && i < weight.size(); ++i) {
    // c / sqrt(s^2 + eps) moves by d / sqrt(s^2 + eps) + |c| s d / (s^2 + eps)^(3/2) to first
    // order when c and s each move by up to d.
    const double c = std::fabs(x[i] - mean);
    const double first = d / deviation + c * spread * d / (deviation * deviation * deviation);
    excess[i] = std::max(0.0, excess[i] - std::fabs(weight[i]) * first);
  }
  return excess;
}

// Moves the result `output` of node `i` of `nodes` by `by_values`: the node writes
// "<id><suffix>", and a sum with a constant of the values gives the node's own id to its
// readers. Returns the index of the sum, the last node inserted.
std::size_t MoveResult(std::vector<ir::NodeVariant>& nodes, std::size_t i, ir::Tensor& output,
                       const char* suffix, std::vector<float> by_values) {
  const ir::Tensor result = output;
  ir::Tensor moved = result, by = result;
  moved.id += suffix;
  by.id += "_moved_by";
  output = moved;
  const auto at = nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1;
  nodes.emplace(nodes.emplace(at, ir::FloatVecConstant{std::move(by_values), by}) + 1,
                ir::AddOp{moved, by, result});
  return i + 2;
}

Buffers Float32Outputs(const ir::Module& mod, const Buffers& inputs, const Io& io) {
  return Run(compile::Compile(mod, "arch: AXOM180R0001", Config("Interpreter", 1)), inputs, io);
}

// Per output element, how far the float32 road's result of `moved` lies from `want` (0 where
// either is not finite).
Allowances ElementMoves(const ir::Module& moved, const Buffers& inputs, const Io& io,
                        const Buffers& want) {
  const Buffers got = Float32Outputs(moved, inputs, io);
  Allowances moves;
  for (std::size_t o = 0; o < want.size(); ++o) {
    moves.emplace_back(want[o].size(), 0.0);
    for (std::size_t e = 0; e < want[o].size() && e < got[o].size(); ++e) {
      const double d = std::fabs(static_cast<double>(want[o][e]) - got[o][e]);
      if (std::isfinite(d)) moves[o][e] = d;
    }
  }
  return moves;
}

std::vector<std::vector<double>> TableMoves(const ir::Module& mod,
                                            const std::vector<std::vector<float>>& inputs,
                                            const std::vector<std::vector<float>>* reference) {
  const Io io = IoOf(mod);
  Allowances moves;
  for (std::size_t n : io.outputs) moves.emplace_back(n, 0.0);
  std::vector<ir::Tensor> ends;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    if (TableOf(node) == nullptr) continue;
    const auto [operand, result] = OperandAndResult(node);
    ends.push_back(*operand);
    ends.push_back(*result);
  }
  if (ends.empty()) return moves;
  const Buffers values = ValuesOf(mod, inputs, ends);
  // Each such node writes "<id>_tabulated", and a sum with a constant of the table's miss a
  // value gives the node's own id to its readers.
  ir::Module moved = mod;
  std::vector<ir::NodeVariant>& nodes = moved.functions.begin()->second.operators;
  std::size_t k = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const brain_float::PwLaBase* table = TableOf(nodes[i]);
    if (table == nullptr) continue;
    const std::vector<float>& x = values[2 * k];
    const std::vector<float>& y = values[2 * k + 1];
    ++k;
    std::vector<float> miss(y.size(), 0.0f);
    for (std::size_t e = 0; e < miss.size() && e < x.size(); ++e) {
      const double d =
          static_cast<float>((*table)(brain_float::bf16(x[e], true))) - static_cast<double>(y[e]);
      if (std::isfinite(d)) miss[e] = static_cast<float>(d);
    }
    i = MoveResult(nodes, i, *OperandAndResult(nodes[i]).second, "_tabulated", std::move(miss));
  }
  return ElementMoves(moved, inputs, io,
                      reference != nullptr ? *reference : Float32Outputs(mod, inputs, io));
}

std::vector<std::vector<double>> CarriedAllowances(
    const ir::Module& mod, const std::vector<std::vector<float>>& inputs,
    const std::map<std::string, CarriedAllowance>& allowed,
    const std::vector<std::vector<float>>* reference) {
  const Io io = IoOf(mod);
  Allowances carried;
  for (std::size_t n : io.outputs) carried.emplace_back(n, 0.0);
  if (allowed.empty()) return carried;
  const Buffers want = reference != nullptr ? *reference : Float32Outputs(mod, inputs, io);
  for (const auto& [id, a] : allowed) {
    for (std::size_t feature = 0; feature < a.width; ++feature) {
      // The tensor's producer writes "<id>_carried", and a sum with a constant of the allowance
      // at this feature of every row, 0 at the others, gives the tensor's own id to its readers.
      ir::Module moved = mod;
      std::vector<ir::NodeVariant>& nodes = moved.functions.begin()->second.operators;
      bool found = false;
      for (std::size_t i = 0; i < nodes.size() && !found; ++i) {
        ir::Tensor* const produced_here = nodes[i].Visit([](auto&& node) -> ir::Tensor* {
          if constexpr (requires { node.output.id; }) {
            if constexpr (std::is_same_v<std::decay_t<decltype(node.output)>, ir::Tensor>) {
              return &node.output;
            }
          }
          return nullptr;
        });
        if (produced_here == nullptr || produced_here->id != id) continue;
        found = true;
        std::vector<float> move(static_cast<std::size_t>(produced_here->shape.size), 0.0f);
        for (std::size_t e = feature; e < move.size() && e < a.allowed.size(); e += a.width) {
          move[e] = static_cast<float>(a.allowed[e]);
        }
        MoveResult(nodes, i, *produced_here, "_carried", std::move(move));
      }
      if (!found) continue;
      const Allowances moves = ElementMoves(moved, inputs, io, want);
      for (std::size_t o = 0; o < carried.size(); ++o) {
        for (std::size_t e = 0; e < carried[o].size() && e < moves[o].size(); ++e) {
          carried[o][e] += moves[o][e];
        }
      }
    }
  }
  return carried;
}

namespace {

// |ln exp(d) - d| of a bf16 road's exponential (brain_float::exp: d times log2 rounded to bf16,
// its fraction looked up in the 2^z table), at most, over every bf16 d in [-x, 0]: the pairs
// (x, that most) by x, x the magnitude of each bf16 value whose exponential is not 0. The
// values past the last one may give 0 (an exponent of 2^-128 or less).
const std::vector<std::pair<double, double>>& ExpErrorEnvelope() {
  static const std::vector<std::pair<double, double>> envelope = [] {
    std::vector<std::pair<double, double>> misses;
    for (std::uint32_t raw = 0x8000; raw < 0xFF80; ++raw) {
      const brain_float::bf16 d = brain_float::bf16::FromRaw(static_cast<std::uint16_t>(raw));
      const double x = static_cast<float>(d);
      if (x == 0.0 && raw != 0x8000) continue;  // a sub-normal reads as 0
      const double e = static_cast<float>(brain_float::exp(d));
      if (!(e > 0.0)) break;
      misses.emplace_back(-x, std::fabs(std::log(e) - x));
    }
    std::sort(misses.begin(), misses.end());
    double most = 0.0;
    for (auto& [x, miss] : misses) miss = most = std::max(most, miss);
    return misses;
  }();
  return envelope;
}

// The largest relative error of a bf16 road's reciprocal (brain_float::inv) over every bf16
// mantissa: its power of two is exact.
double InvError() {
  static const double error = [] {
    double most = 0.0;
    for (int m = 0; m < 128; ++m) {
      const brain_float::bf16 x = brain_float::bf16::FromImpl(false, 127, static_cast<uint8_t>(m));
      const double r = static_cast<float>(brain_float::inv(x));
      most = std::max(most, std::fabs(r * static_cast<float>(x) - 1.0));
    }
    return most;
  }();
  return error;
}

// What the MAC array's sum of products loses at most, relative to the sum of their magnitudes:
// each product of a group of four is aligned to the group's largest by an arithmetic shift,
// and each group's sum to the chain's running sum the same way, each shift dropping less than
// one unit of 2^-14 of the largest product it is aligned to (the products' significands are 8
// by 8 bits, 2^14 to 2^16 units); a 32-element block has eight groups, 3 shifts in each and 7
// between them. Each block's float is cut to 24 bits and the blocks' floats add with a rounding
// in the 24th bit: 2^-16 holds that for up to 256 blocks (8192 products).
constexpr double kMacLoss = 31.0 / 16384.0 + 1.0 / 65536.0;

// A conversion to bf16's largest relative error (half a step, 2^-9 of the binade's top).
constexpr double kBf16Relative = 1.0 / 256.0;
// A bf16 product's: it rounds at the ninth bit of the significands' product and a product of
// 2 or more then drops one more bit, three quarters of a step at most; a step bounds it (a
// bf16 sum, whose renormalisation truncates, alike).
constexpr double kBf16ProductRelative = 1.0 / 128.0;

// A step of bf16 in the binade of `v`, the most a bf16 product or sum is off.
double Step(double v) { return 2.0 * HalfStep(v); }

}  // namespace

SoftmaxRowBound BoundSoftmaxRow(const std::vector<double>& dots, int dim,
                                const std::vector<double>& dot_errors) {
  SoftmaxRowBound bound;
  const std::size_t n = dots.size();
  bound.probability.assign(n, 0.0);
  bound.relative.assign(n, 0.0);
  if (n == 0 || dim < 1) return bound;
  // The float32 road scales by the float 1/sqrt(D), the bf16 roads by its bf16.
  const double f = 1.0f / std::sqrt(static_cast<float>(dim));
  const double c = static_cast<float>(
      brain_float::bf16(static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim))), true));
  double top = -INFINITY, top_dot = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (dots[j] * f > top) top = dots[j] * f, top_dot = dots[j];
  }
  if (!std::isfinite(top)) return bound;
  // How far each scaled score S_j of the road may lie from t_j: its dot product's MAC loss, the
  // dot's rounding to bf16, the scale's and the product's rounding.
  std::vector<double> off(n, 0.0);
  double most_off = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(dots[j])) continue;
    const double mac = j < dot_errors.size() ? dot_errors[j] : 0.0;
    const double s = std::fabs(dots[j]) + mac;
    const double rounded = mac + HalfStep(s);
    off[j] = rounded * c + Step((s + HalfStep(s)) * c);
    most_off = std::max(most_off, off[j] + std::fabs(dots[j]) * std::fabs(c - f));
  }
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isfinite(dots[j])) sum += bound.probability[j] = std::exp(dots[j] * f - top);
  }
  const std::vector<std::pair<double, double>>& envelope = ExpErrorEnvelope();
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(dots[j])) continue;
    bound.probability[j] /= sum;
    // S_j - M, M the road's row maximum, lies within `reach` of t_j - t_max; its rounding to
    // bf16 and the exponential's own miss at that difference follow.
    const double reach =
        top - dots[j] * f + off[j] + std::fabs(dots[j]) * std::fabs(c - f) + most_off;
    const double rounded = Step(reach);
    const auto at =
        std::lower_bound(envelope.begin(), envelope.end(), std::make_pair(reach + rounded, 0.0));
    // Past the envelope's end the exponential may give 0, a relative error of 1.
    const bool may_vanish = at == envelope.end();
    const double miss = may_vanish ? envelope.back().second : at->second;
    // Only what differs between the scores counts: the row maximum's error, and the scale's
    // error at the maximum's dot, are shared by every exponential, which the sum divides out.
    const double log_off =
        off[j] + std::fabs(dots[j] - top_dot) * std::fabs(c - f) + rounded + miss;
    bound.relative[j] = may_vanish ? std::max(1.0, std::expm1(log_off)) : std::expm1(log_off);
  }
  // Shared by every probability: the MAC array's sum of the exponentials (all positive), its
  // rounding to bf16 and the reciprocal's table, then each product rounded to bf16.
  const double low = (1.0 - InvError()) / ((1.0 + kBf16Relative) * (1.0 + kMacLoss));
  const double high = (1.0 + InvError()) / ((1.0 - kBf16Relative) * (1.0 - kMacLoss));
  bound.common = std::max(1.0 - low, high - 1.0);
  return bound;
}

double AttentionAllowance(const SoftmaxRowBound& row, const std::vector<double>& values,
                          const std::vector<double>& value_allowances) {
  const std::size_t n = std::min(row.probability.size(), values.size());
  double o = 0.0;
  for (std::size_t j = 0; j < n; ++j) o += row.probability[j] * values[j];
  // The road's probabilities are p_j (1 + e_j) / sum_i p_i (1 + e_i) with |e_j| <= E_j, so its
  // result moves by sum_j p_j e_j (v_j - o) / (1 + sum_i p_i e_i) (the p_j (v_j - o) sum to 0),
  // and is never further from o than the furthest value it weighs.
  double weighted = 0.0, spread = 0.0, mass = 0.0, magnitude = 0.0, carried = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double p = row.probability[j];
    if (!(p > 0.0)) continue;
    const double a = j < value_allowances.size() ? value_allowances[j] : 0.0;
    weighted += p * row.relative[j] * std::fabs(values[j] - o);
    spread = std::max(spread, std::fabs(values[j] - o) + a);
    mass += p * row.relative[j];
    magnitude += p * (1.0 + row.relative[j]) * (std::fabs(values[j]) + a);
    carried += p * (1.0 + row.relative[j]) * a;
  }
  const double denominator = 1.0 - mass;
  const double moved =
      denominator > 0.0 ? std::min(spread, (weighted + carried) / denominator) : spread;
  // The road's probabilities weigh |v_j| by sum_j p'_j |v_j| at most; the shared factor scales
  // the result, each product's rounding to bf16 and the MAC array's sum of the products move it
  // by their share of that, and the result is rounded to bf16.
  const double weighs = denominator > 0.0 ? magnitude / denominator : spread + std::fabs(o);
  const double shared = row.common * (std::fabs(o) + moved) +
                        (1.0 + row.common) *
                            (kBf16ProductRelative + kMacLoss * (1.0 + kBf16ProductRelative)) *
                            weighs;
  return moved + shared + HalfStep(std::fabs(o) + moved + shared);
}

namespace {

// The largest |f'| of the float32 road's activation `node` (ActivationInput) over
// [x - a, x + a].
double SlopeOf(const ir::NodeVariant& node, double x, double a) {
  const auto sigmoid = [](double u) { return 1.0 / (1.0 + std::exp(-u)); };
  const auto most = [&](const auto& slope) {
    return std::max({std::fabs(slope(x - a)), std::fabs(slope(x)), std::fabs(slope(x + a))});
  };
  if (node.is<ir::ReLU>()) return x + a < 0.0 ? 0.0 : 1.0;
  if (const auto* h = node.get<ir::HardTanh>()) {
    return x + a < h->min_val || x - a > h->max_val ? 0.0 : 1.0;
  }
  if (const auto* l = node.get<ir::LeakyReLUFp>()) {
    return std::max(x + a < 0.0 ? 0.0 : 1.0, x - a > 0.0 ? 0.0 : std::fabs(l->slope));
  }
  if (node.is<ir::HSwishFp>()) {
    // x relu6(x + 3) / 6: slope (2 x + 3) / 6 on [-3, 3], 1 above, 0 below.
    return most([](double u) { return u < -3.0 ? 0.0 : u > 3.0 ? 1.0 : (2.0 * u + 3.0) / 6.0; });
  }
  if (node.is<ir::Sigmoid>()) {
    if (x - a <= 0.0 && x + a >= 0.0) return 0.25;
    const double nearest = std::min(std::fabs(x - a), std::fabs(x + a));
    return sigmoid(nearest) * (1.0 - sigmoid(nearest));
  }
  if (node.is<ir::SiLUFp>()) {
    return most([&](double u) { return sigmoid(u) * (1.0 + u * (1.0 - sigmoid(u))); });
  }
  if (node.is<ir::GELU>()) {
    // The tanh form the float32 road computes.
    constexpr double kRoot = 0.7978845608028654;
    return most([&](double u) {
      const double t = std::tanh(kRoot * (u + 0.044715 * u * u * u));
      return 0.5 * (1.0 + t) + 0.5 * u * (1.0 - t * t) * kRoot * (1.0 + 3.0 * 0.044715 * u * u);
    });
  }
  return 1.0;
}

// The operand of an activation SlopeOf takes, or null.
const ir::Tensor* ActivationInput(const ir::NodeVariant& node) {
  if (const auto* n = node.get<ir::ReLU>()) return &n->input;
  if (const auto* n = node.get<ir::Sigmoid>()) return &n->input;
  if (const auto* n = node.get<ir::SiLUFp>()) return &n->input;
  if (const auto* n = node.get<ir::GELU>()) return &n->input;
  if (const auto* n = node.get<ir::HardTanh>()) return &n->input;
  if (const auto* n = node.get<ir::LeakyReLUFp>()) return &n->input;
  if (const auto* n = node.get<ir::HSwishFp>()) return &n->input;
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::vector<double>>> FollowedAllowances(
    const ir::Module& mod, const std::vector<std::vector<float>>& inputs,
    const std::map<std::string, std::vector<double>>& own) {
  const ir::Graph& g = mod.functions.begin()->second;
  std::map<std::string, const std::vector<float>*> constants;
  std::vector<ir::Tensor> wanted;
  for (const ir::NodeVariant& node : g.operators) {
    if (const auto* c = node.get<ir::FloatVecConstant>()) {
      constants[c->output.id] = &c->values;
    } else if (const auto* m = node.get<ir::MatMul>()) {
      if (!constants.contains(m->data.id) || m->input.shape.rank < 1) return std::nullopt;
    } else if (const auto* n = node.get<ir::LayerNorm>()) {
      if (!constants.contains(n->weight.id)) return std::nullopt;
      wanted.push_back(n->input);
    } else if (const auto* a = node.get<ir::Attention>()) {
      if (a->constant_query || a->slice_key != 0 || a->slice_query != 0 || a->slice_value != 0 ||
          a->num_heads < 1 || a->input_value.shape.rank != 3 || a->input_query.shape.rank != 3) {
        return std::nullopt;
      }
      wanted.insert(wanted.end(), {a->input_query, a->input_key, a->input_value});
    } else if (const ir::Tensor* in = ActivationInput(node)) {
      wanted.push_back(*in);
    } else if (!node.is<ir::Var>() && !node.is<ir::OutputNode>() && !node.is<ir::BiasAdd>() &&
               !node.is<ir::AddOp>()) {
      return std::nullopt;
    }
  }
  std::map<std::string, std::vector<float>> values;
  {
    const Buffers got = ValuesOf(mod, inputs, wanted);
    for (std::size_t i = 0; i < wanted.size(); ++i) values[wanted[i].id] = got[i];
  }
  // `allowed`: what every later node carries on; `kept`: an attention's own, which only the
  // nodes that keep each value apart carry on.
  std::map<std::string, std::vector<double>> allowed, kept;
  const auto of = [&](const ir::Tensor& t) -> const std::vector<double>* {
    const auto it = allowed.find(t.id);
    return it == allowed.end() ? nullptr : &it->second;
  };
  const auto kept_of = [&](const ir::Tensor& t) -> const std::vector<double>* {
    const auto it = kept.find(t.id);
    return it == kept.end() ? nullptr : &it->second;
  };
  for (const ir::NodeVariant& node : g.operators) {
    if (node.is<ir::OutputNode>() || node.is<ir::FloatVecConstant>()) continue;
    const ir::Tensor out = node.Visit(compile::GetTensor{});
    const std::size_t size = static_cast<std::size_t>(out.shape.size);
    std::vector<double> a, own_kept;
    if (const auto* m = node.get<ir::MatMul>()) {
      // A linear moves output (r, c) by sum_f |W[c][f]| a[r][f].
      if (const std::vector<double>* in = of(m->input)) {
        const std::vector<float>& w = *constants.at(m->data.id);
        const std::size_t e = static_cast<std::size_t>(m->input.shape.shape.back());
        const std::size_t cols = static_cast<std::size_t>(out.shape.shape.back());
        if (e == 0 || w.size() < cols * e) return std::nullopt;
        a.assign(size, 0.0);
        for (std::size_t r = 0; r * cols < size && (r + 1) * e <= in->size(); ++r) {
          for (std::size_t c = 0; c < cols; ++c) {
            double sum = 0.0;
            for (std::size_t f = 0; f < e; ++f) {
              sum += std::fabs(static_cast<double>(w[c * e + f])) * (*in)[r * e + f];
            }
            a[r * cols + c] = sum;
          }
        }
      }
    } else if (const auto* b = node.get<ir::BiasAdd>()) {
      if (const std::vector<double>* in = of(b->data)) a = *in;
      if (const std::vector<double>* in = kept_of(b->data)) own_kept = *in;
    } else if (const auto* s = node.get<ir::AddOp>()) {
      const auto add = [](std::vector<double>& to, const std::vector<double>* in) {
        if (in == nullptr) return;
        to.resize(std::max(to.size(), in->size()), 0.0);
        for (std::size_t e = 0; e < in->size(); ++e) to[e] += (*in)[e];
      };
      for (const ir::Tensor* t : {&s->lhs, &s->rhs}) {
        add(a, of(*t));
        add(own_kept, kept_of(*t));
      }
    } else if (const auto* n = node.get<ir::LayerNorm>()) {
      // y_i = w_i z_i + b_i with z_i = (x_i - m) / s moves, to first order, by
      // w_i / s sum_j |delta_ij - 1/D - z_i z_j / D| a_j, and never by more than the reach of
      // a LayerNorm, w_i (sqrt(D - 1) + |z_i|).
      if (const std::vector<double>* in = of(n->input)) {
        const std::vector<float>& x = values.at(n->input.id);
        const std::vector<float>& weight = *constants.at(n->weight.id);
        const std::size_t width = weight.size();
        a.assign(size, 0.0);
        for (std::size_t row = 0; width > 0 && row + width <= std::min(x.size(), in->size());
             row += width) {
          const std::vector<float> of_row(x.begin() + static_cast<std::ptrdiff_t>(row),
                                          x.begin() + static_cast<std::ptrdiff_t>(row + width));
          const auto [mean, variance] = RowMoments(of_row);
          const double deviation = std::sqrt(variance + 1e-5);
          const double features = static_cast<double>(width);
          double all = 0.0, tied = 0.0;
          for (std::size_t j = 0; j < width; ++j) {
            all += (*in)[row + j];
            tied += std::fabs(of_row[j] - mean) / deviation * (*in)[row + j];
          }
          for (std::size_t i = 0; i < width; ++i) {
            const double z = std::fabs(of_row[i] - mean) / deviation;
            const double first = ((*in)[row + i] + (all + z * tied) / features) / deviation;
            a[row + i] = std::fabs(weight[i]) * std::min(first, std::sqrt(features - 1.0) + z);
          }
        }
      }
    } else if (const auto* t = node.get<ir::Attention>()) {
      const std::vector<float>& q = values.at(t->input_query.id);
      const std::vector<float>& k = values.at(t->input_key.id);
      const std::vector<float>& v = values.at(t->input_value.id);
      const std::vector<double>* aq = of(t->input_query);
      const std::vector<double>* ak = of(t->input_key);
      const std::vector<double>* av = of(t->input_value);
      const std::size_t heads = static_cast<std::size_t>(t->num_heads);
      const std::size_t width = static_cast<std::size_t>(t->input_value.shape.shape[2]);
      const std::size_t dim = width / heads;
      const std::size_t keys = static_cast<std::size_t>(t->input_value.shape.shape[1]);
      const std::size_t queries = static_cast<std::size_t>(t->input_query.shape.shape[1]);
      const std::size_t batch = static_cast<std::size_t>(t->input_value.shape.shape[0]);
      if (dim == 0 || q.size() < batch * queries * width || k.size() < batch * keys * width ||
          v.size() < batch * keys * width || size < batch * queries * width) {
        return std::nullopt;
      }
      const bool carried = aq != nullptr || ak != nullptr || av != nullptr;
      if (carried) a.assign(size, 0.0);
      own_kept.assign(size, 0.0);
      std::vector<double> dots(keys), errors(keys), own_errors(keys), column(keys),
          column_allowed(keys);
      for (std::size_t bt = 0; bt < batch; ++bt) {
        for (std::size_t h = 0; h < heads; ++h) {
          for (std::size_t r = 0; r < queries; ++r) {
            const std::size_t qr = (bt * queries + r) * width + h * dim;
            for (std::size_t j = 0; j < keys; ++j) {
              const std::size_t kj = (bt * keys + j) * width + h * dim;
              double dot = 0.0, magnitude = 0.0, moved = 0.0;
              for (std::size_t d = 0; d < dim; ++d) {
                dot += static_cast<double>(q[qr + d]) * k[kj + d];
                magnitude += std::fabs(static_cast<double>(q[qr + d]) * k[kj + d]);
                const double dq = aq != nullptr ? (*aq)[qr + d] : 0.0;
                const double dk = ak != nullptr ? (*ak)[kj + d] : 0.0;
                moved += dq * std::fabs(k[kj + d]) + std::fabs(q[qr + d]) * dk + dq * dk;
              }
              const bool masked = t->has_mask && j > r;
              dots[j] = masked ? -INFINITY : dot;
              own_errors[j] = kMacLoss * magnitude;
              errors[j] = own_errors[j] + moved;
            }
            const SoftmaxRowBound own_row = BoundSoftmaxRow(dots, t->dim, own_errors);
            const SoftmaxRowBound row =
                carried ? BoundSoftmaxRow(dots, t->dim, errors) : SoftmaxRowBound{};
            for (std::size_t d = 0; d < dim; ++d) {
              for (std::size_t j = 0; j < keys; ++j) {
                const std::size_t vj = (bt * keys + j) * width + h * dim + d;
                column[j] = v[vj];
                column_allowed[j] = av != nullptr ? (*av)[vj] : 0.0;
              }
              // What the allowances of q, k and v add to the attention's own.
              own_kept[qr + d] = AttentionAllowance(own_row, column);
              if (carried) {
                a[qr + d] = std::max(
                    0.0, AttentionAllowance(row, column, column_allowed) - own_kept[qr + d]);
              }
            }
          }
        }
      }
    } else if (const ir::Tensor* operand = ActivationInput(node)) {
      const std::vector<double>* in = of(*operand);
      const std::vector<double>* in_kept = kept_of(*operand);
      const std::vector<float>& x = values.at(operand->id);
      const std::size_t n =
          std::max(in != nullptr ? in->size() : 0, in_kept != nullptr ? in_kept->size() : 0);
      if (in != nullptr) a.assign(n, 0.0);
      if (in_kept != nullptr) own_kept.assign(n, 0.0);
      for (std::size_t e = 0; e < n && e < x.size(); ++e) {
        const double carried = in != nullptr && e < in->size() ? (*in)[e] : 0.0;
        const double by_own = in_kept != nullptr && e < in_kept->size() ? (*in_kept)[e] : 0.0;
        const double slope = SlopeOf(node, x[e], carried + by_own);
        if (in != nullptr) a[e] = slope * carried;
        if (in_kept != nullptr) own_kept[e] = slope * by_own;
      }
    }
    if (const auto it = own.find(out.id); it != own.end()) {
      a.resize(std::max(a.size(), it->second.size()), 0.0);
      for (std::size_t e = 0; e < it->second.size(); ++e) a[e] += it->second[e];
    }
    if (!a.empty()) allowed[out.id] = std::move(a);
    if (!own_kept.empty()) kept[out.id] = std::move(own_kept);
  }
  Allowances result;
  for (const ir::Tensor& t : g.operators.back().get<ir::OutputNode>()->outputs) {
    std::vector<double>& r = result.emplace_back(static_cast<std::size_t>(t.shape.size), 0.0);
    for (const std::vector<double>* share : {of(t), kept_of(t)}) {
      for (std::size_t e = 0; share != nullptr && e < share->size() && e < r.size(); ++e) {
        r[e] += (*share)[e];
      }
    }
  }
  return result;
}

namespace {

// The ids of the tensors a node reads (every tensor member but its result), in member order.
template <typename Node>
std::vector<std::string> OperandIds(const Node& node) {
  std::vector<std::string> ids;
  if constexpr (requires { typename nop::MemberListTraits<Node>::MemberList; }) {
    using Members = typename nop::MemberListTraits<Node>::MemberList;
    const auto take = [&](const auto& member) {
      using Member = std::decay_t<decltype(member)>;
      if constexpr (std::is_same_v<Member, ir::Tensor>) {
        if (&member != &node.output) ids.push_back(member.id);
      } else if constexpr (std::is_same_v<Member, std::vector<ir::Tensor>>) {
        for (const ir::Tensor& t : member) ids.push_back(t.id);
      }
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (take(Members::template At<I>::Resolve(node)), ...);
    }
    (std::make_index_sequence<Members::Count>{});
  }
  return ids;
}

}  // namespace

std::vector<std::size_t> NarrowestSources(const ir::Module& mod) {
  const std::vector<ir::NodeVariant>& nodes = mod.functions.begin()->second.operators;
  // Per value computed from the graph inputs, the values every path from a graph input to it
  // passes through, itself included; values computed from constants alone have no entry.
  std::map<std::string, std::set<std::string>> through;
  std::map<std::string, std::size_t> sizes;
  for (const ir::NodeVariant& node : nodes) {
    if (node.get<ir::OutputNode>() != nullptr) continue;
    const ir::Tensor result = node.Visit(compile::GetTensor{});
    sizes[result.id] = static_cast<std::size_t>(result.shape.size);
    std::optional<std::set<std::string>> common;
    if (node.get<ir::Var>() != nullptr) {
      common.emplace();
    } else {
      const std::vector<std::string> operands = node.Visit([](const auto& n) {
        if constexpr (requires { n.output; }) return OperandIds(n);
        return std::vector<std::string>{};
      });
      for (const std::string& id : operands) {
        const auto it = through.find(id);
        if (it == through.end()) continue;
        if (!common) {
          common = it->second;
          continue;
        }
        std::set<std::string> kept;
        std::set_intersection(common->begin(), common->end(), it->second.begin(), it->second.end(),
                              std::inserter(kept, kept.end()));
        *common = std::move(kept);
      }
    }
    if (!common) continue;
    common->insert(result.id);
    through[result.id] = std::move(*common);
  }
  std::vector<std::size_t> narrowest;
  for (const ir::Tensor& t : nodes.back().get<ir::OutputNode>()->outputs) {
    std::size_t fewest = static_cast<std::size_t>(t.shape.size);
    if (const auto it = through.find(t.id); it != through.end()) {
      for (const std::string& id : it->second) fewest = std::min(fewest, sizes.at(id));
    }
    narrowest.push_back(fewest);
  }
  return narrowest;
}

std::vector<double> NudgedShifts(const ir::Module& mod, const Buffers& inputs,
                                 const Buffers& reference, unsigned seed, const Buffers* first,
                                 std::size_t samples) {
  const Io io = IoOf(mod);
  std::vector<double> shifts(reference.size(), 0.0);
  // An output moves with the fewest values it is computed from: the moves of its own values in
  // one draw are that many sums of random sign, the rest shared.
  std::vector<std::size_t> moved = NarrowestSources(mod);
  moved.resize(reference.size(), 0);
  std::size_t smallest = samples;
  for (std::size_t o = 0; o < reference.size(); ++o) {
    if (moved[o] == 0 || moved[o] > reference[o].size()) moved[o] = reference[o].size();
    if (!reference[o].empty()) smallest = std::min(smallest, moved[o]);
  }
  const std::size_t draws = std::max<std::size_t>(1, (samples + smallest - 1) / smallest);
  for (std::size_t d = 0; d < draws; ++d) {
    Buffers nudged;
    if (d == 0 && first != nullptr) {
      nudged = *first;
    } else {
      // The first draw is the one the LayerNorms' allowances read (RunRoads).
      std::seed_seq seeds{seed, static_cast<unsigned>(d)};
      std::mt19937 rng(seed);
      if (d > 0) rng.seed(seeds);
      ir::Module nudged_mod = mod;
      Buffers nudged_inputs = inputs;
      NudgeOperands(nudged_mod, nudged_inputs, rng);
      nudged = Run(compile::Compile(nudged_mod, "arch: AXOM180R0001", Config("Interpreter", 1)),
                   nudged_inputs, io);
    }
    for (std::size_t o = 0; o < shifts.size() && o < nudged.size(); ++o) {
      // An output of `samples` values or more keeps the first draw's move.
      if (d > 0 && d * moved[o] >= samples) continue;
      // A value that float32 cannot hold on either side sets no bound.
      shifts[o] = std::max(shifts[o], LargestMove(reference[o], nudged[o]));
    }
  }
  return shifts;
}

std::string Int8Off(const std::vector<float>& got, const std::vector<float>& want,
                    const OutputDomain& domain) {
  return OutputOff(0, got, want, true, domain, 0.0);
}

namespace {

// The first scale and zero point of each tensor of the quantizer's listing, by tensor id:
// "\"id\" : [[scale, zero point], ...]" a line.
std::map<std::string, std::pair<double, int>> ListedPairs(const std::string& listing) {
  static const std::regex kEntry("^\"([^\"]*)\" : \\[\\[([^,\\]]+), (-?[0-9]+)\\]");
  std::map<std::string, std::pair<double, int>> listed;
  std::istringstream lines(listing);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, kEntry)) listed[m[1]] = {std::stod(m[2]), std::stoi(m[3])};
  }
  return listed;
}

}  // namespace

std::map<std::string, double> FixedSteps(const ir::Module& mod, const std::string& listing) {
  // These results have one pair.
  std::map<std::string, double> listed;
  for (const auto& [id, pair] : ListedPairs(listing)) listed[id] = pair.first;
  // The listing writes six digits: the floor is known to that precision.
  const auto floored = [](double scale) {
    return std::fabs(scale - compile::kHardSwishMinScale) <= 1e-6 * compile::kHardSwishMinScale;
  };
  std::map<std::string, double> steps;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    std::string id;
    bool activation = false;
    if (const auto* pool = node.get<ir::AvgPooling2d>()) id = pool->output.id;
    if (const auto* a = node.get<ir::HSwishFp>()) id = a->output.id, activation = true;
    if (const auto* a = node.get<ir::SiLUFp>()) id = a->output.id, activation = true;
    const auto it = listed.find(id);
    if (it == listed.end() || (activation && !floored(it->second))) continue;
    steps[id] = it->second;
  }
  return steps;
}

namespace {

// The result tensor of a node of the float networks the generator draws, or null.
template <typename... Nodes>
ir::Tensor* ResultOf(ir::NodeVariant& node) {
  ir::Tensor* result = nullptr;
  const auto take = [&](auto* n) {
    if (n != nullptr && result == nullptr) result = &n->output;
  };
  (take(node.get<Nodes>()), ...);
  return result;
}

// The values a convolution's sum that no activation reads is stored with in 8 bits, by the float
// module's id of the sum: the quantizer gives each reader of the sum its own copy of the
// accumulator, a BiasAdd of the convolution's result under a new id, and requantises it into the
// domain that reader reads (a Requantize, a Clip and a Cast to 8 bits), so that no tensor of the
// calibrated module keeps the sum's id. Where readers read it in different domains, the range
// that holds each of them. A sum that an activation reads is left out: the roads apply the
// activation to the accumulator (the first-generation unit in 32 bits, the generic one in 9 bits
// of the result's step), not to an 8-bit copy, whatever chain the calibrated module writes there.
std::map<std::string, std::pair<float, float>> StoredSumDomains(const ir::Module& mod,
                                                                const ir::Module& int8) {
  std::set<std::string> activated;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    const auto take = [&](const auto* n) {
      if (n != nullptr) activated.insert(n->input.id);
    };
    take(node.get<ir::ReLU>());
    take(node.get<ir::LeakyReLUFp>());
    take(node.get<ir::SiLUFp>());
    take(node.get<ir::HSwishFp>());
    take(node.get<ir::HardTanh>());
    take(node.get<ir::Sigmoid>());
  }
  std::map<std::string, std::string> sums;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    const auto* b = node.get<ir::BiasAdd>();
    if (b != nullptr && activated.count(b->output.id) == 0) sums[b->data.id] = b->output.id;
  }
  std::map<std::string, float> scales;
  std::map<std::string, std::int32_t> zero_points;
  std::map<std::string, const ir::Requantize*> requantized;
  std::map<std::string, const ir::Clip*> clipped;
  std::map<std::string, const ir::Cast*> cast;
  std::vector<const ir::BiasAdd*> copies;
  for (const ir::NodeVariant& node : int8.functions.begin()->second.operators) {
    if (const auto* c = node.get<ir::FloatVecConstant>(); c != nullptr && !c->values.empty()) {
      scales[c->output.id] = c->values.front();
    }
    if (const auto* c = node.get<ir::Int32VecConstant>(); c != nullptr && !c->values.empty()) {
      zero_points[c->output.id] = c->values.front();
    }
    if (const auto* r = node.get<ir::Requantize>()) requantized[r->input.id] = r;
    if (const auto* c = node.get<ir::Clip>()) clipped[c->input.id] = c;
    if (const auto* c = node.get<ir::Cast>()) cast[c->input.id] = c;
    if (const auto* b = node.get<ir::BiasAdd>()) copies.push_back(b);
  }
  std::map<std::string, std::pair<float, float>> domains;
  for (const ir::BiasAdd* copy : copies) {
    const auto sum = sums.find(copy->data.id);
    const auto r = requantized.find(copy->output.id);
    if (sum == sums.end() || r == requantized.end()) continue;
    const auto c = clipped.find(r->second->output.id);
    if (c == clipped.end()) continue;
    const auto to = cast.find(c->second->output.id);
    if (to == cast.end() || !IsEightBit(to->second->output)) continue;
    const auto scale = scales.find(r->second->output_scale.id);
    const auto zero_point = zero_points.find(r->second->output_zero_point.id);
    if (scale == scales.end() || zero_point == zero_points.end()) continue;
    const bool is_signed = to->second->output.type == ir::DataType::Int8;
    const float lo = std::max(c->second->min, is_signed ? -128.0f : 0.0f);
    const float hi = std::min(c->second->max, is_signed ? 127.0f : 255.0f);
    const float zp = static_cast<float>(zero_point->second);
    const std::pair<float, float> range{(lo - zp) * scale->second, (hi - zp) * scale->second};
    const auto [it, first] = domains.emplace(sum->second, range);
    if (!first) {
      it->second = {std::min(it->second.first, range.first),
                    std::max(it->second.second, range.second)};
    }
  }
  return domains;
}

}  // namespace

std::vector<ResidualHold> ResidualHolds(const ir::Module& mod, const ir::Module& int8,
                                        const ir::InternalModule& fused) {
  std::map<std::string, double> scales;
  std::map<std::string, int> zero_points;
  const ir::InternalGraph& g = fused.functions.begin()->second;
  for (const ir::InternalNodeVariant& node : g.operators) {
    if (const auto* c = node.get<ir::FloatVecConstant>(); c != nullptr && !c->values.empty()) {
      scales[c->output.id] = c->values.front();
    }
    if (const auto* c = node.get<ir::Int32VecConstant>(); c != nullptr && !c->values.empty()) {
      zero_points[c->output.id] = c->values.front();
    }
  }
  std::map<std::string, const ir::AddOp*> adds;
  std::map<std::string, std::string> relu_inputs;
  std::map<std::string, std::string> sums_of_convolutions;
  std::map<std::string, std::string> activation_inputs;
  for (const ir::NodeVariant& node : mod.functions.begin()->second.operators) {
    if (const auto* a = node.get<ir::AddOp>()) adds[a->output.id] = a;
    if (const auto* r = node.get<ir::ReLU>()) relu_inputs[r->output.id] = r->input.id;
    if (const auto* b = node.get<ir::BiasAdd>()) sums_of_convolutions[b->data.id] = b->output.id;
    const auto take = [&](const auto* n) {
      if (n != nullptr) activation_inputs[n->output.id] = n->input.id;
    };
    take(node.get<ir::ReLU>());
    take(node.get<ir::LeakyReLUFp>());
    take(node.get<ir::SiLUFp>());
    take(node.get<ir::HSwishFp>());
    take(node.get<ir::HardTanh>());
  }
  std::map<std::string, const ir::QuantizedAdd*> quantized_adds;
  for (const ir::NodeVariant& node : int8.functions.begin()->second.operators) {
    if (const auto* q = node.get<ir::QuantizedAdd>()) quantized_adds[q->output.id] = q;
  }
  std::vector<ResidualHold> holds;
  for (const ir::InternalNodeVariant& node : g.operators) {
    const auto* a = node.get<ir::ActResidual>();
    if (a == nullptr) continue;
    // An activation that follows the sum gives the fused node its output id: one the unit
    // computes with the sum, or a ReLU after the sum of an activated branch, which the sum's
    // domain of zero point 0 holds by its saturation (the calibrated module has no node of it).
    std::string sum_id = a->output.id;
    if (a->add_before_act || adds.count(sum_id) == 0) {
      const auto relu = relu_inputs.find(sum_id);
      if (relu == relu_inputs.end()) continue;
      sum_id = relu->second;
    }
    const auto add = adds.find(sum_id);
    const auto q = quantized_adds.find(sum_id);
    if (add == adds.end() || q == quantized_adds.end()) continue;
    ResidualHold h;
    h.sum = sum_id;
    h.add_before_act = a->add_before_act;
    if (a->input1.id == q->second->rhs.id) {
      h.branch_is_lhs = true;
    } else if (a->input1.id == q->second->lhs.id) {
      h.branch_is_lhs = false;
    } else {
      continue;
    }
    const std::string& branch = h.branch_is_lhs ? add->second->lhs.id : add->second->rhs.id;
    h.branch = branch;
    h.held = branch;
    // The branch's own convolution: its sum is held, and its activation follows in the unit.
    if (const auto sum = sums_of_convolutions.find(a->input0.id);
        sum != sums_of_convolutions.end() && sum->second != branch) {
      const auto act = activation_inputs.find(branch);
      if (act == activation_inputs.end() || act->second != sum->second) continue;
      h.held = sum->second;
    }
    const auto s1 = scales.find(a->input1_scale.id);
    const auto so = scales.find(a->output_scale.id);
    const auto zo = zero_points.find(a->output_zero_point.id);
    if (s1 == scales.end() || so == scales.end() || zo == zero_points.end()) continue;
    h.residual_step = s1->second;
    h.sum_step = so->second;
    h.sum_zero_point = zo->second;
    holds.push_back(h);
  }
  return holds;
}

std::optional<ir::Module> HeldInTheirDomains(const ir::Module& mod, const ir::Module& int8,
                                             const std::string& listing, bool leaky_in_nine_bits,
                                             const std::vector<ResidualHold>& residual_holds) {
  const std::map<std::string, std::pair<double, int>> listed = ListedPairs(listing);
  std::map<std::string, std::pair<float, float>> domains;
  std::map<std::string, float> steps;
  for (const auto& [id, pair] : listed) steps[id] = static_cast<float>(pair.first);
  for (const ir::NodeVariant& node : int8.functions.begin()->second.operators) {
    if (node.get<ir::OutputNode>() != nullptr || node.get<ir::Int8VecConstant>() != nullptr) {
      continue;
    }
    const ir::Tensor t = node.Visit(compile::GetTensor{});
    const auto it = listed.find(t.id);
    if (it == listed.end() || !IsEightBit(t)) continue;
    const float step = static_cast<float>(it->second.first);
    const float zero_point = static_cast<float>(it->second.second);
    const bool is_signed = t.type == ir::DataType::Int8;
    domains[t.id] = {((is_signed ? -128.0f : 0.0f) - zero_point) * step,
                     ((is_signed ? 127.0f : 255.0f) - zero_point) * step};
  }
  for (const auto& [id, range] : StoredSumDomains(mod, int8)) domains.emplace(id, range);
  ir::Module held = mod;
  std::vector<ir::NodeVariant>& nodes = held.functions.begin()->second.operators;
  std::set<std::string> convolution_sums;
  for (const ir::NodeVariant& node : nodes) {
    if (const auto* b = node.get<ir::BiasAdd>()) convolution_sums.insert(b->output.id);
  }
  // A branch's leaky input is held in the residual's step instead (below).
  std::set<std::string> in_residual_units;
  for (const ResidualHold& h : residual_holds) {
    if (h.nine_bits) in_residual_units.insert(h.held);
  }
  // The results held in their domains, each written as "<id>_unheld" before its hold.
  std::set<std::string> unheld;
  bool any = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The integer roads compute a SiLU as a hard swish of the same input and output.
    if (const auto* silu = nodes[i].get<ir::SiLUFp>()) {
      nodes[i] = ir::NodeVariant(ir::HSwishFp{silu->input, silu->output});
      any = true;
    }
    if (auto* leaky = nodes[i].get<ir::LeakyReLUFp>();
        leaky != nullptr && leaky_in_nine_bits && convolution_sums.count(leaky->input.id) != 0 &&
        steps.count(leaky->output.id) != 0 && in_residual_units.count(leaky->input.id) == 0) {
      const float step = steps.at(leaky->output.id);
      ir::Tensor in_nine_bits = leaky->input;
      in_nine_bits.id += "_nine_bits";
      const ir::HardTanh hold{leaky->input, -256.0f * step, 255.0f * step, in_nine_bits};
      leaky->input = in_nine_bits;
      nodes.emplace(nodes.begin() + static_cast<std::ptrdiff_t>(i), hold);
      ++i;
      any = true;
    }
    ir::Tensor* result =
        ResultOf<ir::Var, ir::ReLU, ir::AddOp, ir::Conv2d, ir::TransConv2d, ir::BiasAdd,
                 ir::MaxPool2d, ir::AvgPooling2d, ir::Concatenate, ir::UpsamplingFp,
                 ir::LeakyReLUFp, ir::SiLUFp, ir::HSwishFp, ir::HardTanh>(nodes[i]);
    if (result == nullptr) continue;
    const auto domain = domains.find(result->id);
    if (domain == domains.end()) continue;
    // The node writes "<id>_unheld", and the hold gives the node's own id to its readers.
    const ir::Tensor tensor = *result;
    unheld.insert(tensor.id);
    result->id += "_unheld";
    const ir::HardTanh hold{*result, domain->second.first, domain->second.second, tensor};
    nodes.emplace(nodes.begin() + static_cast<std::ptrdiff_t>(i) + 1, hold);
    ++i;
    any = true;
  }
  for (const ResidualHold& h : residual_holds) {
    const double in_residual_lo = -256.0 * h.residual_step;
    const double in_residual_hi = 255.0 * h.residual_step;
    // A hold of `operand` in [lo, hi], which its reader reads instead, as "<id>_<what>_<sum>"
    // (one operand may be read by several sums, or twice by one).
    const auto hold = [&h](ir::Tensor& operand, double lo, double hi, const std::string& what) {
      ir::Tensor held_operand = operand;
      held_operand.id += "_" + what + "_" + h.sum;
      const ir::HardTanh node{operand, static_cast<float>(lo), static_cast<float>(hi),
                              held_operand};
      operand = held_operand;
      return node;
    };
    // The branch's activation reads its convolution sum in the residual's step.
    const bool activated = h.held != h.branch && h.nine_bits;
    for (std::size_t i = 0; i < nodes.size() && activated; ++i) {
      ir::Tensor* input = nullptr;
      const auto take = [&](auto* n) {
        if (n != nullptr && n->input.id == h.held) input = &n->input;
      };
      take(nodes[i].get<ir::ReLU>());
      take(nodes[i].get<ir::LeakyReLUFp>());
      take(nodes[i].get<ir::HSwishFp>());
      take(nodes[i].get<ir::HardTanh>());
      if (input == nullptr) continue;
      const ir::HardTanh node = hold(*input, in_residual_lo, in_residual_hi, "in_residual_step");
      nodes.emplace(nodes.begin() + static_cast<std::ptrdiff_t>(i), node);
      any = true;
      break;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto* add = nodes[i].get<ir::AddOp>();
      if (add == nullptr || (add->output.id != h.sum && add->output.id != h.sum + "_unheld")) {
        continue;
      }
      ir::Tensor& branch = h.branch_is_lhs ? add->lhs : add->rhs;
      ir::Tensor& residual = h.branch_is_lhs ? add->rhs : add->lhs;
      // The unit reads the branch from its accumulators: a branch stored for other readers is
      // held in its own domain for them only.
      if (unheld.count(branch.id) != 0) branch.id += "_unheld";
      any = true;
      if (!h.nine_bits) break;
      std::vector<ir::HardTanh> holds;
      // Unless an activation follows, the activated branch and the residual are each
      // requantised into the sum's step in 9 bits, the branch over the sum's zero point.
      double lo = -INFINITY, hi = INFINITY;
      if (!h.add_before_act) {
        lo = (-256.0 - h.sum_zero_point) * h.sum_step;
        hi = (255.0 - h.sum_zero_point) * h.sum_step;
        holds.push_back(hold(residual, -256.0 * h.sum_step, 255.0 * h.sum_step, "in_sum_step"));
      }
      if (branch.id == h.held || branch.id == h.held + "_unheld") {
        lo = std::max(lo, in_residual_lo), hi = std::min(hi, in_residual_hi);
      }
      if (std::isfinite(lo)) holds.push_back(hold(branch, lo, hi, "in_residual_unit"));
      for (const ir::HardTanh& node : holds) {
        nodes.emplace(nodes.begin() + static_cast<std::ptrdiff_t>(i), node);
      }
      any = true;
      break;
    }
    // A ReLU computed with the sum clips it at its upper bound, which the unit takes into the
    // residual's step in 9 bits: the sum comes out 255 residual steps at most.
    for (std::size_t i = 0; i < nodes.size() && h.nine_bits && h.add_before_act; ++i) {
      auto* relu = nodes[i].get<ir::ReLU>();
      if (relu == nullptr || relu->input.id != h.sum) continue;
      const ir::HardTanh node =
          hold(relu->input, -std::numeric_limits<float>::max(), in_residual_hi, "in_residual_clip");
      nodes.emplace(nodes.begin() + static_cast<std::ptrdiff_t>(i), node);
      any = true;
      break;
    }
  }
  if (!any) return std::nullopt;
  return held;
}

bool HoldsLeakyInNineBits(const std::string& preset) {
  const std::optional<Arch> arch = Arch::FromString("arch: " + preset);
  return arch && !IsOrvik1(*arch);
}

std::vector<double> FixedShifts(const ir::Module& mod, const std::map<std::string, double>& steps,
                                const Buffers& inputs, unsigned seed, const Buffers* reference) {
  const Io io = IoOf(mod);
  std::vector<double> shifts(io.outputs.size(), 0.0);
  if (steps.empty()) return shifts;
  const Buffers plain = reference != nullptr ? *reference : Float32Outputs(mod, inputs, io);
  // One draw of up and down moves can cancel where a small output sums a few of them: an output
  // of fewer than kNudgedSamples values takes the largest move of as many draws as make that many
  // values, as the nudged operands do; larger outputs keep the first draw's move.
  std::size_t smallest = kNudgedSamples;
  for (const std::vector<float>& r : plain) {
    if (!r.empty()) smallest = std::min(smallest, r.size());
  }
  const std::size_t draws = std::max<std::size_t>(1, (kNudgedSamples + smallest - 1) / smallest);
  for (std::size_t d = 0; d < draws; ++d) {
    // Each such node writes "<id>_fixed", and a sum with a constant of plus or minus its step a
    // value gives the node's own id to its readers.
    std::mt19937 rng(seed);
    if (d > 0) {
      std::seed_seq seeds{seed, static_cast<unsigned>(d)};
      rng.seed(seeds);
    }
    std::bernoulli_distribution up(0.5);
    ir::Module moved = mod;
    std::vector<ir::NodeVariant>& nodes = moved.functions.begin()->second.operators;
    // Nodes of one kind that read the same value into results of the same extents compute the
    // same values, which a road rounds alike, so they take one draw: two global pools of one
    // convolution added up carry twice the rounding of one, where independent draws cancel.
    std::map<std::string, std::vector<bool>> draws_by_computation;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      ir::Tensor* output = nullptr;
      std::string computation;
      // A pool of a single value is its input in its input's domain, code for code: it adds no
      // rounding and carries its input's move, so it is not moved again (two independent moves
      // of one value read twice, by a concatenation say, cancel where their draws differ).
      if (auto* n = nodes[i].get<ir::AvgPooling2d>();
          n != nullptr && n->input.shape.size != n->output.shape.size) {
        output = &n->output;
        computation = "pool " + n->input.id;
        for (std::int32_t e : n->output.shape.shape) computation += " " + std::to_string(e);
      }
      if (auto* n = nodes[i].get<ir::HSwishFp>()) {
        output = &n->output;
        computation = "hard swish " + n->input.id;
      }
      if (auto* n = nodes[i].get<ir::SiLUFp>()) {
        output = &n->output;
        computation = "silu " + n->input.id;
      }
      if (output == nullptr || steps.count(output->id) == 0) continue;
      const double step = steps.at(output->id);
      const std::size_t count = static_cast<std::size_t>(output->shape.size);
      std::vector<bool>& signs = draws_by_computation[computation];
      if (signs.size() != count) {
        signs.resize(count);
        for (std::size_t e = 0; e < count; ++e) signs[e] = up(rng);
      }
      std::vector<float> values(count);
      for (std::size_t e = 0; e < count; ++e)
        values[e] = static_cast<float>(signs[e] ? step : -step);
      i = MoveResult(nodes, i, *output, "_fixed", std::move(values));
    }
    const Allowances moves = ElementMoves(moved, inputs, io, plain);
    for (std::size_t o = 0; o < shifts.size() && o < moves.size(); ++o) {
      if (d > 0 && d * plain[o].size() >= kNudgedSamples) continue;
      for (double m : moves[o]) shifts[o] = std::max(shifts[o], m);
    }
  }
  return shifts;
}

Int8Reference Int8ReferenceOf(const NetRecipe& recipe) {
  const ir::Module mod = Build(recipe);
  const Io io = IoOf(mod);
  const Buffers inputs = Inputs(io, recipe.seed + 17);
  Int8Reference r;
  r.float32 =
      Run(compile::Compile(mod, "arch: AXOM180R0001", Config("Interpreter", 1)), inputs, io);
  std::string listing;
  const ir::Module int8 = Calibrate(mod, inputs, io, 2, recipe.seed + 1000, listing);
  const std::vector<double> shifts =
      FixedShifts(mod, FixedSteps(mod, listing), inputs, recipe.seed + 3000, &r.float32);
  r.domains = OutputDomains(int8);
  for (std::size_t o = 0; o < r.domains.size() && o < shifts.size(); ++o) {
    r.domains[o].fixed_shift = shifts[o];
  }
  return r;
}

Int8RoadRun Int8RoadRunOf(const NetRecipe& recipe, const std::string& preset) {
  const ir::Module mod = Build(recipe);
  const Io io = IoOf(mod);
  const Buffers inputs = Inputs(io, recipe.seed + 17);
  const auto float32 = [&](const ir::Module& m) {
    return Run(compile::Compile(m, "arch: AXOM180R0001", Config("Interpreter", 1)), inputs, io);
  };
  std::string listing;
  const ir::Module int8 = Calibrate(mod, inputs, io, 2, recipe.seed + 1000, listing);
  const bool generic = HoldsLeakyInNineBits(preset);
  Int8RoadRun r;
  const std::vector<ResidualHold> holds = ResidualHoldsOn(mod, int8, preset, recipe.settings);
  r.holds = generic ? holds : std::vector<ResidualHold>{};
  const std::optional<ir::Module> own = HeldInTheirDomains(mod, int8, listing, generic);
  r.without_residual = float32(own ? *own : mod);
  r.reference = holds.empty() ? r.without_residual
                              : float32(*HeldInTheirDomains(mod, int8, listing, generic, holds));
  r.road =
      Run(compile::Compile(int8, "arch: " + preset,
                           Config("InterpreterHw", WorkersOf(recipe.settings), recipe.settings)),
          inputs, io);
  r.domains = OutputDomains(int8);
  const Buffers plain = float32(mod);
  const std::vector<double> shifts =
      FixedShifts(mod, FixedSteps(mod, listing), inputs, recipe.seed + 3000, &plain);
  for (std::size_t o = 0; o < r.domains.size() && o < shifts.size(); ++o) {
    r.domains[o].fixed_shift = shifts[o];
  }
  return r;
}

Verdict RunRoads(const NetRecipe& recipe, const OracleOptions& options) {
  omp_set_num_threads(std::max(1, options.threads));
  const ir::Module mod = Build(recipe);
  const Io io = IoOf(mod);
  const Buffers inputs = Inputs(io, recipe.seed + 17);
  const auto wanted = [&](const std::string& road) {
    return options.only_road.empty() || options.only_road == road;
  };
  std::vector<Refused> refusals;
  // A failing pair of roads does not stop the others: every preset that fails is reported.
  std::vector<Verdict> failures;
  const auto failed = [&](const Failure& f) {
    failures.push_back({Verdict::Kind::kFail, f.road, f.failure_class, f.detail, {}});
    if (options.failed) options.failed(failures.back());
  };
  try {
    if (options.at) options.at("float32");
    Buffers reference;
    try {
      reference =
          Run(compile::Compile(mod, "arch: AXOM180R0001", Config("Interpreter", 1)), inputs, io);
    } catch (const std::exception& e) {
      throw Failure{"float32", "float32 Interpreter threw: " + Normalized(e.what()), e.what()};
    }
    bool int8_wanted = false;
    for (const char* preset : kInt8Presets) int8_wanted |= wanted("int8 " + std::string(preset));
    if (RunsOnInt8(recipe) && (int8_wanted || wanted("calibration"))) {
      if (options.at) options.at("calibration");
      ir::Module int8;
      bool calibrated = false;
      std::map<std::string, double> steps;
      std::string listing;
      try {
        int8 = Calibrate(mod, inputs, io, 2, recipe.seed + 1000, listing);
        calibrated = true;
        steps = FixedSteps(mod, listing);
      } catch (const std::exception& e) {
        if (!IsRefusal(e, TensorIds(mod))) {
          throw Failure{"calibration", "calibration threw: " + Normalized(e.what()), e.what()};
        }
        refusals.push_back({"calibration", e.what()});
      }
      std::vector<double> fixed_shifts;
      if (!steps.empty()) {
        if (options.at) options.at("float32 on fixed domains moved a step");
        try {
          fixed_shifts = FixedShifts(mod, steps, inputs, recipe.seed + 3000, &reference);
        } catch (const std::exception& e) {
          throw Failure{"float32", "float32 Interpreter threw: " + Normalized(e.what()), e.what()};
        }
      }
      // Per way of holding a leaky's input: float32 with every value held in its domain.
      Buffers held[2];
      for (int nine_bits = 0; nine_bits < 2 && calibrated; ++nine_bits) {
        const std::optional<ir::Module> held_mod =
            HeldInTheirDomains(mod, int8, listing, nine_bits == 1);
        if (!held_mod) continue;
        if (options.at) options.at("float32 held in the domains");
        try {
          held[nine_bits] =
              Run(compile::Compile(*held_mod, "arch: AXOM180R0001", Config("Interpreter", 1)),
                  inputs, io);
        } catch (const std::exception& e) {
          throw Failure{"float32", "float32 Interpreter threw: " + Normalized(e.what()), e.what()};
        }
      }
      // A generic road's residual sums, by the holds they take: float32 held so.
      std::map<std::string, Buffers> held_in_residual_units;
      for (const char* preset : kInt8Presets) {
        const std::string road = "int8 " + std::string(preset);
        if (!calibrated || !wanted(road)) continue;
        const bool generic = HoldsLeakyInNineBits(preset);
        const Buffers& own = held[generic ? 1 : 0];
        const Buffers* want = own.empty() ? &reference : &own;
        const std::vector<ResidualHold> holds = ResidualHoldsOn(mod, int8, preset, recipe.settings);
        if (!holds.empty()) {
          std::ostringstream key;
          key << std::hexfloat;
          for (const ResidualHold& h : holds) {
            key << h.sum << ' ' << h.branch_is_lhs << ' ' << h.held << ' ' << h.residual_step << ' '
                << h.sum_step << ' ' << h.sum_zero_point << ' ' << h.add_before_act << ' '
                << h.nine_bits << ';';
          }
          auto [it, fresh] = held_in_residual_units.try_emplace(key.str());
          if (fresh) {
            if (options.at) options.at("float32 held in the residual units");
            try {
              it->second =
                  Run(compile::Compile(*HeldInTheirDomains(mod, int8, listing, generic, holds),
                                       "arch: AXOM180R0001", Config("Interpreter", 1)),
                      inputs, io);
            } catch (const std::exception& e) {
              throw Failure{"float32", "float32 Interpreter threw: " + Normalized(e.what()),
                            e.what()};
            }
          }
          want = &it->second;
        }
        try {
          Pair(int8, preset, "Simulator", "InterpreterHw", road, inputs, *want, {}, {},
               fixed_shifts, options, true, recipe.settings, refusals);
        } catch (const Failure& f) {
          failed(f);
        }
      }
    }
    const std::string bf16_road = "bf16 " + std::string(kBf16Preset);
    if (wanted(bf16_road)) {
      if (options.at) options.at("float32 on nudged operands");
      std::mt19937 rng(recipe.seed + 2000);
      ir::Module nudged_mod = mod;
      Buffers nudged_inputs = inputs;
      NudgeOperands(nudged_mod, nudged_inputs, rng);
      Buffers nudged;
      std::vector<double> shifts;
      try {
        nudged = Run(compile::Compile(nudged_mod, "arch: AXOM180R0001", Config("Interpreter", 1)),
                     nudged_inputs, io);
        shifts = NudgedShifts(mod, inputs, reference, recipe.seed + 2000, &nudged);
      } catch (const std::exception& e) {
        throw Failure{"float32", "float32 Interpreter threw: " + Normalized(e.what()), e.what()};
      }
      Allowances allowances;
      try {
        allowances = Bf16Allowances(mod, inputs, reference, nudged_mod, nudged_inputs);
      } catch (const std::exception& e) {
        throw Failure{"float32", "float32 Interpreter threw: " + Normalized(e.what()), e.what()};
      }
      try {
        Pair(mod, kBf16Preset, "SimulatorBf16", "InterpreterHwBf16", bf16_road, inputs, reference,
             shifts, allowances, {}, options, false, recipe.settings, refusals);
      } catch (const Failure& f) {
        failed(f);
      }
    }
  } catch (const Failure& f) {
    failed(f);
  }
  if (!failures.empty()) {
    Verdict first = failures.front();
    for (std::size_t i = 1; i < failures.size(); ++i) {
      first.also_failed.push_back(failures[i].road + ": " + failures[i].failure_class);
    }
    return first;
  }
  if (!refusals.empty()) {
    std::string detail;
    for (const Refused& r : refusals) detail += r.road + ": " + r.detail + "; ";
    return {Verdict::Kind::kRefused, refusals.front().road, "", detail, {}};
  }
  return {};
}

}  // namespace nyra::netgen
