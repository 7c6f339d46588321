// The functional model of the generic IP: what each completed instruction does to the
// simulator's memories and activation states, in the IP's int8 arithmetic, with the reference
// comparison of loaded and computed tiles and the transaction trace of every written element.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "axo/axo_latest/ip-api/src/encoding/encoding_traits.h"
#include "ip_translate/functional_model_frame.h"
#include "ip_translate/held_stage.h"
#include "ip_translate/kept_tiles.h"
#include "ip_translate/latest/pipeline_blocks.h"
#include "ip_translate/latest/simulator_core.h"
#include "ip_translate/rq_stage.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
inline namespace latest {
namespace {

using Lanes8 = Simulator::Lanes8;
using Lanes32 = Simulator::Lanes32;

// --- range checks, one per row of entries, outside the lane loops ---

using model::Addr;
using model::Byte;
using model::Depth;
using model::Wrap32;

[[noreturn]] void OutOfRange(const std::string& what, int64_t index, size_t size) {
  throw std::out_of_range(what + ": index " + std::to_string(index) + " is not below the size " +
                          std::to_string(size));
}

// Entries [first, first + count) of a memory or buffer of `size` entries.
void CheckRange(const char* what, int64_t first, int64_t count, size_t size) {
  if (count <= 0) return;
  if (first < 0) OutOfRange(what, first, size);
  if (first + count > static_cast<int64_t>(size)) OutOfRange(what, first + count - 1, size);
}

// The generic IP's range errors name the memory or buffer.
struct Checks {
  static void Range(const char* what, int64_t first, int64_t count, size_t size) {
    CheckRange(what, first, count, size);
  }
};

// The records the frame steps as both generations do, as the generation's encoding names them;
// a stored tile's trace names each element by its place in the tile.
struct SharedRecords : axo::LatestEncoding {
  static constexpr bool kStoreTracesLocal = false;
};

// --- arithmetic ---

int32_t Le32(const std::vector<uint8_t>& lane, int64_t a) {
  const auto at = [&](int64_t i) { return uint32_t{lane[static_cast<size_t>(i)]}; };
  return static_cast<int32_t>(at(a) | at(a + 1) << 8 | at(a + 2) << 16 | at(a + 3) << 24);
}

// The requantisation step: 26 fraction bits in the multiplier, halves rounded up. A left shift
// of 64 or more shifts by its value modulo 64, as InterpreterHw's requantiser does.
int64_t Requantize(int64_t x, int32_t multiplier, int8_t shift) {
  const uint64_t product = static_cast<uint64_t>(x) * static_cast<uint64_t>(int64_t{multiplier});
  const uint64_t p = product << (std::max<int>(shift, 0) % 64);
  const int r = std::min(26 + std::max(-int{shift}, 0), 63);
  const uint64_t rounded = p + (uint64_t{1} << (r - 1));
  return static_cast<int64_t>(rounded) >> r;
}

int64_t Saturate9(int64_t v) { return std::clamp<int64_t>(v, -256, 255); }

int32_t Clamp8(int64_t v, bool is_signed) {
  return static_cast<int32_t>(is_signed ? std::clamp<int64_t>(v, -128, 127)
                                        : std::clamp<int64_t>(v, 0, 255));
}

// --- reference comparison ---

// The reference of one instruction: the named buffer and shape of its Location's tensor.
struct Reference {
  const uint8_t* bytes = nullptr;
  int64_t size = 0;                // element count × one byte per element
  int64_t channels = 0;            // dimension 1 of the reference shape
  int64_t d1 = 0, d2 = 0, d3 = 0;  // dimensions 1 to 3 of the Location's tensor
};

Reference FindReference(const std::map<std::string, void*>& buffers,
                        const std::map<std::string, ir::Shape>& shapes,
                        const debug::Location& location) {
  const std::string& id = location.tensor.id;
  // The id comes from the program's records: one the caller gave no buffer and shape for is a
  // range error that names it.
  const auto shape_of = shapes.find(id);
  const auto buffer_of = buffers.find(id);
  if (shape_of == shapes.end() || buffer_of == buffers.end()) {
    throw std::out_of_range("no reference buffer and shape named '" + id + "'");
  }
  const ir::Shape& shape = shape_of->second;
  Reference r;
  r.bytes = static_cast<const uint8_t*>(buffer_of->second);
  r.size = 1;
  for (int32_t extent : shape.shape) r.size *= extent;
  r.channels = shape.at(1);
  const ir::Shape& tensor = location.tensor.shape;
  r.d1 = tensor.at(1);
  r.d2 = tensor.at(2);
  r.d3 = tensor.at(3);
  return r;
}

void CheckReferenceIndex(const debug::Location& location, const Reference& ref, int64_t index) {
  if (index < 0 || index >= ref.size) {
    OutOfRange("reference buffer '" + location.tensor.id + "'", index,
               static_cast<size_t>(ref.size));
  }
}

// The first two lines of the report of a mismatching element, on standard error.
void ReportMismatch(int64_t n, int32_t reference, int32_t got, const char* node,
                    const debug::Location& location, int64_t row, int64_t column, int64_t lane) {
  std::cerr << "Output mismatch at " << n << ", reference: " << reference << ", got: " << got
            << "\n"
            << node << location.tensor.id << ", tile: " << location.deps.otile << ": (h=" << row
            << ", w= " << column << ", c=" << lane << ")\n";
}

[[noreturn]] void ThrowMismatch() {
  throw std::runtime_error("Output mismatch found during execution");
}

// --- the activation pipeline in blocks ---

// What a run's pattern and the unit's function make of a position, lane independent.
struct PipelineKind {
  uint32_t sel;
  uint32_t second;
  uint32_t t;
  bool bias;
  bool is_signed;
  int64_t zin3;
  int64_t zout3;
  int64_t zout0;
};

// The slots a run of kind `k` requantises with: the working value's (0), the accumulator
// word's (1), the working value's below one (2, by sign) and the second input's (3).
std::array<bool, Simulator::ActState::kSlots> SlotsRead(const PipelineKind& k) {
  const bool requantize = (k.sel & 2) != 0;
  return {requantize, (k.sel & 1) != 0, requantize && (k.t & 8) != 0, k.second != 0};
}

// One lane's entries, read once for all its positions.
struct PipelineLane {
  uint32_t bias;
  int64_t offset;
  int64_t max;
  model::RqStage rq[Simulator::ActState::kSlots];
  uint64_t zin3_m;     // -(input zero point of slot 3) × slot 3's multiplier
  bool narrow_output;  // the inputs of slots 0 and 2 fit in 32 bits (RequantizedInputFits)
};

using PipelineRow = model::rq_vectors::PipelineRow<PipelineKind, PipelineLane>;

#define NYRA_PIPELINE_INLINE inline __attribute__((always_inline))

// The element of Simulator::Execute(RunPipeline), Ops::kPositions positions at a time, the
// products of inputs that fit in 32 bits on the narrow multiply of `Ops` (model::rq_vectors).
template <typename Ops>
NYRA_PIPELINE_INLINE void PipelineRowBody(const PipelineRow& a) {
  using namespace model::blocks;
  constexpr size_t kN = Ops::kPositions;
  using Q = typename Block<kN>::Q;
  using UQ = typename Block<kN>::UQ;
  // Copies: the byte stores could write over what the pointers reach, so the compiler would
  // read them again after every block.
  const PipelineKind k = *a.k;
  const PipelineLane e = *a.e;
  const bool requantize = (k.sel & 2) != 0;
  for (size_t w = 0; w < a.positions; w += kN) {
    const size_t n = std::min<size_t>(kN, a.positions - w);
    Q left{};
    if ((k.sel & 1) != 0) {
      Q x;
      LoadWords(a.acc + w, n, k.bias ? e.bias : 0u, x);
      Ops::RqNarrow(x, e.rq[1], 0, left);
      Ops::Clamp(left, -256, 255);
    }
    Q right{};
    if (k.second != 0) {
      Q b;
      LoadBytes(a.data + w, n, k.is_signed, b);
      Ops::RqNarrow(b, e.rq[3], e.zin3_m, right);
      right += k.zout3;
      Ops::Clamp(right, -256, 255);
      if (k.second == 1) left += right;
    }
    Q v = left;
    if ((k.t & 1) != 0) v = left + e.offset;
    if ((k.t & 2) != 0) {
      Q below = v;
      Ops::Min(below, e.max);
      Ops::Below(v, 0, Q{}, below);
      v = below;
    }
    if ((k.t & 4) != 0) {
      if (k.second == 2) {
        if (requantize) v = (Q)((UQ)v * (UQ)right);
      } else {
        v = (Q)((UQ)v * (UQ)left);
      }
    }
    Q result{};
    if (requantize) {
      const bool by_sign = (k.t & 8) != 0;
      Q low;
      if (e.narrow_output) {
        Ops::RqNarrow(v, e.rq[0], 0, result);
        if (by_sign) Ops::RqNarrow(v, e.rq[2], 0, low);
      } else {
        Rq(v, e.rq[0], result);
        if (by_sign) Rq(v, e.rq[2], low);
      }
      if (by_sign) Ops::Below(left, 1, low, result);
      result += k.zout0;
      Ops::Clamp(result, -256, 255);
    }
    if (k.second == 3) result += right;
    StoreOutputBytes<Ops>(result, k.is_signed, n, a.outputs, a.output_count, a.lane, a.out_row + w);
  }
}

__attribute__((target("avx2"))) void PipelineRowAvx2(const PipelineRow& a) {
  PipelineRowBody<model::rq_vectors::Avx2>(a);
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void PipelineRowAvx512(const PipelineRow& a) {
  PipelineRowBody<model::rq_vectors::Avx512>(a);
}

#undef NYRA_PIPELINE_INLINE

// --- the activation pipeline in 32-bit words ---

// One lane's held stages (model::HeldStage), each slot's on the range its input reaches.
struct HeldLane {
  model::HeldStage rq[Simulator::ActState::kSlots];
};

// The ranges PipelineRowBody's values reach in a lane, for its held form: false where one of
// them may leave 32 bits, or a stage has no held form there.
bool HeldLaneOf(const PipelineKind& k, int32_t offset, int32_t clip_max,
                const Simulator::ActState& st, size_t c, model::HeldStageCache& cache,
                HeldLane& out) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  const bool reads_acc = (k.sel & 1) != 0, requantize = (k.sel & 2) != 0;
  const auto stage = [&](size_t slot, int64_t in, int64_t out_zp, int64_t lo, int64_t hi) {
    const std::optional<model::HeldStage>& held =
        cache.For(model::RqStage(st.multiplier[slot][c], st.shift[slot][c]), in, out_zp, lo, hi);
    if (held) out.rq[slot] = *held;
    return held.has_value();
  };
  // The accumulator word plus the bias wraps in 32 bits before its stage.
  if (reads_acc && !stage(1, 0, 0, kMin, kMax)) return false;
  if (k.second != 0 &&
      !stage(3, -k.zin3, k.zout3, k.is_signed ? -128 : 0, k.is_signed ? 127 : 255)) {
    return false;
  }
  if (!requantize) return true;  // the working value is not used
  const int64_t left_lo = (reads_acc ? -256 : 0) - (k.second == 1 ? 256 : 0);
  const int64_t left_hi = (reads_acc ? 255 : 0) + (k.second == 1 ? 255 : 0);
  int64_t lo = left_lo, hi = left_hi;
  if ((k.t & 1) != 0) {
    lo += offset;
    hi += offset;
    if (lo < kMin || hi > kMax) return false;
  }
  if ((k.t & 2) != 0) {
    lo = std::min<int64_t>(0, clip_max);
    hi = std::max<int64_t>(0, std::min<int64_t>(hi, clip_max));
  }
  if ((k.t & 4) != 0) {
    const int64_t f_lo = k.second == 2 ? -256 : left_lo, f_hi = k.second == 2 ? 255 : left_hi;
    const int64_t corners[4] = {lo * f_lo, lo * f_hi, hi * f_lo, hi * f_hi};
    lo = *std::min_element(corners, corners + 4);
    hi = *std::max_element(corners, corners + 4);
    if (lo < kMin || hi > kMax) return false;
  }
  return stage(0, 0, k.zout0, lo, hi) && ((k.t & 8) == 0 || stage(2, 0, k.zout0, lo, hi));
}

// PipelineRowBody's steps on eight positions a block in 32-bit words, for a lane whose values
// all fit (HeldLaneOf): `rows` rows from `first`, each `steps` further on (accumulator words,
// data bytes, outputs).
__attribute__((target("avx2"))) void PipelineLaneHeldAvx2(const PipelineRow& first, size_t rows,
                                                          const model::BlockRows& steps,
                                                          const HeldLane& stages) {
  constexpr size_t kN = 8;
  // Copies, which the byte stores cannot alias.
  const PipelineKind k = *first.k;
  const int32_t offset = static_cast<int32_t>(first.e->offset);
  const int32_t clip_max = static_cast<int32_t>(first.e->max);
  const uint32_t* outputs = first.outputs;
  const size_t output_count = first.output_count, positions = first.positions;
  uint8_t* lane = first.lane;
  const bool reads_acc = (k.sel & 1) != 0, requantize = (k.sel & 2) != 0;
  const bool by_sign = (k.t & 8) != 0;
  // The stages of the slots the run reads, HeldLaneOf's (it leaves the others as they are).
  model::HeldAvx2Stage s[Simulator::ActState::kSlots];
  const auto used = SlotsRead(k);
  for (size_t slot = 0; slot < Simulator::ActState::kSlots; ++slot) {
    if (used[slot]) s[slot].Set(stages.rq[slot]);
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi32(k.bias ? static_cast<int32_t>(first.e->bias) : 0);
  const __m256i pick =
      _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (size_t h = 0; h < rows; ++h) {
    const int32_t* acc = reads_acc ? first.acc + h * steps.acc_step : nullptr;
    const uint8_t* data = k.second != 0 ? first.data + h * steps.data_step : nullptr;
    uint8_t* out_row = lane + first.out_row + h * steps.out_step;
    for (size_t w = 0; w < positions; w += kN) {
      const size_t n = std::min<size_t>(kN, positions - w);
      __m256i left = zero;
      if (reads_acc) {
        const __m256i words = model::LeadingWordsAvx2(acc + w, n);
        left = model::HeldAvx2(_mm256_add_epi32(words, bias), s[1]);
      }
      __m256i right = zero;
      if (k.second != 0) {
        uint64_t bytes = 0;
        std::memcpy(&bytes, data + w, n == kN ? kN : n);
        const __m128i b = _mm_cvtsi64_si128(static_cast<int64_t>(bytes));
        right =
            model::HeldAvx2(k.is_signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b), s[3]);
        if (k.second == 1) left = _mm256_add_epi32(left, right);
      }
      __m256i result = zero;
      if (requantize) {
        __m256i v = left;
        if ((k.t & 1) != 0) v = _mm256_add_epi32(v, _mm256_set1_epi32(offset));
        if ((k.t & 2) != 0) {
          const __m256i below = _mm256_min_epi32(v, _mm256_set1_epi32(clip_max));
          v = _mm256_blendv_epi8(below, zero, _mm256_cmpgt_epi32(zero, v));
        }
        if ((k.t & 4) != 0) v = _mm256_mullo_epi32(v, k.second == 2 ? right : left);
        result = model::HeldAvx2(v, s[0]);
        if (by_sign) {
          result = _mm256_blendv_epi8(result, model::HeldAvx2(v, s[2]),
                                      _mm256_cmpgt_epi32(_mm256_set1_epi32(1), left));
        }
      }
      if (k.second == 3) result = _mm256_add_epi32(result, right);
      result = k.is_signed
                   ? _mm256_max_epi32(_mm256_min_epi32(result, _mm256_set1_epi32(127)),
                                      _mm256_set1_epi32(-128))
                   : _mm256_max_epi32(_mm256_min_epi32(result, _mm256_set1_epi32(255)), zero);
      // The low byte of each word, the eight in order in the low 64 bits.
      const __m128i bytes = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
          _mm256_shuffle_epi8(result, pick), _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0)));
      if (n == kN) {
        for (size_t j = 0; j < output_count; ++j) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out_row + outputs[j] + w), bytes);
        }
      } else {
        const auto out = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
        for (size_t j = 0; j < output_count; ++j) std::memcpy(out_row + outputs[j] + w, &out, n);
      }
    }
  }
}

// PipelineLaneHeldAvx2 sixteen positions a block, for rows whose blocks of sixteen keep the
// order of the reads and writes (model::BlocksKeepTheOrder).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void PipelineLaneHeldAvx512(
    const PipelineRow& first, size_t rows, const model::BlockRows& steps, const HeldLane& stages,
    const int32_t* next_acc) {
  constexpr size_t kN = 16;
  // Every word, for the zero-masking forms (the plain ones start from an undefined register,
  // which GCC's uninitialised-use warning reports).
  constexpr __mmask16 kAll = 0xffff, kWords = kAll;
  // Copies, which the byte stores cannot alias.
  const PipelineKind k = *first.k;
  const int32_t offset = static_cast<int32_t>(first.e->offset);
  const int32_t clip_max = static_cast<int32_t>(first.e->max);
  const uint32_t* outputs = first.outputs;
  const size_t output_count = first.output_count, positions = first.positions;
  uint8_t* lane = first.lane;
  const bool reads_acc = (k.sel & 1) != 0, requantize = (k.sel & 2) != 0;
  const bool by_sign = (k.t & 8) != 0;
  // The stages of the slots the run reads, HeldLaneOf's (it leaves the others as they are).
  model::HeldAvx512Stage s[Simulator::ActState::kSlots];
  const auto used = SlotsRead(k);
  for (size_t slot = 0; slot < Simulator::ActState::kSlots; ++slot) {
    if (used[slot]) s[slot].Set(stages.rq[slot]);
  }
  const __m512i zero = _mm512_setzero_si512();
  const __m512i bias = _mm512_set1_epi32(k.bias ? static_cast<int32_t>(first.e->bias) : 0);
  const __m512i lowest = _mm512_set1_epi32(k.is_signed ? -128 : 0);
  const __m512i highest = _mm512_set1_epi32(k.is_signed ? 127 : 255);
  const size_t first_output = output_count > 0 ? outputs[0] : 0;
  for (size_t h = 0; h < rows; ++h) {
    const int32_t* acc = reads_acc ? first.acc + h * steps.acc_step : nullptr;
    const uint8_t* data = k.second != 0 ? first.data + h * steps.data_step : nullptr;
    uint8_t* out_row = lane + first.out_row + h * steps.out_step;
    for (size_t w = 0; w < positions; w += kN) {
      const size_t n = std::min<size_t>(kN, positions - w);
      // The positions of the block: masked loads read nothing past them, masked stores write
      // nothing past them.
      const auto live = static_cast<__mmask16>((1u << n) - 1);
      __m512i left = zero;
      if (reads_acc) {
        // The next lane's words of the block, a line, fetched while this lane runs: each lane is
        // a stream of its own, which the processor would learn only after its first misses.
        if (next_acc != nullptr) {
          _mm_prefetch(reinterpret_cast<const char*>(next_acc + h * steps.acc_step + w),
                       _MM_HINT_T0);
        }
        const __m512i words = _mm512_maskz_loadu_epi32(live, acc + w);
        left = model::HeldAvx512(_mm512_add_epi32(words, bias), s[1]);
      }
      __m512i right = zero;
      if (k.second != 0) {
        const __m128i b = _mm_maskz_loadu_epi8(live, data + w);
        right = model::HeldAvx512(
            k.is_signed ? _mm512_maskz_cvtepi8_epi32(kAll, b) : _mm512_maskz_cvtepu8_epi32(kAll, b),
            s[3]);
        if (k.second == 1) left = _mm512_add_epi32(left, right);
      }
      __m512i result = zero;
      if (requantize) {
        __m512i v = left;
        if ((k.t & 1) != 0) v = _mm512_add_epi32(v, _mm512_set1_epi32(offset));
        if ((k.t & 2) != 0) {
          const __m512i below = _mm512_maskz_min_epi32(kWords, v, _mm512_set1_epi32(clip_max));
          v = _mm512_mask_mov_epi32(below, _mm512_cmplt_epi32_mask(v, zero), zero);
        }
        if ((k.t & 4) != 0) {
          v = _mm512_maskz_mullo_epi32(kAll, v, k.second == 2 ? right : left);
        }
        result = model::HeldAvx512(v, s[0]);
        if (by_sign) {
          result =
              _mm512_mask_mov_epi32(result, _mm512_cmplt_epi32_mask(left, _mm512_set1_epi32(1)),
                                    model::HeldAvx512(v, s[2]));
        }
      }
      if (k.second == 3) result = _mm512_add_epi32(result, right);
      result =
          _mm512_maskz_max_epi32(kWords, _mm512_maskz_min_epi32(kWords, result, highest), lowest);
      // The low byte of each word, the sixteen in order.
      const __m128i bytes = _mm512_maskz_cvtepi32_epi8(kAll, result);
      // Runs mostly write one output: its store without the loop over the outputs.
      if (output_count == 1) {
        _mm_mask_storeu_epi8(out_row + first_output + w, live, bytes);
        continue;
      }
      for (size_t j = 0; j < output_count; ++j) {
        _mm_mask_storeu_epi8(out_row + outputs[j] + w, live, bytes);
      }
    }
  }
}

}  // namespace

bool PipelineBlocks(const axo::RunPipeline& i, const Simulator::ActState& st,
                    const Simulator::Lanes32& acc, Simulator::Lanes8& data, size_t lanes,
                    cpu::Isa isa, model::HeldStageCache* held) {
  if (isa == cpu::Isa::kGeneric) return false;
  const uint32_t sel = i.pattern_selector;
  const PipelineKind k{sel,
                       sel >> 2,
                       st.activation_type,
                       st.bias_enable,
                       i.signed_output,
                       st.zero_points[3].input,
                       st.zero_points[3].output,
                       st.zero_points[0].output};
  const bool reads_acc = (sel & 1) != 0, reads_data = k.second != 0;
  if (lanes > data.size() || lanes > acc.size()) return false;
  // The slots the run requantises with, and their shifts.
  const auto uses = SlotsRead(k);
  for (size_t c = 0; c < lanes; ++c) {
    for (size_t slot = 0; slot < Simulator::ActState::kSlots; ++slot) {
      if (uses[slot] && !model::RqStage::Takes(st.shift[slot][c])) return false;
    }
  }
  const std::optional<model::BlockRows> rows =
      model::RowsForBlocks(i, reads_acc, reads_data, Depth(acc), Depth(data));
  if (!rows) return false;
  void (*row_fn)(const PipelineRow&) =
      isa == cpu::Isa::kAvx512 ? PipelineRowAvx512 : PipelineRowAvx2;
  const std::vector<uint32_t>& outputs = i.output_addr;
  // The 32-bit forms take blocks of sixteen positions on AVX-512 where those keep the order of
  // the reads and writes, else blocks of eight.
  const bool sixteen =
      isa == cpu::Isa::kAvx512 &&
      model::BlocksKeepTheOrder(outputs, reads_data, i.input0_height, i.output_stride,
                                i.input1_addr, i.input1_width, 16);
  for (size_t c = 0; c < lanes; ++c) {
    PipelineLane e{
        static_cast<uint32_t>(st.bias[c]),
        st.activation_offset[c],
        st.activation_max[c],
        {},
        0,
        model::RequantizedInputFits(sel, k.t, st.activation_offset[c], st.activation_max[c])};
    for (size_t slot = 0; slot < Simulator::ActState::kSlots; ++slot) {
      e.rq[slot] = model::RqStage(st.multiplier[slot][c], st.shift[slot][c]);
    }
    e.zin3_m = model::rq_vectors::AddTimesM(-k.zin3, e.rq[3]);
    const int32_t* acc_lane = acc[c].data();
    uint8_t* lane = data[c].data();
    HeldLane stages;
    const bool in_words =
        held != nullptr && isa != cpu::Isa::kGeneric &&
        HeldLaneOf(k, st.activation_offset[c], st.activation_max[c], st, c, *held, stages);
    const auto row_at = [&](size_t h) {
      return PipelineRow{&k,
                         &e,
                         reads_acc ? acc_lane + i.input0_addr + h * rows->acc_step : nullptr,
                         reads_data ? lane + i.input1_addr + h * rows->data_step : nullptr,
                         lane,
                         outputs.data(),
                         outputs.size(),
                         h * rows->out_step,
                         rows->positions};
    };
    if (in_words && sixteen) {
      const int32_t* next =
          reads_acc && c + 1 < lanes ? acc[c + 1].data() + i.input0_addr : nullptr;
      PipelineLaneHeldAvx512(row_at(0), rows->count, *rows, stages, next);
      continue;
    }
    if (in_words) {
      PipelineLaneHeldAvx2(row_at(0), rows->count, *rows, stages);
      continue;
    }
    for (size_t h = 0; h < rows->count; ++h) row_fn(row_at(h));
  }
  return true;
}

// The input tiles of a run's convolutions, kept converted while the data memory they were
// converted from is unchanged: a later convolution that reads the same rows in the same geometry
// reads the kept tile (the convolutions of one input tile into each block of output channels).
// A tile notes the data memory entries its rows may lie in; a pipeline run, tile load or pooling
// that writes some of them drops it before it runs, any other instruction that writes the data
// memory drops every tile.
struct KeptTiles {
  // Every field of a convolution the conversion reads, besides the memory.
  struct Key {
    uint32_t input_addr, input_height, input_width, input_stride, top_pad, left_pad;
    uint32_t kernel_height, kernel_width, x_stride, y_stride, output_height, output_width;
    uint32_t zero_point;
    bool signed_input, is_small;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // Up to a few dozen tiles, each read in several geometries and by several blocks of output
  // channels, are read again before the memory they came from is written: fewer entries drop
  // tiles that a later convolution reads again.
  using Set = model::KeptTiles<Key, model::PairTile, 48>;

  // The kept tile of `i`, or an empty one for its conversion, in place of the least recently
  // read when every entry holds one.
  std::optional<model::PairTile>& For(const axo::Convolution& i) {
    return set.For(KeyOf(i), SpanOf(i.input_addr, i.input_height, i.input_stride, i.input_width));
  }

  static Key KeyOf(const axo::Convolution& i) {
    return Key{i.input_addr,    i.input_height,  i.input_width,  i.input_stride, i.top_pad,
               i.left_pad,      i.kernel_height, i.kernel_width, i.x_stride,     i.y_stride,
               i.output_height, i.output_width,  i.zero_point,   i.signed_input, i.is_small};
  }
  static std::pair<int64_t, int64_t> SpanOf(uint32_t first, uint32_t rows, uint32_t stride,
                                            uint32_t width) {
    return Set::Span(first, rows, stride, width);
  }

  // The tile a small-channel convolution `i` reads: a kept tile over a region of the data
  // memory rows that holds its input rows and columns with the same right and bottom edges (the
  // pieces of a wide kernel read such windows of one input), else its own, made for the columns
  // of windows a few columns further right.
  // Empty where the convolution's rows pass 32 bits of address.
  std::optional<model::TileRegion> Region(const axo::Convolution& i) {
    constexpr int64_t kAddressSpace = int64_t{1} << 32;
    const auto wraps = [&](uint32_t first, uint32_t rows, uint32_t stride, uint32_t width) {
      return SpanOf(first, rows, stride, width).second == kAddressSpace && rows > 0 && width > 0;
    };
    if (wraps(i.input_addr, i.input_height, i.input_stride, i.input_width)) return std::nullopt;
    static constexpr int64_t kReach = 7;
    const int64_t s = std::max<int64_t>(i.x_stride, 1);
    const int64_t reads = static_cast<int64_t>(PaddedWidth(i.output_width));
    int64_t dy = 0, dx = 0;
    const auto holds = [&](const Key& k, const model::PairTile& t) {
      if (!k.is_small || k.input_stride != i.input_stride || k.x_stride != i.x_stride ||
          k.zero_point != i.zero_point || k.signed_input != i.signed_input || k.input_stride == 0 ||
          i.input_addr < k.input_addr ||
          wraps(k.input_addr, k.input_height, k.input_stride, k.input_width)) {
        return false;
      }
      const uint32_t d = i.input_addr - k.input_addr;
      const int64_t rows = d / k.input_stride, cols = d % k.input_stride;
      dy = rows;
      dx = cols + k.left_pad - int64_t{i.left_pad};
      const int64_t kw = std::max<int64_t>(i.kernel_width, 1);
      return rows + i.input_height == k.input_height && cols + i.input_width == k.input_width &&
             (cols == 0 || i.left_pad == 0) && (rows == 0 || i.top_pad == 0) && dx >= 0 &&
             t.phases() >= std::min(s, kw + dx) &&
             static_cast<int64_t>(t.cols()) >= reads + (kw - 1 + dx) / s;
    };
    auto [key, tile] = set.Find(holds);
    if (tile == nullptr) {
      dy = dx = 0;
      tile = &For(i);
      key = nullptr;
    }
    const Key k = key != nullptr ? *key : KeyOf(i);
    return model::TileRegion{
        tile,
        RowGather{i.output_width, k.input_height, k.input_width, i.x_stride, k.left_pad,
                  static_cast<int32_t>(i.zero_point), i.signed_input, PaddedWidth(i.output_width)},
        k.input_addr,
        k.input_stride,
        std::max<int64_t>(i.kernel_width, 1) + kReach,
        dy,
        dx};
  }

  void Forget() { set.Forget(); }

  // Drops what instruction `instruction` is about to write.
  void Before(const axo::LatestIpInstruction& instruction) {
    std::visit(
        [&](const auto& i) {
          using I = std::decay_t<decltype(i)>;
          // Rows 0..rows - 1 of `width` entries at Addr(o + h × stride) for each address o.
          const auto rows = [&](const auto& addrs, uint32_t count, uint32_t stride,
                                uint32_t width) {
            for (const uint32_t o : addrs) {
              const auto [first, last] = Set::Span(o, count, stride, width);
              set.Written(first, last);
            }
          };
          if constexpr (std::is_same_v<I, axo::RunPipeline>) {
            rows(i.output_addr, i.input0_height, i.output_stride, i.input0_width);
          } else if constexpr (std::is_same_v<I, axo::LoadTile>) {
            rows(i.local_addr, i.tile_height, i.local_stride == 0 ? i.tile_width : i.local_stride,
                 i.tile_width);
          } else if constexpr (std::is_same_v<I, axo::RunMaxPool>) {
            rows(i.output_addr, i.output_height, i.output_width, i.output_width);
          } else if constexpr (!std::is_same_v<I, axo::Convolution> &&
                               !std::is_same_v<I, axo::DepthwiseConv> &&
                               !std::is_same_v<I, axo::StoreTile> &&
                               !std::is_same_v<I, axo::LoadWeight> &&
                               !std::is_same_v<I, axo::BiasAddSetup> &&
                               !std::is_same_v<I, axo::ActivationSetup> &&
                               !std::is_same_v<I, axo::RequantizeSetup> &&
                               !std::is_same_v<I, axo::ScaleSetup>) {
            Forget();  // the other kinds that write the data memory
          }
        },
        instruction);
  }

  Set set;
};

// The sums of a run's convolutions that accumulate into the same rows, kept pixel by pixel (the
// kernel's layout) until the rows are next read or written otherwise: each batch holds the sums
// of one output address, height and width, and no two batches write the same accumulator entry.
struct Simulator::PendingSums {
  struct Batch {
    uint32_t output_addr = 0;
    int64_t oh = 0;
    int64_t ow = 0;
    bool set = false;           // the first convolution did not accumulate: the sums replace
    std::vector<int32_t> sums;  // channel oc of pixel n (row by row) at sums[n × lanes + oc]

    int64_t first() const { return output_addr; }
    int64_t count() const { return oh * ow; }
    bool Takes(const axo::Convolution& i) const {
      return i.accumulate && i.output_addr == output_addr && int64_t{i.output_height} == oh &&
             int64_t{i.output_width} == ow;
    }
  };

  // Batches beyond which the oldest is added first.
  static constexpr size_t kBatches = 8;

  // Room for every batch's storage: adding the sums, which a run's end does while it unwinds,
  // allocates nothing.
  PendingSums() {
    batches.reserve(kBatches);
    spare.reserve(kBatches);
  }

  std::vector<Batch> batches;
  std::vector<std::vector<int32_t>> spare;  // sums of added batches, kept for the next ones
  std::vector<PairRun> runs;
  KeptTiles tiles;

  // Adds a batch's sums into the accumulator rows and keeps its storage.
  void Add(Batch& b, Lanes32& acc) {
    const size_t lanes = acc.size();
    AddPixelMajor(b.sums.data(), lanes, static_cast<size_t>(b.count()), lanes, acc,
                  static_cast<size_t>(b.output_addr), b.set);
    spare.push_back(std::move(b.sums));
  }
  void AddAll(Lanes32& acc) {
    for (Batch& b : batches) Add(b, acc);
    batches.clear();
  }
  // Adds the batches that write some of the accumulator entries [first, last); the others,
  // whose entries are disjoint from those, stay pending.
  void AddOverlapping(int64_t first, int64_t last, Lanes32& acc) {
    for (Batch& b : batches) {
      if (b.first() < last && first < b.first() + b.count()) {
        Add(b, acc);
        b.oh = 0;
      }
    }
    std::erase_if(batches, [](const Batch& b) { return b.oh == 0; });
  }

  // Sums the untraced convolution `i` that is not transposed into the batch of its rows when
  // it accumulates into them, else into a new batch, once every batch that writes one of its
  // rows has been added. False, with the memories and the batches as they were, for a
  // convolution the batches do not take: one the whole-tile form does not take, one that runs
  // on several threads, one whose blocks do not keep their sums pixel by pixel (neither the
  // cheaper form of 3x3 kernels nor the channels-in-lanes blocks), one whose rows pass 32 bits
  // of address.
  bool Take(const model::Memories& m, const axo::Convolution& i, bool vertical, int64_t merge) {
    const size_t lanes = static_cast<size_t>(m.channels);
    const cpu::Isa isa = cpu::KernelIsa();
    const int64_t first = i.output_addr;
    const int64_t count = int64_t{i.output_height} * i.output_width;
    if (count > 0 && Addr(first + count - 1) != first + count - 1) return false;
    const std::optional<model::TileRegion> region = i.is_small ? tiles.Region(i) : std::nullopt;
    const std::optional<model::WholeTile> g =
        region ? model::WholeTile::Of(m, i, vertical, merge, nullptr, &*region)
               : model::WholeTile::Of(m, i, vertical, merge, &tiles.For(i));
    if (!g) return false;
    if (g->empty()) return true;  // nothing read or written
    if (g->parallel()) return false;
    if (!g->winograd() && !PixelMajorTakes(g->pairs().count(), lanes, isa)) return false;
    Batch* batch = nullptr;
    for (Batch& b : batches) {
      if (b.Takes(i)) batch = &b;
    }
    const bool fresh = batch == nullptr;
    if (fresh) {
      AddOverlapping(first, first + count, m.acc);
      if (batches.size() >= kBatches) {
        Add(batches.front(), m.acc);
        batches.erase(batches.begin());
      }
      Batch& b = batches.emplace_back();
      b.output_addr = i.output_addr;
      b.oh = i.output_height;
      b.ow = i.output_width;
      b.set = !i.accumulate;
      if (!spare.empty()) {
        b.sums = std::move(spare.back());
        spare.pop_back();
      }
      const size_t words = static_cast<size_t>(count) * lanes;
      if (b.sums.size() < words) b.sums.resize(words);
      batch = &b;
    }
    if (g->winograd()) {
      g->WinogradInto(batch->sums.data(), lanes, fresh, isa);
      return true;
    }
    const RowWeights& pairs = g->pairs();
    runs.resize(g->run_count());
    const size_t ow = i.output_width;
    for (int64_t oy = 0; oy < batch->oh; ++oy) {
      g->Fill(oy, runs.data());
      AccumulatePixelMajor(pairs, runs.data(), runs.size(), ow,
                           batch->sums.data() + static_cast<size_t>(oy) * ow * lanes, lanes, lanes,
                           fresh, isa);
    }
    return true;
  }
};

void Simulator::DropPending::operator()(PendingSums* pending) const { delete pending; }

void Simulator::SettleSums() {
  if (pending_) pending_->AddAll(acc_mem_);
}

void Simulator::SettleSums(int64_t first, int64_t last) {
  if (pending_) pending_->AddOverlapping(first, last, acc_mem_);
}

void Simulator::ForgetTiles() {
  if (pending_) pending_->tiles.Forget();
}

void Simulator::Apply(const axo::Unit& unit, const SimRecordRef& instr) {
  // Of the other kinds, only the depthwise convolution and the pipeline runs read or write the
  // accumulators; a pipeline run reads the entries of its rows alone, and the sums of other rows
  // stay pending for the convolutions that add to them.
  if (std::holds_alternative<axo::DepthwiseConv>(instr.instruction)) SettleSums();
  if (const auto* run = std::get_if<axo::RunPipeline>(&instr.instruction)) {
    const auto [first, last] = KeptTiles::SpanOf(run->input0_addr, run->input0_height,
                                                 run->input0_width, run->input0_width);
    SettleSums(first, last);
  }
  if (pending_) pending_->tiles.Before(instr.instruction);
  model::Apply<Checks, SharedRecords>(*this, unit, instr);
}

// --- activation-unit setups ---

void Simulator::Execute(const axo::Unit& unit, const axo::BiasAddSetup& i) {
  ActState& st = act_states_.at(unit.index);
  st.bias_enable = i.enable_flag;
  if (!i.enable_flag) return;
  CheckRange("weight memory", i.weight_addr, 4, Depth(weight_mem_));
  for (size_t n = 0; n < weight_mem_.size(); ++n)
    st.bias.at(n) = Le32(weight_mem_[n], i.weight_addr);
}

void Simulator::Execute(const axo::Unit& unit, const axo::ActivationSetup& i) {
  ActState& st = act_states_.at(unit.index);
  st.activation_type = i.activation_type;
  const bool clip = (i.activation_type & 2) != 0;
  const bool offset = (i.activation_type & 1) != 0;
  const int64_t offset_addr = Addr(int64_t{i.weight_addr} + (clip ? 4 : 0));
  if (clip) CheckRange("weight memory", i.weight_addr, 4, Depth(weight_mem_));
  if (offset) CheckRange("weight memory", offset_addr, 4, Depth(weight_mem_));
  for (size_t n = 0; n < weight_mem_.size(); ++n) {
    if (clip) st.activation_max.at(n) = Le32(weight_mem_[n], i.weight_addr);
    if (offset) st.activation_offset.at(n) = Le32(weight_mem_[n], offset_addr);
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::RequantizeSetup& i) {
  ActState& st = act_states_.at(unit.index);
  if (i.slot_selector >= ActState::kSlots) {
    OutOfRange("RequantizeSetup slot_selector", i.slot_selector, ActState::kSlots);
  }
  const size_t s = i.slot_selector;
  st.zero_points[s] = ZeroPoints{static_cast<int8_t>(i.input_zero_point & 0xff),
                                 static_cast<int8_t>(i.output_zero_point & 0xff)};
  CheckRange("weight memory", i.weight_addr, 5, Depth(weight_mem_));
  for (size_t n = 0; n < weight_mem_.size(); ++n) {
    st.multiplier[s].at(n) = Le32(weight_mem_[n], i.weight_addr);
    st.shift[s].at(n) = static_cast<int8_t>(weight_mem_[n][size_t{i.weight_addr} + 4]);
  }
}

// The coordinates of one dimension lie in weight memory as a stream of 8 bytes per
// coordinate: stream byte b in lane b mod C at weight_addr + b div C.
void Simulator::Execute(const axo::Unit& unit, const axo::ScaleSetup& i) {
  ActState& st = act_states_.at(unit.index);
  if (i.dimension_selector < 0 || i.dimension_selector >= ActState::kDimensions) {
    OutOfRange("ScaleSetup dimension_selector", i.dimension_selector, ActState::kDimensions);
  }
  if (i.dimension_size > st.table_size) {
    OutOfRange("ScaleSetup dimension_size", i.dimension_size, static_cast<size_t>(st.table_size));
  }
  const size_t d = static_cast<size_t>(i.dimension_selector);
  const int64_t c = arch_.channels;
  for (int32_t k = 0; k < i.dimension_size; ++k) {
    int32_t b[8];
    for (int j = 0; j < 8; ++j) {
      const int64_t pos = 8 * (int64_t{i.dimension_start} + k) + j;
      if (pos < 0) OutOfRange("ScaleSetup stream byte", pos, 0);
      const std::vector<uint8_t>& lane = weight_mem_.at(static_cast<size_t>(pos % c));
      b[j] = lane.at(static_cast<size_t>(Addr(int64_t{i.weight_addr} + pos / c)));
    }
    st.scale_source[d].at(static_cast<size_t>(k)) = {
        static_cast<int16_t>((b[1] << 8 | b[0]) - i.dimension_offset),
        static_cast<int16_t>((b[3] << 8 | b[2]) - i.dimension_offset)};
    st.scale_weight[d].at(static_cast<size_t>(k)) = static_cast<int16_t>(b[5] << 8 | b[4]);
    st.scale_shift[d].at(static_cast<size_t>(k)) = static_cast<int8_t>(b[7]);
  }
}

// --- activation-unit runs ---

void Simulator::Execute(const axo::Unit& unit, const axo::RunPipeline& i,
                        const debug::Location& location) {
  const ActState& st = act_states_.at(unit.index);
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const uint32_t sel = i.pattern_selector;
  const uint32_t second = sel >> 2;
  const uint32_t t = st.activation_type;
  const bool compare = !named_buffers_.empty();
  const int64_t h_count = i.input0_height;
  const int64_t w_count = i.input0_width;

  Reference ref;
  int64_t base = 0;
  if (compare) {
    ref = FindReference(named_buffers_, named_shapes_, location);
    const int64_t c = arch_.channels;
    const debug::Location& l = location;
    base = Wrap32(ref.d3 * (ref.d2 * (ref.d1 * l.b + c * l.pane) + c * l.deps.otile.start_y) +
                  c * (l.deps.otile.start_x + l.off_x + ref.d3 * l.off_y));
    for (int64_t h = 0; h < h_count; ++h) {
      for (int64_t w = 0; w < w_count; ++w) {
        for (int64_t ch = 0; ch < c; ++ch) {
          if (c * l.pane + ch >= ref.channels) continue;
          CheckReferenceIndex(l, ref, Wrap32(base + c * (ref.d3 * h + w) + ch));
        }
      }
    }
  }

  DumpTransaction trace = Transactions(unit);
  // Without a trace or a comparison, the lanes of a row one after the other, in blocks of
  // positions where they apply.
  const bool by_lanes = !trace.enabled() && !compare;
  if (by_lanes && !held_stages_) held_stages_ = std::make_unique<model::HeldStageCache>();
  if (by_lanes &&
      PipelineBlocks(i, st, acc_mem_, data_mem_, c_count, cpu::KernelIsa(), held_stages_.get())) {
    return;
  }
  int64_t n = 0;
  for (int64_t h = 0; h < h_count; ++h) {
    const int64_t acc_row = Addr(i.input0_addr + h * w_count);
    if ((sel & 1) != 0) CheckRange("accumulator memory", acc_row, w_count, Depth(acc_mem_));
    const int64_t in1_row = Addr(i.input1_addr + h * int64_t{i.input1_width});
    if (second != 0) CheckRange("data memory", in1_row, w_count, Depth(data_mem_));
    for (uint32_t o : i.output_addr) {
      CheckRange("data memory", Addr(o + h * int64_t{i.output_stride}), w_count, Depth(data_mem_));
    }
    const auto element = [&](int64_t w, size_t c) {
      int64_t left = 0;
      if ((sel & 1) != 0) {
        int32_t a = acc_mem_[c][static_cast<size_t>(acc_row + w)];
        if (st.bias_enable) a = Wrap32(int64_t{a} + st.bias[c]);
        left = Saturate9(Requantize(a, st.multiplier[1][c], st.shift[1][c]));
      }
      int64_t right = 0;
      if (second != 0) {
        const int64_t x = Byte(data_mem_[c][static_cast<size_t>(in1_row + w)], i.signed_output) -
                          st.zero_points[3].input;
        right = Saturate9(Requantize(x, st.multiplier[3][c], st.shift[3][c]) +
                          st.zero_points[3].output);
        if (second == 1) left += right;
      }
      int64_t v = left;
      if ((t & 1) != 0) v = left + st.activation_offset[c];
      if ((t & 2) != 0) v = v < 0 ? 0 : std::min<int64_t>(v, st.activation_max[c]);
      bool requantize = (sel & 2) != 0;
      if ((t & 4) != 0) {
        if (second == 2) {
          if (requantize) v *= right;
        } else {
          v *= left;
        }
      }
      int64_t result = 0;
      if (requantize) {
        const size_t slot = (t & 8) != 0 && left <= 0 ? 2 : 0;
        result = Saturate9(Requantize(v, st.multiplier[slot][c], st.shift[slot][c]) +
                           st.zero_points[0].output);
      }
      if (second == 3) result += right;
      const int32_t out = Clamp8(result, i.signed_output);

      if (compare &&
          int64_t{arch_.channels} * location.pane + static_cast<int64_t>(c) < ref.channels) {
        const int64_t index =
            Wrap32(base + int64_t{arch_.channels} * (ref.d3 * h + w) + static_cast<int64_t>(c));
        const int32_t expected = Byte(ref.bytes[index], i.signed_output);
        if (expected != out) {
          ReportMismatch(n, expected, out, "Node: ", location, h, w, static_cast<int64_t>(c));
          std::cerr << "Node: offset: " << base << ", ref_idx: " << index << "\n";
          ThrowMismatch();
        }
      }
      const uint8_t byte = static_cast<uint8_t>(out);
      for (uint32_t o : i.output_addr) {
        data_mem_[c][static_cast<size_t>(Addr(o + h * int64_t{i.output_stride}) + w)] = byte;
      }
      if (trace.enabled()) {
        trace.DoIt(static_cast<int32_t>(c), static_cast<uint32_t>(h * i.output_stride + w), byte);
      }
      ++n;
    };
    model::ForEachRowElement(by_lanes, c_count, w_count, element);
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::RunScale& i,
                        const debug::Location& location) {
  const ActState& st = act_states_.at(unit.index);
  const int64_t h_count = i.output_height;
  const int64_t w_count = i.output_width;
  CheckRange("RunScale row tables", 0, h_count, static_cast<size_t>(st.table_size));
  CheckRange("RunScale column tables", 0, w_count, static_cast<size_t>(st.table_size));
  // The rounding term and the shift need a scale shift of 0 to 14.
  const auto check_shifts = [&](size_t d, int64_t count) {
    for (int64_t k = 0; k < count; ++k) {
      const int8_t s = st.scale_shift[d][static_cast<size_t>(k)];
      if (s < 0 || s > 14) OutOfRange("RunScale scale_shift", s, 15);
    }
  };
  check_shifts(0, w_count);
  check_shifts(1, h_count);

  const bool compare = !named_buffers_.empty();
  Reference ref;
  int64_t base = 0;
  const int64_t c = arch_.channels;
  if (compare) {
    ref = FindReference(named_buffers_, named_shapes_, location);
    const debug::Location& l = location;
    base = Wrap32(ref.d3 * (ref.d2 * (ref.d1 * l.b + c * l.pane) + c * l.deps.otile.start_y) +
                  c * (l.deps.otile.start_x + l.off_x + ref.d3 * l.off_y));
    for (int64_t y = 0; y < h_count; ++y) {
      for (int64_t x = 0; x < w_count; ++x) {
        for (int64_t ch = 0; ch < c; ++ch) {
          if (c * l.pane + ch >= ref.channels) continue;
          CheckReferenceIndex(l, ref, Wrap32(base + c * (ref.d3 * y + x) + ch));
        }
      }
    }
  }

  DumpTransaction trace = Transactions(unit);
  model::ScaleRows<Checks>(model::MemoriesOf(*this), i, trace,
                           model::ScaleTables{st.scale_source, st.scale_weight, st.scale_shift},
                           [&](int64_t y, int64_t x, int64_t ch, int32_t out, int64_t n) {
                             if (!compare || c * location.pane + ch >= ref.channels) return;
                             const int64_t index = Wrap32(base + c * (ref.d3 * y + x) + ch);
                             const int32_t expected = Byte(ref.bytes[index], i.signed_input);
                             if (expected != out) {
                               ReportMismatch(n, expected, out, "Node: ", location, y, x, ch);
                               ThrowMismatch();
                             }
                           });
}

// --- convolutions ---

void Simulator::Execute(const axo::Unit& unit, const axo::Convolution& i, const debug::Location&,
                        bool suppress_trace) {
  const bool vertical = arch_.weight_loading_direction == axo::Arch::Vertical;
  DumpTransaction trace = Transactions(unit, suppress_trace);
  if (!i.is_transposed) {
    if (i.is_small && arch_.data_row_merge <= 0) {
      OutOfRange("data_row_merge", arch_.data_row_merge, 0);
    }
    if (defer_sums_ && !trace.enabled()) {
      if (!pending_) pending_.reset(new PendingSums);
      if (pending_->Take(model::MemoriesOf(*this), i, vertical, arch_.data_row_merge)) return;
      // Untraced, it reads and writes the accumulator entries of its outputs alone.
      const auto [first, last] =
          KeptTiles::SpanOf(i.output_addr, i.output_height, i.output_width, i.output_width);
      SettleSums(first, last);
    } else {
      SettleSums();
    }
    model::Convolution<Checks>(model::MemoriesOf(*this), i, trace, vertical, arch_.data_row_merge);
    return;
  }
  SettleSums();
  // A transposed convolution: input (iy, ix) with kernel position (ky, kx) into output
  // (ky + iy × y_stride - top_pad, kx + ix × x_stride - left_pad).
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  const size_t data_depth = Depth(data_mem_);
  const size_t acc_depth = Depth(acc_mem_);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t ih = i.input_height, iw = i.input_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  std::vector<int32_t> weights(c_count * c_count);
  const auto data_at = [&](int64_t y, int64_t x) {
    return Addr(i.input_addr + y * i.input_stride + x);
  };
  const auto acc_row = [&](int64_t oy) { return Addr(i.output_addr + oy * ow); };
  const auto write = [&](size_t oc, int64_t addr, int64_t sum, bool first) {
    int32_t& target = acc_mem_[oc][static_cast<size_t>(addr)];
    target = first ? Wrap32(sum) : Wrap32(int64_t{target} + sum);
    if (trace.enabled()) trace.DoIt(static_cast<int32_t>(oc), static_cast<uint32_t>(addr), target);
  };
  std::vector<int32_t> x(c_count);
  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    for (int64_t kx = 0; kx < i.kernel_width; ++kx) {
      model::GatherWeights<Checks>(weight_mem_,
                                   Addr(i.weight_addr + (ky * i.kernel_width + kx) * c), c_count,
                                   vertical, weights.data());
      for (int64_t iy = 0; iy < ih; ++iy) {
        const int64_t oy = ky + iy * i.y_stride - i.top_pad;
        if (oy < 0) continue;
        if (oy >= oh) continue;
        CheckRange("data memory", data_at(iy, 0), iw, data_depth);
        CheckRange("accumulator memory", acc_row(oy), ow, acc_depth);
        for (int64_t ix = 0; ix < iw; ++ix) {
          const int64_t ox = kx + ix * i.x_stride - i.left_pad;
          if (ox < 0 || ox >= ow) continue;
          const size_t a = static_cast<size_t>(data_at(iy, ix));
          for (size_t ic = 0; ic < c_count; ++ic) {
            x[ic] = Byte(data_mem_[ic][a], i.signed_input) - zero_point;
          }
          const bool first = !i.accumulate && (ky < i.y_stride || iy == ih - 1) &&
                             (kx < i.x_stride || ix == iw - 1);
          for (size_t oc = 0; oc < c_count; ++oc) {
            int64_t sum = 0;
            for (size_t ic = 0; ic < c_count; ++ic)
              sum += int64_t{weights[oc * c_count + ic]} * x[ic];
            write(oc, acc_row(oy) + ox, sum, first);
          }
        }
      }
    }
  }
}

// --- tile and weight moves ---

void Simulator::Execute(const axo::Unit& unit, const axo::LoadTile& i,
                        const debug::Location& location) {
  const int64_t c = arch_.channels;
  const int64_t depth = i.tile_depth;
  const int64_t merge = arch_.data_row_merge;
  if (i.duplicate && merge <= 0) OutOfRange("data_row_merge", merge, 0);
  const bool compare = !named_buffers_.empty() && !location.skip_ref_check;

  Reference ref;
  const auto ref_index = [&](int64_t h, int64_t w, int64_t ch) {
    const debug::Location& l = location;
    return Wrap32(depth * (ref.d3 * ref.d2 * l.pane + ref.d3 * (l.deps.otile.start_y + l.off_y) +
                           l.deps.otile.start_x + l.off_x + h * i.stride + w) +
                  ref.d1 * ref.d2 * ref.d3 * l.b + ch);
  };
  const auto compared = [&](int64_t ch) {
    return ch < depth && c * location.pane + ch < ref.channels;
  };
  if (compare) {
    ref = FindReference(named_buffers_, named_shapes_, location);
    for (int64_t h = 0; h < i.tile_height; ++h) {
      for (int64_t w = 0; w < i.tile_width; ++w) {
        for (int64_t ch = 0; ch < c; ++ch) {
          if (compared(ch)) CheckReferenceIndex(location, ref, ref_index(h, w, ch));
        }
      }
    }
  }

  DumpTransaction trace = Transactions(unit);
  model::LoadTile<Checks>(model::MemoriesOf(*this), i, trace, merge, compare,
                          [&](int64_t h, int64_t w, int64_t ch, uint8_t value, int64_t n) {
                            if (!compared(ch)) return;
                            const int32_t expected = ref.bytes[ref_index(h, w, ch)];
                            if (expected != value) {
                              ReportMismatch(n, expected, value, "Node (load tile): ", location, h,
                                             w, ch);
                              ThrowMismatch();
                            }
                          });
}

}  // namespace latest
}  // namespace nyra::sim
