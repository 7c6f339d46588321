// Architecture queries: parameter lookup by key and operator support, with their
// unmangled exports.
#include "config/nyax_arch.h"

#include <cstdint>
#include <cstring>
#include <variant>

#include "config/arch.h"
#include "config/compile_checks.h"

namespace nyra {

namespace {

using Member = std::variant<int32_t Arch::*, int64_t Arch::*, bool Arch::*>;

struct Parameter {
  const char* key;
  Member member;
};

constexpr Parameter kParameters[] = {
    {"channels", &Arch::channels},
    {"a_width", &Arch::a_width},
    {"acc_width", &Arch::acc_width},
    {"w_width", &Arch::w_width},
    {"data_mem_banks", &Arch::data_mem_banks},
    {"data_mem_bank_size", &Arch::data_mem_bank_size},
    {"weight_mem_banks", &Arch::weight_mem_banks},
    {"weight_mem_bank_size", &Arch::weight_mem_bank_size},
    {"acc_mem_bank_size", &Arch::acc_mem_bank_size},
    {"max_tile_height", &Arch::max_tile_height},
    {"max_tile_width", &Arch::max_tile_width},
    {"max_kernel_side", &Arch::max_kernel_side},
    {"max_pad", &Arch::max_pad},
    {"max_stride", &Arch::max_stride},
    {"max_pool_window_side", &Arch::max_pool_window_side},
    {"max_image_width", &Arch::max_image_width},
    {"max_data_buffer_size", &Arch::max_data_buffer_size},
    {"max_weight_buffer_size", &Arch::max_weight_buffer_size},
    {"max_weight_count", &Arch::max_weight_count},
    {"axi_data_width", &Arch::axi_data_width},
    {"data_row_merge", &Arch::data_row_merge},
    {"num_data_targets", &Arch::num_data_targets},
    {"reduction_chain_length", &Arch::reduction_chain_length},
    {"convolution_unit_count", &Arch::convolution_unit_count},
    {"depthwise_conv_unit_count", &Arch::depthwise_conv_unit_count},
    {"act_unit_count", &Arch::act_unit_count},
    {"tile_load_unit_count", &Arch::tile_load_unit_count},
    {"tile_store_unit_count", &Arch::tile_store_unit_count},
    {"weight_load_unit_count", &Arch::weight_load_unit_count},
    {"has_axo2", &Arch::has_axo2},
};

struct MemberText {
  const Arch& arch;
  std::string operator()(int32_t Arch::*member) const { return std::to_string(arch.*member); }
  std::string operator()(int64_t Arch::*member) const { return std::to_string(arch.*member); }
  std::string operator()(bool Arch::*member) const { return arch.*member ? "1" : "0"; }
};

constexpr const char* kTransposedConv = "TransposedConv2d";

}  // namespace

std::optional<std::string> QueryArchParameter(const std::string& arch_text,
                                              const std::string& key) {
  const std::optional<Arch> arch = Arch::FromString(arch_text);
  if (!arch.has_value()) return std::nullopt;
  for (const Parameter& parameter : kParameters) {
    if (key == parameter.key) return std::visit(MemberText{*arch}, parameter.member);
  }
  return std::nullopt;
}

bool ArchSupportsOperator(const std::string& arch_text, const std::string& op_name) {
  const std::optional<Arch> arch = Arch::FromString(arch_text);
  if (!arch.has_value()) return false;
  return !(op_name == kTransposedConv && IsOrvik1(*arch));
}

}  // namespace nyra

extern "C" int QueryArchParameter_Py(const char* arch_text, const char* key, char* out,
                                     size_t size) {
  std::optional<std::string> answer;
  if (arch_text != nullptr && key != nullptr) {
    try {
      answer = nyra::QueryArchParameter(arch_text, key);
    } catch (...) {
      // The caller binds by plain symbol name and cannot receive an exception.
      answer.reset();
    }
  }
  if (out == nullptr) return 1;
  if (!answer.has_value()) {
    std::memset(out, 0, size);
    return 1;
  }
  std::strncpy(out, answer->c_str(), size);
  return 0;
}

extern "C" bool ArchSupportsOperator_Py(const char* arch_text, const char* op_name) {
  if (arch_text == nullptr || op_name == nullptr) return false;
  try {
    return nyra::ArchSupportsOperator(arch_text, op_name);
  } catch (...) {
    // The caller binds by plain symbol name and cannot receive an exception.
    return false;
  }
}
