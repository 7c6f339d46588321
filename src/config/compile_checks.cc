// Checks and queries of the compile road: the first-generation chip test.
#include "config/compile_checks.h"

#include <tuple>

#include <glog/logging.h>

namespace nyra {

namespace {

constexpr const char* kOrvik1Name = "AXOM180R0002";

// The members that a full description sets; the name, has_axo2, the permutator count
// and the derived members take no part in the comparison.
auto ComparedMembers(const Arch& a) {
  return std::tie(a.channels, a.a_width, a.acc_width, a.w_width, a.data_mem_banks,
                  a.data_mem_bank_size, a.weight_mem_banks, a.weight_mem_bank_size,
                  a.acc_mem_bank_size, a.max_tile_height, a.max_tile_width, a.max_kernel_side,
                  a.max_pad, a.max_stride, a.max_pool_window_side, a.max_image_width,
                  a.max_data_buffer_size, a.max_weight_buffer_size, a.max_weight_count,
                  a.axi_data_width, a.data_row_merge, a.num_data_targets, a.reduction_chain_length,
                  a.convolution_unit_count, a.depthwise_conv_unit_count, a.act_unit_count,
                  a.tile_load_unit_count, a.tile_store_unit_count, a.weight_load_unit_count,
                  a.memory_porting, a.weight_loading_direction);
}
static_assert(std::tuple_size_v<decltype(ComparedMembers(std::declval<const Arch&>()))> == 31);

const Arch& Orvik1Reference() {
  static const Arch reference = [] {
    std::optional<Arch> arch = Arch::FromString(std::string("arch: \"") + kOrvik1Name + "\"");
    CHECK(arch.has_value()) << "the built-in first-generation preset does not parse";
    return *arch;
  }();
  return reference;
}

}  // namespace

bool IsOrvik1(const Arch& arch) {
  if (arch.name.has_value() && *arch.name == kOrvik1Name) return true;
  return ComparedMembers(arch) == ComparedMembers(Orvik1Reference());
}

}  // namespace nyra
