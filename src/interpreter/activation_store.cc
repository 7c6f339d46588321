// The generic activation store: the scalar reference, and the translation of a plane into the
// vector forms' plain description.
#include "interpreter/activation_store.h"

#include <limits>

#include <glog/logging.h>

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

using Wide = __int128;

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Bounds past which the narrow form is not tried: every product below stays inside 128 bits.
constexpr std::int64_t kNarrowLimit = std::int64_t{1} << 40;

bool FitsInt32(Wide v) { return v >= kInt32Min && v <= kInt32Max; }
Wide Magnitude(Wide v) { return v < 0 ? -v : v; }

// The 32-bit form of a step whose input x lies in [lo, hi] (32-bit values), or false. Where the
// scalar steps do not wrap, the step is g(x - in_zp) + out_zp saturated to 9 bits, with
// g(c) = floor((c * M + H) / D) for M = significand * 2^left, D = 2^right, H = D / 2 (c itself
// for equal scales), which is monotonic in c: beyond the first c at which it saturates on either
// side every result equals that one's, so c is held to a range around the unsaturated ones.
bool NarrowStepOf(const quantized_ops::HwRequantizer& rq, std::int64_t in_zp, std::int64_t out_zp,
                  std::int64_t lo, std::int64_t hi, act_kernel::NarrowStep* step) {
  bool equal = false;
  std::int32_t significand = 0;
  int left = 0;
  int right = 0;
  if (!rq.Prepared(&equal, &significand, &left, &right)) return false;
  if (!equal && (left < 0 || left > 63 || right < 1 || right > 63)) return false;
  if (Magnitude(in_zp) > kNarrowLimit || Magnitude(out_zp) > kNarrowLimit) return false;
  const Wide m = equal ? Wide{1} : Wide{significand} * (Wide{1} << left);
  const int shift = equal ? 0 : right;
  const Wide d = Wide{1} << shift;
  const Wide h = d / 2;
  const Wide c_lo = Wide{lo} - in_zp;
  const Wide c_hi = Wide{hi} - in_zp;
  // The scalar steps form (c << left) * significand modulo 2^64, and add out_zp to the rounded
  // product: both must stay inside 64 bits for every c of the range.
  const Wide largest_c = std::max(Magnitude(c_lo), Magnitude(c_hi));
  if (Magnitude(m) > (Wide{1} << 80)) return false;
  constexpr Wide kLimit64 = Wide{1} << 62;
  if (largest_c * Magnitude(m) >= kLimit64) return false;
  const auto g = [&](Wide c) { return (c * m + h) >> shift; };
  // The smallest symmetric bound whose both ends saturate; past it every c saturates alike.
  const Wide low_end = Wide{-256} - out_zp;  // g at or below: -256
  const Wide high_end = Wide{255} - out_zp;  // g at or above: 255
  // With M > 0, g(b) at or above high_end holds every c >= b there; g(-b) at or below low_end
  // every c <= -b. M < 0 turns both round.
  const auto saturated = [&](Wide b) {
    const Wide above = g(m > 0 ? b : -b);
    const Wide below = g(m > 0 ? -b : b);
    return above >= high_end && below <= low_end;
  };
  Wide bound = largest_c;
  if (m != 0) {
    const double estimate =
        (static_cast<double>(std::max(Magnitude(low_end), Magnitude(high_end))) + 1.0) *
            static_cast<double>(d) / static_cast<double>(Magnitude(m)) +
        2.0;
    if (estimate < static_cast<double>(largest_c)) {
      bound = static_cast<Wide>(estimate);
      while (bound < largest_c && !saturated(bound)) bound *= 2;
      bound = std::min(bound, largest_c);
    }
  }
  const Wide held_lo = std::max(c_lo, -bound);
  const Wide held_hi = std::min(c_hi, bound);
  if (held_lo > held_hi || !FitsInt32(held_lo) || !FitsInt32(held_hi)) return false;
  const Wide g_lo = std::min(g(held_lo), g(held_hi));
  const Wide g_hi = std::max(g(held_lo), g(held_hi));
  if (!FitsInt32(g_lo + out_zp) || !FitsInt32(g_hi + out_zp)) return false;
  // g + K lies in [0, g_hi - g_lo] and its sum before the shift below 2^64.
  const Wide k = -g_lo;
  if ((g_hi - g_lo + 1) * d > (Wide{1} << 64)) return false;
  step->lo = static_cast<std::int32_t>(held_lo + in_zp);
  step->hi = static_cast<std::int32_t>(held_hi + in_zp);
  step->in_zp = static_cast<std::int32_t>(static_cast<std::uint32_t>(in_zp));
  step->out_zp = static_cast<std::int32_t>(static_cast<std::uint32_t>(out_zp));
  step->significand = significand;
  step->left = left;
  step->right = right;
  step->offset = static_cast<std::uint64_t>(h + k * d);
  step->add = static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(static_cast<std::int64_t>(out_zp - k))));
  step->equal = equal;
  return true;
}

// The 32-bit forms of a plane's steps, or false where one of them needs the 64-bit lanes.
bool NarrowPlaneOf(const ActStorePlane& p, act_kernel::Plane* k) {
  if (!NarrowStepOf(p.into, p.into_zero_point, 0, kInt32Min, kInt32Max, &k->narrow_into)) {
    return false;
  }
  // Each requantisation saturates to 9 bits: the tail's input is v or v + r.
  std::int64_t lo = -256;
  std::int64_t hi = 255;
  if (p.residual != nullptr) {
    const std::int64_t byte_lo = p.residual_signed ? -128 : 0;
    const std::int64_t byte_hi = p.residual_signed ? 127 : 255;
    if (!NarrowStepOf(p.residual_rq, p.residual_zero_point, 0, byte_lo, byte_hi,
                      &k->narrow_residual)) {
      return false;
    }
    if (p.before) {
      lo = -512;
      hi = 510;
    }
  }
  const GenericTail& t = p.tail;
  if (t.gate == GenericTail::Gate::kClip) {
    const std::int64_t upper = std::clamp<std::int64_t>(t.upper, kInt32Min, kInt32Max);
    k->upper32 = static_cast<std::int32_t>(upper);
    lo = std::max<std::int64_t>(std::min(lo, upper), 0);
    hi = std::max<std::int64_t>(std::min(hi, upper), 0);
  } else if (t.gate == GenericTail::Gate::kHardSwish) {
    // v * max(min(v + three, six), 0), each term inside 32 bits.
    if (Magnitude(t.three) > (std::int64_t{1} << 20) ||
        Magnitude(t.six) > (std::int64_t{1} << 20)) {
      return false;
    }
    k->three32 = static_cast<std::int32_t>(t.three);
    k->six32 = static_cast<std::int32_t>(t.six);
    const std::int64_t factor = std::max<std::int64_t>(t.six, 0);
    const std::int64_t largest = std::max(-lo, hi) * factor;
    lo = -largest;
    hi = largest;
  }
  if (t.leaky && !NarrowStepOf(t.negative, 0, t.out_zp, lo, hi, &k->narrow_negative)) return false;
  return NarrowStepOf(t.positive, 0, t.out_zp, lo, hi, &k->narrow_positive);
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

ActStoreSteps::StepKey ActStoreSteps::StepKeyOf(const quantized_ops::HwRequantizer& rq) {
  StepKey k;
  k.prepared = rq.Prepared(&k.equal, &k.significand, &k.left, &k.right);
  if (!k.prepared) k = StepKey{};
  return k;
}

ActStoreSteps::Key ActStoreSteps::KeyOf(const ActStorePlane& p) {
  Key k;
  k.bias = p.bias;
  k.into = StepKeyOf(p.into);
  k.residual_rq = StepKeyOf(p.residual_rq);
  k.negative = StepKeyOf(p.tail.negative);
  k.positive = StepKeyOf(p.tail.positive);
  k.into_zero_point = p.into_zero_point;
  k.residual = p.residual != nullptr;
  k.residual_signed = p.residual_signed;
  k.residual_zero_point = p.residual_zero_point;
  k.before = p.before;
  k.gate = p.tail.gate;
  k.upper = p.tail.upper;
  k.three = p.tail.three;
  k.six = p.tail.six;
  k.leaky = p.tail.leaky;
  k.out_zp = p.tail.out_zp;
  k.output_signed = p.output_signed;
  return k;
}

ActStoreSteps::ActStoreSteps(const ActStorePlane& p) : key_(KeyOf(p)) {
  act_kernel::Plane& k = kernel_;
  if (!StepOf(p.into, p.into_zero_point, 0, &k.into) ||
      !StepOf(p.tail.positive, 0, p.tail.out_zp, &k.positive)) {
    return;
  }
  if (p.tail.leaky && !StepOf(p.tail.negative, 0, p.tail.out_zp, &k.negative)) return;
  if (p.residual != nullptr && !StepOf(p.residual_rq, p.residual_zero_point, 0, &k.residual_step)) {
    return;
  }
  k.bias = p.bias;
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
  k.output_signed = p.output_signed;
  k.narrow = NarrowPlaneOf(p, &k);
  fast_ = true;
}

void ActStoreSteps::Store(const ActStorePlane& p, cpu::Isa isa) const {
  CHECK(fast_) << "ActStoreSteps::Store on steps the vector forms do not take";
  act_kernel::Plane k = kernel_;
  k.input = p.input;
  k.residual = p.residual;
  k.output = p.output;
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
}

bool StoreActPlaneFast(const ActStorePlane& p, cpu::Isa isa) {
  const ActStoreSteps steps(p);
  if (!steps.Fast()) return false;
  steps.Store(p, isa);
  return true;
}

}  // namespace nyra::execute::interpreter
