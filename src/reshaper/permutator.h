// The reshaper IP's permutation engine: its 16-lane instruction, the 64-byte packed
// form carried in parameter blobs, the bit-exact run model and the transpose code generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <vector>

#include "ir/tensor.h"

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::reshaper {

inline constexpr int kPermutatorLanes = 16;

// One step of the engine: lane L gathers input column L of row in_idx[L], takes the
// gathered word in_sel[L] and writes it, possibly swapped or zeroed, to output bytes
// 2L and 2L + 1 of row out_idx[L].
struct PermutatorInstruction {
  static constexpr std::size_t k_PackedByteSize = 64;

  std::array<uint16_t, kPermutatorLanes> in_idx{};
  std::array<uint8_t, kPermutatorLanes> in_sel{};
  std::array<bool, kPermutatorLanes> byte_swap{};
  std::array<bool, kPermutatorLanes> zero_out0{};
  std::array<bool, kPermutatorLanes> zero_out1{};
  std::array<uint16_t, kPermutatorLanes> out_idx{};
  std::array<bool, kPermutatorLanes> out_en0{};
  std::array<bool, kPermutatorLanes> out_en1{};

  // Lane L becomes the little-endian word at bytes 4L..4L+3; bits above a field's
  // width are dropped.
  std::vector<int8_t> Pack() const;
};

bool operator==(const PermutatorInstruction& a, const PermutatorInstruction& b);
std::ostream& operator<<(std::ostream& os, const PermutatorInstruction& instr);

// Inverse of PermutatorInstruction::Pack; `data` must hold exactly k_PackedByteSize bytes.
PermutatorInstruction Unpack(const std::vector<int8_t>& data);

using PermutatorFetchFn = std::function<PermutatorInstruction(uint32_t index)>;
using PermutatorWriteFn = std::function<void(uint64_t byte_address, uint8_t value)>;
using PermutatorReadFn = std::function<uint16_t(uint64_t word_address)>;

// Runs instructions 0..n_minus_1 for iterations 0..it_len. Addresses handed to the
// callbacks are relative to the run's input (16-bit words) and output (bytes).
void PermutatorRunImpl(const PermutatorFetchFn& fetch, const PermutatorWriteFn& write,
                       const PermutatorReadFn& read, uint32_t n_minus_1, uint32_t it_len,
                       uint32_t step_in, uint32_t step_out);

// The same over plain memories. Every address an instruction produces is checked
// against the spans before it is touched, so a program read from an artifact cannot
// reach outside them: a bad address throws std::runtime_error naming the instruction.
void PermutatorRunImpl(std::span<const PermutatorInstruction> instrs, std::span<uint8_t> out,
                       std::span<const uint16_t> in, uint32_t n_minus_1, uint32_t it_len,
                       uint32_t step_in, uint32_t step_out);

// A list of instructions repeated over it_len + 1 iterations.
struct PermutatorRun {
  std::vector<PermutatorInstruction> instrs;
  uint32_t it_len = 0;      // iterations minus one
  uint32_t step_in = 0;     // input advance per iteration, in words
  uint32_t step_out = 0;    // output advance per iteration, in 16-bit units
  uint64_t offset_in = 0;   // start of the input, in words
  uint64_t offset_out = 0;  // start of the output, in 16-bit units

  // Runs on the whole input and output memories; the offsets place the run in them.
  // A run without instructions does nothing.
  void Run(std::span<const uint16_t> in, std::span<uint8_t> out) const;
};

std::ostream& operator<<(std::ostream& os, const PermutatorRun& run);

struct PermutatorSolution {
  std::vector<PermutatorRun> runs;

  void Run(std::span<const uint16_t> in, std::span<uint8_t> out) const;
  // Cycles: per run, instruction count * it_len + 3.
  uint64_t Latency(const Arch& arch) const;
};

// Flat input index of every element of the unpadded transpose of an h x w matrix.
std::vector<int> TransposeIdxImpl(int h, int w, const std::vector<int>& perm);

// Instructions of one padded 2-D transpose of 1- or 2-byte elements. Throws
// std::runtime_error when a row index of the matrix does not fit the packed 11-bit field.
std::vector<PermutatorInstruction> ReshaperInstructionGenerator2D(
    const std::vector<ir::TransposeAxisData>& dims, const std::vector<int>& perm, int type_size);

struct CodeGeneratorFactory {
  // A run for a 2-D transpose, or for a batch of them (three axes, batch outermost and
  // kept in place). Offsets stay 0: the caller places input and output.
  static PermutatorRun Reshaper2D(const std::vector<ir::TransposeAxisData>& dims,
                                  const std::vector<int>& perm, int type_size);
};

}  // namespace nyra::reshaper
