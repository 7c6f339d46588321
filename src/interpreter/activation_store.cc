// The generic activation store: the scalar reference, and the translation of a plane into the
// vector forms' plain description.
#include "interpreter/activation_store.h"

#include "interpreter/activation_store_kernel_internal.h"

namespace nyra::execute::interpreter {
namespace {

std::int64_t BiasSum(std::int32_t acc, std::int32_t bias) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(acc) +
                                   static_cast<std::uint32_t>(bias));
}

bool StepOf(const quantized_ops::HwRequantizer& rq, std::int64_t in_zp, std::int64_t out_zp,
            act_kernel::Step* step) {
  bool equal = false;
  std::int32_t significand = 0;
  int left = 0;
  int right = 0;
  if (!rq.Prepared(&equal, &significand, &left, &right)) return false;
  if (!equal && (left < 0 || left > 63 || right < 1 || right > 63)) return false;
  step->significand = significand;
  step->in_zp = in_zp;
  step->out_zp = out_zp;
  step->left = left;
  step->right = right;
  step->equal = equal;
  return true;
}

}  // namespace

void StoreActPlaneReference(const ActStorePlane& p) {
  const auto* as_int8 = static_cast<const std::int8_t*>(p.residual);
  const auto* as_uint8 = static_cast<const std::uint8_t*>(p.residual);
  for (std::int64_t i = 0; i < p.count; ++i) {
    const std::int64_t v =
        p.into(BiasSum(p.input[i], p.bias), p.into_zero_point, 0, 0, kActStoreBits);
    std::int64_t y = 0;
    if (p.residual == nullptr) {
      y = p.tail(v);
    } else {
      const std::int64_t x =
          p.residual_signed ? std::int64_t{as_int8[i]} : std::int64_t{as_uint8[i]};
      const std::int64_t r = p.residual_rq(x, p.residual_zero_point, 0, 0, kActStoreBits);
      y = p.before ? p.tail(v + r) : p.tail(v) + r;
    }
    if (p.output_signed) {
      static_cast<std::int8_t*>(p.output)[i] =
          static_cast<std::int8_t>(std::clamp<std::int64_t>(y, -128, 127));
    } else {
      static_cast<std::uint8_t*>(p.output)[i] =
          static_cast<std::uint8_t>(std::clamp<std::int64_t>(y, 0, 255));
    }
  }
}

bool StoreActPlaneFast(const ActStorePlane& p, cpu::Isa isa) {
  act_kernel::Plane k;
  if (!StepOf(p.into, p.into_zero_point, 0, &k.into) ||
      !StepOf(p.tail.positive, 0, p.tail.out_zp, &k.positive)) {
    return false;
  }
  if (p.tail.leaky && !StepOf(p.tail.negative, 0, p.tail.out_zp, &k.negative)) return false;
  if (p.residual != nullptr && !StepOf(p.residual_rq, p.residual_zero_point, 0, &k.residual_step)) {
    return false;
  }
  k.input = p.input;
  k.bias = p.bias;
  k.residual = p.residual;
  k.residual_signed = p.residual_signed;
  k.before = p.before;
  switch (p.tail.gate) {
    case GenericTail::Gate::kNone:
      k.gate = act_kernel::Gate::kNone;
      break;
    case GenericTail::Gate::kClip:
      k.gate = act_kernel::Gate::kClip;
      break;
    case GenericTail::Gate::kHardSwish:
      k.gate = act_kernel::Gate::kHardSwish;
      break;
  }
  k.upper = p.tail.upper;
  k.three = p.tail.three;
  k.six = p.tail.six;
  k.leaky = p.tail.leaky;
  k.output = p.output;
  k.output_signed = p.output_signed;
  k.count = p.count;
  switch (std::min(isa, cpu::ProcessorIsa())) {
    case cpu::Isa::kAvx512:
      act_kernel::StoreAvx512(k);
      break;
    case cpu::Isa::kAvx2:
      act_kernel::StoreAvx2(k);
      break;
    case cpu::Isa::kGeneric:
      act_kernel::StoreGeneric(k);
      break;
  }
  return true;
}

}  // namespace nyra::execute::interpreter
