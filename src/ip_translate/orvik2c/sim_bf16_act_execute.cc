// The bf16 activation runs and their reference check.
#include "ip_translate/orvik2c/sim_bf16_act_execute.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "base/cpu_isa.h"
#include "brain_float/brain_float16.h"
#include "brain_float/brain_float16_math.h"
#include "brain_float/brain_float16_nn.h"
#include "ip_translate/orvik2c/bf16_lane_pairs.h"
#include "ip_translate/orvik2c/lane_access.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;
using brain_float::bf16;

template <bool kChecked = true>
bf16 ReadBf16(const DataMemory& mem, uint32_t c, uint32_t addr) {
  return bf16::FromRaw(static_cast<uint16_t>(LaneAt<kChecked>(mem, 2 * c + 1, addr) << 8 |
                                             LaneAt<kChecked>(mem, 2 * c, addr)));
}

template <bool kChecked = true>
void WriteBf16(DataMemory& mem, const std::vector<uint32_t>& outputs, uint32_t c, uint32_t offset,
               bf16 v, DumpTransaction& log) {
  const auto lo = static_cast<uint8_t>(v.Raw() & 0xFF);
  const auto hi = static_cast<uint8_t>(v.Raw() >> 8);
  for (const uint32_t a : outputs) {
    LaneAt<kChecked>(mem, 2 * c, a + offset) = lo;
    LaneAt<kChecked>(mem, 2 * c + 1, a + offset) = hi;
  }
  log.DoIt(static_cast<int>(2 * c), offset, lo, Target::Data);
  log.DoIt(static_cast<int>(2 * c + 1), offset, hi, Target::Data);
}

// LutApprox of the unit's table, or the exponential, square root or inverse built on it,
// remembered per input pattern while the table stays the same (each is a function of the
// pattern and the table alone): a run otherwise takes two bf16 products and sums per element,
// or more. Each pattern's entry holds 0x10000 | the result once known.
class LutMemo {
 public:
  enum Kind { kTable, kExp, kSqrt, kInverse, kKinds };

  // The function a pipeline with these flags approximates.
  static Kind KindOf(bool exp, bool sqrt, bool inverse) {
    return exp ? kExp : sqrt ? kSqrt : inverse ? kInverse : kTable;
  }

  // The calling thread's memo of `kind`, emptied when `state` holds another table than it did.
  static LutMemo& For(const ActState& state, Kind kind = kTable) {
    thread_local std::array<LutMemo, kKinds> memos;
    LutMemo& memo = memos[kind];
    if (!memo.Holds(state)) memo.Take(state, kind);
    return memo;
  }

  bf16 Approx(bf16 x, ActState& state) {
    uint32_t& entry = entry_[x.Raw()];
    if (entry == 0) entry = kKnown | Of(x, state).Raw();
    return bf16::FromRaw(static_cast<uint16_t>(entry));
  }

  // x[i] = Approx(x[i]) for i < n; the known results are looked up on the vector registers of
  // `isa`, the others computed as they are met. When an approximation throws, the elements
  // before it hold their results.
  void ApproxRun(bf16* x, size_t n, ActState& state, cpu::Isa isa) {
    uint32_t* entries = entry_.data();
    auto* patterns = reinterpret_cast<uint16_t*>(x);
    for (size_t i = LookUpKnown(isa, entries, patterns, n); i < n;
         i += LookUpKnown(isa, entries, patterns + i, n - i)) {
      entries[patterns[i]] = kKnown | Of(x[i], state).Raw();
    }
  }

 private:
  static constexpr uint32_t kKnown = 0x10000;

  static std::vector<uint16_t> Patterns(const ActState& state) {
    std::vector<uint16_t> p = {state.lut_scale.Raw(), state.lut_zero_point.Raw(),
                               static_cast<uint16_t>(state.lut_slope.size())};
    for (const bf16 v : state.lut_slope) p.push_back(v.Raw());
    for (const bf16 v : state.lut_intercept) p.push_back(v.Raw());
    return p;
  }
  // Patterns(state) == key_, read in place.
  bool Holds(const ActState& state) const {
    const size_t slopes = state.lut_slope.size();
    if (entry_.empty() || key_.size() != 3 + slopes + state.lut_intercept.size() ||
        key_[0] != state.lut_scale.Raw() || key_[1] != state.lut_zero_point.Raw() ||
        key_[2] != static_cast<uint16_t>(slopes)) {
      return false;
    }
    for (size_t i = 0; i < slopes; ++i) {
      if (key_[3 + i] != state.lut_slope[i].Raw()) return false;
    }
    for (size_t i = 0; i < state.lut_intercept.size(); ++i) {
      if (key_[3 + slopes + i] != state.lut_intercept[i].Raw()) return false;
    }
    return true;
  }
  void Take(const ActState& state, Kind kind) {
    kind_ = kind;
    key_ = Patterns(state);
    entry_.assign(65536, 0);
  }
  bf16 Of(bf16 x, ActState& state) const {
    switch (kind_) {
      case kExp:
        return brain_float::exp_(x, state.lut_scale, state.lut_zero_point, state.lut_slope,
                                 state.lut_intercept);
      case kSqrt:
        return brain_float::sqrt_(x, state.lut_scale, state.lut_zero_point, state.lut_slope,
                                  state.lut_intercept);
      case kInverse:
        return brain_float::inv_(x, state.lut_scale, state.lut_zero_point, state.lut_slope,
                                 state.lut_intercept);
      case kTable:
      case kKinds:
        break;
    }
    return LutApprox(x, state);
  }

  Kind kind_ = kTable;
  std::vector<uint16_t> key_;
  std::vector<uint32_t> entry_;
};

// The comparison of bf16 results with the reference tensor of one instruction.
template <typename Instr>
class Bf16Check {
 public:
  Bf16Check(const Instr& instr, const ReferenceBuffers& buffers, const debug::Location& location,
            const ReferenceShapes& shapes, int channels, bool show_patterns)
      : instr_(instr),
        buffers_(buffers),
        location_(location),
        shapes_(shapes),
        channels_(channels),
        show_patterns_(show_patterns) {}

  // Whether Check compares anything: the reference buffers are given.
  bool Active() const { return !buffers_.empty(); }

  void Check(uint32_t h, uint32_t w, uint32_t c, bf16 r) {
    if (buffers_.empty()) return;
    if (!ref_) {
      start_ = GetOutputTileStartOffset(location_, channels_);
      row_width_ = location_.tensor.shape.at(3);
      ref_.emplace(buffers_, shapes_, location_);
    }
    const int32_t idx = GetIndex(start_, static_cast<int32_t>(h), static_cast<int32_t>(w),
                                 static_cast<int32_t>(2 * c), row_width_, channels_);
    if (int64_t{channels_ / 2} * location_.pane + c < ref_->channels()) {
      const uint8_t* p = ref_->At(idx, 2);
      const bf16 want = bf16::FromRaw(static_cast<uint16_t>(p[1] << 8 | p[0]));
      if (!(want == r)) {
        std::cerr << "On instruction " << instr_ << std::endl;
        std::cerr << "Output mismatch at " << count_ << ", reference: " << want;
        if (show_patterns_) std::cerr << " (" << want.Raw() << ")";
        std::cerr << ", got: " << r;
        if (show_patterns_) std::cerr << " (" << r.Raw() << ")";
        std::cerr << std::endl;
        std::cerr << "Node: " << location_.tensor.id << ", tile: " << location_.deps.otile
                  << ", pane: " << location_.pane << ": (h=" << h << ", w= " << w << ", c=" << c
                  << ")" << std::endl;
        std::cerr << "Node: offset: " << start_ << ", ref_idx: " << idx << std::endl;
        throw std::runtime_error("Output mismatch found during execution");
      }
    }
    ++count_;
  }

 private:
  const Instr& instr_;
  const ReferenceBuffers& buffers_;
  const debug::Location& location_;
  const ReferenceShapes& shapes_;
  int32_t channels_;
  bool show_patterns_;
  std::optional<ReferenceTensor> ref_;
  int32_t start_ = 0;
  int32_t row_width_ = 0;
  int64_t count_ = 0;
};

// The run of an untraced, unchecked RunPipelineBf16 whose every access lies inside the memories,
// in its common forms (from the accumulator, bias or not, optionally plus the data input, then
// optionally through the table approximation; no scale, offset, sign flip, multiplier or
// special function), channel by channel on the vector adders and conversion. A channel reads and
// writes only its own two lanes, so the order of channels is free. Refuses (false, nothing
// written) other forms and data inputs that a write of the run could change before they are read.
bool PipelineByChannel(const axo::RunPipelineBf16& instr, DumpTransaction& log, ActState& state,
                       const AccMemory& acc_mem, DataMemory& data_mem,
                       const ReferenceBuffers& buffers, int channels, cpu::Isa isa) {
  const uint32_t sel = instr.pattern_selector;
  const uint32_t mode = (sel >> 2) & 3u;
  if (log.enabled() || !buffers.empty() || (sel & 1u) == 0 || mode > 1 || instr.offset_en ||
      instr.exp_en || instr.sqrt_en || instr.inverse_en || instr.mul_used || instr.flip0_sign ||
      instr.flip1_sign || state.bf16_scale_enable) {
    return false;
  }
  const auto half = static_cast<uint32_t>(channels / 2);
  const uint32_t base = instr.ch_half ? half : 0;
  const uint64_t height = instr.input0_height, width = instr.input0_width;
  const uint64_t n = height * width;
  if (n == 0 || (state.bf16_bias_enable && state.bf16_bias.size() < half)) return false;
  // Every address of the run inside every lane it touches.
  const auto lane_words = [](const auto& mem, uint32_t first, uint32_t last) {
    size_t words = mem.size() > last ? SIZE_MAX : 0;
    for (uint32_t l = first; l <= last && words > 0; ++l) words = std::min(words, mem[l].size());
    return uint64_t{words};
  };
  const uint32_t first_k = instr.ch_sel_dconv ? 0 : base;
  const uint32_t last_k = instr.ch_sel_dconv ? 2 * (half - 1) : base + half - 1;
  const uint64_t acc_first = instr.input0_addr;
  const uint64_t acc_last = instr.broadcast_acc_mem ? acc_first : acc_first + n - 1;
  const uint64_t data_first = instr.input1_addr;
  const uint64_t data_last = instr.broadcast_data_mem
                                 ? data_first
                                 : data_first + (height - 1) * instr.input1_width + width - 1;
  const uint64_t out_last = (height - 1) * instr.output_stride + width - 1;
  const uint64_t data_words = lane_words(data_mem, 0, 2 * half - 1);
  if (acc_last >= lane_words(acc_mem, first_k, last_k) || (mode == 1 && data_last >= data_words)) {
    return false;
  }
  for (const uint32_t a : instr.output_addr) {
    if (a + out_last >= data_words) return false;
    // A data input the writes do not reach, or reach only at the position that reads it.
    const bool apart = a + out_last < data_first || a > data_last;
    const bool in_place =
        !instr.broadcast_data_mem && a == data_first &&
        (height == 1 || (instr.output_stride == instr.input1_width && width <= instr.input1_width));
    if (mode == 1 && !apart && !in_place) return false;
  }
  const bool approx = (sel & 2u) != 0;
  LutMemo* lut = approx ? &LutMemo::For(state) : nullptr;
  // Buffers of the calling thread, grown to the largest run seen; only their first elements are
  // used.
  thread_local std::vector<float> acc_buffer;
  thread_local std::vector<uint16_t> data_buffer;
  thread_local std::vector<bf16> value_buffer;
  const auto at_least = [](auto& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
  };
  float* broadcast = at_least(acc_buffer, instr.broadcast_acc_mem ? n : 0);
  uint16_t* data = at_least(data_buffer, mode == 1 ? n : 0);
  bf16* x = at_least(value_buffer, n);
  // The data input's rows follow each other: one join per channel. Otherwise the rows are joined
  // with the words between them in one run and then gathered, since a row is often shorter than a
  // vector.
  const bool data_one_run = instr.input1_width == width || height == 1;
  const uint64_t data_span = data_last - data_first + 1;
  thread_local std::vector<uint16_t> span_buffer;
  uint16_t* span = at_least(span_buffer, mode == 1 && !data_one_run ? data_span : 0);
  // Nothing below throws (the table approximation stops the process on a table it cannot use,
  // as it does in the step form), so each channel is written as soon as it is computed: the step
  // form's writes of one channel, position by position to every output, leave the same words, since
  // a channel's data input is read before its first write and no other channel touches its lanes.
  // With one output a row's positions are distinct words, so a row is written at once.
  const bool one_output = instr.output_addr.size() == 1;
  const bool out_one_run = instr.output_stride == width || height == 1;
  const auto* raw = reinterpret_cast<const uint16_t*>(x);
  for (uint32_t c = 0; c < half; ++c) {
    const uint32_t k = instr.ch_sel_dconv ? 2 * c : base + c;
    const int32_t* lane = acc_mem[k].data();
    // The accumulator words are the fp32 patterns the kernels read (through byte copies).
    const float* acc = reinterpret_cast<const float*>(lane + acc_first);
    if (instr.broadcast_acc_mem) {
      std::fill_n(broadcast, n, ToFloat(static_cast<uint32_t>(lane[acc_first])));
      acc = broadcast;
    }
    uint8_t* lo = data_mem[2 * c].data();
    uint8_t* hi = data_mem[2 * c + 1].data();
    if (mode == 1) {
      if (instr.broadcast_data_mem) {
        std::fill_n(data, n, static_cast<uint16_t>(hi[data_first] << 8 | lo[data_first]));
      } else if (data_one_run) {
        JoinLanePair(isa, lo + data_first, hi + data_first, data, n);
      } else {
        JoinLanePair(isa, lo + data_first, hi + data_first, span, data_span);
        for (uint64_t h = 0; h < height; ++h) {
          std::memcpy(data + h * width, span + h * instr.input1_width, width * sizeof(uint16_t));
        }
      }
    }
    const auto* second = mode == 1 ? reinterpret_cast<const bf16*>(data) : nullptr;
    if (state.bf16_bias_enable) {
      // The bf16 adder gives the same sum in either order.
      brain_float::fast::BiasActivate(isa, x, acc, ToFloat(state.bf16_bias[c]), second, true,
                                      nullptr, static_cast<long>(n));
    } else {
      brain_float::fast::ToBf16(isa, x, acc, static_cast<long>(n));
      if (second != nullptr) brain_float::fast::AddBf16(isa, x, second, x, static_cast<long>(n));
    }
    if (approx) lut->ApproxRun(x, n, state, isa);
    if (one_output && out_one_run) {
      SplitLanePair(isa, raw, lo + instr.output_addr[0], hi + instr.output_addr[0], n);
      continue;
    }
    for (uint64_t h = 0, i = 0; h < height; ++h, i += width) {
      const uint64_t row = h * instr.output_stride;
      if (one_output) {
        SplitLanePair(isa, raw + i, lo + instr.output_addr[0] + row,
                      hi + instr.output_addr[0] + row, width);
        continue;
      }
      for (uint64_t w = 0; w < width; ++w) {
        for (const uint32_t a : instr.output_addr) {
          lo[a + row + w] = static_cast<uint8_t>(raw[i + w] & 0xFF);
          hi[a + row + w] = static_cast<uint8_t>(raw[i + w] >> 8);
        }
      }
    }
  }
  return true;
}

// out[i] = a[i] + (b[i] - a[i]) * t[i] for i < n, in the bf16 adder's and multiplier's
// operations with rounding on (the subtraction an addition of -a[i]), the sums and products in
// vectors; `t` holds n factor patterns and `scratch` n values.
void Interpolate(cpu::Isa isa, bf16* out, const bf16* a, const bf16* b, const uint16_t* t, size_t n,
                 bf16* scratch) {
  const auto count = static_cast<long>(n);
  for (size_t i = 0; i < n; ++i) scratch[i] = -a[i];
  brain_float::fast::AddBf16(isa, scratch, b, scratch, count);
  MulBf16Run(isa, reinterpret_cast<uint16_t*>(scratch), t, n);
  brain_float::fast::AddBf16(isa, out, a, scratch, count);
}

// ScaleByRows of a scale whose every weight is +0 (a nearest-neighbour scale), by words: each
// interpolation a + (b - a) * t gives a back where a is +0 or a normal number and b - a is
// neither a NaN nor +infinity (the product is then a zero, and adding a zero to such an a leaves
// it), which holds where both exponent fields lie at most at 252 (no sum of such words reaches an
// infinity). A position whose first source (first row, first column) is such an a and whose
// other sources have such fields is its first source's word; anything else (-0, a sub-normal, a
// NaN or infinity, a difference that may overflow) goes through the interpolation. So the words
// are copied lane by lane when every position of every channel is such, and false is returned,
// with nothing written, otherwise. `at` gives a source's address; no output word is a source.
template <typename At>
bool NearestByWords(const ActState& state, const axo::RunScale& instr, DataMemory& data_mem,
                    uint32_t half, const At& at) {
  const uint32_t oh = instr.output_height, ow = instr.output_width;
  const auto zero = [](const std::vector<int16_t>& weights, uint32_t n) {
    return std::all_of(weights.begin(), weights.begin() + n, [](int16_t w) { return w == 0; });
  };
  if (!zero(state.scale_weight[0], ow) || !zero(state.scale_weight[1], oh)) return false;
  // The rows and columns of the first sources and of all sources: since a position takes every
  // pairing of its rows with its columns, the words read are those of every row of `all_rows`
  // in every column of `all_columns`, and the first sources those of the first rows in the
  // first columns.
  const auto distinct = [](const std::vector<std::vector<int16_t>>& sources, uint32_t n,
                           bool only_first) {
    std::vector<int16_t> v;
    for (uint32_t k = 0; k < n; ++k) {
      v.push_back(sources[k][0]);
      if (!only_first) v.push_back(sources[k][1]);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  const auto& sources_x = state.scale_source[0];
  const auto& sources_y = state.scale_source[1];
  const std::vector<int16_t> first_rows = distinct(sources_y, oh, true);
  const std::vector<int16_t> first_columns = distinct(sources_x, ow, true);
  const std::vector<int16_t> all_rows = distinct(sources_y, oh, false);
  const std::vector<int16_t> all_columns = distinct(sources_x, ow, false);
  constexpr uint32_t kMostField = 252;
  const auto field = [](uint16_t word) { return static_cast<uint32_t>(word >> 7) & 0xFF; };
  for (uint32_t c = 0; c < half; ++c) {
    const uint8_t* const lo = data_mem[2 * c].data();
    const uint8_t* const hi = data_mem[2 * c + 1].data();
    const auto word = [&](int16_t y, int16_t x) {
      const uint32_t a = at(y, x);
      return static_cast<uint16_t>(hi[a] << 8 | lo[a]);
    };
    for (const int16_t y : all_rows) {
      for (const int16_t x : all_columns) {
        if (field(word(y, x)) > kMostField) return false;
      }
    }
    for (const int16_t y : first_rows) {
      for (const int16_t x : first_columns) {
        const uint16_t w = word(y, x);
        if (field(w) == 0 && w != 0) return false;
      }
    }
  }
  std::vector<uint32_t> first(size_t{oh} * ow);
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      first[size_t{oy} * ow + ox] = at(sources_y[oy][0], sources_x[ox][0]);
    }
  }
  // Position by position and output by output within a lane, as the interpolation writes them,
  // so that outputs that overlap end with the same words.
  for (uint32_t lane = 0; lane < 2 * half; ++lane) {
    uint8_t* const bytes = data_mem[lane].data();
    for (size_t p = 0; p < first.size(); ++p) {
      const uint8_t byte = bytes[first[p]];
      for (const uint32_t a : instr.output_addr) bytes[a + p] = byte;
    }
  }
  return true;
}

// ExecuteRunScaleBf16 with each source row's interpolation along x made once for every output
// row that reads it, where the x interpolation of a position's two source rows would be made
// again for each output row: the same operations on the same words, written and checked in the
// same order. Only when every position's source and scale entries exist, its sources and outputs
// lie inside the memory (`words` per lane) and no output word is a source word (so that no
// source changes during the run); false, having done nothing, otherwise.
template <typename Check>
bool ScaleByRows(const ActState& state, const axo::RunScale& instr, DumpTransaction& log,
                 DataMemory& data_mem, uint32_t half, size_t words, Check& check, cpu::Isa isa) {
  const uint32_t oh = instr.output_height, ow = instr.output_width;
  const auto& sources_x = state.scale_source[0];
  const auto& sources_y = state.scale_source[1];
  if (oh == 0 || ow == 0 || sources_x.size() < ow || sources_y.size() < oh ||
      state.scale_weight[0].size() < ow || state.scale_weight[1].size() < oh) {
    return false;
  }
  for (uint32_t ox = 0; ox < ow; ++ox) {
    if (sources_x[ox].size() < 2) return false;
  }
  for (uint32_t oy = 0; oy < oh; ++oy) {
    if (sources_y[oy].size() < 2) return false;
  }
  const auto at = [&](int16_t y, int16_t x) {
    return static_cast<uint32_t>(int64_t{instr.input_addr} + int64_t{y} * instr.input_stride + x);
  };
  // The lowest and highest source address, as the position-by-position form computes them.
  uint32_t low = UINT32_MAX, high = 0;
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      for (int k = 0; k < 4; ++k) {
        const uint32_t a = at(sources_y[oy][k / 2], sources_x[ox][k % 2]);
        low = std::min(low, a);
        high = std::max(high, a);
      }
    }
  }
  if (high >= words) return false;
  const uint64_t positions = uint64_t{oh} * ow;
  for (const uint32_t a : instr.output_addr) {
    if (a + positions > words) return false;
    if (a <= high && uint64_t{a} + positions > low) return false;
  }
  // Without a trace or a reference check the outputs are written straight into the lanes.
  const bool direct = !log.enabled() && !check.Active();
  if (direct && NearestByWords(state, instr, data_mem, half, at)) return true;
  // The x interpolation of source row y (of the input rows an output row reads), [ox][c], made
  // when an output row first reads it: slot[y - y_low] of `rows`, -1 before.
  int16_t y_low = INT16_MAX, y_high = INT16_MIN;
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (int k = 0; k < 2; ++k) {
      y_low = std::min(y_low, sources_y[oy][k]);
      y_high = std::max(y_high, sources_y[oy][k]);
    }
  }
  const size_t row_values = size_t{ow} * half;
  std::vector<int32_t> slot(static_cast<size_t>(y_high - y_low + 1), -1);
  std::vector<std::vector<bf16>> rows;
  rows.reserve(slot.size());  // never moved: an output row holds its two source rows
  std::vector<bf16> first_values(row_values), second_values(row_values), scratch(row_values);
  // The factors of the interpolation along x, position by position for every channel, and
  // along y, the output row's for every value.
  std::vector<uint16_t> x_factors(row_values), y_factors(row_values);
  std::vector<uint32_t> first_at(ow), second_at(ow);
  for (size_t i = 0; i < row_values; ++i) {
    x_factors[i] = static_cast<uint16_t>(state.scale_weight[0][i / half]);
  }
  const auto row = [&](int16_t y) -> const std::vector<bf16>& {
    int32_t& at_slot = slot[static_cast<size_t>(y - y_low)];
    if (at_slot >= 0) return rows[static_cast<size_t>(at_slot)];
    at_slot = static_cast<int32_t>(rows.size());
    std::vector<bf16>& r = rows.emplace_back(row_values);
    for (uint32_t ox = 0; ox < ow; ++ox) {
      first_at[ox] = at(y, sources_x[ox][0]);
      second_at[ox] = at(y, sources_x[ox][1]);
    }
    // Channel by channel, so that each lane pair is read along its addresses.
    for (uint32_t c = 0; c < half; ++c) {
      for (uint32_t ox = 0; ox < ow; ++ox) {
        first_values[size_t{ox} * half + c] = ReadBf16<false>(data_mem, c, first_at[ox]);
        second_values[size_t{ox} * half + c] = ReadBf16<false>(data_mem, c, second_at[ox]);
      }
    }
    Interpolate(isa, r.data(), first_values.data(), second_values.data(), x_factors.data(),
                row_values, scratch.data());
    return r;
  };
  std::vector<bf16> g(row_values);
  std::vector<uint16_t> channel_row(ow);
  for (uint32_t oy = 0; oy < oh; ++oy) {
    std::fill(y_factors.begin(), y_factors.end(), static_cast<uint16_t>(state.scale_weight[1][oy]));
    const std::vector<bf16>& first = row(sources_y[oy][0]);
    const std::vector<bf16>& second = row(sources_y[oy][1]);
    Interpolate(isa, g.data(), first.data(), second.data(), y_factors.data(), row_values,
                scratch.data());
    if (direct && instr.output_addr.size() == 1) {
      // One output: each channel's row, laid out apart, goes into its two lanes as one run.
      for (uint32_t c = 0; c < half; ++c) {
        for (uint32_t ox = 0; ox < ow; ++ox) channel_row[ox] = g[size_t{ox} * half + c].Raw();
        const size_t at = instr.output_addr[0] + size_t{oy} * ow;
        SplitLanePair(isa, channel_row.data(), data_mem[2 * c].data() + at,
                      data_mem[2 * c + 1].data() + at, ow);
      }
      continue;
    }
    if (direct) {
      // Channel by channel into the lanes' storage: a channel writes only its own two lanes,
      // position by position and output by output as below, so it leaves the same words.
      for (uint32_t c = 0; c < half; ++c) {
        uint8_t* const lo = data_mem[2 * c].data();
        uint8_t* const hi = data_mem[2 * c + 1].data();
        for (uint32_t ox = 0; ox < ow; ++ox) {
          const uint16_t v = g[size_t{ox} * half + c].Raw();
          const size_t offset = size_t{oy} * ow + ox;
          for (const uint32_t a : instr.output_addr) {
            lo[a + offset] = static_cast<uint8_t>(v & 0xFF);
            hi[a + offset] = static_cast<uint8_t>(v >> 8);
          }
        }
      }
      continue;
    }
    for (uint32_t ox = 0; ox < ow; ++ox) {
      const uint32_t offset = oy * ow + ox;
      for (uint32_t c = 0; c < half; ++c) {
        const bf16 v = g[size_t{ox} * half + c];
        check.Check(oy, ox, c, v);
        WriteBf16<false>(data_mem, instr.output_addr, c, offset, v, log);
      }
    }
  }
  return true;
}

}  // namespace

void ExecuteRunScaleBf16(const ActState& state, const axo::RunScale& instr, DumpTransaction& log,
                         DataMemory& data_mem, const ReferenceBuffers& buffers, int channels,
                         const debug::Location& location, ReferenceShapes shapes, cpu::Isa isa) {
  if (channels <= 1) return;
  const auto half = static_cast<uint32_t>(channels / 2);
  Bf16Check<axo::RunScale> check(instr, buffers, location, shapes, channels, false);
  // The words every used lane holds; 0 when a lane is missing.
  size_t words = data_mem.size() >= 2 * half ? SIZE_MAX : 0;
  for (uint32_t l = 0; l < 2 * half && words > 0; ++l) words = std::min(words, data_mem[l].size());
  if (ScaleByRows(state, instr, log, data_mem, half, words, check, isa)) return;
  for (uint32_t oy = 0; oy < instr.output_height; ++oy) {
    for (uint32_t ox = 0; ox < instr.output_width; ++ox) {
      const std::vector<int16_t>& sx = state.scale_source[0].at(ox);
      const std::vector<int16_t>& sy = state.scale_source[1].at(oy);
      const bf16 tx = bf16::FromRaw(static_cast<uint16_t>(state.scale_weight[0].at(ox)));
      const bf16 ty = bf16::FromRaw(static_cast<uint16_t>(state.scale_weight[1].at(oy)));
      const auto at = [&](int16_t y, int16_t x) {
        return static_cast<uint32_t>(int64_t{instr.input_addr} + int64_t{y} * instr.input_stride +
                                     x);
      };
      const uint32_t a00 = at(sy.at(0), sx.at(0)), a01 = at(sy.at(0), sx.at(1));
      const uint32_t a10 = at(sy.at(1), sx.at(0)), a11 = at(sy.at(1), sx.at(1));
      const uint32_t offset = oy * instr.output_width + ox;
      const auto pixel = [&](auto checked) {
        constexpr bool kChecked = decltype(checked)::value;
        for (uint32_t c = 0; c < half; ++c) {
          const bf16 p00 = ReadBf16<kChecked>(data_mem, c, a00);
          const bf16 p01 = ReadBf16<kChecked>(data_mem, c, a01);
          const bf16 p10 = ReadBf16<kChecked>(data_mem, c, a10);
          const bf16 p11 = ReadBf16<kChecked>(data_mem, c, a11);
          const bf16 r0 = p00 + (p01 - p00) * tx;
          const bf16 r1 = p10 + (p11 - p10) * tx;
          const bf16 g = r0 + (r1 - r0) * ty;
          check.Check(oy, ox, c, g);
          WriteBf16<kChecked>(data_mem, instr.output_addr, c, offset, g, log);
        }
      };
      // Every lane reads and writes the same addresses: test them once per position.
      bool fits = std::max({a00, a01, a10, a11}) < words;
      for (const uint32_t a : instr.output_addr) fits = fits && a + offset < words;
      if (fits) {
        pixel(std::false_type{});
      } else {
        pixel(std::true_type{});
      }
    }
  }
}

void ExecuteBf16RunPipeline(const axo::RunPipelineBf16& instr, DumpTransaction& log,
                            ActState& state, AccMemory& acc_mem, DataMemory& data_mem,
                            const ReferenceBuffers& buffers, const debug::Location& location,
                            const ReferenceShapes& shapes, int channels, cpu::Isa isa) {
  if (channels < 2) return;
  const auto half = static_cast<uint32_t>(channels / 2);
  const uint32_t base = instr.ch_half ? half : 0;
  const uint32_t sel = instr.pattern_selector;
  const bool e0 = (sel & 1u) != 0;
  const bool approx = (sel & 2u) != 0;
  const uint32_t mode = (sel >> 2) & 3u;
  const bool e1 = instr.offset_en;
  const bf16 offset = bf16::FromRaw(static_cast<uint16_t>(instr.offset));
  const bool special = instr.exp_en || instr.sqrt_en || instr.inverse_en;
  if (PipelineByChannel(instr, log, state, acc_mem, data_mem, buffers, channels, isa)) return;
  Bf16Check<axo::RunPipelineBf16> check(instr, buffers, location, shapes, channels, true);
  LutMemo* memo =
      approx ? &LutMemo::For(state, LutMemo::KindOf(instr.exp_en, instr.sqrt_en, instr.inverse_en))
             : nullptr;
  // The words every used accumulator lane and data lane holds; 0 when a lane is missing.
  const uint32_t first_k = instr.ch_sel_dconv ? 0 : base;
  const uint32_t last_k = instr.ch_sel_dconv ? 2 * (half - 1) : base + half - 1;
  size_t acc_words = acc_mem.size() > last_k ? SIZE_MAX : 0;
  for (uint32_t k = first_k; k <= last_k && acc_words > 0; ++k) {
    acc_words = std::min(acc_words, acc_mem[k].size());
  }
  size_t data_words = data_mem.size() >= 2 * half ? SIZE_MAX : 0;
  for (uint32_t l = 0; l < 2 * half && data_words > 0; ++l) {
    data_words = std::min(data_words, data_mem[l].size());
  }
  for (uint32_t h = 0; h < instr.input0_height; ++h) {
    for (uint32_t w = 0; w < instr.input0_width; ++w) {
      const uint32_t out = h * instr.output_stride + w;
      const uint32_t acc_addr = instr.broadcast_acc_mem
                                    ? instr.input0_addr
                                    : instr.input0_addr + h * instr.input0_width + w;
      const uint32_t data_addr = instr.broadcast_data_mem
                                     ? instr.input1_addr
                                     : instr.input1_addr + h * instr.input1_width + w;
      const auto position = [&](auto checked) {
        constexpr bool kChecked = decltype(checked)::value;
        for (uint32_t c = 0; c < half; ++c) {
          const uint32_t k = instr.ch_sel_dconv ? 2 * c : base + c;
          bf16 x = brain_float::BF16_PLUS_ZERO;
          if (e0) {
            const int32_t word = LaneAt<kChecked>(acc_mem, k, acc_addr);
            uint32_t g = static_cast<uint32_t>(word);
            if (state.bf16_scale_enable) {
              g = ToBinary(brain_float::fp40(word) * ToFloat(state.bf16_scale.at(k)));
            }
            if (state.bf16_bias_enable) g = Fp32Add(g, state.bf16_bias.at(c), true);
            x = bf16(ToFloat(g), true);
          }
          if (instr.flip0_sign) x = -x;
          bf16 y = brain_float::BF16_PLUS_ZERO;
          if (mode != 0) {
            y = ReadBf16<kChecked>(data_mem, c, data_addr);
            if (instr.flip1_sign) y = -y;
          }
          switch (mode) {
            case 0:
            case 3:
              if (e0 && e1) x = x + offset;
              break;
            case 1:
              if (e0) {
                x = e1 ? x + offset : y + x;
              } else if (e1) {
                x = y + offset;
              }
              break;
            case 2:
              x = e0 && e1 ? x + offset : y;
              break;
          }
          // The special functions of x (when approximating) take the place of the result.
          bf16 s = brain_float::BF16_PLUS_ZERO;
          if (approx && special) {
            s = memo->Approx(x, state);
          } else if (approx) {
            x = memo->Approx(x, state);
          }
          if (instr.mul_used && !special) x = mode == 2 && !e0 ? y * y : x * y;
          if (mode == 3) x = x + y;
          if (special) x = s;
          check.Check(h, w, c, x);
          WriteBf16<kChecked>(data_mem, instr.output_addr, c, out, x, log);
        }
      };
      // Every channel reads and writes the same addresses: test them once per position.
      bool fits = (!e0 || acc_addr < acc_words) && (mode == 0 || data_addr < data_words);
      for (const uint32_t a : instr.output_addr) fits = fits && a + out < data_words;
      if (fits) {
        position(std::false_type{});
      } else {
        position(std::true_type{});
      }
    }
  }
}

namespace {

template <bool kChecked, typename Lanes>
bf16 PairAt(const Lanes& mem, uint32_t w, uint32_t addr) {
  const auto lo = static_cast<uint8_t>(LaneAt<kChecked>(mem, 2 * w, addr));
  const auto hi = static_cast<uint8_t>(LaneAt<kChecked>(mem, 2 * w + 1, addr));
  return bf16::FromRaw(static_cast<uint16_t>(hi << 8 | lo));
}

template <bool kChecked, typename Lanes>
void PutPair(Lanes& mem, const std::vector<uint32_t>& outputs, uint32_t w, uint32_t o, bf16 v) {
  using Byte = typename Lanes::value_type::value_type;
  for (const uint32_t e : outputs) {
    LaneAt<kChecked>(mem, 2 * w, e + o) = static_cast<Byte>(v.Raw() & 0xFF);
    LaneAt<kChecked>(mem, 2 * w + 1, e + o) = static_cast<Byte>(v.Raw() >> 8);
  }
}

// The words each of lanes 0 .. lanes - 1 holds at least; 0 when a lane is missing.
template <typename Lanes>
size_t CommonWords(const Lanes& mem, uint32_t lanes) {
  size_t words = mem.size() >= lanes ? SIZE_MAX : 0;
  for (uint32_t l = 0; l < lanes && words > 0; ++l) words = std::min(words, mem[l].size());
  return words;
}

}  // namespace

void ExecuteMatMulRunPipeline(const axo::MatMulRunPipeline& instr, DumpTransaction& log,
                              ActState& state, AccMemory& acc_mem, DataMemory& data_mem,
                              WeightMemory& weight_mem, const ReferenceBuffers& buffers,
                              const debug::Location& location, const ReferenceShapes& shapes,
                              int lanes) {
  if (lanes <= 1) return;
  const auto l = static_cast<uint32_t>(lanes);
  const uint32_t half = l / 2;
  const auto nb = static_cast<uint32_t>(
      std::ceil(static_cast<float>(instr.input0_width) / static_cast<float>(l)));
  const uint32_t rem = instr.input0_width % l == 0 ? l : instr.input0_width % l;
  const uint32_t sel = instr.pattern_selector;
  const bool from_acc = (sel & 1u) != 0;
  const bool approx = (sel & 2u) != 0;
  const uint32_t mode = (sel >> 2) & 3u;
  const bool input0 = from_acc || instr.w_mem_en;
  const bool special = instr.exp_en || instr.sqrt_en || instr.inverse_en;
  const bf16 offset = bf16::FromRaw(instr.offset);
  const bool to_weight = static_cast<int32_t>(instr.dest_mem_type) != 0;
  LutMemo* memo =
      approx ? &LutMemo::For(state, LutMemo::KindOf(instr.exp_en, instr.sqrt_en, instr.inverse_en))
             : nullptr;
  const Target target = to_weight ? Target::Weight : Target::Data;
  // The reference tensor: W blocks of `half` values, each Hb rows of `l` bytes.
  const bool check = !buffers.empty() && buffers.find(location.tensor.id) != buffers.end();
  std::optional<ReferenceTensor> reference;
  std::array<int32_t, 3> nhw{};
  int64_t count = 0;
  if (check) {
    nhw = location.tensor.shape.UnpackAs<3>(ir::layout::NHW);
    reference.emplace(buffers, shapes, location);
  }
  const size_t acc_words = CommonWords(acc_mem, 2 * half);
  const size_t data_words = CommonWords(data_mem, 2 * half);
  const size_t weight_words = CommonWords(weight_mem, 2 * half);
  // The address of block i, row h under the broadcast flags of one input.
  const auto address = [&](uint32_t start, bool bcast_c, bool bcast_r, uint32_t i, uint32_t h) {
    if (bcast_c) return start + h;
    if (bcast_r) return start + i;
    return start + i * instr.i0_stride + h;
  };
  for (uint32_t b = 0; b < instr.batch; ++b) {
    const uint32_t ba = ((nb + nb % 2) * instr.input0_height / 2) * b;
    const uint32_t b0 = instr.i0_bcast_c   ? b * instr.i0_stride
                        : instr.i0_bcast_r ? nb * b
                                           : nb * instr.i0_stride * b;
    const uint32_t b1 = instr.i1_bcast_c   ? b * instr.i0_stride
                        : instr.i1_bcast_r ? nb * b
                                           : nb * instr.i0_stride * b;
    const uint32_t bo = instr.output_stride * nb * b;
    for (uint32_t i = 0; i < nb; ++i) {
      for (uint32_t h = 0; h < instr.input0_height; ++h) {
        const uint32_t o = bo + instr.output_stride * i + h;
        const uint32_t acc_addr = instr.i0_bcast_c ? ba + instr.input0_addr + h
                                  : instr.i0_bcast_r
                                      ? ba + instr.input0_addr + i / 2
                                      : ba + instr.input0_addr + (i / 2) * instr.input0_height + h;
        const uint32_t weight_addr =
            address(b0 + instr.weight_addr, instr.i0_bcast_c, instr.i0_bcast_r, i, h);
        const uint32_t data_addr =
            address(b1 + instr.input1_addr, instr.i1_bcast_c, instr.i1_bcast_r, i, h);
        const auto row = [&](auto checked) {
          constexpr bool kChecked = decltype(checked)::value;
          for (uint32_t w = 0; w < half; ++w) {
            float x = 0.0f;
            if (from_acc) {
              x = ToFloat(static_cast<uint32_t>(
                  LaneAt<kChecked>(acc_mem, (i % 2 == 1 ? half : 0) + w, acc_addr)));
            }
            if (state.bf16_scale_enable) {
              x = brain_float::fp40(static_cast<int32_t>(ToBinary(x))) *
                  ToFloat(state.bf16_scale.at(w));
            }
            if (state.bf16_bias_enable) {
              x = ToFloat(Fp32Add(ToBinary(x), state.bf16_bias.at(w), true));
            }
            bf16 s(x, true);
            if (instr.w_mem_en) {
              s = PairAt<kChecked>(weight_mem, w, weight_addr);
            }
            if (instr.flip0_s) s = -s;
            bf16 t = brain_float::BF16_PLUS_ZERO;
            if (mode != 0) {
              t = PairAt<kChecked>(data_mem, w, data_addr);
            }
            if (instr.flip1_s) t = -t;
            // Mode 1 adds the second input ahead of the function unit, as the convolution
            // pipeline does, unless the offset takes the adder's place.
            if (input0) {
              if (instr.offset_en) {
                s = s + offset;
              } else if (mode == 1) {
                s = t + s;
              }
            } else if (mode == 1 && instr.offset_en) {
              s = t + offset;
            } else if (mode == 2) {
              s = t;
            }
            // The special functions of s (when approximating) take the place of the result.
            bf16 f = brain_float::BF16_PLUS_ZERO;
            if (approx && special) {
              f = memo->Approx(s, state);
            } else if (approx) {
              s = memo->Approx(s, state);
            }
            if (!special) {
              if (instr.mul_enable) {
                if (mode == 2 && !from_acc) {
                  s = instr.w_mem_en ? s * t : t * t;
                } else {
                  s = s * t;
                }
              }
              if (mode == 3) s = s + t;
            } else {
              s = f;
            }
            if (i + 1 == nb && 2 * w >= rem) s = brain_float::BF16_PLUS_ZERO;
            if (check) {
              const int32_t width = nhw[2];
              const int32_t block =
                  location.pos_x / static_cast<int32_t>(half) + static_cast<int32_t>(i);
              const auto blocks = static_cast<int32_t>(
                  std::ceil(static_cast<float>(width) / static_cast<float>(half)));
              const int32_t last_row = width % static_cast<int32_t>(half) == 0
                                           ? static_cast<int32_t>(l)
                                           : 2 * (width % static_cast<int32_t>(half));
              const int32_t pitch = block == blocks - 1 ? last_row : static_cast<int32_t>(l);
              if (int64_t{half} * block + w < width) {
                const auto batch_offset = static_cast<int32_t>(
                    2u * static_cast<uint32_t>(location.b_st + static_cast<int32_t>(b)) *
                    static_cast<uint32_t>(nhw[1]) * static_cast<uint32_t>(width));
                const auto idx = static_cast<int32_t>(
                    static_cast<uint32_t>(batch_offset) +
                    l * static_cast<uint32_t>(block) * static_cast<uint32_t>(nhw[1]) +
                    static_cast<uint32_t>(location.pos_y + static_cast<int32_t>(h)) *
                        static_cast<uint32_t>(pitch) +
                    2 * w);
                const uint8_t* p = reference->At(idx, 2);
                const bf16 want = bf16::FromRaw(static_cast<uint16_t>(p[1] << 8 | p[0]));
                if (!(want == s)) {
                  std::cerr << "On instruction " << instr << std::endl;
                  std::cerr << "Output mismatch at " << count << ", reference: " << want << " ("
                            << want.Raw() << "), got: " << s << " (" << s.Raw() << ")" << std::endl;
                  std::cerr << "[MatMulRunPipeline] Node: " << location.tensor.id
                            << ", b_st: " << location.b_st << ", pos_x: " << location.pos_x
                            << ", pos_y: " << location.pos_y << ": (b=" << b << ", col=" << i
                            << ", h= " << h << ", w=" << w << ")" << std::endl;
                  std::cerr << "Node: batch_offset: " << batch_offset << ", ref_idx: " << idx
                            << std::endl;
                  throw std::runtime_error("Output mismatch found during execution");
                }
              }
              ++count;
            }
            if (to_weight) {
              PutPair<kChecked>(weight_mem, instr.output_addr, w, o, s);
            } else {
              PutPair<kChecked>(data_mem, instr.output_addr, w, o, s);
            }
            log.DoIt(static_cast<int>(2 * w), o, static_cast<unsigned char>(s.Raw() & 0xFF),
                     target);
            log.DoIt(static_cast<int>(2 * w + 1), o, static_cast<unsigned char>(s.Raw() >> 8),
                     target);
          }
        };
        // Every lane pair of the row reads and writes the same addresses: test them once.
        bool fits = (!from_acc || acc_addr < acc_words) &&
                    (!instr.w_mem_en || weight_addr < weight_words) &&
                    (mode == 0 || data_addr < data_words);
        for (const uint32_t e : instr.output_addr) {
          fits = fits && e + o < (to_weight ? weight_words : data_words);
        }
        if (fits) {
          row(std::false_type{});
        } else {
          row(std::true_type{});
        }
      }
    }
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
