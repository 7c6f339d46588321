// The functional model of the first-generation activation unit: its four setups, which load
// the unit's state from weight memory, and RunPipeline, which turns accumulator values into
// data bytes (bias, second input, activation, requantisation, saturation), with the reference
// comparison of its results and their transaction trace.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_translate/functional_model_frame.h"
#include "ip_translate/orvik1/functional_model_internal.h"
#include "ip_translate/orvik1/pipeline_blocks_orvik1.h"
#include "ip_translate/orvik1/simulator_core_orvik1.h"
#include "ip_translate/rq_stage.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
inline namespace orvik1 {
namespace {

namespace o1 = axo::orvik1;
using internal::Addr;
using internal::Byte;
using internal::CheckRange;
using internal::Clamp8;
using internal::Depth;
using internal::Wrap32;

// The signed 32-bit value of bytes a to a + 3 of a lane, lowest first.
int32_t Le32(const std::vector<uint8_t>& lane, int64_t a) {
  const auto at = [&](int64_t k) { return uint32_t{lane[static_cast<size_t>(a + k)]}; };
  return static_cast<int32_t>(at(0) | at(1) << 8 | at(2) << 16 | at(3) << 24);
}

constexpr int64_t kActRange = int64_t{1} << 26;

// The halvings toward zero that bring v into [-limit, limit), and v rounded by them.
int64_t Halve(int64_t v, int64_t limit, int32_t& e) {
  e = 0;
  for (int64_t x = v; x < -limit || x >= limit; x /= 2) ++e;
  if (e == 0) return v;
  return (v + (int64_t{1} << (e - 1))) >> e;
}

// Whether no requantisation of a run can refuse its shift: the tables' shifts of the slots the
// run uses, plus the halvings of the offset activation (at most 5 to bring a 32-bit value below
// 2^26, then 27 to bring a product of at most 2^57 below 2^31), stay at or below 63.
bool ShiftsInRange(const ActState& st, bool second, size_t lanes) {
  const int32_t halvings = st.activation_enable && st.activation_type == 1 ? 32 : 0;
  for (size_t c = 0; c < lanes; ++c) {
    if (second && st.requantize_enable[1] && st.requantize_shift[1][c] > 63) return false;
    if (!st.requantize_enable[0]) continue;
    for (const size_t slot : {size_t{0}, size_t{2}}) {
      if (int32_t{st.requantize_shift[slot][c]} + halvings > 63) return false;
    }
  }
  return true;
}

// --- the pipeline in blocks ---

// What a run's pattern and the unit's state make of a position, lane independent.
struct PipelineKind {
  uint32_t sel;
  bool second;
  bool bias;
  bool rq_second;  // slot 1 requantises the second input
  bool clip;       // the clipping activation
  bool rq;         // slot 0 (slot 2 for values not above 0 under the leaky type) requantises
  bool by_sign;    // the leaky type
  bool is_signed;
  int64_t zin1;
  int64_t zout1;
  int64_t zout0;
};

// One lane's entries, read once for all its positions.
struct PipelineLane {
  uint32_t bias;
  int64_t limit;
  model::RqStage rq[ActState::kSlots];
  uint64_t zin1_m;  // -(input zero point of slot 1) × slot 1's multiplier
};

using PipelineRow = model::rq_vectors::PipelineRow<PipelineKind, PipelineLane>;

#define NYRA_PIPELINE_INLINE inline __attribute__((always_inline))

// v modulo 2^32 as a signed 32-bit value.
template <typename Q>
NYRA_PIPELINE_INLINE void Wrap32Vector(Q& v) {
  using D = typename model::blocks::Block<sizeof(Q) / 8>::D;
  v = __builtin_convertvector(__builtin_convertvector(v, D), Q);
}

// The element of Simulator::Execute(RunPipeline), Ops::kPositions positions at a time. Without the
// offset activation every requantised value fits in 32 bits, so every product takes the narrow
// multiply of `Ops` (model::rq_vectors). The steps a run takes are template arguments, so that
// the loop holds no test of them: kSecond (the second input read), kClip, kRq and kBySign as in
// PipelineKind.
template <typename Ops, bool kSecond, bool kClip, bool kRq, bool kBySign>
NYRA_PIPELINE_INLINE void PipelineRowBody(const PipelineRow& a) {
  using namespace model::blocks;
  constexpr size_t kN = Ops::kPositions;
  using Q = typename Block<kN>::Q;
  // Copies: the byte stores could write over what the pointers reach, so the compiler would
  // read them again after every block.
  const PipelineKind k = *a.k;
  const PipelineLane e = *a.e;
  const uint32_t bias = k.bias ? e.bias : 0u;
  const bool add_before = kSecond && k.sel == 2;
  const bool add_after = kSecond && k.sel == 3;
  constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
  for (size_t w = 0; w < a.positions; w += kN) {
    const size_t n = std::min<size_t>(kN, a.positions - w);
    Q d;
    LoadWords(a.acc + w, n, bias, d);
    Q r{};
    if constexpr (kSecond) {
      LoadBytes(a.data + w, n, k.is_signed, r);
      if (k.rq_second) {
        Q q;
        Ops::RqNarrow(r, e.rq[1], e.zin1_m, q);
        q += k.zout1;
        Ops::Clamp(q, kLow, kHigh);
        r = q;
      }
      if (add_before) {
        d += r;
        Wrap32Vector(d);
      }
    }
    if constexpr (kClip) {
      Q below = d;
      Ops::Min(below, e.limit);
      Ops::Below(d, 0, Q{}, below);
      d = below;
    }
    if constexpr (kRq) {
      Q q;
      Ops::RqNarrow(d, e.rq[0], 0, q);
      if constexpr (kBySign) {
        Q low;
        Ops::RqNarrow(d, e.rq[2], 0, low);
        Ops::Below(d, 1, low, q);
      }
      q += k.zout0;
      Ops::Clamp(q, kLow, kHigh);
      d = q;
    }
    if constexpr (kSecond) {
      if (add_after) {
        d += r;
        Wrap32Vector(d);
      }
    }
    StoreOutputBytes<Ops>(d, k.is_signed, n, a.outputs, a.output_count, a.lane, a.out_row + w);
  }
}

using PipelineRowFn = void (*)(const PipelineRow&);

// The row function of the steps of `k`, Row<kSecond, kClip, kRq, kBySign>::kFn of one instruction
// set.
template <template <bool...> class Row>
PipelineRowFn PickRow(const PipelineKind& k) {
  // The leaky type only changes anything where slot 0 requantises.
  const int steps = (k.second ? 8 : 0) | (k.clip ? 4 : 0) | (k.rq ? 2 : 0) | (k.rq && k.by_sign);
  switch (steps) {
    case 0:
      return Row<false, false, false, false>::kFn;
    case 2:
      return Row<false, false, true, false>::kFn;
    case 3:
      return Row<false, false, true, true>::kFn;
    case 4:
      return Row<false, true, false, false>::kFn;
    case 6:
      return Row<false, true, true, false>::kFn;
    case 7:
      return Row<false, true, true, true>::kFn;
    case 8:
      return Row<true, false, false, false>::kFn;
    case 10:
      return Row<true, false, true, false>::kFn;
    case 11:
      return Row<true, false, true, true>::kFn;
    case 12:
      return Row<true, true, false, false>::kFn;
    case 14:
      return Row<true, true, true, false>::kFn;
    default:
      return Row<true, true, true, true>::kFn;
  }
}

// Eight positions at once in AVX2's 32-bit lanes, the products and their shifts in two registers
// of four 64-bit words (the even and the odd positions): the steps of PipelineRowBody on the
// same values, where the 32-bit results of each step are its 64-bit ones modulo 2^32 or, after
// a saturation to 32 bits, equal to them.
namespace avx2_rows {

#define NYRA_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// A requantisation stage in registers.
struct Stage {
  __m256i m;
  __m256i add_m;
  __m256i half;
  __m256i zero_point;
  __m128i left;
  __m128i right;
  __m128i back;  // 64 - right: where the sign bits of the arithmetic shift go
};

NYRA_AVX2_INLINE Stage StageOf(const model::RqStage& s, uint64_t add_m, int64_t zero_point) {
  return {_mm256_set1_epi64x(static_cast<int64_t>(s.m())),
          _mm256_set1_epi64x(static_cast<int64_t>(add_m)),
          _mm256_set1_epi64x(static_cast<int64_t>(uint64_t{1} << (s.right() - 1))),
          _mm256_set1_epi64x(zero_point),
          _mm_cvtsi32_si128(s.left()),
          _mm_cvtsi32_si128(s.right()),
          _mm_cvtsi32_si128(64 - s.right())};
}

// s(x) + zero point, saturated to 32 bits, for the signed 32-bit values in the low halves of
// the words of x.
NYRA_AVX2_INLINE __m256i RqWords(__m256i x, const Stage& s) {
  __m256i p = _mm256_sll_epi64(_mm256_add_epi64(_mm256_mul_epi32(x, s.m), s.add_m), s.left);
  p = _mm256_add_epi64(p, s.half);
  const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), p);
  p = _mm256_or_si256(_mm256_srl_epi64(p, s.right), _mm256_sll_epi64(sign, s.back));
  p = _mm256_add_epi64(p, s.zero_point);
  const __m256i lo = _mm256_set1_epi64x(std::numeric_limits<int32_t>::min());
  const __m256i hi = _mm256_set1_epi64x(std::numeric_limits<int32_t>::max());
  p = _mm256_blendv_epi8(p, lo, _mm256_cmpgt_epi64(lo, p));
  return _mm256_blendv_epi8(p, hi, _mm256_cmpgt_epi64(p, hi));
}

// The same for eight signed 32-bit values, as eight 32-bit results.
NYRA_AVX2_INLINE __m256i Rq8(__m256i x, const Stage& s) {
  const __m256i even = RqWords(x, s);
  const __m256i odd = RqWords(_mm256_srli_epi64(x, 32), s);
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xaa);
}

template <bool kSecond, bool kClip, bool kRq, bool kBySign>
__attribute__((target("avx2"))) void Run(const PipelineRow& a) {
  const PipelineKind k = *a.k;
  const PipelineLane e = *a.e;
  const __m256i bias = _mm256_set1_epi32(static_cast<int32_t>(k.bias ? e.bias : 0u));
  const bool add_before = kSecond && k.sel == 2;
  const bool add_after = kSecond && k.sel == 3;
  const Stage second = StageOf(e.rq[1], e.zin1_m, k.zout1);
  const Stage main = StageOf(e.rq[0], 0, k.zout0);
  const Stage leaky = StageOf(e.rq[2], 0, k.zout0);
  const __m256i limit = _mm256_set1_epi32(static_cast<int32_t>(e.limit));
  const __m256i low = _mm256_set1_epi32(k.is_signed ? -128 : 0);
  const __m256i high = _mm256_set1_epi32(k.is_signed ? 127 : 255);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  size_t w = 0;
  for (; w + 8 <= a.positions; w += 8) {
    __m256i d =
        _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.acc + w)), bias);
    __m256i r = zero;
    if constexpr (kSecond) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a.data + w));
      r = k.is_signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
      if (k.rq_second) r = Rq8(r, second);
      if (add_before) d = _mm256_add_epi32(d, r);
    }
    if constexpr (kClip) {
      d = _mm256_andnot_si256(_mm256_cmpgt_epi32(zero, d), _mm256_min_epi32(d, limit));
    }
    if constexpr (kRq) {
      __m256i q = Rq8(d, main);
      if constexpr (kBySign) {
        q = _mm256_blendv_epi8(q, Rq8(d, leaky), _mm256_cmpgt_epi32(one, d));
      }
      d = q;
    }
    if constexpr (kSecond) {
      if (add_after) d = _mm256_add_epi32(d, r);
    }
    d = _mm256_min_epi32(_mm256_max_epi32(d, low), high);
    // In range for either type: the signed packs keep the values, the bytes of each half in
    // its low word.
    __m256i packed = _mm256_packs_epi32(d, d);
    packed = k.is_signed ? _mm256_packs_epi16(packed, packed) : _mm256_packus_epi16(packed, packed);
    const __m128i both =
        _mm_unpacklo_epi32(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1));
    const uint64_t out = static_cast<uint64_t>(_mm_cvtsi128_si64(both));
    for (size_t j = 0; j < a.output_count; ++j) {
      std::memcpy(a.lane + a.outputs[j] + a.out_row + w, &out, sizeof out);
    }
  }
  if (w == a.positions) return;
  PipelineRow rest = a;
  rest.acc += w;
  if (kSecond) rest.data += w;
  rest.out_row += w;
  rest.positions -= w;
  PipelineRowBody<model::rq_vectors::Avx2, kSecond, kClip, kRq, kBySign>(rest);
}

#undef NYRA_AVX2_INLINE

}  // namespace avx2_rows

template <bool... kSteps>
struct Avx2Row {
  static constexpr PipelineRowFn kFn = &avx2_rows::Run<kSteps...>;
};

template <bool... kSteps>
struct Avx512Row {
  __attribute__((target("avx512f,avx512bw,avx512vl"))) static void Run(const PipelineRow& a) {
    PipelineRowBody<model::rq_vectors::Avx512, kSteps...>(a);
  }
  static constexpr PipelineRowFn kFn = &Run;
};

#undef NYRA_PIPELINE_INLINE

}  // namespace

bool PipelineBlocks(const o1::RunPipeline& i, const ActState& st, const Simulator::Lanes32& acc,
                    Simulator::Lanes8& data, size_t lanes, cpu::Isa isa) {
  if (isa == cpu::Isa::kGeneric) return false;
  const uint32_t sel = i.pattern_selector;
  const bool second = sel == 2 || sel == 3;
  if (st.activation_enable && st.activation_type == 1) return false;
  if (!ShiftsInRange(st, second, lanes)) return false;
  const PipelineKind k{sel,
                       second,
                       st.bias_enable,
                       second && st.requantize_enable[1],
                       st.activation_enable && st.activation_type == 0,
                       st.requantize_enable[0],
                       st.activation_type == 2,
                       i.signed_output,
                       st.requantize_zero_point[1].input,
                       st.requantize_zero_point[1].output,
                       st.requantize_zero_point[0].output};
  if (lanes > data.size() || lanes > acc.size()) return false;
  const std::optional<model::BlockRows> rows =
      model::RowsForBlocks(i, true, second, Depth(acc), Depth(data));
  if (!rows) return false;
  const PipelineRowFn row_fn =
      isa == cpu::Isa::kAvx512 ? PickRow<Avx512Row>(k) : PickRow<Avx2Row>(k);
  const std::vector<uint32_t> outputs = i.output_addr;
  for (size_t c = 0; c < lanes; ++c) {
    PipelineLane e{static_cast<uint32_t>(st.bias[c]), st.activation_limit[c], {}, 0};
    for (size_t slot = 0; slot < ActState::kSlots; ++slot) {
      e.rq[slot] = model::RqStage(st.requantize_multiplier[slot][c], st.requantize_shift[slot][c]);
    }
    e.zin1_m = model::rq_vectors::AddTimesM(-k.zin1, e.rq[1]);
    const int32_t* acc_lane = acc[c].data();
    uint8_t* lane = data[c].data();
    for (size_t h = 0; h < rows->count; ++h) {
      row_fn(PipelineRow{&k, &e, acc_lane + i.input0_addr + h * rows->acc_step,
                         second ? lane + i.input1_addr + h * rows->data_step : nullptr, lane,
                         outputs.data(), outputs.size(), h * rows->out_step, rows->positions});
    }
  }
  return true;
}

// --- setups ---

void Simulator::Execute(const o1::Unit& unit, const o1::BiasAddSetup& i) {
  ActState& st = act_states_.at(unit.index);
  st.bias_enable = i.enable_flag;
  if (!i.enable_flag) return;
  CheckRange(i.weight_addr, 4, Depth(weight_mem_));
  for (size_t c = 0; c < weight_mem_.size(); ++c)
    st.bias.at(c) = Le32(weight_mem_[c], i.weight_addr);
}

void Simulator::Execute(const o1::Unit& unit, const o1::ActivationSetup& i) {
  ActState& st = act_states_.at(unit.index);
  st.activation_enable = i.enable_flag;
  st.activation_type = static_cast<int32_t>(i.activation_type);
  if (!i.enable_flag) return;
  const bool offset = st.activation_type == 1;
  CheckRange(i.weight_addr, offset ? 8 : 4, Depth(weight_mem_));
  for (size_t c = 0; c < weight_mem_.size(); ++c) {
    st.activation_limit.at(c) = Le32(weight_mem_[c], i.weight_addr);
    if (offset) st.activation_offset.at(c) = Le32(weight_mem_[c], int64_t{i.weight_addr} + 4);
  }
}

void Simulator::Execute(const o1::Unit& unit, const o1::RequantizeSetup& i) {
  ActState& st = act_states_.at(unit.index);
  if (i.slot_selector >= ActState::kSlots) {
    internal::NoSuchTable("RequantizeSetup slot_selector", i.slot_selector, ActState::kSlots);
  }
  const size_t s = i.slot_selector;
  st.requantize_enable[s] = i.enable_flag;
  st.requantize_zero_point[s] = {static_cast<int8_t>(i.input_zero_point & 0xff),
                                 static_cast<int8_t>(i.output_zero_point & 0xff)};
  if (!i.enable_flag) return;
  CheckRange(i.weight_addr, 5, Depth(weight_mem_));
  for (size_t c = 0; c < weight_mem_.size(); ++c) {
    st.requantize_multiplier[s].at(c) = Le32(weight_mem_[c], i.weight_addr);
    st.requantize_shift[s].at(c) = static_cast<int8_t>(weight_mem_[c][size_t{i.weight_addr} + 4]);
  }
}

// Entry n of a table is the 8-byte group (dimension_start + n) of a stream laid over the lanes:
// stream byte f in lane f mod CH at weight_addr + f div CH.
void Simulator::Execute(const o1::Unit& unit, const o1::ScaleSetup& i) {
  ActState& st = act_states_.at(unit.index);
  if (i.dimension_selector < 0 || i.dimension_selector >= ActState::kDimensions) {
    internal::NoSuchTable("ScaleSetup dimension_selector", i.dimension_selector,
                          ActState::kDimensions);
  }
  const size_t d = static_cast<size_t>(i.dimension_selector);
  const int64_t lanes = arch_.channels;
  for (int32_t n = 0; n < i.dimension_size; ++n) {
    if (n >= st.scale_size) internal::OutOfRange(n, static_cast<size_t>(st.scale_size));
    const int64_t f = (int64_t{i.dimension_start} + n) * 8;
    if (f < 0) {
      throw std::out_of_range("ScaleSetup dimension_start " + std::to_string(i.dimension_start) +
                              " reads before the weight memory");
    }
    const int64_t l = f % lanes;
    const int64_t a = int64_t{i.weight_addr} + f / lanes;
    CheckRange(l, 8, weight_mem_.size());
    CheckRange(a, 1, Depth(weight_mem_));
    int32_t b[8];
    for (int k = 0; k < 8; ++k)
      b[k] = weight_mem_[static_cast<size_t>(l + k)][static_cast<size_t>(a)];
    st.scale_index[d][static_cast<size_t>(n)] = {
        static_cast<int16_t>((b[1] * 256 + b[0]) - i.dimension_offset),
        static_cast<int16_t>((b[3] * 256 + b[2]) - i.dimension_offset)};
    st.scale_weight[d][static_cast<size_t>(n)] = static_cast<int16_t>(b[5] * 256 + b[4]);
    st.scale_shift[d][static_cast<size_t>(n)] = static_cast<uint8_t>(b[7]);
  }
}

// --- the pipeline ---

void Simulator::Execute(const o1::Unit& unit, const o1::RunPipeline& i,
                        const debug::Location& location) {
  const ActState& st = act_states_.at(unit.index);
  const size_t lanes = static_cast<size_t>(arch_.channels);
  const int64_t ch = arch_.channels;
  const uint32_t sel = i.pattern_selector;
  const bool second = sel == 2 || sel == 3;
  const int64_t h_count = i.input0_height;
  const int64_t w_count = i.input0_width;
  const bool compare = !named_buffers_.empty();

  // The reference tensor is held in blocks of CH channels, each block row by row with the CH
  // channels of a pixel contiguous.
  const uint8_t* ref = nullptr;
  int64_t ref_size = 0, ref_channels = 0;
  int32_t offset = 0;
  const auto ref_index = [&](int64_t h, int64_t w, int64_t c) {
    const int64_t t_w = location.tensor.shape.at(3);
    return Wrap32(offset + ch * (t_w * h + w) + c);
  };
  if (compare) {
    const std::string& id = location.tensor.id;
    ref = static_cast<const uint8_t*>(named_buffers_.at(id));
    const ir::Shape& shape = named_shapes_.at(id);
    ref_channels = shape.at(1);
    ref_size = internal::BlockedSize(shape.shape, ch);
    const int64_t t_c = location.tensor.shape.at(1);
    const int64_t t_h = location.tensor.shape.at(2);
    const int64_t t_w = location.tensor.shape.at(3);
    const debug::Location& l = location;
    offset =
        Wrap32(t_c * t_h * t_w * l.b + ch * t_h * t_w * l.pane + ch * t_w * l.deps.otile.start_y +
               ch * l.deps.otile.start_x + ch * (t_w * l.off_y + l.off_x));
    for (int64_t h = 0; h < h_count; ++h) {
      for (int64_t w = 0; w < w_count; ++w) {
        for (int64_t c = 0; c < ch; ++c) {
          if (ch * l.pane + c >= ref_channels) continue;
          const int64_t index = ref_index(h, w, c);
          if (index < 0 || index >= ref_size) {
            internal::OutOfRange(index, static_cast<size_t>(ref_size));
          }
        }
      }
    }
  }

  DumpTransaction trace = Transactions(unit);
  // Without a trace or a comparison, and when no requantisation can refuse its shift (so that
  // a refusal leaves the elements before it written), the lanes of a row one after the other.
  const bool by_lanes = !trace.enabled() && !compare && ShiftsInRange(st, second, lanes);
  // In blocks of positions where they apply.
  if (by_lanes && PipelineBlocks(i, st, acc_mem_, data_mem_, lanes, cpu::KernelIsa())) return;
  int64_t count = 0;
  for (int64_t h = 0; h < h_count; ++h) {
    const int64_t acc_row = Addr(i.input0_addr + h * w_count);
    CheckRange(acc_row, w_count, Depth(acc_mem_));
    const int64_t in1_row = Addr(i.input1_addr + h * int64_t{i.input1_width});
    if (second) CheckRange(in1_row, w_count, Depth(data_mem_));
    for (uint32_t o : i.output_addr) {
      CheckRange(Addr(o + h * int64_t{i.output_stride}), w_count, Depth(data_mem_));
    }
    const auto element = [&](int64_t w, size_t c) {
      int32_t d = acc_mem_[c][static_cast<size_t>(acc_row + w)];
      if (st.bias_enable) d = Wrap32(int64_t{d} + st.bias[c]);
      int32_t r = 0;
      if (second) {
        r = Byte(data_mem_[c][static_cast<size_t>(in1_row + w)], i.signed_output);
        if (st.requantize_enable[1]) {
          const ActState::ZeroPoints zp = st.requantize_zero_point[1];
          r = Requantize(st.requantize_multiplier[1][c], st.requantize_shift[1][c], r - zp.input,
                         zp.output, "requantize_shift of slot 1");
        }
      }
      if (sel == 2) d = Wrap32(int64_t{d} + r);
      int32_t e = 0;
      if (st.activation_enable && st.activation_type == 0) {
        d = d < 0 ? 0 : std::min(d, st.activation_limit[c]);
      } else if (st.activation_enable && st.activation_type == 1) {
        const int64_t x = Halve(d, kActRange, e);
        const int64_t t = int64_t{d} + st.activation_offset[c];
        if (t < 0) {
          d = 0;
        } else {
          const int64_t p = std::min<int64_t>(t, st.activation_limit[c]) * x;
          int32_t e2 = 0;
          d = Wrap32(Halve(p, int64_t{1} << 31, e2));
          e += e2;
        }
      }
      if (st.requantize_enable[0]) {
        const int slot = st.activation_type == 2 && d <= 0 ? 2 : 0;
        d = Requantize(st.requantize_multiplier[slot][c], int32_t{st.requantize_shift[slot][c]} + e,
                       d, st.requantize_zero_point[0].output,
                       slot == 2 ? "requantize_shift of slot 2" : "requantize_shift of slot 0");
      }
      if (sel == 3) d = Wrap32(int64_t{d} + r);
      const int32_t out = Clamp8(d, i.signed_output);

      if (compare && ch * location.pane + static_cast<int64_t>(c) < ref_channels) {
        const int64_t index = ref_index(h, w, static_cast<int64_t>(c));
        const int32_t expected = Byte(ref[index], i.signed_output);
        if (expected != out) {
          std::cerr << "Output mismatch at " << count << ", reference: " << expected
                    << ", got: " << out << "\n"
                    << "Node: " << location.tensor.id << ", tile: " << location.deps.otile
                    << ": (h=" << h << ", w= " << w << ", c=" << c << ")\n"
                    << "Node: offset: " << offset << ", ref_idx: " << index << "\n";
          throw std::runtime_error("Output mismatch found during execution");
        }
      }
      const uint8_t byte = static_cast<uint8_t>(out);
      for (uint32_t o : i.output_addr) {
        data_mem_[c][static_cast<size_t>(Addr(o + h * int64_t{i.output_stride}) + w)] = byte;
      }
      if (trace.enabled()) {
        trace.DoIt(static_cast<int32_t>(c), static_cast<uint32_t>(h * i.output_stride + w), byte);
      }
      ++count;
    };
    model::ForEachRowElement(by_lanes, lanes, w_count, element);
  }
}

}  // namespace orvik1
}  // namespace nyra::sim
