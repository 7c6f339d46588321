// Fixtures shared by the tests of the FPGA card runtimes: an architecture text with a chosen
// number of weight-load units, area and function builders, and the tiny IP program that the
// card fakes' test IP model plays.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "artifact/translated_function.h"

namespace nyra::axo::card_test {

// The generic IP's AXOK145T0001 configuration, written out as the full key list, with
// `weight_load_units` weight-load units.
inline std::string CardArch(int weight_load_units) {
  return "channels: 32\na_width: 8\nacc_width: 32\nw_width: 8\ndata_mem_banks: 6\n"
         "data_mem_bank_size: 8192\nweight_mem_banks: 6\nweight_mem_bank_size: 8192\n"
         "acc_mem_bank_size: 512\nmax_tile_height: 64\nmax_tile_width: 64\nmax_kernel_side: 15\n"
         "max_pad: 7\nmax_stride: 8\nmax_pool_window_side: 15\nmax_image_width: 2048\n"
         "max_data_buffer_size: 4294967296\nmax_weight_buffer_size: 4294967296\n"
         "max_weight_count: 7201\naxi_data_width: 128\nconvolution_unit_count: 2\n"
         "depthwise_conv_unit_count: 2\nact_unit_count: 1\ntile_load_unit_count: 1\n"
         "tile_store_unit_count: 1\nweight_load_unit_count: " +
         std::to_string(weight_load_units) +
         "\ndata_row_merge: 8\nnum_data_targets: 1\nreduction_chain_length: 1\n";
}

inline IoArea Area(int idx, int start, int size, bool internal = false) {
  return IoArea{.is_internal = internal, .idx = idx, .start = start, .size = size};
}

// The test IP program: the IP adds weight byte (i mod weight count) to input byte i and writes
// the sum `output_offset` bytes after the input area, for `count` bytes.
struct TestProgram {
  std::int32_t output_offset = 0;
  std::int32_t count = 0;
};

inline std::vector<std::uint8_t> Code(TestProgram program, std::size_t bytes = 8) {
  std::vector<std::uint8_t> code(bytes);
  std::memcpy(code.data(), &program, sizeof program);
  return code;
}

// Plays a test program; `read(address, bytes, size)` and `write(address, bytes, size)` reach
// card memory.
template <typename Read, typename Write>
void PlayTestProgram(std::uint64_t code, std::uint64_t input, std::uint64_t weights,
                     std::size_t weight_count, Read read, Write write) {
  TestProgram program;
  read(code, &program, sizeof program);
  std::vector<std::uint8_t> in(program.count);
  std::vector<std::uint8_t> w(weight_count);
  read(input, in.data(), in.size());
  read(weights, w.data(), w.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<std::uint8_t>(in[i] + (w.empty() ? 0 : w[i % w.size()]));
  }
  write(input + program.output_offset, in.data(), in.size());
}

}  // namespace nyra::axo::card_test
