// Small builders of the ActInternal nodes the transformer and attention decompositions emit:
// a plain copy, one with a residual operand, one with an element-wise operation.
#pragma once

#include "ir/nodes.h"

namespace nyra::compile::act_internal {

inline ir::ActInternal Act(const ir::Tensor& input, const ir::Tensor& output) {
  ir::ActInternal act{};
  act.input = input;
  act.output = output;
  return act;
}

inline ir::ActInternal ActWithResidual(const ir::Tensor& input, const ir::Tensor& residual,
                                       ir::ActInternalResidualOp residual_op,
                                       const ir::Tensor& output) {
  ir::ActInternal act = Act(input, output);
  act.residual = residual;
  act.residual_op = residual_op;
  act.has_residual = true;
  return act;
}

inline ir::ActInternal ActWithOp(const ir::Tensor& input, ir::ActInternalOp op,
                                 const ir::Tensor& output) {
  ir::ActInternal act = Act(input, output);
  act.op = op;
  return act;
}

}  // namespace nyra::compile::act_internal
