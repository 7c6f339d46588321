// Fixtures of the first-generation simulator tests: full architecture texts with the
// first-generation chip's values whose keys a test may override, simulators built from them,
// and simulator records of hand-built instructions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ip_translate/orvik1/simulator_core_orvik1.h"

namespace nyra::sim::test {

namespace o1 = axo::orvik1;

// The keys of the AXOM180R0002 preset, each replaced by its entry in `overrides`.
inline std::string Orvik1ArchText(const std::map<std::string, std::string>& overrides = {}) {
  std::map<std::string, std::string> keys = {
      {"channels", "64"},
      {"a_width", "8"},
      {"acc_width", "32"},
      {"w_width", "8"},
      {"data_mem_banks", "32"},
      {"data_mem_bank_size", "4096"},
      {"weight_mem_banks", "32"},
      {"weight_mem_bank_size", "4096"},
      {"acc_mem_bank_size", "512"},
      {"max_tile_height", "64"},
      {"max_tile_width", "64"},
      {"max_kernel_side", "15"},
      {"max_pad", "31"},
      {"max_stride", "32"},
      {"max_pool_window_side", "63"},
      {"max_image_width", "8192"},
      {"max_data_buffer_size", "4294967296"},
      {"max_weight_buffer_size", "4294967296"},
      {"max_weight_count", "14401"},
      {"axi_data_width", "256"},
      {"convolution_unit_count", "6"},
      {"depthwise_conv_unit_count", "0"},
      {"act_unit_count", "3"},
      {"tile_load_unit_count", "2"},
      {"tile_store_unit_count", "2"},
      {"weight_load_unit_count", "4"},
      {"memory_porting", "OnePort"},
      {"data_row_merge", "8"},
      {"num_data_targets", "6"},
      {"reduction_chain_length", "6"},
      {"weight_loading_direction", "Horizontal"},
  };
  for (const auto& [key, value] : overrides) keys[key] = value;
  std::ostringstream text;
  for (const auto& [key, value] : keys) text << key << ": " << value << "\n";
  return text.str();
}

// A small first-generation configuration: 16 lanes, two data and weight banks of 256, one
// convolution unit and one act unit.
inline std::map<std::string, std::string> SmallKeys(std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> keys = {
      {"channels", "16"},
      {"data_mem_banks", "2"},
      {"data_mem_bank_size", "256"},
      {"weight_mem_banks", "2"},
      {"weight_mem_bank_size", "256"},
      {"acc_mem_bank_size", "64"},
      {"convolution_unit_count", "1"},
      {"act_unit_count", "1"},
      {"max_tile_height", "16"},
      {"max_tile_width", "16"},
      {"data_row_merge", "4"},
      {"reduction_chain_length", "1"},
      {"axi_data_width", "64"},
  };
  for (const auto& [key, value] : more) keys[key] = value;
  return keys;
}

inline std::unique_ptr<Simulator> MakeSim(const std::map<std::string, std::string>& overrides,
                                          const std::map<std::string, void*>& buffers = {},
                                          const std::map<std::string, ir::Shape>& shapes = {}) {
  return std::make_unique<Simulator>(axo::Arch::FromString(Orvik1ArchText(overrides)).value(),
                                     buffers, shapes);
}

// The simulator record of `instruction` with `location`.
inline std::vector<uint8_t> Record(const o1::Orvik1Instruction& instruction,
                                   const debug::Location& location = {}) {
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  r.location = location;
  return compile::WriteSimRecord(r);
}

}  // namespace nyra::sim::test
