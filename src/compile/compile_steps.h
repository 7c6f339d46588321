// Compiler driver: the graph pass pipelines of every road as ordered step tables, a row per pass
// with the reason it stands where it does. The integer rows serve the compile road and the
// InterpreterHw preparation; the bf16 rows the cast of a float module to bf16, the fusion and
// decomposition into the operators of the bf16 IP path (a convolutional and a matrix-multiply
// branch), and the whole IP list ending with block layout padding. They only sequence passes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/arch.h"
#include "config/ccfg.h"
#include "ir/graph.h"
#include "virtual/parameter/pass_compute_parameters.h"
#include "virtual/pass_transform_ir.h"

namespace nyra::compile {

// One named step of a pipeline.
struct PassStep {
  std::string name;
  std::function<ir::InternalModule(const ir::InternalModule&)> run;
};

// Called after each step with the step and the module it returned: where a dump or a verifier
// runs between steps.
using StepHook = std::function<void(const PassStep& step, const ir::InternalModule& result)>;

// The hook RunSteps uses unless it is given one: under NYRA_DEBUG each step's result goes to the
// log, headed by the step's name; otherwise it does nothing.
StepHook DebugDumpHook();

// Threads one working module through the steps in order; each result replaces it, and
// `after_step` sees it before the next step runs. How long each step took goes to the debug log
// only.
ir::InternalModule RunSteps(const ir::InternalModule& mod, const std::vector<PassStep>& steps,
                            const StepHook& after_step = DebugDumpHook());

// The two roads of the integer rows.
enum class IntegerRoad {
  Compile,        // the compile targets' road, up to the node parameters and the input order
  InterpreterHw,  // the InterpreterHw target's preparation, ending with the quantisation map
};

// What the integer rows read. The pointed-to values must outlive the steps; a road reads only
// its own fields.
struct IntegerStepInputs {
  const Arch* arch = nullptr;
  const InputOrderMap* order = nullptr;
  const CCfg* cfg = nullptr;                       // Compile: batch factor, parameter packing
  ParameterContainer* params = nullptr;            // Compile: receives the node parameters
  const ir::QuantizationParamMap* qmap = nullptr;  // InterpreterHw: the host's map
};

// The rows of `road`, in order.
std::vector<PassStep> IntegerSteps(IntegerRoad road, const IntegerStepInputs& inputs);

// True when no graph input (Var) of any function has a 'C' in its layout: a transformer-style
// network. A module without functions or inputs counts as one.
bool IsMatMulGraph(const ir::InternalModule& mod);

// The steps of RunNyraPassesForBf16Cast, in order.
std::vector<PassStep> Bf16CastSteps();

// The steps of RunNyraPassesForIntBF16 for the matrix-multiply branch or the convolutional one,
// in order; the last restores `order`, which must outlive the steps.
std::vector<PassStep> IntBf16Steps(bool matmul_graph, const InputOrderMap& order);

// Stage 1: duplicate shared float constants, cast to bf16, fold the constant casts, validate.
ir::InternalModule RunNyraPassesForBf16Cast(const ir::InternalModule& mod);

// Stage 2, on a cast module: the branch is chosen once by IsMatMulGraph of `mod`; the graph
// inputs end in the recorded order.
ir::InternalModule RunNyraPassesForIntBF16(const ir::InternalModule& mod,
                                           const InputOrderMap& order);

// The steps that follow stages 1 and 2 on the IP road, in order: for a convolutional graph the
// concatenation repack, block layout padding for `arch`, and for a matrix-multiply graph the
// memory repairs the decomposed transformer layers need. `arch` must outlive the steps.
std::vector<PassStep> IpBf16TailSteps(bool matmul_graph, const Arch& arch);

// Stages 1 and 2, then IpBf16TailSteps, the branch chosen by IsMatMulGraph of `mod`. `function`
// is not used.
ir::InternalModule RunNyraPassesForIpBF16(const ir::InternalModule& mod, const Arch& arch,
                                          const std::string& function, const InputOrderMap& order);

}  // namespace nyra::compile
