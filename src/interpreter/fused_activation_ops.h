// The fused activation blocks of the accelerator's activation unit: a convolution accumulator
// plus bias, requantisation, an optional clip, an activation (clipped ReLU, leaky ReLU or hard
// swish) and, for ActResidual, the addition of a residual tensor. Each node kind has the generic
// integer semantics and the first-generation chip's exact arithmetic; the interpreter kind picks
// one, and each is bit-exact for the chips it models.
#pragma once

#include <optional>
#include <vector>

#include "interpreter/activation_store.h"
#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// Generic semantics: 64-bit working values, every requantisation saturated to 9 bits, the
// activation in the output scale. Binding refuses a node whose input scale holds neither one
// value (serving every channel) nor at least one per channel (std::runtime_error naming it).
class ActRegularImpl : public InterpreterOpImpl_<ir::ActRegular> {
 public:
  ActRegularImpl(const ir::ActRegular& node, const compile::Relations& relations,
                 BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;

 private:
  std::vector<std::optional<ActStoreSteps>> store_steps_;  // per channel, from the last run
};

// The first-generation chip: 32-bit working values, the activation in the accumulator domain with
// per-channel bounds, the integer hard swish with its shift counters restored in a per-channel
// fixed-point requantisation.
class ActRegularOrvikImpl final : public ActRegularImpl {
 public:
  using ActRegularImpl::ActRegularImpl;
  void Evaluate() override;
};

// Generic semantics with a residual: the accumulator is requantised into the residual's scale and
// the residual added there before the activation, or in the output scale after it. Binding checks
// the input0 scale as ActRegularImpl checks its input scale.
class ActResidualImpl : public InterpreterOpImpl_<ir::ActResidual> {
 public:
  ActResidualImpl(const ir::ActResidual& node, const compile::Relations& relations,
                  BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);
  void Evaluate() override;

 private:
  std::vector<std::optional<ActStoreSteps>> store_steps_;  // per channel, from the last run
};

// The first-generation chip with a residual, in the accumulator domain of input0.
class ActResidualOrvikImpl final : public ActResidualImpl {
 public:
  using ActResidualImpl::ActResidualImpl;
  void Evaluate() override;
};

}  // namespace nyra::execute::interpreter
