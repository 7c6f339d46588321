// The int8 activation runs. Each output position's lanes run with unchecked accesses when the
// position's addresses lie inside every lane, and with checked ones otherwise.
#include "ip_translate/orvik2c/act_run_execute.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu_isa.h"
#include "ip_translate/held_stage.h"
#include "ip_translate/rq_stage.h"
#include "ip_translate/separable_max_pool.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

// The smallest size of lanes 0 .. lanes - 1, 0 when one of them is missing.
template <typename T>
int64_t MinLaneSize(const std::vector<std::vector<T>>& mem, int channels) {
  if (channels <= 0) return 0;
  if (mem.size() < static_cast<size_t>(channels)) return 0;
  size_t least = mem[0].size();
  for (int i = 1; i < channels; ++i) least = std::min(least, mem[static_cast<size_t>(i)].size());
  return static_cast<int64_t>(least);
}

int64_t Limit(int64_t v, bool is_signed) {
  return is_signed ? std::clamp<int64_t>(v, -128, 127) : std::clamp<int64_t>(v, 0, 255);
}

int ByteValue(uint8_t byte, bool is_signed) {
  return is_signed ? int{static_cast<int8_t>(byte)} : int{byte};
}

// The comparison of result bytes with the reference tensor of one instruction.
class OutputCheck {
 public:
  OutputCheck(const ReferenceBuffers& buffers, const debug::Location& location,
              const ReferenceShapes& shapes, int channels, bool is_signed, bool print_offset)
      : buffers_(buffers),
        location_(location),
        shapes_(shapes),
        channels_(channels),
        is_signed_(is_signed),
        print_offset_(print_offset) {}

  bool enabled() const { return !buffers_.empty(); }

  // Element (h, w, lane i) with result byte r.
  void Check(uint32_t h, uint32_t w, int i, uint8_t r) {
    if (!ref_) {
      start_ = GetOutputTileStartOffset(location_, channels_);
      row_width_ = location_.tensor.shape.at(3);
      ref_.emplace(buffers_, shapes_, location_);
    }
    const int32_t idx = GetIndex(start_, static_cast<int32_t>(h), static_cast<int32_t>(w), i,
                                 row_width_, channels_);
    if (int64_t{channels_} * location_.pane + i < ref_->channels()) {
      const int want = ByteValue(*ref_->At(idx, 1), is_signed_);
      const int got = ByteValue(r, is_signed_);
      if (want != got) {
        std::cerr << "Output mismatch at " << passed_ << ", reference: " << want << ", got: " << got
                  << std::endl;
        std::cerr << "Node: " << location_.tensor.id << ", tile: " << location_.deps.otile
                  << ": (h=" << h << ", w= " << w << ", c=" << i << ")" << std::endl;
        if (print_offset_) {
          std::cerr << "Node: offset: " << start_ << ", ref_idx: " << idx << std::endl;
        }
        throw std::runtime_error("Output mismatch found during execution");
      }
    }
    ++passed_;
  }

 private:
  const ReferenceBuffers& buffers_;
  const debug::Location& location_;
  const ReferenceShapes& shapes_;
  int32_t channels_;
  bool is_signed_;
  bool print_offset_;
  std::optional<ReferenceTensor> ref_;
  int32_t start_ = 0;
  int32_t row_width_ = 0;
  int64_t passed_ = 0;
};

// ---- RunPipeline.

struct PipelineLanes {
  uint32_t acc_addr;
  uint32_t data_addr;
  uint32_t out_offset;  // output_stride x h + w, added to every output address
};

// The tables of one lane as the step form reads them: each entry where the pipeline uses it,
// checked when kChecked.
template <bool kChecked>
struct LaneTables {
  const ActState& t;
  size_t lane;
  int32_t bias() const { return TableAt<kChecked>(t.bias, lane); }
  int64_t rq(size_t slot, int64_t x) const {
    const int32_t m = TableAt<kChecked>(t.requant_multiplier[slot], lane);
    return Rq(x, m, TableAt<kChecked>(t.requant_shift[slot], lane));
  }
  int32_t offset() const { return TableAt<kChecked>(t.activation_offset, lane); }
  int32_t clip_max() const { return TableAt<kChecked>(t.activation_clip_max, lane); }
};

using model::RqStage;

// Rq(x, m, s) of one lane with the shifts of s resolved once: a shift of 64 or more leaves no
// product.
RqStage RqStageOf(int32_t m, int8_t s) { return s >= 64 ? RqStage(0, 0) : RqStage(m, s); }

// The table entries of one lane, as the tables hold them.
struct LaneEntries {
  LaneEntries(const ActState& t, size_t lane)
      : bias(t.bias[lane]),
        offset(t.activation_offset[lane]),
        clip_max(t.activation_clip_max[lane]) {
    for (size_t slot = 0; slot < 4; ++slot) {
      multiplier[slot] = t.requant_multiplier[slot][lane];
      shift[slot] = t.requant_shift[slot][lane];
    }
  }
  int32_t bias, offset, clip_max;
  std::array<int32_t, 4> multiplier;
  std::array<int8_t, 4> shift;
  friend bool operator==(const LaneEntries&, const LaneEntries&) = default;
};

// The same entries read once for all of a lane's positions.
struct LaneValues {
  explicit LaneValues(const LaneEntries& e)
      : bias_(e.bias), offset_(e.offset), clip_max_(e.clip_max) {
    for (size_t slot = 0; slot < 4; ++slot)
      rq_[slot] = RqStageOf(e.multiplier[slot], e.shift[slot]);
  }
  LaneValues(const ActState& t, size_t lane) : LaneValues(LaneEntries(t, lane)) {}
  int32_t bias() const { return bias_; }
  int64_t rq(size_t slot, int64_t x) const { return rq_[slot](x); }
  const RqStage& stage(size_t slot) const { return rq_[slot]; }
  int32_t offset() const { return offset_; }
  int32_t clip_max() const { return clip_max_; }

 private:
  int32_t bias_;
  int32_t offset_;
  int32_t clip_max_;
  RqStage rq_[4];
};

// What a pattern and the unit's function make of one position, lane independent.
struct PipelinePattern {
  PipelinePattern(const axo::RunPipeline& p, const ActState& t)
      : sel(p.pattern_selector),
        mode(sel >> 2),
        f(t.activation_type),
        bias_enable(t.bias_enable),
        is_signed(p.signed_output),
        zin3(t.requant_zero_point[3].first),
        zout3(t.requant_zero_point[3].second),
        zout0(t.requant_zero_point[0].second) {}
  uint32_t sel;
  uint32_t mode;
  uint32_t f;
  bool bias_enable;
  bool is_signed;
  int8_t zin3;
  int8_t zout3;
  int8_t zout0;
  friend bool operator==(const PipelinePattern&, const PipelinePattern&) = default;
};

// The result byte of one lane, whose table entries `tab` gives: `acc_at()` reads its
// accumulator word, `byte_at()` its data byte, each only when the pattern uses it, in the order
// of the tables' reads.
template <typename Tables, typename AccAt, typename ByteAt>
uint8_t PipelineResult(const PipelinePattern& k, const Tables& tab, AccAt acc_at, ByteAt byte_at) {
  int64_t o = 0;
  if ((k.sel & 1u) != 0) {
    int64_t x = acc_at();
    if (k.bias_enable) x += tab.bias();
    o = Clamp9(tab.rq(1, x));
  }
  int64_t q = 0;
  if (k.mode != 0) {
    const uint8_t byte = byte_at();
    const int64_t b = ByteValue(byte, k.is_signed);
    q = Clamp9(tab.rq(3, b - k.zin3) + k.zout3);
    if (k.mode == 1) o += q;
  }
  int64_t v = 0;
  bool zeroed = false;
  int64_t u = o;
  if ((k.f & 1u) != 0) u += tab.offset();
  if ((k.f & 2u) != 0) {
    u = u < 0 ? 0 : std::min<int64_t>(u, tab.clip_max());
  }
  if ((k.f & 4u) != 0) {
    if (k.mode == 2) {
      if ((k.sel & 2u) != 0) {
        u = static_cast<int64_t>(static_cast<uint64_t>(u) * static_cast<uint64_t>(q));
      } else {
        zeroed = true;
      }
    } else {
      u = static_cast<int64_t>(static_cast<uint64_t>(u) * static_cast<uint64_t>(o));
    }
  }
  if (!zeroed) {
    if ((k.sel & 2u) != 0) {
      const size_t slot = (k.f & 8u) != 0 && o <= 0 ? 2 : 0;
      v = Clamp9(tab.rq(slot, u) + k.zout0);
    }
    if (k.mode == 3) v += q;
  }
  return static_cast<uint8_t>(Limit(v, k.is_signed));
}

template <bool kChecked>
void PipelinePosition(const axo::RunPipeline& p, DumpTransaction& log, const ActState& t,
                      const AccMemory& acc_mem, DataMemory& data_mem, OutputCheck& check,
                      uint32_t h, uint32_t w, const PipelineLanes& at, int channels) {
  const PipelinePattern k(p, t);
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    const uint8_t result = PipelineResult(
        k, LaneTables<kChecked>{t, lane},
        [&] { return LaneAt<kChecked>(acc_mem, lane, at.acc_addr); },
        [&] { return LaneAt<kChecked>(data_mem, lane, at.data_addr); });
    if (check.enabled()) check.Check(h, w, i, result);
    for (const uint32_t a : p.output_addr) {
      LaneAt<kChecked>(data_mem, lane, a + at.out_offset) = result;
    }
    log.DoIt(i, at.out_offset, result, Target::Data);
  }
}

// ---- The vector form of the untraced run: a block of positions (eight, or four on AVX2) of one
// lane's row at once, on the compiler's vector extension, compiled for each instruction set by the
// functions below. Every step is the scalar step on 64-bit words (products modulo 2^64, the same
// shifts), so each position gives PipelineResult's byte.

#define NYRA_PIPELINE_INLINE inline __attribute__((always_inline))

// One lane's row (the pattern, the lane's entries, where its operands lie, and the outputs),
// and the lane's products that the 64-bit form adds.
struct PipelineRowArgs : model::rq_vectors::PipelineRow<PipelinePattern, LaneValues> {
  uint64_t bias_m;     // the bias (when enabled) × slot 1's multiplier
  uint64_t zin3_m;     // -(input zero point of slot 3) × slot 3's multiplier
  bool narrow_output;  // the inputs of slots 0 and 2 fit in 32 bits (RequantizedInputFits)
};

// The helpers take and give vectors by reference, which keeps them out of the calling
// convention of the file's default instruction set.
// out = Rq(x) of stage s.
template <typename Q>
NYRA_PIPELINE_INLINE void RqVector(const Q& x, const RqStage& s, Q& out) {
  using UQ = typename model::rq_vectors::Block<sizeof(Q) / 8>::UQ;
  const UQ p = ((UQ)x * s.m()) << s.left();
  out = (Q)(p + (uint64_t{1} << (s.right() - 1))) >> s.right();
}

// The products of inputs that fit in 32 bits (plus a lane's constant) take the narrow multiply
// of `Ops` (model::rq_vectors).
template <typename Ops>
NYRA_PIPELINE_INLINE void PipelineBlocksBody(const PipelineRowArgs& a) {
  using Block = model::rq_vectors::Block<Ops::kPositions>;
  using Q = typename Block::Q;
  using UQ = typename Block::UQ;
  constexpr size_t kN = Ops::kPositions;
  const PipelinePattern k = *a.k;
  const LaneValues& tab = *a.e;
  const bool reads_acc = (k.sel & 1u) != 0, requantises = (k.sel & 2u) != 0;
  const bool by_sign = (k.f & 8u) != 0;
  for (size_t w = 0; w < a.positions; w += kN) {
    const size_t n = std::min<size_t>(kN, a.positions - w);
    Q o{};
    // Whole blocks load their operands straight into registers: a copy of a run-time length
    // goes through the stack, and the vector load after the narrower stores waits for them.
    if (reads_acc) {
      typename Block::D words{};
      if (n == kN) {
        std::memcpy(&words, a.acc + w, sizeof(words));
      } else {
        std::memcpy(&words, a.acc + w, n * sizeof(int32_t));
      }
      const Q x = __builtin_convertvector(words, Q);
      Ops::RqNarrow(x, tab.stage(1), a.bias_m, o);
      Ops::Clamp(o, -256, 255);
    }
    Q q{};
    if (k.mode != 0) {
      typename Block::B bytes{};
      if (n == kN) {
        std::memcpy(&bytes, a.data + w, sizeof(bytes));
      } else {
        std::memcpy(&bytes, a.data + w, n);
      }
      const Q b = k.is_signed ? __builtin_convertvector((typename Block::S)bytes, Q)
                              : __builtin_convertvector(bytes, Q);
      Ops::RqNarrow(b, tab.stage(3), a.zin3_m, q);
      q += k.zout3;
      Ops::Clamp(q, -256, 255);
      if (k.mode == 1) o += q;
    }
    Q u = o;
    if ((k.f & 1u) != 0) u += tab.offset();
    if ((k.f & 2u) != 0) {
      Q below = u;
      Ops::Min(below, tab.clip_max());
      Ops::Below(u, 0, Q{}, below);
      u = below;
    }
    bool zeroed = false;
    if ((k.f & 4u) != 0) {
      if (k.mode == 2) {
        if (requantises) {
          u = (Q)((UQ)u * (UQ)q);
        } else {
          zeroed = true;
        }
      } else {
        u = (Q)((UQ)u * (UQ)o);
      }
    }
    Q v{};
    if (!zeroed) {
      if (requantises) {
        Q negative;
        if (a.narrow_output) {
          Ops::RqNarrow(u, tab.stage(0), 0, v);
          if (by_sign) Ops::RqNarrow(u, tab.stage(2), 0, negative);
        } else {
          RqVector(u, tab.stage(0), v);
          if (by_sign) RqVector(u, tab.stage(2), negative);
        }
        if (by_sign) Ops::Below(o, 1, negative, v);
        v += k.zout0;
        Ops::Clamp(v, -256, 255);
      }
      if (k.mode == 3) v += q;
    }
    model::rq_vectors::StoreOutputBytes<Ops>(v, k.is_signed, n, a.outputs, a.output_count, a.lane,
                                             a.out_row + w);
  }
}

__attribute__((target("avx2"))) void PipelineBlocksAvx2(const PipelineRowArgs& a) {
  PipelineBlocksBody<model::rq_vectors::Avx2>(a);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void PipelineBlocksAvx512(
    const PipelineRowArgs& a) {
  PipelineBlocksBody<model::rq_vectors::Avx512>(a);
}

#undef NYRA_PIPELINE_INLINE

// ---- The 32-bit form of the untraced run on AVX2: eight positions of one lane's row in one
// register. Each requantisation here is Clamp9(g(c) + z), g(c) = floor((c M + H) / D) for
// M = m 2^left, D = 2^right, H = D / 2, of an input c whose every value the pattern can reach
// gives a product inside 62 bits: there the 64-bit steps do not wrap, and g is monotonic in c,
// so that past the first c at which the result saturates on either side it stays saturated.
// A lane whose steps or intermediate values do not all fit takes the 64-bit form.

// One requantisation in 32-bit lanes: the raw input x (an int32) held to [lo, hi], c = x + in,
// the exact product c m, shifted left by `left`, plus `offset` (the rounding half and K D, which
// makes every sum non-negative) and shifted right by `right`: g + K, and g + z = that + add.
//
// With `small`, every held c lies within ±(2^15 − 1) and the product is taken apart instead, in
// 32-bit words only. The stage then shifts c m right by e = right − left (17 to 46) with the
// half rounding up: g = (c m + 2^(e−1)) >> e, the left shift of the product only scaling the
// divisor. With m = mh 2^16 + ml (ml the low 16 bits, unsigned), c m + 2^(e−1) = (c mh + round)
// 2^16 + c ml for round = 2^(e−17), so g = (c mh + round + (c ml >> 16)) >> (e − 16), every
// step exact in 32 bits: |c mh| < 2^30, round <= 2^29, |c ml| < 2^31.
struct NarrowStage {
  int32_t lo = 0, hi = 0, in = 0;
  int32_t m = 0;
  int left = 0, right = 1;
  uint64_t offset = 0;
  int32_t add = 0;
  bool small = false;
  int32_t mh = 0, ml = 0, round = 0;
  int shift = 0;
  int32_t z = 0;  // modulo 2^32
};

using Wide = __int128;

Wide Magnitude(Wide v) { return v < 0 ? -v : v; }
bool FitsInt32(Wide v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The 32-bit form of Clamp9(s(x + in) + z) for raw inputs x in [x_lo, x_hi] (32-bit values), or
// false.
bool NarrowStageOf(const RqStage& s, int64_t in, int64_t z, int64_t x_lo, int64_t x_hi,
                   NarrowStage* out) {
  const Wide m = static_cast<int64_t>(s.m());
  const Wide big_m = m * (Wide{1} << s.left());
  const int right = s.right();
  const Wide d = Wide{1} << right;
  const Wide h = d / 2;
  const Wide c_lo = Wide{x_lo} + in, c_hi = Wide{x_hi} + in;
  const Wide largest_c = std::max(Magnitude(c_lo), Magnitude(c_hi));
  if (largest_c * Magnitude(big_m) >= (Wide{1} << 62)) return false;
  const auto g = [&](Wide c) { return (c * big_m + h) >> right; };
  // A bound b past which (|c| >= b) every result is saturated: |M| b at least (|T| + 1) D for
  // the farther target T, found from the bit lengths and checked exactly.
  const Wide top = 255 - Wide{z}, bottom = -256 - Wide{z};
  Wide held_lo = c_lo, held_hi = c_hi;
  // Inputs that reach no further than 2^16 are held where they lie.
  if (big_m != 0 && largest_c >= (Wide{1} << 16)) {
    const auto target = static_cast<uint64_t>(std::max(Magnitude(top), Magnitude(bottom)) + 1);
    const int length = 64 - __builtin_clzll(target);
    const int floor_log = 63 - __builtin_clzll(static_cast<uint64_t>(Magnitude(m))) + s.left();
    const int k = std::max(0, right + length - floor_log + 1);
    if (k < 40) {
      const Wide b = Wide{1} << k;
      const Wide up = g(big_m > 0 ? b : -b), down = g(big_m > 0 ? -b : b);
      if (up >= top && down <= bottom) {
        held_lo = std::max(c_lo, -b);
        held_hi = std::min(c_hi, b);
      }
    }
  }
  if (held_lo > held_hi || !FitsInt32(held_lo) || !FitsInt32(held_hi)) return false;
  const Wide g_lo = std::min(g(held_lo), g(held_hi));
  const Wide g_hi = std::max(g(held_lo), g(held_hi));
  if (!FitsInt32(g_lo + z) || !FitsInt32(g_hi + z)) return false;
  if ((g_hi - g_lo + 1) * d > (Wide{1} << 64)) return false;
  const Wide k = -g_lo;
  out->lo = static_cast<int32_t>(held_lo - in);
  out->hi = static_cast<int32_t>(held_hi - in);
  out->in = static_cast<int32_t>(in);
  out->m = static_cast<int32_t>(static_cast<int64_t>(s.m()));
  out->left = s.left();
  out->right = right;
  out->offset = static_cast<uint64_t>(h + k * d);
  out->add = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(z - k)));
  const int e = right - s.left();
  out->small =
      std::max(Magnitude(held_lo), Magnitude(held_hi)) < (Wide{1} << 15) && e >= 17 && e <= 46;
  if (out->small) {
    out->ml = out->m & 0xFFFF;
    out->mh = (out->m - out->ml) / (1 << 16);
    out->round = int32_t{1} << (e - 17);
    out->shift = e - 16;
    out->z = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(z)));
  }
  return true;
}

// The stages of one lane's 32-bit form.
struct NarrowLane {
  NarrowStage first;   // slot 1: the accumulator word plus the bias
  NarrowStage data;    // slot 3: the data byte less its zero point, plus the output's
  NarrowStage second;  // slot 0: the working value, plus the output zero point
  NarrowStage sign;    // slot 2, for a working value whose first operand is not positive
};

// The lane's 32-bit form for pattern `k`, or false where one of its values may leave 32 bits or
// a step needs the 64-bit lanes. Tracks each value's range as PipelineResult forms it.
bool NarrowLaneOf(const PipelinePattern& k, const LaneValues& tab, NarrowLane* out) {
  const bool reads_acc = (k.sel & 1u) != 0, requantises = (k.sel & 2u) != 0;
  const int64_t kWordMin = std::numeric_limits<int32_t>::min();
  const int64_t kWordMax = std::numeric_limits<int32_t>::max();
  if (reads_acc && !NarrowStageOf(tab.stage(1), k.bias_enable ? tab.bias() : 0, 0, kWordMin,
                                  kWordMax, &out->first)) {
    return false;
  }
  int64_t o_lo = reads_acc ? -256 : 0, o_hi = reads_acc ? 255 : 0;
  if (k.mode != 0) {
    if (!NarrowStageOf(tab.stage(3), -int64_t{k.zin3}, k.zout3, k.is_signed ? -128 : 0,
                       k.is_signed ? 127 : 255, &out->data)) {
      return false;
    }
    if (k.mode == 1) {
      o_lo -= 256;
      o_hi += 255;
    }
  }
  int64_t lo = o_lo, hi = o_hi;
  if ((k.f & 1u) != 0) {
    lo += tab.offset();
    hi += tab.offset();
    if (lo < kWordMin || hi > kWordMax) return false;
  }
  if ((k.f & 2u) != 0) {
    lo = std::min<int64_t>(0, tab.clip_max());
    hi = std::max<int64_t>(0, tab.clip_max());
  }
  if ((k.f & 4u) != 0) {
    if (k.mode == 2 && !requantises) return true;  // zeroed: the product is not used
    const int64_t f_lo = k.mode == 2 ? -256 : o_lo, f_hi = k.mode == 2 ? 255 : o_hi;
    const int64_t corners[4] = {lo * f_lo, lo * f_hi, hi * f_lo, hi * f_hi};
    lo = *std::min_element(corners, corners + 4);
    hi = *std::max_element(corners, corners + 4);
    if (lo < kWordMin || hi > kWordMax) return false;
  }
  if (!requantises) return true;
  if (!NarrowStageOf(tab.stage(0), 0, k.zout0, lo, hi, &out->second)) return false;
  return (k.f & 8u) == 0 || NarrowStageOf(tab.stage(2), 0, k.zout0, lo, hi, &out->sign);
}

// The lanes' 32-bit forms (NarrowLaneOf) of the runs before, by lane, with the pattern and the
// entries each was worked out from: the runs of one block of output channels share their
// tables, and working out a lane's form costs about as much as a row of a few dozen positions.
class NarrowLanes {
 public:
  // The form of `lane` for pattern `k` and entries `entries` (whose values `tab` holds), or
  // null where the lane takes the 64-bit form.
  const NarrowLane* For(const PipelinePattern& k, const LaneEntries& entries, const LaneValues& tab,
                        size_t lane) {
    if (pattern_ != k) {
      pattern_ = k;
      lanes_.clear();
    }
    if (lanes_.size() <= lane) lanes_.resize(lane + 1);
    std::optional<Lane>& kept = lanes_[lane];
    if (!kept || !(kept->entries == entries)) {
      kept = Lane{entries, {}, false};
      kept->fits = NarrowLaneOf(k, tab, &kept->narrow);
    }
    return kept->fits ? &kept->narrow : nullptr;
  }

 private:
  struct Lane {
    LaneEntries entries;
    NarrowLane narrow;
    bool fits;
  };
  std::optional<PipelinePattern> pattern_;
  std::vector<std::optional<Lane>> lanes_;
};

// Clamp9(g(c) + z) of eight raw inputs; without `held`, g(c) + z itself (which the caller
// then holds to a narrower range).
__attribute__((target("avx2"))) inline __m256i NarrowRq(__m256i x, const NarrowStage& s,
                                                        bool held = true) {
  x = _mm256_min_epi32(_mm256_max_epi32(x, _mm256_set1_epi32(s.lo)), _mm256_set1_epi32(s.hi));
  const __m256i c = _mm256_add_epi32(x, _mm256_set1_epi32(s.in));
  if (s.small) {
    const __m256i high = _mm256_mullo_epi32(c, _mm256_set1_epi32(s.mh));
    const __m256i low = _mm256_srai_epi32(_mm256_mullo_epi32(c, _mm256_set1_epi32(s.ml)), 16);
    const __m256i t = _mm256_add_epi32(_mm256_add_epi32(high, _mm256_set1_epi32(s.round)), low);
    const __m256i g = _mm256_sra_epi32(t, _mm_cvtsi32_si128(s.shift));
    const __m256i v = _mm256_add_epi32(g, _mm256_set1_epi32(s.z));
    if (!held) return v;
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(-256)), _mm256_set1_epi32(255));
  }
  const __m256i m = _mm256_set1_epi32(s.m);
  const __m128i left = _mm_cvtsi32_si128(s.left), right = _mm_cvtsi32_si128(s.right);
  const __m256i offset = _mm256_set1_epi64x(static_cast<int64_t>(s.offset));
  __m256i even = _mm256_mul_epi32(c, m);
  __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(c, 32), m);
  even = _mm256_srl_epi64(_mm256_add_epi64(_mm256_sll_epi64(even, left), offset), right);
  odd = _mm256_srl_epi64(_mm256_add_epi64(_mm256_sll_epi64(odd, left), offset), right);
  const __m256i g = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i v = _mm256_add_epi32(g, _mm256_set1_epi32(s.add));
  if (!held) return v;
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(-256)), _mm256_set1_epi32(255));
}

// The first n (below eight) words at p under a mask, zero past them: a row's last block of
// positions reads nothing past the row, without a copy of run-time length.
__attribute__((target("avx2"))) inline __m256i LeadingWords(const int32_t* p, size_t n) {
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_maskload_epi32(p, mask);
}

// The first n (below eight) bytes at p, zero past them, in 4-, 2- and 1-byte steps.
inline uint64_t LeadingBytes(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  size_t k = 0;
  if ((n & 4) != 0) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    v = x;
    k = 4;
  }
  if ((n & 2) != 0) {
    uint16_t x;
    std::memcpy(&x, p + k, 2);
    v |= uint64_t{x} << (8 * k);
    k += 2;
  }
  if ((n & 1) != 0) v |= uint64_t{p[k]} << (8 * k);
  return v;
}

// The low n (below eight) bytes of v at p, in 4-, 2- and 1-byte steps.
inline void PutLeadingBytes(uint8_t* p, uint64_t v, size_t n) {
  size_t k = 0;
  if ((n & 4) != 0) {
    const auto x = static_cast<uint32_t>(v);
    std::memcpy(p, &x, 4);
    k = 4;
  }
  if ((n & 2) != 0) {
    const auto x = static_cast<uint16_t>(v >> (8 * k));
    std::memcpy(p + k, &x, 2);
    k += 2;
  }
  if ((n & 1) != 0) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// One lane's rows in the 32-bit form, row after row: PipelineBlocksBody's steps on eight
// positions a block. Row r of the accumulator words, the data bytes and the outputs lies
// r × acc_pitch, r × data_pitch and r × out_pitch past those of row 0 (`a`). One call takes
// every row, so that the lane's stages, pattern and output addresses are set up once.
// With kFixed, the pattern selector and the unit's function are kSel and kF (the caller has
// checked), so that the steps the pattern skips leave no test in the loop; otherwise they are
// read from the pattern.
template <bool kFixed, uint32_t kSel, uint32_t kF>
__attribute__((target("avx2"))) void PipelineNarrowRows(const PipelineRowArgs& a,
                                                        const NarrowLane& stages, size_t rows,
                                                        size_t acc_pitch, size_t data_pitch,
                                                        size_t out_pitch) {
  constexpr size_t kN = 8;
  // Copies, which the byte stores cannot alias.
  const NarrowLane s = stages;
  const PipelinePattern k = *a.k;
  const uint32_t sel = kFixed ? kSel : k.sel, f = kFixed ? kF : k.f, mode = sel >> 2;
  const int32_t offset = a.e->offset(), clip_max = a.e->clip_max();
  const size_t positions = a.positions, output_count = a.output_count;
  const uint32_t* const outputs = a.outputs;
  const uint32_t first_output = output_count != 0 ? outputs[0] : 0;
  const bool reads_acc = (sel & 1u) != 0, requantises = (sel & 2u) != 0;
  const bool by_sign = (f & 8u) != 0;
  const __m256i zero = _mm256_setzero_si256();
  for (size_t r = 0; r < rows; ++r) {
    const int32_t* const acc = a.acc != nullptr ? a.acc + r * acc_pitch : nullptr;
    const uint8_t* const data = a.data != nullptr ? a.data + r * data_pitch : nullptr;
    uint8_t* const lane = a.lane + a.out_row + r * out_pitch;
    for (size_t w = 0; w < positions; w += kN) {
      const size_t n = std::min<size_t>(kN, positions - w);
      __m256i o = zero;
      if (reads_acc) {
        const __m256i words = n == kN
                                  ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + w))
                                  : LeadingWords(acc + w, n);
        o = NarrowRq(words, s.first);
      }
      __m256i q = zero;
      if (mode != 0) {
        uint64_t bytes = 0;
        if (n == kN) {
          std::memcpy(&bytes, data + w, kN);
        } else {
          bytes = LeadingBytes(data + w, n);
        }
        const __m128i b = _mm_cvtsi64_si128(static_cast<int64_t>(bytes));
        q = NarrowRq(k.is_signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b), s.data);
        if (mode == 1) o = _mm256_add_epi32(o, q);
      }
      __m256i u = o;
      if ((f & 1u) != 0) u = _mm256_add_epi32(u, _mm256_set1_epi32(offset));
      if ((f & 2u) != 0) {
        const __m256i below = _mm256_min_epi32(u, _mm256_set1_epi32(clip_max));
        u = _mm256_blendv_epi8(below, zero, _mm256_cmpgt_epi32(zero, u));
      }
      bool zeroed = false;
      if ((f & 4u) != 0) {
        if (mode == 2) {
          if (requantises) {
            u = _mm256_mullo_epi32(u, q);
          } else {
            zeroed = true;
          }
        } else {
          u = _mm256_mullo_epi32(u, o);
        }
      }
      __m256i v = zero;
      if (!zeroed) {
        if (requantises) {
          // Held to 9 bits only where the data is added after: the byte's own bound below
          // holds any other value as that would.
          const bool held = mode == 3;
          v = NarrowRq(u, s.second, held);
          if (by_sign) {
            v = _mm256_blendv_epi8(v, NarrowRq(u, s.sign, held),
                                   _mm256_cmpgt_epi32(_mm256_set1_epi32(1), o));
          }
        }
        if (mode == 3) v = _mm256_add_epi32(v, q);
      }
      // Each word held to the output's range by the saturating packs, to 16 bits and then to
      // bytes; the eight bytes in order in the low 64 bits.
      const __m256i halves = _mm256_packs_epi32(v, v);
      const __m256i held_bytes =
          k.is_signed ? _mm256_packs_epi16(halves, halves) : _mm256_packus_epi16(halves, halves);
      const __m128i bytes = _mm256_castsi256_si128(
          _mm256_permutevar8x32_epi32(held_bytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0)));
      if (n == kN) {
        if (output_count == 1) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(lane + first_output + w), bytes);
          continue;
        }
        for (size_t j = 0; j < output_count; ++j) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(lane + outputs[j] + w), bytes);
        }
      } else {
        const auto out = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
        for (size_t j = 0; j < output_count; ++j) PutLeadingBytes(lane + outputs[j] + w, out, n);
      }
    }
  }
}

// PipelineNarrowRows of the pattern, the two patterns of a network's plain and residual layers
// (requantised accumulators; the data added and clipped at 0) in their fixed forms.
__attribute__((target("avx2"))) void PipelineNarrowAvx2(const PipelineRowArgs& a,
                                                        const NarrowLane& stages, size_t rows,
                                                        size_t acc_pitch, size_t data_pitch,
                                                        size_t out_pitch) {
  const PipelinePattern& k = *a.k;
  if (k.sel == 3 && k.f == 0) {
    PipelineNarrowRows<true, 3, 0>(a, stages, rows, acc_pitch, data_pitch, out_pitch);
  } else if (k.sel == 7 && k.f == 2) {
    PipelineNarrowRows<true, 7, 2>(a, stages, rows, acc_pitch, data_pitch, out_pitch);
  } else {
    PipelineNarrowRows<false, 0, 0>(a, stages, rows, acc_pitch, data_pitch, out_pitch);
  }
}

// Whether blocks of eight positions, each read whole before its outputs are written (output
// after output), leave what position after position leaves: no output of a row lands one to
// seven places past the data it reads in the same row, and no later output address lies one
// to seven places past an earlier one. Blocks of four keep the order wherever blocks of eight
// do.
bool BlocksKeepTheOrder(const axo::RunPipeline& p) {
  const std::vector<uint32_t>& outputs = p.output_addr;
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      const int64_t d = int64_t{outputs[j]} - int64_t{outputs[i]};
      if (d >= 1 && d <= 7) return false;
    }
  }
  if ((p.pattern_selector >> 2) == 0) return true;
  for (uint32_t h = 0; h < p.input0_height; ++h) {
    for (const uint32_t a : outputs) {
      const int64_t d = int64_t{a} + int64_t{p.output_stride} * h -
                        (int64_t{p.input1_addr} + int64_t{p.input1_width} * h);
      if (d >= 1 && d <= 7) return false;
    }
  }
  return true;
}

// The untraced, uncompared run whose every position fits: lane after lane, each lane's
// positions in the order of the position loop, so that an output overwriting a later input
// does so as it does position by position (lanes never share a word). The pattern, the lane's
// entries and the addresses are held in locals, which the byte stores cannot change. On AVX2
// and AVX-512, rows run a block of positions at a time where that keeps the order.
void PipelineLanesInPlace(const axo::RunPipeline& p, const ActState& t, const AccMemory& acc_mem,
                          DataMemory& data_mem, int channels, cpu::Isa isa) {
  const PipelinePattern k(p, t);
  const size_t height = p.input0_height, width = p.input0_width;
  const size_t acc_base = p.input0_addr, data_base = p.input1_addr;
  const size_t data_width = p.input1_width, out_stride = p.output_stride;
  const std::vector<uint32_t> outputs = p.output_addr;
  const size_t first_output = outputs.empty() ? 0 : outputs[0];
  const bool reads_acc = (k.sel & 1u) != 0, reads_data = k.mode != 0;
  void (*blocks_fn)(const PipelineRowArgs&) = nullptr;
  if (isa == cpu::Isa::kAvx512) blocks_fn = PipelineBlocksAvx512;
  if (isa == cpu::Isa::kAvx2) blocks_fn = PipelineBlocksAvx2;
  if (blocks_fn != nullptr && BlocksKeepTheOrder(p)) {
    // Kept by the thread from run to run: a lane's form is taken only for the pattern and
    // entries it was worked out from.
    thread_local NarrowLanes forms;
    // Rows that follow each other in every operand run as one.
    const bool one_row = out_stride == width && (!reads_data || data_width == width) && height > 1;
    const size_t rows = one_row ? 1 : height;
    const size_t row_positions = one_row ? height * width : width;
    for (int i = 0; i < channels; ++i) {
      const auto lane = static_cast<size_t>(i);
      const int32_t* acc = acc_mem[lane].data();
      uint8_t* data = data_mem[lane].data();
      const LaneEntries entries(t, lane);
      const LaneValues tab(entries);
      const NarrowLane* narrow =
          isa != cpu::Isa::kGeneric ? forms.For(k, entries, tab, lane) : nullptr;
      if (narrow != nullptr) {
        // The 32-bit form adds none of the 64-bit form's products.
        const PipelineRowArgs args{{&k, &tab, reads_acc ? acc + acc_base : nullptr,
                                    reads_data ? data + data_base : nullptr, data, outputs.data(),
                                    outputs.size(), 0, row_positions},
                                   0,
                                   0,
                                   false};
        PipelineNarrowAvx2(args, *narrow, rows, width, data_width, out_stride);
        continue;
      }
      const uint64_t bias_m =
          model::rq_vectors::AddTimesM(k.bias_enable ? tab.bias() : 0, tab.stage(1));
      const uint64_t zin3_m = model::rq_vectors::AddTimesM(-k.zin3, tab.stage(3));
      const bool narrow_output =
          model::RequantizedInputFits(k.sel, k.f, tab.offset(), tab.clip_max());
      for (size_t h = 0; h < rows; ++h) {
        const PipelineRowArgs args{{&k, &tab, reads_acc ? acc + acc_base + h * width : nullptr,
                                    reads_data ? data + data_base + h * data_width : nullptr, data,
                                    outputs.data(), outputs.size(), out_stride * h, row_positions},
                                   bias_m,
                                   zin3_m,
                                   narrow_output};
        blocks_fn(args);
      }
    }
    return;
  }
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    const int32_t* acc = acc_mem[lane].data();
    uint8_t* data = data_mem[lane].data();
    const LaneValues tab(t, lane);
    for (size_t h = 0; h < height; ++h) {
      const size_t acc_row = acc_base + h * width;
      const size_t data_row = data_base + h * data_width;
      const size_t out_row = out_stride * h;
      if (outputs.size() == 1) {
        const size_t out = first_output + out_row;
        for (size_t w = 0; w < width; ++w) {
          data[out + w] = PipelineResult(
              k, tab, [&] { return acc[acc_row + w]; }, [&] { return data[data_row + w]; });
        }
        continue;
      }
      for (size_t w = 0; w < width; ++w) {
        const uint8_t result = PipelineResult(
            k, tab, [&] { return acc[acc_row + w]; }, [&] { return data[data_row + w]; });
        for (const uint32_t a : outputs) data[a + out_row + w] = result;
      }
    }
  }
}

// ---- RunScale.

template <bool kChecked>
void ScalePosition(const axo::RunScale& s, DumpTransaction& log, DataMemory& data_mem,
                   OutputCheck& check, uint32_t y, uint32_t x, const uint32_t (&src)[4],
                   const int32_t (&weights)[2], const int32_t (&bits)[2], int channels) {
  const uint32_t out = y * s.output_width + x;
  const auto lerp = [](int32_t a, int32_t b, int32_t weight, int32_t precision) {
    const int64_t product = static_cast<int64_t>((b - a) * weight);
    return a +
           static_cast<int32_t>((product + (int64_t{1} << (14 - precision))) >> (15 - precision));
  };
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    int32_t p[4];
    for (int k = 0; k < 4; ++k)
      p[k] = ByteValue(LaneAt<kChecked>(data_mem, lane, src[k]), s.signed_input);
    const int32_t top = lerp(p[0], p[1], weights[0], bits[0]);
    const int32_t bottom = lerp(p[2], p[3], weights[0], bits[0]);
    const int32_t value = lerp(top, bottom, weights[1], bits[1]);
    const auto result = static_cast<uint8_t>(Limit(value, s.signed_input));
    if (check.enabled()) check.Check(y, x, i, result);
    for (const uint32_t a : s.output_addr) LaneAt<kChecked>(data_mem, lane, a + out) = result;
    log.DoIt(i, out, result, Target::Data);
  }
}

// ---- RunMaxPool.

template <bool kChecked>
void MaxPoolPosition(const axo::RunMaxPool& m, DumpTransaction& log, DataMemory& data_mem,
                     uint32_t y, uint32_t x, int channels) {
  const uint32_t out = y * m.output_width + x;
  const auto pad = static_cast<uint8_t>(m.pad_value & 0xFFu);
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    int best = m.signed_input ? -128 : 0;
    for (uint32_t k = 0; k < m.pool_height; ++k) {
      const int64_t g = int64_t{y} * m.y_stride + k - int64_t{m.top_pad};
      for (uint32_t j = 0; j < m.pool_width; ++j) {
        const int64_t c = int64_t{x} * m.x_stride + j - int64_t{m.left_pad};
        const bool outside = g < 0 || g >= m.input_height || c < 0 || c >= m.input_width;
        const uint8_t byte =
            outside
                ? pad
                : LaneAt<kChecked>(data_mem, lane,
                                   static_cast<uint32_t>(m.input_addr + m.input_stride * g + c));
        best = std::max(best, ByteValue(byte, m.signed_input));
      }
    }
    const auto result = static_cast<uint8_t>(best);
    for (const uint32_t a : m.output_addr) LaneAt<kChecked>(data_mem, lane, a + out) = result;
    log.DoIt(i, out, result, Target::Data);
  }
}

// The untraced form of a run whose every position fits: lane after lane, each lane's positions
// in order. A lane's reads and writes keep their order and lanes never meet, so every byte is
// the one the position-by-position form leaves, also where the outputs overlap the input.
void MaxPoolLanes(const axo::RunMaxPool& m, DataMemory& data_mem, int channels) {
  const auto pad = static_cast<uint8_t>(m.pad_value & 0xFFu);
  const int floor = m.signed_input ? -128 : 0;
  for (int i = 0; i < channels; ++i) {
    uint8_t* lane = data_mem[static_cast<size_t>(i)].data();
    for (uint32_t y = 0; y < m.output_height; ++y) {
      for (uint32_t x = 0; x < m.output_width; ++x) {
        int best = floor;
        for (uint32_t k = 0; k < m.pool_height; ++k) {
          const int64_t g = int64_t{y} * m.y_stride + k - int64_t{m.top_pad};
          const bool row_outside = g < 0 || g >= m.input_height;
          const uint8_t* row = lane + m.input_addr + (row_outside ? 0 : m.input_stride * g);
          for (uint32_t j = 0; j < m.pool_width; ++j) {
            const int64_t c = int64_t{x} * m.x_stride + j - int64_t{m.left_pad};
            const bool outside = row_outside || c < 0 || c >= m.input_width;
            best = std::max(best, ByteValue(outside ? pad : row[c], m.signed_input));
          }
        }
        const auto result = static_cast<uint8_t>(best);
        const uint32_t out = y * m.output_width + x;
        for (const uint32_t a : m.output_addr) lane[a + out] = result;
      }
    }
  }
}

// Whether every output address of the position lies below `size`.
bool OutputsBelow(const std::vector<uint32_t>& outputs, int64_t offset, int64_t size) {
  return std::all_of(outputs.begin(), outputs.end(),
                     [&](uint32_t a) { return int64_t{a} + offset < size; });
}

}  // namespace

int64_t Rq(int64_t x, int32_t m, int8_t s) {
  uint64_t p = static_cast<uint64_t>(x) * static_cast<uint64_t>(int64_t{m});
  if (s > 0) p = s < 64 ? p << s : 0;
  const int r = std::min(26 + (s < 0 ? -int{s} : 0), 63);
  return static_cast<int64_t>(p + (uint64_t{1} << (r - 1))) >> r;
}

int64_t Clamp9(int64_t y) { return std::clamp<int64_t>(y, -256, 255); }

void ExecuteI8RunPipeline(const axo::RunPipeline& instr, DumpTransaction& log,
                          const ActState& state, const AccMemory& acc_mem, DataMemory& data_mem,
                          const ReferenceBuffers& buffers, const debug::Location& location,
                          const ReferenceShapes& shapes, int channels, cpu::Isa isa) {
  OutputCheck check(buffers, location, shapes, channels, instr.signed_output, true);
  const int64_t acc_size = MinLaneSize(acc_mem, channels);
  const int64_t data_size = MinLaneSize(data_mem, channels);
  const bool reads_acc = (instr.pattern_selector & 1u) != 0;
  const bool reads_data = (instr.pattern_selector >> 2) != 0;
  const bool tables =
      state.bias.size() >= static_cast<size_t>(channels) &&
      state.activation_offset.size() >= static_cast<size_t>(channels) &&
      state.activation_clip_max.size() >= static_cast<size_t>(channels) &&
      std::all_of(state.requant_multiplier.begin(), state.requant_multiplier.end(),
                  [&](const auto& v) { return v.size() >= static_cast<size_t>(channels); }) &&
      std::all_of(state.requant_shift.begin(), state.requant_shift.end(),
                  [&](const auto& v) { return v.size() >= static_cast<size_t>(channels); });
  if (tables && !check.enabled() && !log.enabled() && instr.input0_height > 0 &&
      instr.input0_width > 0 && acc_mem.size() >= static_cast<size_t>(channels) &&
      data_mem.size() >= static_cast<size_t>(channels)) {
    // The last position holds the largest address of every operand.
    const int64_t h = instr.input0_height - 1, w = instr.input0_width - 1;
    const int64_t acc = int64_t{instr.input0_addr} + h * instr.input0_width + w;
    const int64_t data = int64_t{instr.input1_addr} + h * instr.input1_width + w;
    const int64_t out = int64_t{instr.output_stride} * h + w;
    if ((!reads_acc || acc < acc_size) && (!reads_data || data < data_size) &&
        OutputsBelow(instr.output_addr, out, data_size)) {
      PipelineLanesInPlace(instr, state, acc_mem, data_mem, channels, isa);
      return;
    }
  }
  for (uint32_t h = 0; h < instr.input0_height; ++h) {
    for (uint32_t w = 0; w < instr.input0_width; ++w) {
      const int64_t acc = int64_t{instr.input0_addr} + int64_t{h} * instr.input0_width + w;
      const int64_t data = int64_t{instr.input1_addr} + int64_t{h} * instr.input1_width + w;
      const int64_t out = int64_t{instr.output_stride} * h + w;
      const PipelineLanes at{static_cast<uint32_t>(acc), static_cast<uint32_t>(data),
                             static_cast<uint32_t>(out)};
      const bool fits = tables && (!reads_acc || acc < acc_size) &&
                        (!reads_data || data < data_size) &&
                        OutputsBelow(instr.output_addr, out, data_size);
      if (fits) {
        PipelinePosition<false>(instr, log, state, acc_mem, data_mem, check, h, w, at, channels);
      } else {
        PipelinePosition<true>(instr, log, state, acc_mem, data_mem, check, h, w, at, channels);
      }
    }
  }
}

void ExecuteI8RunScale(const axo::RunScale& instr, DumpTransaction& log, const ActState& state,
                       DataMemory& data_mem, const ReferenceBuffers& buffers,
                       const debug::Location& location, const ReferenceShapes& shapes,
                       int channels) {
  OutputCheck check(buffers, location, shapes, channels, instr.signed_input, false);
  const int64_t data_size = MinLaneSize(data_mem, channels);
  const auto precision = [](uint8_t bits) {
    if (bits > 14) {
      throw std::invalid_argument("RunScale: scale precision " + std::to_string(bits) +
                                  " outside 0 .. 14");
    }
    return int32_t{bits};
  };
  for (uint32_t y = 0; y < instr.output_height; ++y) {
    for (uint32_t x = 0; x < instr.output_width; ++x) {
      if (channels <= 0) continue;
      const std::vector<int16_t>& sx = state.scale_source[0].at(x);
      const std::vector<int16_t>& sy = state.scale_source[1].at(y);
      const int32_t weights[2] = {state.scale_weight[0].at(x), state.scale_weight[1].at(y)};
      const int32_t bits[2] = {precision(state.scale_bits[0].at(x)),
                               precision(state.scale_bits[1].at(y))};
      const int64_t x0 = sx.at(0), x1 = sx.at(1), y0 = sy.at(0), y1 = sy.at(1);
      const int64_t rows[4] = {y0, y0, y1, y1};
      const int64_t cols[4] = {x0, x1, x0, x1};
      uint32_t src[4];
      bool fits = OutputsBelow(instr.output_addr, int64_t{y} * instr.output_width + x, data_size);
      for (int k = 0; k < 4; ++k) {
        const int64_t addr = int64_t{instr.input_addr} + rows[k] * instr.input_stride + cols[k];
        src[k] = static_cast<uint32_t>(addr);
        fits = fits && addr >= 0 && addr < data_size;
      }
      if (fits) {
        ScalePosition<false>(instr, log, data_mem, check, y, x, src, weights, bits, channels);
      } else {
        ScalePosition<true>(instr, log, data_mem, check, y, x, src, weights, bits, channels);
      }
    }
  }
}

void ExecuteI8RunMaxPool(const axo::RunMaxPool& instr, DumpTransaction& log, DataMemory& data_mem,
                         int channels) {
  const int64_t data_size = MinLaneSize(data_mem, channels);
  // Whether position (y, x) reads and writes inside every lane. Its window's last row and
  // column inside the input hold its largest address, and both grow with y and x.
  const auto fits_at = [&](uint32_t y, uint32_t x) {
    const int64_t g_last = std::min<int64_t>(
        int64_t{y} * instr.y_stride + instr.pool_height - 1 - int64_t{instr.top_pad},
        int64_t{instr.input_height} - 1);
    const int64_t c_last = std::min<int64_t>(
        int64_t{x} * instr.x_stride + instr.pool_width - 1 - int64_t{instr.left_pad},
        int64_t{instr.input_width} - 1);
    const bool reads = g_last >= 0 && c_last >= 0 && instr.pool_height > 0 && instr.pool_width > 0;
    return OutputsBelow(instr.output_addr, int64_t{y} * instr.output_width + x, data_size) &&
           (!reads ||
            int64_t{instr.input_addr} + int64_t{instr.input_stride} * g_last + c_last < data_size);
  };
  if (instr.output_height == 0 || instr.output_width == 0) return;
  if (!log.enabled() && fits_at(instr.output_height - 1, instr.output_width - 1)) {
    if (max_pool::Separable(instr)) {
      max_pool::PoolSeparable(instr, data_mem, static_cast<size_t>(channels));
    } else {
      MaxPoolLanes(instr, data_mem, channels);
    }
    return;
  }
  for (uint32_t y = 0; y < instr.output_height; ++y) {
    for (uint32_t x = 0; x < instr.output_width; ++x) {
      if (fits_at(y, x)) {
        MaxPoolPosition<false>(instr, log, data_mem, y, x, channels);
      } else {
        MaxPoolPosition<true>(instr, log, data_mem, y, x, channels);
      }
    }
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
