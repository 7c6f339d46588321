// The int8 activation runs. Each output position's lanes run with unchecked accesses when the
// position's addresses lie inside every lane, and with checked ones otherwise.
#include "ip_translate/orvik_2c/act_run_execute.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nyra::sim {
// Simulates the int8 pipeline, scale and max-pool runs over per-lane memories, one byte per lane
// and output position. The Execute functions work out each position's addresses in 64 bits,
// compare them with the shortest lane, and pick the checked or unchecked instance of the same
// position template. The parameters come from ActState, so the setups must have filled it before a
// run. Results go back into data memory, where later positions may read them, which makes the
// position order part of the behaviour. Pipeline and scale results can also be compared with a
// reference tensor, and the first mismatch throws.
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;

// The smallest size of lanes 0 .. lanes - 1, 0 when one of them is missing.
template <typename T>
int64_t MinLaneSize(const std::vector<std::vector<T>>& mem, int channels) {
  // A zero size makes every address comparison fail, so callers fall back to the checked accesses
  // instead of indexing a lane that does not exist.
  if (channels <= 0) return 0;
  if (mem.size() < static_cast<size_t>(channels)) return 0;
  size_t least = mem[0].size();
  for (int i = 1; i < channels; ++i) least = std::min(least, mem[static_cast<size_t>(i)].size());
  return static_cast<int64_t>(least);
}

int64_t Limit(int64_t v, bool is_signed) {
  return is_signed ? std::clamp<int64_t>(v, -128, 127) : std::clamp<int64_t>(v, 0, 255);
}

// The byte 0xFF reads as -1 when signed and as 255 when unsigned.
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
    // The reference is set up on the first compared element, so a run without reference buffers
    // never looks at the tensor shape.
    if (!ref_) {
      start_ = GetOutputTileStartOffset(location_, channels_);
      row_width_ = location_.tensor.shape.at(3);
      ref_.emplace(buffers_, shapes_, location_);
    }
    const int32_t idx = GetIndex(start_, static_cast<int32_t>(h), static_cast<int32_t>(w), i,
                                 row_width_, channels_);
    // The last pane may have more lanes than the tensor has channels left. With 16 lanes, pane 1
    // and 20 reference channels, lanes 0 to 3 are compared and lanes 4 to 15 are skipped, though
    // they still count in passed_.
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
  int32_t multiplier(size_t slot) const {
    return TableAt<kChecked>(t.requant_multiplier[slot], lane);
  }
  int8_t shift(size_t slot) const { return TableAt<kChecked>(t.requant_shift[slot], lane); }
  int32_t offset() const { return TableAt<kChecked>(t.activation_offset, lane); }
  int32_t clip_max() const { return TableAt<kChecked>(t.activation_clip_max, lane); }
};

// The same entries read once for all of a lane's positions.
struct LaneValues {
  LaneValues(const ActState& t, size_t lane)
      : bias_(t.bias[lane]),
        offset_(t.activation_offset[lane]),
        clip_max_(t.activation_clip_max[lane]) {
    for (size_t slot = 0; slot < 4; ++slot) {
      multiplier_[slot] = t.requant_multiplier[slot][lane];
      shift_[slot] = t.requant_shift[slot][lane];
    }
  }
  int32_t bias() const { return bias_; }
  int32_t multiplier(size_t slot) const { return multiplier_[slot]; }
  int8_t shift(size_t slot) const { return shift_[slot]; }
  int32_t offset() const { return offset_; }
  int32_t clip_max() const { return clip_max_; }

 private:
  int32_t bias_;
  int32_t offset_;
  int32_t clip_max_;
  int32_t multiplier_[4];
  int8_t shift_[4];
};

// The result byte of one lane, whose table entries `tab` gives: `acc_at()` reads its
// accumulator word, `byte_at()` its data byte, each only when the pattern uses it, in the order
// of the tables' reads.
template <typename Tables, typename AccAt, typename ByteAt>
uint8_t PipelineResult(const axo::RunPipeline& p, const ActState& t, const Tables& tab,
                       AccAt acc_at, ByteAt byte_at) {
  const uint32_t sel = p.pattern_selector;
  const uint32_t mode = sel >> 2;
  const uint32_t f = t.activation_type;
  const int8_t zin3 = t.requant_zero_point[3].first;
  const int8_t zout3 = t.requant_zero_point[3].second;
  const int8_t zout0 = t.requant_zero_point[0].second;
  int64_t o = 0;
  if ((sel & 1u) != 0) {
    int64_t x = acc_at();
    if (t.bias_enable) x += tab.bias();
    // No zero point is added here: the accumulator operand stays centred on zero until the output
    // stage.
    o = Clamp9(Rq(x, tab.multiplier(1), tab.shift(1)));
  }
  int64_t q = 0;
  if (mode != 0) {
    const uint8_t byte = byte_at();
    const int64_t b = ByteValue(byte, p.signed_output);
    // The input zero point comes off before scaling and the output one goes on before the clamp.
    // With byte 10, input zero point 2, multiplier 2^26, shift 0 and output zero point 5, q is 8 +
    // 5 = 13.
    q = Clamp9(Rq(b - zin3, tab.multiplier(3), tab.shift(3)) + zout3);
    if (mode == 1) o += q;
  }
  int64_t v = 0;
  bool zeroed = false;
  // From here u is the activated value while o keeps the value before activation, which the
  // product and the slot choice below still need.
  int64_t u = o;
  if ((f & 1u) != 0) u += tab.offset();
  if ((f & 2u) != 0) {
    // A negative u becomes 0 without reading the clip table, so a checked run touches that table
    // only for values of zero or more.
    u = u < 0 ? 0 : std::min<int64_t>(u, tab.clip_max());
  }
  if ((f & 4u) != 0) {
    if (mode == 2) {
      // Mode 2 multiplies by the data operand. Without the output stage the product would go
      // nowhere, so the result is just zero.
      if ((sel & 2u) != 0) {
        u = static_cast<int64_t>(static_cast<uint64_t>(u) * static_cast<uint64_t>(q));
      } else {
        zeroed = true;
      }
    } else {
      // Multiplies the activated value by the value before activation. With o = 20, offset 30 and
      // clip bound 60, u is 50 and the product 1000, which the output multiplier has to scale
      // back. The unsigned multiplication wraps instead of overflowing a signed type.
      u = static_cast<int64_t>(static_cast<uint64_t>(u) * static_cast<uint64_t>(o));
    }
  }
  if (!zeroed) {
    if ((sel & 2u) != 0) {
      // With type bit 3 set, slot 2 gives values of zero or below their own multiplier and shift.
      // The test uses o, so offset, clip and product do not affect the choice. Both slots share
      // the output zero point of slot 0.
      const size_t slot = (f & 8u) != 0 && o <= 0 ? 2 : 0;
      v = Clamp9(Rq(u, tab.multiplier(slot), tab.shift(slot)) + zout0);
    }
    // The data operand joins after the output clamp and already carries its own zero point. The
    // sum can reach -512 to 510, and the final Limit brings it into byte range.
    if (mode == 3) v += q;
  }
  return static_cast<uint8_t>(Limit(v, p.signed_output));
}

template <bool kChecked>
void PipelinePosition(const axo::RunPipeline& p, DumpTransaction& log, const ActState& t,
                      const AccMemory& acc_mem, DataMemory& data_mem, OutputCheck& check,
                      uint32_t h, uint32_t w, const PipelineLanes& at, int channels) {
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    const uint8_t result = PipelineResult(
        p, t, LaneTables<kChecked>{t, lane},
        [&] { return LaneAt<kChecked>(acc_mem, lane, at.acc_addr); },
        [&] { return LaneAt<kChecked>(data_mem, lane, at.data_addr); });
    // The comparison comes before the store, so on a mismatch the wrong byte is not written to
    // this lane.
    if (check.enabled()) check.Check(h, w, i, result);
    // The same byte goes to every output address, while the log below gets one entry with the
    // offset alone.
    for (const uint32_t a : p.output_addr) {
      LaneAt<kChecked>(data_mem, lane, a + at.out_offset) = result;
    }
    log.DoIt(i, at.out_offset, result, Target::Data);
  }
}

// The untraced, uncompared run whose every position fits: lane after lane, each lane's
// positions in the order of the position loop, so that an output overwriting a later input
// does so as it does position by position (lanes never share a word).
void PipelineLanesInPlace(const axo::RunPipeline& p, const ActState& t, const AccMemory& acc_mem,
                          DataMemory& data_mem, int channels) {
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    const std::vector<int32_t>& acc = acc_mem[lane];
    std::vector<uint8_t>& data = data_mem[lane];
    // The entries are constant over the lane, so they are read once here and not at each position.
    const LaneValues tab(t, lane);
    for (uint32_t h = 0; h < p.input0_height; ++h) {
      // With address 100, width 8, row 2 and column 3, the word read is 100 + 16 + 3 = 119.
      const size_t acc_row = p.input0_addr + size_t{h} * p.input0_width;
      const size_t data_row = p.input1_addr + size_t{h} * p.input1_width;
      const size_t out_row = size_t{p.output_stride} * h;
      for (uint32_t w = 0; w < p.input0_width; ++w) {
        // Inputs are read from memory at each position and must not be cached across positions,
        // because the store below may have replaced a later input.
        const uint8_t result = PipelineResult(
            p, t, tab, [&] { return acc[acc_row + w]; }, [&] { return data[data_row + w]; });
        for (const uint32_t a : p.output_addr) data[a + out_row + w] = result;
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
  // Rounded interpolation from a towards b, where the weight has 15 - precision fraction bits.
  // With a = 10, b = 20, weight 16384 and precision 0, the product is 163840, adding 16384 gives
  // 180224, and the shift by 15 gives 5, so the result is 15. The precision must not exceed 14, or
  // the rounding shift would be negative.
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
    // The four sources come as top left, top right, bottom left and bottom right. Both horizontal
    // steps round to integers before the vertical step, so swapping the axes could change the
    // result by a rounding step.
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
  // Only the low byte of the pad value counts, and it is read with the same signedness as the
  // input.
  const auto pad = static_cast<uint8_t>(m.pad_value & 0xFFu);
  for (int i = 0; i < channels; ++i) {
    const auto lane = static_cast<size_t>(i);
    // Starts at the lowest value of the type, so any byte can replace it; an empty window yields
    // this start value.
    int best = m.signed_input ? -128 : 0;
    for (uint32_t k = 0; k < m.pool_height; ++k) {
      // Signed 64-bit arithmetic lets rows above the input come out negative. With top_pad 1, y =
      // 0 and k = 0, g is -1 and the cell takes the pad byte; k = 1 reaches input row 0.
      const int64_t g = int64_t{y} * m.y_stride + k - int64_t{m.top_pad};
      for (uint32_t j = 0; j < m.pool_width; ++j) {
        const int64_t c = int64_t{x} * m.x_stride + j - int64_t{m.left_pad};
        const bool outside = g < 0 || g >= m.input_height || c < 0 || c >= m.input_width;
        const uint8_t byte =
            outside
                ? pad
                : LaneAt<kChecked>(data_mem, lane,
                                   static_cast<uint32_t>(m.input_addr + m.input_stride * g + c));
        // Pad cells take part in the maximum like input bytes, so a high pad value can win.
        best = std::max(best, ByteValue(byte, m.signed_input));
      }
    }
    const auto result = static_cast<uint8_t>(best);
    for (const uint32_t a : m.output_addr) LaneAt<kChecked>(data_mem, lane, a + out) = result;
    log.DoIt(i, out, result, Target::Data);
  }
}

// Whether every output address of the position lies below `size`.
bool OutputsBelow(const std::vector<uint32_t>& outputs, int64_t offset, int64_t size) {
  return std::all_of(outputs.begin(), outputs.end(),
                     [&](uint32_t a) { return int64_t{a} + offset < size; });
}

}  // namespace

// Multiplies by m x 2^s / 2^26 and rounds to nearest, ties upwards. With x = 100, m = 2^25 and s =
// 0 the result is 50. With m = 2^25 and s = 0, x = 1 gives 1 and x = -1 gives 0.
int64_t Rq(int64_t x, int32_t m, int8_t s) {
  uint64_t p = static_cast<uint64_t>(x) * static_cast<uint64_t>(int64_t{m});
  // The product is unsigned so that large values wrap instead of overflowing, and shifts of 64 or
  // more, which the language leaves undefined, are replaced by zero.
  if (s > 0) p = s < 64 ? p << s : 0;
  // A negative s lengthens the right shift, so s = -1 gives r = 27. The cap at 63 keeps the shift
  // valid for a 64-bit value.
  const int r = std::min(26 + (s < 0 ? -int{s} : 0), 63);
  return static_cast<int64_t>(p + (uint64_t{1} << (r - 1))) >> r;
}

// Limits intermediate values to the signed nine-bit range, one bit wider than a byte, so that
// signed and unsigned bytes both fit.
int64_t Clamp9(int64_t y) { return std::clamp<int64_t>(y, -256, 255); }

void ExecuteI8RunPipeline(const axo::RunPipeline& instr, DumpTransaction& log,
                          const ActState& state, const AccMemory& acc_mem, DataMemory& data_mem,
                          const ReferenceBuffers& buffers, const debug::Location& location,
                          const ReferenceShapes& shapes, int channels) {
  OutputCheck check(buffers, location, shapes, channels, instr.signed_output, true);
  const int64_t acc_size = MinLaneSize(acc_mem, channels);
  const int64_t data_size = MinLaneSize(data_mem, channels);
  // These two flags must match the conditions under which PipelineResult reads its operands,
  // because an operand marked as unread is not checked against the lane size.
  const bool reads_acc = (instr.pattern_selector & 1u) != 0;
  const bool reads_data = (instr.pattern_selector >> 2) != 0;
  // A negative lane count turns into a huge size here, so the tables never count as long enough
  // for it.
  const bool tables =
      state.bias.size() >= static_cast<size_t>(channels) &&
      state.activation_offset.size() >= static_cast<size_t>(channels) &&
      state.activation_clip_max.size() >= static_cast<size_t>(channels) &&
      std::all_of(state.requant_multiplier.begin(), state.requant_multiplier.end(),
                  [&](const auto& v) { return v.size() >= static_cast<size_t>(channels); }) &&
      std::all_of(state.requant_shift.begin(), state.requant_shift.end(),
                  [&](const auto& v) { return v.size() >= static_cast<size_t>(channels); });
  // The in-place run neither logs nor compares, so both must be off. An empty run has no last
  // position to test. Both memories need all lanes even when the pattern skips one of them, since
  // the in-place loop binds a reference to each lane first.
  if (tables && !check.enabled() && !log.enabled() && instr.input0_height > 0 &&
      instr.input0_width > 0 && acc_mem.size() >= static_cast<size_t>(channels) &&
      data_mem.size() >= static_cast<size_t>(channels)) {
    // The last position holds the largest address of every operand.
    const int64_t h = instr.input0_height - 1, w = instr.input0_width - 1;
    // With address 100, height 4 and width 8, the last word is 100 + 24 + 7 = 131, so every lane
    // needs at least 132 words.
    const int64_t acc = int64_t{instr.input0_addr} + h * instr.input0_width + w;
    const int64_t data = int64_t{instr.input1_addr} + h * instr.input1_width + w;
    const int64_t out = int64_t{instr.output_stride} * h + w;
    if ((!reads_acc || acc < acc_size) && (!reads_data || data < data_size) &&
        OutputsBelow(instr.output_addr, out, data_size)) {
      PipelineLanesInPlace(instr, state, acc_mem, data_mem, channels);
      return;
    }
  }
  // Reached when the run is traced or compared, or when some position does not fit. The choice is
  // made again for each position, so only those that overrun pay for the checks.
  for (uint32_t h = 0; h < instr.input0_height; ++h) {
    for (uint32_t w = 0; w < instr.input0_width; ++w) {
      const int64_t acc = int64_t{instr.input0_addr} + int64_t{h} * instr.input0_width + w;
      const int64_t data = int64_t{instr.input1_addr} + int64_t{h} * instr.input1_width + w;
      const int64_t out = int64_t{instr.output_stride} * h + w;
      const PipelineLanes at{static_cast<uint32_t>(acc), static_cast<uint32_t>(data),
                             static_cast<uint32_t>(out)};
      // Compares the 64-bit addresses, not the narrowed copies in `at`, so an address beyond 32
      // bits cannot pass as a small one.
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
    // ScalePosition shifts by 14 minus this value, so larger values are rejected. The test runs
    // when a position is reached, and the positions before it have already been written by then.
    if (bits > 14) {
      throw std::invalid_argument("RunScale: scale precision " + std::to_string(bits) +
                                  " outside 0 .. 14");
    }
    return int32_t{bits};
  };
  for (uint32_t y = 0; y < instr.output_height; ++y) {
    for (uint32_t x = 0; x < instr.output_width; ++x) {
      // Without lanes there is nothing to compute, and skipping here also avoids the table
      // lookups, which could throw.
      if (channels <= 0) continue;
      // Dimension 0 is indexed by output column and dimension 1 by output row, and each entry
      // holds the two source coordinates to blend.
      const std::vector<int16_t>& sx = state.scale_source[0].at(x);
      const std::vector<int16_t>& sy = state.scale_source[1].at(y);
      const int32_t weights[2] = {state.scale_weight[0].at(x), state.scale_weight[1].at(y)};
      const int32_t bits[2] = {precision(state.scale_bits[0].at(x)),
                               precision(state.scale_bits[1].at(y))};
      const int64_t x0 = sx.at(0), x1 = sx.at(1), y0 = sy.at(0), y1 = sy.at(1);
      // Rows and columns are paired in the corner order that ScalePosition expects.
      const int64_t rows[4] = {y0, y0, y1, y1};
      const int64_t cols[4] = {x0, x1, x0, x1};
      uint32_t src[4];
      bool fits = OutputsBelow(instr.output_addr, int64_t{y} * instr.output_width + x, data_size);
      for (int k = 0; k < 4; ++k) {
        const int64_t addr = int64_t{instr.input_addr} + rows[k] * instr.input_stride + cols[k];
        src[k] = static_cast<uint32_t>(addr);
        // Source coordinates can be negative, because the scale setup subtracts an offset from
        // them, so the lower bound is tested as well. With input address 0, stride 8, row -1 and
        // column 0, the address is -8 and the position takes the checked form.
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
  for (uint32_t y = 0; y < instr.output_height; ++y) {
    for (uint32_t x = 0; x < instr.output_width; ++x) {
      // The window's last row and column inside the input hold its largest address.
      const int64_t g_last = std::min<int64_t>(
          int64_t{y} * instr.y_stride + instr.pool_height - 1 - int64_t{instr.top_pad},
          int64_t{instr.input_height} - 1);
      const int64_t c_last = std::min<int64_t>(
          int64_t{x} * instr.x_stride + instr.pool_width - 1 - int64_t{instr.left_pad},
          int64_t{instr.input_width} - 1);
      // A window that ends above or left of the input sees only pad cells, so its input address
      // does not matter. One that starts past the bottom or right edge still counts as reading,
      // which at worst selects the checked form.
      const bool reads =
          g_last >= 0 && c_last >= 0 && instr.pool_height > 0 && instr.pool_width > 0;
      const bool fits =
          OutputsBelow(instr.output_addr, int64_t{y} * instr.output_width + x, data_size) &&
          (!reads ||
           int64_t{instr.input_addr} + int64_t{instr.input_stride} * g_last + c_last < data_size);
      if (fits) {
        MaxPoolPosition<false>(instr, log, data_mem, y, x, channels);
      } else {
        MaxPoolPosition<true>(instr, log, data_mem, y, x, channels);
      }
    }
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
