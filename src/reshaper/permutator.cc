// Packing, printing and the bit-exact run model of permutator instructions, and the
// transpose code generator that builds permutator programs.
#include "reshaper/permutator.h"

#include <glog/logging.h>

#include <algorithm>
#include <bitset>
#include <list>

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "reshaper/reshaper.h"

namespace nyra::reshaper {
namespace {

// The eight per-lane fields in declaration order; encoder, decoder and printer all
// walk this one table.
enum class Field { kInIdx, kInSel, kByteSwap, kZeroOut0, kZeroOut1, kOutIdx, kOutEn0, kOutEn1 };

struct FieldInfo {
  Field field;
  const char* name;
  int bit_offset;
  int width;
};

constexpr FieldInfo kFields[] = {
    {Field::kInIdx, "in_idx", 0, 11},       {Field::kInSel, "in_sel", 11, 4},
    {Field::kByteSwap, "byte_swap", 15, 1}, {Field::kZeroOut0, "zero_out0", 16, 1},
    {Field::kZeroOut1, "zero_out1", 17, 1}, {Field::kOutIdx, "out_idx", 18, 11},
    {Field::kOutEn0, "out_en0", 29, 1},     {Field::kOutEn1, "out_en1", 30, 1},
};

uint32_t GetField(const PermutatorInstruction& instr, Field field, int lane) {
  switch (field) {
    case Field::kInIdx:
      return instr.in_idx[lane];
    case Field::kInSel:
      return instr.in_sel[lane];
    case Field::kByteSwap:
      return instr.byte_swap[lane];
    case Field::kZeroOut0:
      return instr.zero_out0[lane];
    case Field::kZeroOut1:
      return instr.zero_out1[lane];
    case Field::kOutIdx:
      return instr.out_idx[lane];
    case Field::kOutEn0:
      return instr.out_en0[lane];
    case Field::kOutEn1:
      return instr.out_en1[lane];
  }
  LOG(FATAL) << "Unknown permutator field";
}

void SetField(PermutatorInstruction& instr, Field field, int lane, uint32_t value) {
  switch (field) {
    case Field::kInIdx:
      instr.in_idx[lane] = static_cast<uint16_t>(value);
      return;
    case Field::kInSel:
      instr.in_sel[lane] = static_cast<uint8_t>(value);
      return;
    case Field::kByteSwap:
      instr.byte_swap[lane] = value != 0;
      return;
    case Field::kZeroOut0:
      instr.zero_out0[lane] = value != 0;
      return;
    case Field::kZeroOut1:
      instr.zero_out1[lane] = value != 0;
      return;
    case Field::kOutIdx:
      instr.out_idx[lane] = static_cast<uint16_t>(value);
      return;
    case Field::kOutEn0:
      instr.out_en0[lane] = value != 0;
      return;
    case Field::kOutEn1:
      instr.out_en1[lane] = value != 0;
      return;
  }
  LOG(FATAL) << "Unknown permutator field";
}

using Wide = unsigned __int128;

// Addresses of the bounds check are 128-bit so that no product of counts can wrap.
std::string ToString(Wide value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

constexpr uint32_t Mask(int width) { return (uint32_t{1} << width) - 1; }

std::string ErrorPrefix(uint32_t instr_index, int lane) {
  return "Permutator instruction " + std::to_string(instr_index) + " lane " + std::to_string(lane);
}

// Rejects a selection outside the sixteen gathered words before the run indexes them.
void CheckSelections(const PermutatorInstruction& instr, uint32_t instr_index) {
  for (int lane = 0; lane < kPermutatorLanes; ++lane) {
    if (instr.in_sel[lane] >= kPermutatorLanes) {
      throw std::runtime_error(ErrorPrefix(instr_index, lane) + " selects gathered word " +
                               std::to_string(instr.in_sel[lane]) + ", beyond the 16 lanes");
    }
  }
}

// Largest row index the packed in_idx and out_idx fields hold.
constexpr int64_t kMaxRow = Mask(11);

// One output word (or byte) of a transpose: where it comes from and how it is written.
struct Move {
  int64_t input_word = 0;
  int64_t output_word = 0;
  bool zero = false;  // a padding move: the written bytes are forced to 0
  bool swap = false;
  bool enable_even = false;
  bool enable_odd = false;
};

void CheckRowFits(int64_t word, const char* side, const std::vector<ir::TransposeAxisData>& dims) {
  if ((word >> 4) <= kMaxRow) return;
  throw std::runtime_error(std::string("Transpose ") + ir::TransposeAxisDataToString(dims, " x ") +
                           " is too large for the permutator: " + side + " row " +
                           std::to_string(word >> 4) + " exceeds the largest row index " +
                           std::to_string(kMaxRow));
}

}  // namespace

std::vector<int8_t> PermutatorInstruction::Pack() const {
  std::vector<int8_t> packed(k_PackedByteSize, 0);
  for (int lane = 0; lane < kPermutatorLanes; ++lane) {
    uint32_t word = 0;
    for (const FieldInfo& info : kFields) {
      word |= (GetField(*this, info.field, lane) & Mask(info.width)) << info.bit_offset;
    }
    for (int b = 0; b < 4; ++b) {
      packed[4 * lane + b] = static_cast<int8_t>((word >> (8 * b)) & 0xFF);
    }
  }
  return packed;
}

PermutatorInstruction Unpack(const std::vector<int8_t>& data) {
  CHECK_EQ(data.size(), PermutatorInstruction::k_PackedByteSize) << "Packed data size mismatch";
  PermutatorInstruction instr;
  for (int lane = 0; lane < kPermutatorLanes; ++lane) {
    uint32_t word = 0;
    for (int b = 0; b < 4; ++b) {
      word |= uint32_t{static_cast<uint8_t>(data[4 * lane + b])} << (8 * b);
    }
    for (const FieldInfo& info : kFields) {
      SetField(instr, info.field, lane, (word >> info.bit_offset) & Mask(info.width));
    }
  }
  return instr;
}

bool operator==(const PermutatorInstruction& a, const PermutatorInstruction& b) {
  return a.in_idx == b.in_idx && a.in_sel == b.in_sel && a.byte_swap == b.byte_swap &&
         a.zero_out0 == b.zero_out0 && a.zero_out1 == b.zero_out1 && a.out_idx == b.out_idx &&
         a.out_en0 == b.out_en0 && a.out_en1 == b.out_en1;
}

std::ostream& operator<<(std::ostream& os, const PermutatorInstruction& instr) {
  os << "{\n";
  for (const FieldInfo& info : kFields) {
    os << "\n\t" << info.name << "=[";
    for (int lane = 0; lane < kPermutatorLanes; ++lane) {
      const uint32_t value = GetField(instr, info.field, lane);
      if (info.width == 1) {
        os << (value != 0 ? 'T' : 'F');
        continue;
      }
      if (lane > 0) os << ", ";
      os << value;
    }
    os << "]";
  }
  os << "\n}";
  return os;
}

void PermutatorRunImpl(const PermutatorFetchFn& fetch, const PermutatorWriteFn& write,
                       const PermutatorReadFn& read, uint32_t n_minus_1, uint32_t it_len,
                       uint32_t step_in, uint32_t step_out) {
  std::array<uint16_t, kPermutatorLanes> gathered{};
  std::array<uint16_t, kPermutatorLanes> selected{};
  for (uint64_t it = 0; it <= it_len; ++it) {
    const uint64_t in_base = it * step_in;
    const uint64_t out_base = it * 2 * uint64_t{step_out};
    for (uint64_t k = 0; k <= n_minus_1; ++k) {
      // Refetched every iteration so that a fetch callback can stream the program.
      const PermutatorInstruction instr = fetch(static_cast<uint32_t>(k));
      CheckSelections(instr, static_cast<uint32_t>(k));
      for (int lane = 0; lane < kPermutatorLanes; ++lane) {
        gathered[lane] = read(uint64_t{instr.in_idx[lane]} * kPermutatorLanes + lane + in_base);
      }
      for (int lane = 0; lane < kPermutatorLanes; ++lane) {
        selected[lane] = gathered[instr.in_sel[lane]];
      }
      for (int b = 0; b < 2 * kPermutatorLanes; ++b) {
        const int lane = b / 2;
        const bool odd = (b & 1) != 0;
        const bool take_high = odd != instr.byte_swap[lane];
        uint8_t value =
            static_cast<uint8_t>(take_high ? selected[lane] >> 8 : selected[lane] & 0xFF);
        if (odd ? instr.zero_out1[lane] : instr.zero_out0[lane]) value = 0;
        if (!(odd ? instr.out_en1[lane] : instr.out_en0[lane])) continue;
        write(uint64_t{instr.out_idx[lane]} * 2 * kPermutatorLanes + b + out_base, value);
      }
    }
  }
}

void PermutatorRunImpl(std::span<const PermutatorInstruction> instrs, std::span<uint8_t> out,
                       std::span<const uint16_t> in, uint32_t n_minus_1, uint32_t it_len,
                       uint32_t step_in, uint32_t step_out) {
  if (uint64_t{n_minus_1} >= instrs.size()) {
    throw std::runtime_error("Permutator run names instruction " + std::to_string(n_minus_1) +
                             " but holds " + std::to_string(instrs.size()) + " instructions");
  }
  // Addresses only grow with the iteration, so the last iteration bounds every access.
  // The check runs over the whole program before anything is written.
  const Wide in_last = Wide{it_len} * step_in;
  const Wide out_last = Wide{it_len} * 2 * step_out;
  for (uint32_t k = 0; k <= n_minus_1; ++k) {
    const PermutatorInstruction& instr = instrs[k];
    CheckSelections(instr, k);
    for (int lane = 0; lane < kPermutatorLanes; ++lane) {
      const Wide read_address = Wide{instr.in_idx[lane]} * kPermutatorLanes + lane + in_last;
      if (read_address >= in.size()) {
        throw std::runtime_error(ErrorPrefix(k, lane) + " reads input word " +
                                 ToString(read_address) + " in iteration " +
                                 std::to_string(it_len) + ", beyond the input of " +
                                 std::to_string(in.size()) + " words");
      }
      for (int half = 0; half < 2; ++half) {
        if (!(half == 0 ? instr.out_en0[lane] : instr.out_en1[lane])) continue;
        const Wide write_address =
            Wide{instr.out_idx[lane]} * 2 * kPermutatorLanes + 2 * lane + half + out_last;
        if (write_address >= out.size()) {
          throw std::runtime_error(ErrorPrefix(k, lane) + " writes output byte " +
                                   ToString(write_address) + " in iteration " +
                                   std::to_string(it_len) + ", beyond the output of " +
                                   std::to_string(out.size()) + " bytes");
        }
      }
    }
  }
  PermutatorRunImpl([&](uint32_t index) { return instrs[index]; },
                    [&](uint64_t address, uint8_t value) { out[address] = value; },
                    [&](uint64_t address) { return in[address]; }, n_minus_1, it_len, step_in,
                    step_out);
}

void PermutatorRun::Run(std::span<const uint16_t> in, std::span<uint8_t> out) const {
  if (instrs.empty()) return;
  if (offset_in > in.size()) {
    throw std::runtime_error("Permutator run input offset " + std::to_string(offset_in) +
                             " words is beyond the input of " + std::to_string(in.size()) +
                             " words");
  }
  if (offset_out > out.size() / 2) {
    throw std::runtime_error("Permutator run output offset " + std::to_string(offset_out) +
                             " (16-bit units) is beyond the output of " +
                             std::to_string(out.size()) + " bytes");
  }
  PermutatorRunImpl(instrs, out.subspan(2 * offset_out), in.subspan(offset_in),
                    static_cast<uint32_t>(instrs.size() - 1), it_len, step_in, step_out);
}

std::ostream& operator<<(std::ostream& os, const PermutatorRun& run) {
  os << "PermutatorRun[it_len=" << static_cast<int>(run.it_len)
     << ", step_in=" << static_cast<int>(run.step_in)
     << ", step_out=" << static_cast<int>(run.step_out) << "\n";
  for (const PermutatorInstruction& instr : run.instrs) os << instr << "\n";
  os << "]";
  return os;
}

void PermutatorSolution::Run(std::span<const uint16_t> in, std::span<uint8_t> out) const {
  for (const PermutatorRun& run : runs) run.Run(in, out);
}

uint64_t PermutatorSolution::Latency(const Arch& /*arch*/) const {
  uint64_t cycles = 0;
  for (const PermutatorRun& run : runs) cycles += run.instrs.size() * uint64_t{run.it_len} + 3;
  return cycles;
}

std::vector<int> TransposeIdxImpl(int h, int w, const std::vector<int>& perm) {
  std::vector<int> input(static_cast<std::size_t>(h) * w);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int>(i);
  std::vector<int> output(input.size());
  ReshaperImpl(output.data(), input.data(), {{h, 0, 0}, {w, 0, 0}}, perm, sizeof(int));
  return output;
}

std::vector<PermutatorInstruction> ReshaperInstructionGenerator2D(
    const std::vector<ir::TransposeAxisData>& dims, const std::vector<int>& perm, int type_size) {
  CHECK_EQ(dims.size(), 2u) << "The 2-D generator takes two axes";
  // Computed first: it validates perm before perm indexes dims.
  const std::vector<int> idx = TransposeIdxImpl(dims[0].extent, dims[1].extent, perm);
  const ir::TransposeAxisData& rows_axis = dims[perm[0]];
  const ir::TransposeAxisData& cols_axis = dims[perm[1]];
  const int64_t height = OutputSize(rows_axis);
  const int64_t width = OutputSize(cols_axis);

  // Phase 1: one list of moves per output lane, in row-major output order.
  std::array<std::list<Move>, kPermutatorLanes> lanes;
  std::size_t k = 0;
  for (int64_t r = 0; r < height; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      const bool data = r >= rows_axis.pad_before && r < rows_axis.pad_before + rows_axis.extent &&
                        c >= cols_axis.pad_before && c < cols_axis.pad_before + cols_axis.extent;
      const int64_t source = data ? idx[k++] : 0;
      Move move;
      move.zero = !data;
      if (type_size == 1) {
        const int64_t byte = r * width + c;
        const bool odd = (byte & 1) != 0;
        move.output_word = byte / 2;
        move.input_word = source / 2;
        move.swap = data ? ((source & 1) != 0) != odd : odd;
        move.enable_even = !odd;
        move.enable_odd = odd;
      } else {
        move.output_word = r * width + c;
        move.input_word = source;
        move.enable_even = move.enable_odd = true;
      }
      CheckRowFits(move.input_word, "input", dims);
      CheckRowFits(move.output_word, "output", dims);
      lanes[move.output_word & 15].push_back(move);
    }
  }

  // Phase 2: each instruction takes at most one move per lane; a data move waits while
  // another lane of the instruction already gathers its input column.
  std::vector<PermutatorInstruction> instrs;
  auto any_left = [&] {
    for (const auto& list : lanes) {
      if (!list.empty()) return true;
    }
    return false;
  };
  while (any_left()) {
    PermutatorInstruction instr;
    std::bitset<kPermutatorLanes> used;
    for (int lane = 0; lane < kPermutatorLanes; ++lane) {
      std::list<Move>& list = lanes[lane];
      if (list.empty()) continue;
      auto placeable = [&](const Move& m) { return m.zero || !used[m.input_word & 15]; };
      auto it = list.begin();
      if (!placeable(*it)) {
        it = std::find_if(std::next(it), list.end(), placeable);
        if (it == list.end()) continue;
      }
      const Move& m = *it;
      if (!m.zero) instr.in_idx[m.input_word & 15] = static_cast<uint16_t>(m.input_word >> 4);
      instr.in_sel[lane] = m.zero ? 0 : static_cast<uint8_t>(m.input_word & 15);
      instr.out_idx[lane] = static_cast<uint16_t>(m.output_word >> 4);
      instr.byte_swap[lane] = m.swap;
      instr.out_en0[lane] = m.enable_even;
      instr.out_en1[lane] = m.enable_odd;
      instr.zero_out0[lane] = m.enable_even && m.zero;
      instr.zero_out1[lane] = m.enable_odd && m.zero;
      used[instr.in_sel[lane]] = true;
      list.erase(it);
    }
    instrs.push_back(instr);
  }
  return instrs;
}

PermutatorRun CodeGeneratorFactory::Reshaper2D(const std::vector<ir::TransposeAxisData>& dims,
                                               const std::vector<int>& perm, int type_size) {
  CHECK_EQ(dims.size(), perm.size()) << "Dims and perm size must match";
  CHECK_LE(type_size, 2) << "Only 1byte or 2byte codegen supported";
  CHECK_GE(type_size, 1) << "Only 1byte or 2byte codegen supported";
  PermutatorRun run;
  if (dims.size() == 3) {
    CHECK_EQ(dims[0].extent, OutputSize(dims[0])) << "Batch dim with padding is not supported";
    CHECK_EQ(perm[0], 0) << "Batched matrix permuting batch dim is not supported";
    const int64_t in_size = int64_t{dims[1].extent} * dims[2].extent;
    const int64_t out_size = int64_t{OutputSize(dims[2])} * OutputSize(dims[1]);
    if (type_size == 1) {
      CHECK_EQ(in_size % 2, 0) << "When batch reshaping i8 data the input size needs to be even";
      CHECK_EQ(out_size % 2, 0) << "When batch reshaping i8 data the output size needs to be even";
    }
    run.it_len = static_cast<uint32_t>(dims[0].extent - 1);
    run.step_in = static_cast<uint32_t>(in_size / (2 / type_size));
    run.step_out = static_cast<uint32_t>(out_size / (2 / type_size));
    run.instrs =
        ReshaperInstructionGenerator2D({dims[1], dims[2]}, {perm[1] - 1, perm[2] - 1}, type_size);
    return run;
  }
  if (dims.size() == 2) {
    run.instrs = ReshaperInstructionGenerator2D(dims, perm, type_size);
    return run;
  }
  LOG(FATAL) << "Unsupported dim codegen dimension: " << dims.size();
}

}  // namespace nyra::reshaper
