// The generic activation unit's store of ActRegular and ActResidual, one (n, c) plane at a time:
// the scalar steps, which are the reference, and the vector forms of each instruction set, which
// give the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/cpu_isa.h"
#include "interpreter/activation_store_kernel_internal.h"
#include "interpreter/quantized_ops.h"

namespace nyra::execute::interpreter {

// The generic steps saturate every working value to 9 bits.
inline constexpr int kActStoreBits = 9;

// The generic kinds' steps after the first requantisation, for one working value: the gate
// (a clip to [0, upper] or the hard swish), then the requantisation into the output domain,
// with `negative` for values at or below zero when the activation leaks.
struct GenericTail {
  enum class Gate : std::uint8_t { kNone, kClip, kHardSwish };
  Gate gate = Gate::kNone;
  std::int64_t upper = 0;
  std::int64_t three = 0;
  std::int64_t six = 0;
  bool leaky = false;
  quantized_ops::HwRequantizer negative;
  quantized_ops::HwRequantizer positive;
  std::int64_t out_zp = 0;

  std::int64_t operator()(std::int64_t v) const {
    if (gate == Gate::kClip) {
      v = std::max(std::min(v, upper), std::int64_t{0});
    } else if (gate == Gate::kHardSwish) {
      v = v * std::max(std::min(v + three, six), std::int64_t{0});
    }
    if (leaky && v <= 0) return negative(v, 0, out_zp, 0, kActStoreBits);
    return positive(v, 0, out_zp, 0, kActStoreBits);
  }
};

// One plane of `count` elements. Element i: v = into(input[i] + bias wrapping in 32 bits, less
// into_zero_point); without a residual tail(v); with one, r = residual_rq(residual[i] read as
// int8 or uint8, less residual_zero_point) and tail(v + r) when `before`, else tail(v) + r;
// every requantisation saturated to 9 bits, the result clamped to the output type.
struct ActStorePlane {
  const std::int32_t* input = nullptr;
  std::int32_t bias = 0;
  quantized_ops::HwRequantizer into;
  std::int64_t into_zero_point = 0;
  const void* residual = nullptr;  // null for ActRegular
  bool residual_signed = false;
  quantized_ops::HwRequantizer residual_rq;
  std::int64_t residual_zero_point = 0;
  bool before = false;
  GenericTail tail;
  void* output = nullptr;
  bool output_signed = false;  // int8, else uint8
  std::int64_t count = 0;
};

// The scalar steps, element by element.
void StoreActPlaneReference(const ActStorePlane& plane);

// The vector form of `isa` (narrowed to what the processor runs), the same bytes as the
// reference. False, and nothing written, where a requantiser is not prepared or shifts by 64 or
// more: the reference then stores the plane.
bool StoreActPlaneFast(const ActStorePlane& plane, cpu::Isa isa = cpu::KernelIsa());

// The vector forms' steps of a plane (its pointers and count aside), worked out once and used for
// every plane with the same steps, such as a channel's in every run: working them out costs about
// as much as storing a plane of a few hundred elements.
class ActStoreSteps {
 public:
  explicit ActStoreSteps(const ActStorePlane& plane);

  // Whether the vector forms store such planes; StoreActPlaneFast leaves the others to the
  // reference.
  bool Fast() const { return fast_; }
  // Whether `plane` has the steps these were worked out from.
  bool Match(const ActStorePlane& plane) const { return key_ == KeyOf(plane); }
  // Stores `plane`, which must Match, through the vector form of `isa` (narrowed to what the
  // processor runs): the bytes of StoreActPlaneFast. Only where Fast().
  void Store(const ActStorePlane& plane, cpu::Isa isa = cpu::KernelIsa()) const;

 private:
  // A requantiser's prepared form, all zero where it is not prepared.
  struct StepKey {
    bool prepared = false;
    bool equal = false;
    std::int32_t significand = 0;
    int left = 0;
    int right = 0;
    bool operator==(const StepKey&) const = default;
  };
  // Everything of a plane its steps derive from.
  struct Key {
    std::int32_t bias = 0;
    StepKey into, residual_rq, negative, positive;
    std::int64_t into_zero_point = 0;
    bool residual = false;
    bool residual_signed = false;
    std::int64_t residual_zero_point = 0;
    bool before = false;
    GenericTail::Gate gate = GenericTail::Gate::kNone;
    std::int64_t upper = 0, three = 0, six = 0;
    bool leaky = false;
    std::int64_t out_zp = 0;
    bool output_signed = false;
    bool operator==(const Key&) const = default;
  };
  static StepKey StepKeyOf(const quantized_ops::HwRequantizer& rq);
  static Key KeyOf(const ActStorePlane& plane);

  Key key_;
  bool fast_ = false;
  act_kernel::Plane kernel_;  // its pointers and count are each plane's own
};

}  // namespace nyra::execute::interpreter
