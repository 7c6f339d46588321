// The functional model of the generic IP: what each completed instruction does to the
// simulator's memories and activation states, in the IP's int8 arithmetic, with the reference
// comparison of loaded and computed tiles and the transaction trace of every written element.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ip_translate/lane_convolution.h"
#include "ip_translate/latest/simulator_core.h"
#include "thread_team.h"
#include "virtual/data_deps.h"

namespace nyra::sim {
inline namespace latest {
namespace {

using Lanes8 = Simulator::Lanes8;
using Lanes32 = Simulator::Lanes32;

// --- range checks, one per row of entries, outside the lane loops ---

size_t Depth(const Lanes8& lanes) { return lanes.empty() ? 0 : lanes[0].size(); }
size_t Depth(const Lanes32& lanes) { return lanes.empty() ? 0 : lanes[0].size(); }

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

// Multiply-accumulates of one convolution step below which its output rows run on one thread:
// a step of fewer takes a few milliseconds alone, and threads that a loaded machine delays cost
// far more.
constexpr int64_t kParallelMacs = int64_t{1} << 24;

// Addresses are computed in 32 bits, as the IP's address units do.
int64_t Addr(int64_t value) { return static_cast<uint32_t>(value); }

// --- arithmetic ---

int32_t Le32(const std::vector<uint8_t>& lane, int64_t a) {
  const auto at = [&](int64_t i) { return uint32_t{lane[static_cast<size_t>(i)]}; };
  return static_cast<int32_t>(at(a) | at(a + 1) << 8 | at(a + 2) << 16 | at(a + 3) << 24);
}

int32_t Byte(uint8_t b, bool is_signed) {
  return is_signed ? int32_t{static_cast<int8_t>(b)} : int32_t{b};
}

int32_t Wrap32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The requantisation step: 26 fraction bits in the multiplier, halves rounded up.
int64_t Requantize(int64_t x, int32_t multiplier, int8_t shift) {
  const uint64_t product = static_cast<uint64_t>(x) * static_cast<uint64_t>(int64_t{multiplier});
  const uint64_t p = product << std::max<int>(shift, 0);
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
  const ir::Shape& shape = shapes.at(id);
  Reference r;
  r.bytes = static_cast<const uint8_t*>(buffers.at(id));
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

// The weight of output channel oc and input channel ic at kernel position k, by the
// architecture's loading direction, from a gathered C × C block.
struct WeightBlock {
  std::vector<int32_t> w;  // w[oc × C + ic]
  size_t c = 0;

  // The block at weight entry `addr` of every lane: lane ic entry addr + oc (Horizontal) or
  // lane oc entry addr + ic (Vertical).
  void Gather(const Lanes8& weight, int64_t addr, bool vertical) {
    CheckRange("weight memory", addr, static_cast<int64_t>(c), Depth(weight));
    for (size_t oc = 0; oc < c; ++oc) {
      for (size_t ic = 0; ic < c; ++ic) {
        const uint8_t b = vertical ? weight[oc][static_cast<size_t>(addr) + ic]
                                   : weight[ic][static_cast<size_t>(addr) + oc];
        w[oc * c + ic] = static_cast<int8_t>(b);
      }
    }
  }
};

}  // namespace

DumpTransaction Simulator::Transactions(const axo::Unit& unit, bool suppress) const {
  return DumpTransaction(trace_transactions_ && !suppress, trace_dir_, unit_names_.at(unit.type),
                         unit.index, arch_.channels);
}

void Simulator::Apply(const axo::Unit& unit, const SimInstruction& instr) {
  std::visit(
      [&](const auto& i) {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, axo::Convolution>) {
          Execute(unit, i, instr.location, false);
        } else if constexpr (std::is_same_v<I, axo::LoadTile> ||
                             std::is_same_v<I, axo::RunPipeline> ||
                             std::is_same_v<I, axo::RunScale>) {
          Execute(unit, i, instr.location);
        } else {
          Execute(unit, i);
        }
      },
      instr.instruction);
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
  int64_t n = 0;
  for (int64_t h = 0; h < h_count; ++h) {
    const int64_t acc_row = Addr(i.input0_addr + h * w_count);
    if ((sel & 1) != 0) CheckRange("accumulator memory", acc_row, w_count, Depth(acc_mem_));
    const int64_t in1_row = Addr(i.input1_addr + h * int64_t{i.input1_width});
    if (second != 0) CheckRange("data memory", in1_row, w_count, Depth(data_mem_));
    for (uint32_t o : i.output_addr) {
      CheckRange("data memory", Addr(o + h * int64_t{i.output_stride}), w_count, Depth(data_mem_));
    }
    for (int64_t w = 0; w < w_count; ++w) {
      for (size_t c = 0; c < c_count; ++c, ++n) {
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
      }
    }
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::RunScale& i,
                        const debug::Location& location) {
  const ActState& st = act_states_.at(unit.index);
  const size_t c_count = static_cast<size_t>(arch_.channels);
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

  // The rounded step from `a` towards `b` by `weight` × 2^-15, scaled up by 2^shift.
  const auto lerp = [](int32_t a, int32_t b, int16_t weight, int8_t shift) {
    const int64_t step = int64_t{Wrap32(int64_t{b - a} * weight)} + (int64_t{1} << (14 - shift));
    return static_cast<int32_t>(a + (step >> (15 - shift)));
  };
  const size_t depth = Depth(data_mem_);
  const auto pixel = [&](int32_t r, int32_t k) {
    const int64_t a = Addr(i.input_addr + int64_t{r} * i.input_stride + k);
    CheckRange("data memory", a, 1, depth);
    return static_cast<size_t>(a);
  };

  DumpTransaction trace = Transactions(unit);
  int64_t n = 0;
  for (int64_t y = 0; y < h_count; ++y) {
    for (uint32_t o : i.output_addr) {
      CheckRange("data memory", Addr(o + y * w_count), w_count, depth);
    }
    const auto [r0, r1] = st.scale_source[1][static_cast<size_t>(y)];
    const int16_t wy = st.scale_weight[1][static_cast<size_t>(y)];
    const int8_t sy = st.scale_shift[1][static_cast<size_t>(y)];
    for (int64_t x = 0; x < w_count; ++x) {
      const auto [c0, c1] = st.scale_source[0][static_cast<size_t>(x)];
      const int16_t wx = st.scale_weight[0][static_cast<size_t>(x)];
      const int8_t sx = st.scale_shift[0][static_cast<size_t>(x)];
      const size_t pa = pixel(r0, c0), pb = pixel(r0, c1), pd0 = pixel(r1, c0), pd1 = pixel(r1, c1);
      for (size_t ch = 0; ch < c_count; ++ch, ++n) {
        const std::vector<uint8_t>& lane = data_mem_[ch];
        const int32_t top =
            lerp(Byte(lane[pa], i.signed_input), Byte(lane[pb], i.signed_input), wx, sx);
        const int32_t bottom =
            lerp(Byte(lane[pd0], i.signed_input), Byte(lane[pd1], i.signed_input), wx, sx);
        const int32_t out = Clamp8(lerp(top, bottom, wy, sy), i.signed_input);
        if (compare && c * location.pane + static_cast<int64_t>(ch) < ref.channels) {
          const int64_t index = Wrap32(base + c * (ref.d3 * y + x) + static_cast<int64_t>(ch));
          const int32_t expected = Byte(ref.bytes[index], i.signed_input);
          if (expected != out) {
            ReportMismatch(n, expected, out, "Node: ", location, y, x, static_cast<int64_t>(ch));
            ThrowMismatch();
          }
        }
        const uint8_t byte = static_cast<uint8_t>(out);
        for (uint32_t o : i.output_addr) {
          data_mem_[ch][static_cast<size_t>(Addr(o + y * w_count) + x)] = byte;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(y * w_count + x), byte);
        }
      }
    }
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::RunMaxPool& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const size_t depth = Depth(data_mem_);
  const int32_t start = i.signed_input ? -128 : 0;
  const int32_t pad = Byte(static_cast<uint8_t>(i.pad_value & 0xff), i.signed_input);
  std::vector<int32_t> best(c_count);
  DumpTransaction trace = Transactions(unit);
  for (int64_t y = 0; y < int64_t{i.output_height}; ++y) {
    for (uint32_t o : i.output_addr) {
      CheckRange("data memory", Addr(o + y * int64_t{i.output_width}), i.output_width, depth);
    }
    for (int64_t x = 0; x < int64_t{i.output_width}; ++x) {
      std::fill(best.begin(), best.end(), start);
      for (int64_t l = 0; l < int64_t{i.pool_height}; ++l) {
        const int64_t in_y = y * i.y_stride + l - i.top_pad;
        const int64_t m0 = x * i.x_stride - i.left_pad;
        for (int64_t m = m0; m < m0 + int64_t{i.pool_width}; ++m) {
          const bool inside = in_y >= 0 && in_y < i.input_height && m >= 0 && m < i.input_width;
          if (!inside) {
            for (int32_t& b : best) b = std::max(b, pad);
            continue;
          }
          const int64_t a = Addr(i.input_addr + in_y * i.input_stride + m);
          CheckRange("data memory", a, 1, depth);
          for (size_t c = 0; c < c_count; ++c) {
            best[c] = std::max(best[c], Byte(data_mem_[c][static_cast<size_t>(a)], i.signed_input));
          }
        }
      }
      for (size_t c = 0; c < c_count; ++c) {
        const uint8_t byte = static_cast<uint8_t>(best[c]);
        for (uint32_t o : i.output_addr) {
          data_mem_[c][static_cast<size_t>(Addr(o + y * int64_t{i.output_width}) + x)] = byte;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(c), static_cast<uint32_t>(y * i.output_width + x), byte);
        }
      }
    }
  }
}

// --- convolutions ---

void Simulator::Execute(const axo::Unit& unit, const axo::Convolution& i, const debug::Location&,
                        bool suppress_trace) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  const bool vertical = arch_.weight_loading_direction == axo::Arch::Vertical;
  const size_t data_depth = Depth(data_mem_);
  const size_t acc_depth = Depth(acc_mem_);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t ih = i.input_height, iw = i.input_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  DumpTransaction trace = Transactions(unit, suppress_trace);
  WeightBlock weights{std::vector<int32_t>(c_count * c_count), c_count};
  const auto data_at = [&](int64_t y, int64_t x) {
    return Addr(i.input_addr + y * i.input_stride + x);
  };
  const auto acc_row = [&](int64_t oy) { return Addr(i.output_addr + oy * ow); };
  const auto write = [&](size_t oc, int64_t addr, int64_t sum, bool first) {
    int32_t& target = acc_mem_[oc][static_cast<size_t>(addr)];
    target = first ? Wrap32(sum) : Wrap32(int64_t{target} + sum);
    if (trace.enabled()) trace.DoIt(static_cast<int32_t>(oc), static_cast<uint32_t>(addr), target);
  };

  if (i.is_transposed) {
    std::vector<int32_t> x(c_count);
    for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
      for (int64_t kx = 0; kx < i.kernel_width; ++kx) {
        weights.Gather(weight_mem_, Addr(i.weight_addr + (ky * i.kernel_width + kx) * c), vertical);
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
                sum += int64_t{weights.w[oc * c_count + ic]} * x[ic];
              write(oc, acc_row(oy) + ox, sum, first);
            }
          }
        }
      }
    }
    return;
  }

  // The gathered inputs of one output row, in 16 bits when they fit; the rows, when there are
  // any, have been checked.
  const size_t row_width = oh > 0 ? static_cast<size_t>(ow) : 0;
  const size_t padded_width = PaddedWidth(row_width);
  const bool narrow = NarrowInputs(zero_point);
  // Both other forms read X(ic, y, x): the input inside the tile, the zero point outside.
  // gather_row puts lanes from..to of input row y, at columns ox × x_stride + kx - left_pad of
  // every output column ox, at InputIndex(ic, ox) of x.
  const RowGather geometry{ow,          ih, iw, i.x_stride, i.left_pad, zero_point, i.signed_input,
                           padded_width};
  const auto row_at = [&](int64_t y) { return data_at(y, 0); };
  const auto gather_row = [&](int64_t y, int64_t kx, size_t from, size_t to, auto* x) {
    GatherRow(geometry, data_mem_, row_at, y, kx, from, to, x);
  };
  // The trace of one output row, column by column and lane by lane, as the writes happen.
  const auto trace_row = [&](int64_t oy) {
    for (int64_t ox = 0; ox < ow; ++ox) {
      const int64_t addr = acc_row(oy) + ox;
      for (size_t oc = 0; oc < c_count; ++oc) {
        trace.DoIt(static_cast<int32_t>(oc), static_cast<uint32_t>(addr),
                   acc_mem_[oc][static_cast<size_t>(addr)]);
      }
    }
  };
  // Rows reached from output row oy with kernel row ky: the data row inside the tile, and the
  // accumulator row.
  const auto check_rows = [&](int64_t oy, int64_t ky) {
    const int64_t y = oy * i.y_stride + ky - i.top_pad;
    if (y >= 0 && y < ih) CheckRange("data memory", data_at(y, 0), iw, data_depth);
    CheckRange("accumulator memory", acc_row(oy), ow, acc_depth);
  };
  // Without a trace the output rows are independent and run in parallel, when there is enough
  // work per kernel step to pay for starting the threads (a tile of a few rows is faster alone,
  // above all on a loaded machine).
  const bool parallel =
      !trace.enabled() && oh > 1 &&
      static_cast<int64_t>(oh * ow) * static_cast<int64_t>(c_count * c_count) >= kParallelMacs;
  const int team = threads::FullTeam();

  if (i.is_small) {
    const int64_t g = arch_.data_row_merge;
    if (g <= 0) OutOfRange("data_row_merge", g, 0);
    weights.Gather(weight_mem_, i.weight_addr, vertical);
    const int64_t groups = c / g;
    const size_t inputs = static_cast<size_t>(groups * g);
    // Group q of g lanes holds kernel position q.
    const auto ky_of = [&](int64_t q) { return i.kernel_width == 0 ? 0 : q / i.kernel_width; };
    const auto kx_of = [&](int64_t q) { return i.kernel_width == 0 ? 0 : q % i.kernel_width; };
    const RowWeights pairs(weights.w.data(), c_count, inputs, c_count);
    for (int64_t oy = 0; oy < oh; ++oy) {
      for (int64_t q = 0; q < groups; ++q) check_rows(oy, ky_of(q));
      // Without a whole group the rows are still written.
      if (groups == 0) CheckRange("accumulator memory", acc_row(oy), ow, acc_depth);
    }
#pragma omp parallel if (parallel) num_threads(team)
    {
      std::vector<int16_t> x16(narrow ? InputEntries(c_count, padded_width) : 0);
      std::vector<uint32_t> x32(narrow ? 0 : InputEntries(c_count, padded_width));
      std::vector<uint32_t> sum(padded_width);
#pragma omp for schedule(static)
      for (int64_t oy = 0; oy < oh; ++oy) {
        const auto step = [&](auto* x) {
          for (int64_t q = 0; q < groups; ++q) {
            gather_row(oy * i.y_stride + ky_of(q) - i.top_pad, kx_of(q), static_cast<size_t>(q * g),
                       static_cast<size_t>(q * g + g), x);
          }
          AccumulateRow(weights.w.data(), c_count, inputs, x, row_width, acc_mem_,
                        static_cast<size_t>(acc_row(oy)), c_count, !i.accumulate, sum.data(),
                        cpu::KernelIsa(), &pairs);
        };
        if (narrow) {
          step(x16.data());
        } else {
          step(x32.data());
        }
        if (trace.enabled()) trace_row(oy);
      }
    }
    return;
  }

  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    for (int64_t kx = 0; kx < i.kernel_width; ++kx) {
      weights.Gather(weight_mem_, Addr(i.weight_addr + (ky * i.kernel_width + kx) * c), vertical);
      for (int64_t oy = 0; oy < oh; ++oy) check_rows(oy, ky);
      const bool first = ky == 0 && kx == 0 && !i.accumulate;
      const RowWeights pairs(weights.w.data(), c_count, c_count, c_count);
#pragma omp parallel if (parallel) num_threads(team)
      {
        std::vector<int16_t> x16(narrow ? InputEntries(c_count, padded_width) : 0);
        std::vector<uint32_t> x32(narrow ? 0 : InputEntries(c_count, padded_width));
        std::vector<uint32_t> sum(padded_width);
#pragma omp for schedule(static)
        for (int64_t oy = 0; oy < oh; ++oy) {
          const auto step = [&](auto* x) {
            gather_row(oy * i.y_stride + ky - i.top_pad, kx, 0, c_count, x);
            AccumulateRow(weights.w.data(), c_count, c_count, x, row_width, acc_mem_,
                          static_cast<size_t>(acc_row(oy)), c_count, first, sum.data(),
                          cpu::KernelIsa(), &pairs);
          };
          if (narrow) {
            step(x16.data());
          } else {
            step(x32.data());
          }
          if (trace.enabled()) trace_row(oy);
        }
      }
    }
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::DepthwiseConv& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const size_t data_depth = Depth(data_mem_);
  const size_t acc_depth = Depth(acc_mem_);
  const int64_t oh = i.output_height, ow = i.output_width;
  const int64_t kw = i.kernel_width;
  const int32_t zero_point = static_cast<int32_t>(i.zero_point);
  DumpTransaction trace = Transactions(unit);
  for (int64_t ky = 0; ky < i.kernel_height; ++ky) {
    for (int64_t kx0 = 0; kx0 < kw; kx0 += 6) {
      const int64_t kx1 = std::min(kx0 + 6, kw);
      const int64_t w_addr = Addr(i.weight_addr + ky * kw + kx0);
      CheckRange("weight memory", w_addr, kx1 - kx0, Depth(weight_mem_));
      for (int64_t oy = 0; oy < oh; ++oy) {
        const int64_t y = oy * i.y_stride + ky - i.top_pad;
        const bool row_inside = y >= 0 && y < i.input_height;
        if (row_inside) {
          CheckRange("data memory", Addr(i.input_addr + y * i.input_stride), i.input_width,
                     data_depth);
        }
        const int64_t acc_row = Addr(i.output_addr + oy * ow);
        CheckRange("accumulator memory", acc_row, ow, acc_depth);
        for (int64_t ox = 0; ox < ow; ++ox) {
          const size_t target = static_cast<size_t>(acc_row + ox);
          for (size_t n = 0; n < c_count; ++n) {
            int32_t& acc = acc_mem_[n][target];
            for (int64_t kx = kx0; kx < kx1; ++kx) {
              const int64_t x = ox * i.x_stride + kx - i.left_pad;
              const int32_t wt =
                  static_cast<int8_t>(weight_mem_[n][static_cast<size_t>(w_addr + kx - kx0)]);
              const int32_t in = row_inside && x >= 0 && x < i.input_width
                                     ? Byte(data_mem_[n][static_cast<size_t>(
                                                Addr(i.input_addr + y * i.input_stride + x))],
                                            i.signed_input)
                                     : zero_point;
              const int64_t product = int64_t{wt} * in;
              acc = !i.accumulate && ky == 0 && kx == 0 ? Wrap32(product)
                                                        : Wrap32(int64_t{acc} + product);
            }
          }
        }
      }
      if (!trace.enabled()) continue;
      for (int64_t oy = 0; oy < oh; ++oy) {
        for (int64_t ox = 0; ox < ow; ++ox) {
          const int64_t addr = Addr(i.output_addr + oy * ow) + ox;
          for (size_t n = 0; n < c_count; ++n) {
            trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(addr),
                       acc_mem_[n][static_cast<size_t>(addr)]);
          }
        }
      }
    }
  }
}

// --- tile and weight moves ---

void Simulator::Execute(const axo::Unit& unit, const axo::LoadTile& i,
                        const debug::Location& location) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  const int64_t depth = i.tile_depth;
  const int64_t row_step = i.local_stride == 0 ? i.tile_width : i.local_stride;
  const int64_t merge = arch_.data_row_merge;
  if (i.duplicate && merge <= 0) OutOfRange("data_row_merge", merge, 0);
  // The external bytes one pixel reads: its first `depth` channels, at most one per lane (or per
  // lane of a merge group).
  const int64_t reads = std::min(depth, i.duplicate ? std::min(c, merge) : c);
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
  // The elements handed to the comparison, the lanes of the pixel's channels: the count
  // reported with a mismatch.
  int64_t n = 0;
  for (int64_t h = 0; h < i.tile_height; ++h) {
    for (uint32_t o : i.local_addr) {
      CheckRange("data memory", Addr(o + h * row_step), i.tile_width, Depth(data_mem_));
    }
    for (int64_t w = 0; w < i.tile_width; ++w) {
      const int64_t base = Addr((h * i.stride + w) * depth + i.ddr_offset);
      CheckRange("external data buffer", base, reads, data_buffer_.size());
      for (size_t ch = 0; ch < c_count; ++ch) {
        const int64_t g = i.duplicate ? static_cast<int64_t>(ch) % merge : static_cast<int64_t>(ch);
        const uint8_t value = g < depth ? data_buffer_[static_cast<size_t>(base + g)] : 0;
        if (compare && static_cast<int64_t>(ch) < depth) {
          if (compared(static_cast<int64_t>(ch))) {
            const int32_t expected = ref.bytes[ref_index(h, w, static_cast<int64_t>(ch))];
            if (expected != value) {
              ReportMismatch(n, expected, value, "Node (load tile): ", location, h, w,
                             static_cast<int64_t>(ch));
              ThrowMismatch();
            }
          }
          ++n;
        }
        for (uint32_t o : i.local_addr) {
          data_mem_[ch][static_cast<size_t>(Addr(o + h * row_step) + w)] = value;
        }
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(ch), static_cast<uint32_t>(h * row_step + w),
                     int32_t{value});
        }
      }
    }
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::StoreTile& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  const int64_t row_step = i.local_stride == 0 ? i.tile_width : i.local_stride;
  DumpTransaction trace = Transactions(unit);
  for (int64_t r = 0; r < i.tile_height; ++r) {
    const int64_t row = Addr(i.local_addr + r * row_step);
    CheckRange("data memory", row, i.tile_width, Depth(data_mem_));
    for (int64_t x = 0; x < i.tile_width; ++x) {
      const int64_t out = Addr(c * (r * i.stride + x) + i.ddr_offset);
      CheckRange("external data buffer", out, c, data_buffer_.size());
      for (size_t n = 0; n < c_count; ++n) {
        const uint8_t byte = data_mem_[n][static_cast<size_t>(row + x)];
        data_buffer_[static_cast<size_t>(out) + n] = byte;
        if (trace.enabled()) {
          trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(r * i.tile_width + x), byte);
        }
      }
    }
  }
}

void Simulator::Execute(const axo::Unit& unit, const axo::LoadWeight& i) {
  const size_t c_count = static_cast<size_t>(arch_.channels);
  const int64_t c = arch_.channels;
  for (uint32_t o : i.dest_addr) CheckRange("weight memory", o, i.count, Depth(weight_mem_));
  DumpTransaction trace = Transactions(unit);
  for (int64_t k = 0; k < i.count; ++k) {
    const int64_t in = Addr(c * k + i.ddr_offset);
    CheckRange("external weight buffer", in, c, weight_buffer_.size());
    for (size_t n = 0; n < c_count; ++n) {
      const uint8_t byte = weight_buffer_[static_cast<size_t>(in) + n];
      for (uint32_t o : i.dest_addr) weight_mem_[n][size_t{o} + static_cast<size_t>(k)] = byte;
      if (trace.enabled()) trace.DoIt(static_cast<int32_t>(n), static_cast<uint32_t>(k), byte);
    }
  }
}

}  // namespace latest
}  // namespace nyra::sim
