// The reshaper IP's permutator run over the simulated memories.
#include "ip_translate/orvik2c/reshaper_run_execute.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "reshaper/permutator.h"

namespace nyra::sim {
inline namespace orvik2c {

void ExecuteRunReshaper(const axo::RunReshaper& instr, DumpTransaction& log, DataMemory& data_mem,
                        const WeightMemory& weight_mem, const debug::Location&,
                        const ReferenceBuffers&) {
  const size_t data_lanes = data_mem.size();
  const size_t weight_lanes = weight_mem.size();
  // The lower bound keeps half above 0, since read divides by it; the upper one keeps fetch inside
  // word.
  if (data_lanes < 2 || weight_lanes > reshaper::PermutatorInstruction::k_PackedByteSize) {
    throw std::invalid_argument(
        "A reshaper run needs at least 2 data lanes and at most 64 weight "
        "lanes, not " +
        std::to_string(data_lanes) + " and " + std::to_string(weight_lanes));
  }
  const uint64_t half = data_lanes / 2;
  std::vector<int8_t> word(reshaper::PermutatorInstruction::k_PackedByteSize, 0);
  const auto fetch = [&](uint32_t i) {
    // word is reused by every fetch, and bytes from weight_lanes on keep their initial 0 because
    // nothing writes them.
    for (size_t n = 0; n < weight_lanes; ++n) word[n] = weight_mem[n].at(instr.code_addr + i);
    return reshaper::Unpack(word);
  };
  const auto read = [&](uint64_t p) {
    // An element takes its low byte from an even lane and its high byte from the next. With 8 data
    // lanes, half is 4, so element 6 lies in lanes 4 and 5, in row 1 past the input's first row.
    const auto lane = static_cast<size_t>(p % half);
    const uint64_t row = p / half + (instr.input_addr >> 4);
    const auto lo = data_mem.at(2 * lane).at(row);
    const auto hi = data_mem.at(2 * lane + 1).at(row);
    return static_cast<uint16_t>(hi << 8 | lo);
  };
  const auto write = [&](uint64_t p, uint8_t b) {
    const auto lane = static_cast<size_t>(p % data_lanes);
    const uint64_t row = p / data_lanes;
    data_mem.at(lane).at(row + (instr.output_addr >> 4)) = b;
    // The trace gets the row counted from the start of the output, without the base added for the
    // store.
    log.DoIt(static_cast<int>(lane), static_cast<uint32_t>(row), static_cast<unsigned char>(b),
             DumpTransaction::MemTarget::Data);
  };
  // Reads and writes share the live data memory, so where input and output overlap, a later read
  // sees bytes already written.
  reshaper::PermutatorRunImpl(fetch, write, read, instr.iter_length, instr.iter_count, instr.i_step,
                              instr.o_step);
}

}  // namespace orvik2c
}  // namespace nyra::sim
