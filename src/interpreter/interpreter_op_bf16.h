// Operators of the bf16 interpreter kind.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "interpreter/interpreter_op.h"
#include "ir/nodes.h"

namespace nyra::execute::interpreter {

// The bf16 convolution, with the two settings the bf16 interpreter gives it after binding. Its
// evaluation is not built yet: until then the class is abstract and the bf16 binder has no
// binding for Conv2d.
class Conv2dBf16Impl : public InterpreterOpImpl_<ir::Conv2d> {
 public:
  using InterpreterOpImpl_::InterpreterOpImpl_;

  // Input-channel chunk sizes, for a convolution fed by a Concatenate: the partial sums are
  // formed per chunk. None: one chunk of all channels.
  const std::optional<std::vector<std::uint64_t>>& ich_decomposition() const {
    return ich_decomposition_;
  }
  // For depthwise convolutions: the fast evaluation (same values as the slow one).
  bool use_fast_dwconv() const { return use_fast_dwconv_; }

  // Set by the bf16 interpreter after binding, before the first evaluation.
  void set_ich_decomposition(std::vector<std::uint64_t> chunks) {
    ich_decomposition_ = std::move(chunks);
  }
  void set_use_fast_dwconv(bool value) { use_fast_dwconv_ = value; }

 protected:
  std::optional<std::vector<std::uint64_t>> ich_decomposition_;
  bool use_fast_dwconv_ = true;
};

}  // namespace nyra::execute::interpreter
