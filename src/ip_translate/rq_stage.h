// One requantisation stage of an activation pipeline lane, shared by the generations' models.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nyra::sim::model {

// One requantisation stage of one lane, for shifts below 64, with the shift resolved once:
// the product of x and the multiplier modulo 2^64, shifted left by a positive shift, then
// rounded off at 26 − shift fraction bits (at most 63) for a negative one, halves up.
class RqStage {
 public:
  RqStage() = default;
  RqStage(int32_t m, int shift)
      : m_(static_cast<uint64_t>(int64_t{m})),
        left_(shift > 0 ? shift : 0),
        right_(std::min(26 + (shift < 0 ? -shift : 0), 63)) {}
  // Whether a stage takes `shift`.
  static bool Takes(int shift) { return shift < 64; }
  int64_t operator()(int64_t x) const {
    const uint64_t p = (static_cast<uint64_t>(x) * m_) << left_;
    return static_cast<int64_t>(p + (uint64_t{1} << (right_ - 1))) >> right_;
  }
  uint64_t m() const { return m_; }
  int left() const { return left_; }
  int right() const { return right_; }

 private:
  uint64_t m_ = 0;
  int left_ = 0;
  int right_ = 26;
};

}  // namespace nyra::sim::model
