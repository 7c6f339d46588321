// bf16 max pooling, the channel maximum and the int8/bf16 conversions, with their reference
// checks.
#include "ip_translate/orvik2c/bf16_pool_conversion_execute.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "brain_float/brain_float16_math.h"
#include "ip_translate/orvik2c/lane_access.h"

namespace nyra::sim {
// Carries out bf16 max pooling, a channel-wide maximum and conversions between 8-bit integers and
// bf16 on the simulated lane memories. A bf16 value is split over two byte lanes, the low byte in
// lane 2l and the high byte in lane 2l + 1, so `lanes` byte lanes hold half as many values. Each
// result is written at an offset from every output address and logged per byte lane. Pooling and
// conversion first compare it with the reference buffers when there are any, and a mismatch prints
// the details and throws before that result is written. The channel maximum makes no comparison.
inline namespace orvik2c {
namespace {

using Target = DumpTransaction::MemTarget;
using brain_float::bf16;

// With kChecked false the caller must already have established that the lanes cover the address,
// as the pooling code does with LanesCover.
template <bool kChecked = true, typename T>
bf16 ReadBf16(const std::vector<std::vector<T>>& mem, uint32_t l, uint32_t addr) {
  // The casts to uint8_t matter when T is signed: a low byte of 0x80 would otherwise widen to
  // 0xFF80 and overwrite the high byte in the OR. Bytes 0x80 and 0x3F give 0x3F80, which is 1.0.
  const auto lo = static_cast<uint8_t>(LaneAt<kChecked>(mem, 2 * l, addr));
  const auto hi = static_cast<uint8_t>(LaneAt<kChecked>(mem, 2 * l + 1, addr));
  return bf16::FromRaw(static_cast<uint16_t>(hi << 8 | lo));
}

// Writes v into bf16 lane l at e + offset for every output address e.
template <bool kChecked = true, typename T>
void WriteBf16(std::vector<std::vector<T>>& mem, const axo::AddressList& outputs, uint32_t l,
               uint32_t offset, bf16 v) {
  const auto lo = static_cast<T>(v.Raw() & 0xFF);
  const auto hi = static_cast<T>(v.Raw() >> 8);
  for (const uint32_t e : outputs) {
    LaneAt<kChecked>(mem, 2 * l, e + offset) = lo;
    LaneAt<kChecked>(mem, 2 * l + 1, e + offset) = hi;
  }
}

// Built byte by byte, low byte first, so `p` needs no alignment and the host's byte order does not
// matter.
uint16_t Bf16At(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

// The order of the maximum: sign-magnitude on the raw patterns, so +0 is above -0.
bool Greater(bf16 a, bf16 b) {
  const uint16_t x = a.Raw(), y = b.Raw();
  const bool nx = (x & 0x8000) != 0, ny = (y & 0x8000) != 0;
  // With different signs, a is greater exactly when b is the negative one. Between two negatives
  // the smaller pattern is the greater value: -1.0 is 0xBF80 and -2.0 is 0xC000, so -1.0 wins.
  // Equal patterns give false. A NaN is ranked by its pattern like any other value, so one with a
  // clear sign bit is above +infinity.
  if (nx != ny) return ny;
  return nx ? x < y : x > y;
}

[[noreturn]] void Mismatch() { throw std::runtime_error("Output mismatch found during execution"); }

// Convolution and tensor lookups are deferred to the first check: nothing is looked up when
// no result is produced.
struct RefLookup {
  // Empty until the first comparison, then reused for the rest of the instruction.
  std::optional<int32_t> offset;
  std::optional<ReferenceTensor> tensor;
};

}  // namespace

void ExecuteBf16MaxPool(const axo::RunMaxPoolBf16& instr, DumpTransaction& log,
                        DataMemory& data_mem, const ReferenceBuffers& buffers,
                        const debug::Location& location, const ReferenceShapes& shapes, int lanes) {
  // A negative lane count becomes 0, so no loop over lanes runs. With an odd count the last lane
  // belongs to no pair and is left alone.
  const uint32_t half = static_cast<uint32_t>(std::max(lanes, 0) / 2);
  const bf16 pad = bf16::FromRaw(static_cast<uint16_t>(instr.pad_value_bf16 & 0xFFFF));
  RefLookup ref;
  int64_t counter = 0;
  // Every input and output address inside every lane: unchecked accesses.
  const auto lanes_used = int64_t{2} * half;
  bool fits = LanesCover(
      data_mem, lanes_used,
      BlockEnd(instr.input_addr, instr.input_height, instr.input_width, instr.input_stride));
  for (const uint32_t e : instr.output_addr) {
    // Outputs are packed rows, so the output width also serves as their stride. Every output
    // address has to fit, because one flag chooses the access mode for the whole instruction.
    fits = fits &&
           LanesCover(data_mem, lanes_used,
                      BlockEnd(e, instr.output_height, instr.output_width, instr.output_width));
  }
  // Comparison and logging follow the position-by-position order of the general path, so the
  // lane-by-lane order is used only when neither is wanted.
  if (fits && buffers.empty() && !log.enabled()) {
    // Lane pair by lane pair, reading and writing each lane's storage directly: a pair reads and
    // writes only its own two lanes, so it meets the words it meets position by position across
    // the pairs (outputs over the input included), and leaves the same.
    for (uint32_t l = 0; l < half; ++l) {
      // These pointers stay valid through the loops because nothing here resizes a lane.
      uint8_t* const lo = data_mem[2 * l].data();
      uint8_t* const hi = data_mem[2 * l + 1].data();
      for (uint32_t oy = 0; oy < instr.output_height; ++oy) {
        for (uint32_t ox = 0; ox < instr.output_width; ++ox) {
          bf16 m = brain_float::BF16_MIN_VAL;
          for (uint32_t ky = 0; ky < instr.pool_height; ++ky) {
            // A window row above the input comes out negative after the cast. With oy = 0, top_pad
            // = 1 and ky = 0 it is -1, so the whole row reads as padding. The bound is compared in
            // 64 bits so that signed and unsigned values do not mix.
            const auto iy = static_cast<int32_t>(oy * instr.y_stride - instr.top_pad + ky);
            const bool row_inside = iy >= 0 && int64_t{iy} < int64_t{instr.input_height};
            for (uint32_t kx = 0; kx < instr.pool_width; ++kx) {
              const auto ix = static_cast<int32_t>(ox * instr.x_stride - instr.left_pad + kx);
              // Padding takes part in the maximum like an input value, so a window wholly outside
              // the input gives the greater of BF16_MIN_VAL and the pad value.
              bf16 v = pad;
              if (row_inside && ix >= 0 && int64_t{ix} < int64_t{instr.input_width}) {
                const uint32_t a = instr.input_addr +
                                   instr.input_stride * static_cast<uint32_t>(iy) +
                                   static_cast<uint32_t>(ix);
                v = bf16::FromRaw(static_cast<uint16_t>(hi[a] << 8 | lo[a]));
              }
              if (Greater(v, m)) m = v;
            }
          }
          const uint32_t o = oy * instr.output_width + ox;
          for (const uint32_t e : instr.output_addr) {
            lo[e + o] = static_cast<uint8_t>(m.Raw() & 0xFF);
            hi[e + o] = static_cast<uint8_t>(m.Raw() >> 8);
          }
        }
      }
    }
    return;
  }
  // The argument's type carries the choice, so the checked and unchecked accesses become two
  // separate instantiations and the inner loops make no test at run time.
  const auto run = [&](auto checked) {
    constexpr bool kChecked = decltype(checked)::value;
    for (uint32_t oy = 0; oy < instr.output_height; ++oy) {
      for (uint32_t ox = 0; ox < instr.output_width; ++ox) {
        for (uint32_t l = 0; l < half; ++l) {
          bf16 m = brain_float::BF16_MIN_VAL;
          for (uint32_t ky = 0; ky < instr.pool_height; ++ky) {
            const auto iy = static_cast<int32_t>(oy * instr.y_stride - instr.top_pad + ky);
            for (uint32_t kx = 0; kx < instr.pool_width; ++kx) {
              const auto ix = static_cast<int32_t>(ox * instr.x_stride - instr.left_pad + kx);
              bf16 v = pad;
              if (iy >= 0 && int64_t{iy} < int64_t{instr.input_height} && ix >= 0 &&
                  int64_t{ix} < int64_t{instr.input_width}) {
                v = ReadBf16<kChecked>(data_mem, l,
                                       instr.input_addr +
                                           instr.input_stride * static_cast<uint32_t>(iy) +
                                           static_cast<uint32_t>(ix));
              }
              if (Greater(v, m)) m = v;
            }
          }
          if (!buffers.empty()) {
            // Looked up on the first result only, so an instruction with an empty output never
            // consults the location or the buffers.
            if (!ref.offset) ref.offset = GetOutputTileStartOffset(location, lanes);
            const int32_t idx =
                GetIndex(*ref.offset, static_cast<int32_t>(oy), static_cast<int32_t>(ox),
                         static_cast<int32_t>(2 * l), location.tensor.shape.at(3), lanes);
            if (!ref.tensor) ref.tensor.emplace(buffers, shapes, location);
            // Lanes beyond the tensor's channels are not compared. With 64 lanes, pane 1 and l = 5
            // the channel is 32 + 5 = 37, which is compared for a 40-channel tensor; l = 8 gives
            // 40, which is not.
            if (half * static_cast<uint32_t>(location.pane) + l <
                static_cast<uint32_t>(ref.tensor->channels())) {
              const bf16 want = bf16::FromRaw(Bf16At(ref.tensor->At(idx, 2)));
              // Patterns are compared, not numbers, so +0 against -0 is a mismatch while identical
              // NaN patterns agree.
              if (want.Raw() != m.Raw()) {
                std::cerr << "On instruction " << instr << "\n"
                          << "Output mismatch at " << counter
                          << ", reference: " << static_cast<float>(want)
                          << ", got: " << static_cast<float>(m) << "\n"
                          << "Node: " << location.tensor.id << ", tile: " << location.deps.otile
                          << ", pane: " << location.pane << ": (h=" << oy << ", w= " << ox
                          << ", c=" << l << ")\n"
                          << "Node: offset: " << *ref.offset << ", ref_idx: " << idx << "\n";
                Mismatch();
              }
            }
            // Counts results that were not compared as well, so the number in the message is the
            // result's place in loop order.
            ++counter;
          }
          const uint32_t o = oy * instr.output_width + ox;
          WriteBf16<kChecked>(data_mem, instr.output_addr, l, o, m);
          // The log gets the offset within the output rather than the full address, and one record
          // per byte lane however many output addresses there are.
          log.DoIt(static_cast<int>(2 * l), o, static_cast<int>(m.Raw() & 0xFF), Target::Data);
          log.DoIt(static_cast<int>(2 * l + 1), o, static_cast<int>(m.Raw() >> 8), Target::Data);
        }
      }
    }
  };
  if (fits) {
    run(std::false_type{});
  } else {
    run(std::true_type{});
  }
}

void ExecuteBf16RunMax(const axo::RunMaxBf16& instr, DumpTransaction& log, DataMemory& data_mem,
                       WeightMemory& weight_mem, const ReferenceBuffers&, const debug::Location&,
                       int lanes) {
  const auto L = static_cast<uint32_t>(lanes);
  const uint32_t half = static_cast<uint32_t>(std::max(lanes, 0) / 2);
  // The width counts byte lanes and is split into groups of L, rounded up. Width 100 over 64 lanes
  // gives 2 groups, the last of them 36 lanes wide. The sum is made in 64 bits so that a width
  // near the 32-bit limit does not wrap.
  const auto groups =
      L == 0 ? 0u : static_cast<uint32_t>((uint64_t{instr.input_width} + L - 1) / L);
  // An exact multiple means the last group is full, not empty. The test for L == 0 comes first to
  // keep the remainder from dividing by zero.
  const uint32_t last_width = L == 0 || instr.input_width % L == 0 ? L : instr.input_width % L;
  // Any source type other than 0 reads the weight memory, and any destination type other than 1
  // writes the data memory.
  const bool from_data = static_cast<int32_t>(instr.src_mem_type) == 0;
  const bool to_weight = static_cast<int32_t>(instr.dest_mem_type) == 1;
  const Target target = to_weight ? Target::Weight : Target::Data;
  for (uint32_t i = 0; i < instr.batch; ++i) {
    for (uint32_t j = 0; j < instr.input_height; ++j) {
      bf16 f = bf16::FromRaw(0x0000);
      bool first = true;
      for (uint32_t k = 0; k < groups; ++k) {
        // A batch takes `groups` blocks of input_stride addresses, one block per channel group.
        // With stride 10 and 2 groups, batch 1, row 3, group 1 is at input_addr + 20 + 3 + 10.
        const uint32_t a =
            instr.input_addr + instr.input_stride * groups * i + j + instr.input_stride * k;
        for (uint32_t l = 0; l < half; ++l) {
          bf16 v = brain_float::BF16_MINUS_INFINITY;
          // Pairs past the width in the last group count as minus infinity, so leftover bytes
          // there cannot win. With a last width of 36, pairs 0 to 17 are read.
          if (k + 1 != groups || 2 * l < last_width) {
            v = from_data ? ReadBf16(data_mem, l, a) : ReadBf16(weight_mem, l, a);
          }
          // The first value replaces the initial zero instead of competing with it; otherwise a
          // row of only negative values would give 0. The zero is the result only when the width
          // is 0 and there are no groups.
          f = first ? v : brain_float::max(v, f);
          first = false;
        }
      }
      // The output has one address per row and batch, with batches input_stride apart. The single
      // maximum is repeated in every lane pair.
      const uint32_t d = instr.input_stride * i + j;
      for (uint32_t l = 0; l < half; ++l) {
        if (to_weight) {
          WriteBf16(weight_mem, instr.output_addr, l, d, f);
        } else {
          WriteBf16(data_mem, instr.output_addr, l, d, f);
        }
        log.DoIt(static_cast<int>(2 * l), d, static_cast<int>(f.Raw() & 0xFF), target);
        log.DoIt(static_cast<int>(2 * l + 1), d, static_cast<int>(f.Raw() >> 8), target);
      }
    }
  }
}

void ExecuteRunConversion(const axo::RunConversion& instr, DumpTransaction& log,
                          const ActState& state, DataMemory& data_mem, WeightMemory& weight_mem,
                          int lanes, const debug::Location& location,
                          const ReferenceBuffers& buffers, const ReferenceShapes& shapes) {
  const int32_t half = std::max(lanes, 0) / 2;
  // Selects which half of the byte lanes holds the 8-bit side, and the scale and zero point with
  // it. The bf16 side always uses the pairs from 0 up. With 64 lanes and ch_half set, c = 5 pairs
  // byte lane 37 and scale 37 with bf16 lanes 10 and 11.
  const int32_t base = instr.ch_half ? half : 0;
  const int32_t row_w = location.tensor.shape.UnpackAs<4>(ir::layout::NCHW)[3];
  // Any destination type other than 0 is treated as the weight memory.
  const bool to_data = static_cast<int32_t>(instr.dest_mem_type) == 0;
  const Target target = to_data ? Target::Data : Target::Weight;
  const bool to_i8 = instr.bf16_to_i8;
  const bool rank3 = location.tensor.shape.rank == 3;
  const int32_t count = location.width;  // the element bound of a rank-3 tensor
  std::optional<int32_t> offset;
  const uint8_t* ref_bytes = nullptr;  // rank 3: no named shape is consulted
  std::optional<ReferenceTensor> ref;
  int64_t counter = 0;

  // The reference of result (y, x, c) when it is compared, else nothing.
  const auto reference = [&](uint32_t y, uint32_t x, int32_t c, int32_t& idx) -> const uint8_t* {
    if (!offset) offset = GetOutputTileStartOffset(location, lanes);
    const auto yi = static_cast<int32_t>(y), xi = static_cast<int32_t>(x);
    const int32_t size = to_i8 ? 1 : 2;
    if (rank3) {
      // The index is in bytes, so a bf16 element c starts at 2c and the element count is doubled
      // for the row width, which is capped at the lane count.
      const int32_t k = to_i8 ? base + c : 2 * c;
      const int32_t width = std::min(to_i8 ? count : 2 * count, lanes);
      idx = GetIndex(*offset, yi, xi, k, static_cast<int32_t>(instr.input_stride), width);
      if (ref_bytes == nullptr)
        ref_bytes = static_cast<const uint8_t*>(buffers.at(location.tensor.id));
      // Rows are taken as `lanes` elements each, and those past the element count are not
      // compared. With 64 lanes and 100 elements, row 1 is compared up to c = 35 (position 99)
      // when `base` is 0.
      const int64_t pos = int64_t{yi} * lanes + base + c;
      return pos < count ? ref_bytes + idx : nullptr;
    }
    if (to_i8) {
      idx = GetIndex(*offset, yi, xi, base + c, location.tensor.shape.at(3), lanes);
    } else {
      idx = GetIndex(*offset, yi, xi, 2 * c, row_w, lanes);
    }
    if (!ref) ref.emplace(buffers, shapes, location);
    // A pane covers `lanes` channels of 8-bit output but only half as many of bf16 output, so the
    // channel number is worked out differently for each.
    const bool compared = to_i8
                              ? int64_t{lanes} * location.pane + base + c < ref->channels()
                              : static_cast<uint32_t>(half) * static_cast<uint32_t>(location.pane) +
                                        static_cast<uint32_t>(c) <
                                    static_cast<uint32_t>(ref->channels());
    return compared ? ref->At(idx, size) : nullptr;
  };

  for (uint32_t y = 0; y < instr.input_height; ++y) {
    for (uint32_t x = 0; x < instr.input_width; ++x) {
      // With bcast_dmem every output position reads the same address, so one stored word per lane
      // fills the whole output.
      const uint32_t a =
          instr.bcast_dmem ? instr.input_addr : instr.input_addr + y * instr.input_stride + x;
      const uint32_t o = y * instr.output_stride + x;
      for (int32_t c = 0; c < half; ++c) {
        // Scale and zero point are chosen per byte lane, not per tensor, for both directions.
        const auto n = static_cast<size_t>(base + c);
        const bf16 s = state.conversion_scale.at(n);
        const bf16 t = state.conversion_zero_point.at(n);
        int32_t idx = 0;
        if (!to_i8) {
          const uint8_t byte = data_mem.at(n).at(a);
          // int16_t holds both readings of the byte: 0xF0 is -16 when signed and 240 when not.
          const auto q = instr.signed_ ? int16_t{static_cast<int8_t>(byte)} : int16_t{byte};
          const bf16 r = brain_float::ToBf16(q, s, t);
          if (!buffers.empty()) {
            // Null means the result lies outside the tensor, so it is written without comparison.
            if (const uint8_t* p = reference(y, x, c, idx)) {
              const bf16 want = bf16::FromRaw(Bf16At(p));
              if (want.Raw() != r.Raw()) {
                std::cerr << "On instruction " << instr << "\n"
                          << "Output mismatch at " << counter
                          << ", reference: " << static_cast<float>(want) << " (" << want.Raw()
                          << ")"
                          << ", got: " << static_cast<float>(r) << " (" << r.Raw() << ")\n"
                          << "Node: " << location.tensor.id << ", tile: " << location.deps.otile
                          << ", pane: " << location.pane << ": (h=" << y << ", w= " << x
                          << ", c=" << c << ")\n"
                          << "Node: offset: " << *offset << ", ref_idx: " << idx << "\n";
                Mismatch();
              }
            }
            ++counter;
          }
          const auto l = static_cast<uint32_t>(c);
          if (to_data) {
            WriteBf16(data_mem, instr.output_addr, l, o, r);
          } else {
            WriteBf16(weight_mem, instr.output_addr, l, o, r);
          }
          log.DoIt(static_cast<int>(2 * l), o, static_cast<unsigned char>(r.Raw() & 0xFF), target);
          log.DoIt(static_cast<int>(2 * l + 1), o, static_cast<unsigned char>(r.Raw() >> 8),
                   target);
          // Ends the bf16 direction; what follows handles only conversion to 8 bits.
          continue;
        }
        const bf16 v = ReadBf16(data_mem, static_cast<uint32_t>(c), a);
        const int8_t r = brain_float::ToInt8(v, s, t, instr.signed_);
        if (!buffers.empty()) {
          if (const uint8_t* p = reference(y, x, c, idx)) {
            const auto want = static_cast<int8_t>(*p);
            if (want != r) {
              std::cerr << "On instruction " << instr << "\n"
                        << "Output mismatch at " << counter << ", reference: " << int{want}
                        << ", got: " << int{r} << "\n"
                        << "Node: " << location.tensor.id << ", tile: " << location.deps.otile
                        << ": (h=" << y << ", w= " << x << ", c=" << c << ")"
                        << " pane: " << location.pane << ", ref_idx=" << idx << "\n";
              Mismatch();
            }
          }
          ++counter;
        }
        for (const uint32_t e : instr.output_addr) {
          if (to_data) {
            // Data memory holds unsigned bytes, so the cast keeps the bit pattern: -56 is stored
            // as 200. Each result is stored before the next lane is read, so the loop order shows
            // wherever an output overlaps the input.
            data_mem.at(n).at(e + o) = static_cast<uint8_t>(r);
          } else {
            weight_mem.at(n).at(e + o) = r;
          }
        }
        // The 8-bit result is logged as a signed number, unlike the bf16 bytes above, which are
        // logged as 0 to 255.
        log.DoIt(base + c, o, int{r}, target);
      }
    }
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
