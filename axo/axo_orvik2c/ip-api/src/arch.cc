// Parsing of the second-generation architecture text, the two built-in configurations, the
// derived sizes and widths, and the check the encoders and the simulator run first.
#include "axo/axo_orvik2c/ip-api/src/arch.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace nyra::axo {
// Turns YAML architecture text into an Arch record and, as a separate step, checks such a record.
// FromString loads the text and takes one of three sources: the main preset, the reshaper preset
// or the full key list. Each source fills the members that are read and then calls Derive, which
// computes the others from them. Failures after loading travel as exceptions to FromString, which
// prints the message and returns an empty optional. ValidateForIp is not part of parsing, so a
// record that parsed can still be rejected there.
inline namespace orvik2c {
namespace {

constexpr std::string_view kMainPreset = "AXOM180R0003";
constexpr std::string_view kReshaperPreset = "AXOM180R0003_R";

// The low 32 bits of a 64-bit value: the record's 32-bit keys and products wrap like the
// IP tools' 32-bit arithmetic, without signed overflow in C++.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Fills every derived member from the ones read.
void Derive(Arch& a) {
  // Order matters in this function: the bank count feeds the memory size, and the size feeds the
  // address width. Changing a read member later leaves all of these stale until Derive runs again.
  a.acc_banks_per_conv_unit = 2;
  // Without activation units the count is 0, which also keeps a zero divisor away. The quotient
  // truncates: the main preset gets (6 + 0) * 2 / 3 = 4 banks, while 5 convolution units would
  // give 10 / 3 = 3.
  a.acc_mem_banks =
      a.act_unit_count < 1
          ? 0
          : Low32(int64_t{Low32(int64_t{a.convolution_unit_count} + a.depthwise_conv_unit_count)} *
                  a.acc_banks_per_conv_unit) /
                a.act_unit_count;
  // Main preset: 512 * 4 = 2048. The reshaper preset has no convolution units, so its bank count
  // and this size are both 0.
  a.acc_mem_size = Low32(int64_t{a.acc_mem_bank_size} * a.acc_mem_banks);
  // Main preset: 32 * 4096 = 131072, a 17-bit address. One factor is widened first because a
  // signed 32-bit overflow would be undefined; Low32 then does the wrapping.
  a.data_mem_size = Low32(int64_t{a.data_mem_banks} * a.data_mem_bank_size);
  a.weight_mem_size = Low32(int64_t{a.weight_mem_banks} * a.weight_mem_bank_size);
  a.data_mem_addr_bits = Log2Ceil(a.data_mem_size);
  a.acc_mem_addr_bits = Log2Ceil(a.acc_mem_size);
  // Spans the banks of one convolution unit, 512 * 2 = 1024 in both presets, not the whole
  // accumulator memory.
  a.conv_acc_addr_bits = Log2Ceil(Low32(int64_t{a.acc_mem_bank_size} * a.acc_banks_per_conv_unit));
  a.weight_mem_addr_bits = Log2Ceil(a.weight_mem_size);
  a.max_input_height = Low32(int64_t{a.max_pad} + a.max_tile_height + 1);
  a.max_input_width = Low32(int64_t{a.max_pad} + a.max_tile_width + 1);
  a.input_height_bits = Log2Ceil(a.max_input_height) + 1;
  a.input_width_bits = Log2Ceil(a.max_input_width) + 1;
  // The extra bit lets the field hold the maximum itself: 64 channels give 6 + 1 = 7 bits, and 64
  // does not fit in 6.
  a.channels_bits = Log2Ceil(a.channels) + 1;
  // Here the 1 is added inside the logarithm for the same purpose: values 0 to 4096 are 4097
  // values and take 13 bits.
  a.tile_height_bits = Log2Ceil(Low32(int64_t{a.max_tile_height} + 1));
  a.tile_width_bits = Log2Ceil(Low32(int64_t{a.max_tile_width} + 1));
  a.kernel_side_bits = Log2Ceil(a.max_kernel_side) + 1;
  a.pad_bits = Log2Ceil(Low32(int64_t{a.max_pad} + 1)) + 1;
  a.pool_window_bits = Log2Ceil(Low32(int64_t{a.max_pool_window_side} + 1));
  // The buffer sizes stay 64-bit on the way in: the presets' 2^32 gives 32 bits, whereas Low32
  // would turn it into 0.
  a.data_buffer_offset_bits = Log2Ceil(a.max_data_buffer_size);
  a.weight_buffer_offset_bits = Log2Ceil(a.max_weight_buffer_size);
  a.image_width_bits = Log2Ceil(a.max_image_width);
  a.image_width_bits_2 = Log2Ceil(a.max_image_width);
  a.stride_bits = Log2Ceil(Low32(int64_t{a.max_stride} + 1)) + 1;
  a.weight_count_bits = Log2Ceil(a.max_weight_count);
  a.chain_position_bits = Log2Up(a.reduction_chain_length);
  a.image_word_bits = 32;
  a.dma_buffer_index_bits = Log2Ceil(a.dma_buffer_ptr_count);
  a.bank_rows_bits = Log2Ceil(a.data_mem_bank_size) + 1;
  a.matmul_rows_bits = Log2Ceil(a.data_mem_bank_size) + 1;
  a.matmul_cols_bits = Log2Ceil(Low32(int64_t{a.channels} * a.data_mem_bank_size)) + 1;
  // The width of a shift count over groups of 8 channels: 64 channels are 8 groups, shifts 0 to 3
  // are 4 values, so 2 bits. The division truncates, so fewer than 8 channels would pass 0 to the
  // logarithm.
  a.channel_group_shift_bits = Log2Ceil(Log2Ceil(a.channels / 8) + 1);
  a.weight_decompress_groups = 8;
}

// The fields both built-in configurations share; the caller sets the rest.
Arch PresetBase() {
  // Not usable as returned: channels, bank counts and unit counts are still 0, and the caller runs
  // Derive once it has set them.
  Arch a;
  a.a_width = 8;
  a.acc_width = 32;
  a.w_width = 8;
  a.acc_mem_bank_size = 512;
  // The shift is done in 64 bits because shifting a 32-bit int by 32 is undefined.
  a.max_data_buffer_size = int64_t{1} << 32;
  a.max_weight_buffer_size = int64_t{1} << 32;
  a.memory_porting = Arch::OnePort;
  a.weight_loading_direction = Arch::Horizontal;
  a.lut_approx_depth = 64;
  a.lut_approx_interpolation_method = Arch::Linear;
  a.with_bf16 = true;
  a.with_data_mem_to_acc_mem = true;
  a.dma_buffer_ptr_count = 4;
  return a;
}

Arch MainPreset() {
  Arch a = PresetBase();
  a.channels = 64;
  a.data_mem_banks = 32;
  a.data_mem_bank_size = 4096;
  a.weight_mem_banks = 32;
  a.weight_mem_bank_size = 4096;
  a.max_tile_height = 4096;
  a.max_tile_width = 4096;
  a.max_kernel_side = 255;
  a.max_pad = 256;
  a.max_stride = 4096;
  a.max_pool_window_side = 4096;
  a.max_image_width = 1 << 30;
  a.max_weight_count = 4096;
  a.axi_data_width = 512;
  a.data_row_merge = 8;
  a.num_data_targets = 6;
  a.reduction_chain_length = 6;
  // ValidateForIp wants at least as many convolution units as activation units (6 against 3) and,
  // with convolution units present, a reduction chain of at least 1.
  a.convolution_unit_count = 6;
  a.depthwise_conv_unit_count = 0;
  a.act_unit_count = 3;
  a.tile_load_unit_count = 2;
  a.tile_store_unit_count = 2;
  a.weight_load_unit_count = 0;
  a.is_reshaper = false;
  Derive(a);
  return a;
}

Arch ReshaperPreset() {
  Arch a = PresetBase();
  a.channels = 32;
  a.data_mem_banks = 4;
  a.data_mem_bank_size = 2048;
  a.weight_mem_banks = 2;
  a.weight_mem_bank_size = 2048;
  a.max_tile_height = 64;
  a.max_tile_width = 64;
  a.max_kernel_side = 15;
  a.max_pad = 31;
  a.max_stride = 32;
  a.max_pool_window_side = 63;
  a.max_image_width = 8192;
  a.max_weight_count = 14401;
  a.axi_data_width = 256;
  a.data_row_merge = 2;
  a.num_data_targets = 1;
  // A chain length of 0 passes ValidateForIp because a reshaper record returns before the compute
  // unit checks.
  a.reduction_chain_length = 0;
  a.convolution_unit_count = 0;
  a.depthwise_conv_unit_count = 0;
  a.act_unit_count = 1;
  a.tile_load_unit_count = 1;
  a.tile_store_unit_count = 1;
  a.weight_load_unit_count = 1;
  a.is_reshaper = true;
  Derive(a);
  return a;
}

// A required key as yaml-cpp converts it to a 64-bit integer; a missing key or a value that
// does not convert throws yaml-cpp's exception.
int64_t Required(const YAML::Node& root, const char* key) { return root[key].as<int64_t>(); }

// A number too large for 32 bits is not an error here: 4294967360, which is 2^32 + 64, reads as
// 64.
int32_t Required32(const YAML::Node& root, const char* key) { return Low32(Required(root, key)); }

// Steps 4 to 7 of the full key list, in the order the keys are read: the first failing key
// ends the parse.
Arch ParseFullKeyList(const YAML::Node& root) {
  Arch a;
  a.channels = Required32(root, "channels");
  // The deprecated spelling wins: when it is present, `a_width` is not read at all and may be
  // missing.
  if (root["a_widht"].IsDefined()) {
    std::cout << " WARNING arch.yaml key '"
              << "a_widht"
              << "' has been deprecated." << std::endl;
    a.a_width = Required32(root, "a_widht");
  } else {
    a.a_width = Required32(root, "a_width");
  }
  a.acc_width = Required32(root, "acc_width");
  a.w_width = Required32(root, "w_width");
  a.data_mem_banks = Required32(root, "data_mem_banks");
  a.data_mem_bank_size = Required32(root, "data_mem_bank_size");
  a.weight_mem_banks = Required32(root, "weight_mem_banks");
  a.weight_mem_bank_size = Required32(root, "weight_mem_bank_size");
  a.acc_mem_bank_size = Required32(root, "acc_mem_bank_size");
  a.max_tile_height = Required32(root, "max_tile_height");
  a.max_tile_width = Required32(root, "max_tile_width");
  a.max_kernel_side = Required32(root, "max_kernel_side");
  a.max_pad = Required32(root, "max_pad");
  a.max_stride = Required32(root, "max_stride");
  a.max_pool_window_side = Required32(root, "max_pool_window_side");
  a.max_image_width = Required32(root, "max_image_width");
  // Read without Low32, since a size of 2^32 would otherwise become 0.
  a.max_data_buffer_size = Required(root, "max_data_buffer_size");
  a.max_weight_buffer_size = Required(root, "max_weight_buffer_size");
  a.max_weight_count = Required32(root, "max_weight_count");
  // This key and the other two enum keys may be absent and then take their defaults; the remaining
  // keys of the list are required, the two booleans included.
  a.memory_porting = ParseMemoryPorting(root);
  a.data_row_merge = Required32(root, "data_row_merge");
  a.axi_data_width = Required32(root, "axi_data_width");
  a.num_data_targets = Required32(root, "num_data_targets");
  a.convolution_unit_count = Required32(root, "convolution_unit_count");
  a.depthwise_conv_unit_count = Required32(root, "depthwise_conv_unit_count");
  a.act_unit_count = Required32(root, "act_unit_count");
  a.tile_load_unit_count = Required32(root, "tile_load_unit_count");
  a.tile_store_unit_count = Required32(root, "tile_store_unit_count");
  a.weight_load_unit_count = Required32(root, "weight_load_unit_count");
  a.reduction_chain_length = Required32(root, "reduction_chain_length");
  a.weight_loading_direction = ParseWeightLoadingDirection(root);
  a.with_bf16 = root["with_bf16"].as<bool>();
  a.with_data_mem_to_acc_mem = root["with_data_mem_to_acc_mem"].as<bool>();
  a.lut_approx_depth = Required32(root, "lut_approx_depth");
  a.lut_approx_interpolation_method = ParseLutApproxInterpolationMethod(root);
  a.dma_buffer_ptr_count = Required32(root, "dma_buffer_ptr_count");
  // No key sets this, so a record from the full list always faces the main IP's checks in
  // ValidateForIp.
  a.is_reshaper = false;
  Derive(a);
  return a;
}

// Being [[noreturn]], it ends the check at the first bad key; later keys are not reported.
[[noreturn]] void Reject(const char* key, int64_t value, const std::string& reason) {
  throw std::invalid_argument("architecture key " + std::string(key) + " has value " +
                              std::to_string(value) + ", which " + reason);
}

void RequirePositive(const char* key, int64_t value) {
  if (value < 1) Reject(key, value, "is below 1");
}

}  // namespace

std::optional<Arch> Arch::FromString(const std::string& text) {
  // Loading stays outside the try block, so a syntax error reaches the caller as yaml-cpp's
  // exception instead of an empty result.
  const YAML::Node root = YAML::Load(text);
  // Well-formed YAML that is not a map, such as a lone scalar, a sequence or empty text, ends
  // here.
  if (!root.IsDefined() || !root.IsMap()) {
    std::cout << "ERROR parsing architecture: string '" << text << "' does not have YAML format."
              << std::endl;
    return std::nullopt;
  }
  try {
    // Inside the try block because an `arch` value that is a map, a list or null makes GetOptional
    // throw.
    const std::string preset = GetOptional<std::string>(root, "arch", "");
    // A preset name decides everything: other keys in the same text are ignored. An unknown name
    // is not an error by itself; it falls through to the full key list, which then fails at the
    // first required key it misses.
    if (preset == kMainPreset) return MainPreset();
    if (preset == kReshaperPreset) return ReshaperPreset();
    return ParseFullKeyList(root);
  } catch (const std::exception& e) {
    // Catches both yaml-cpp's conversion errors and the std::invalid_argument of the enum parsers.
    std::cout << " ERROR: caught exception during arch parsing: " << e.what() << std::endl;
    return std::nullopt;
  }
}

Arch::MemoryPorting ParseMemoryPorting(YAML::Node root) {
  // The match is exact and case-sensitive: "trueDual" throws. Only an absent key gives the
  // default.
  const std::string text = GetOptional<std::string>(root, "memory_porting", "TrueDual");
  if (text == "OnePort") return Arch::OnePort;
  if (text == "TrueDual") return Arch::TrueDual;
  if (text == "SimpleDual") return Arch::SimpleDual;
  throw std::invalid_argument("incorrect memory porting mode: " + text);
}

Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root) {
  const std::string text = GetOptional<std::string>(root, "weight_loading_direction", "Horizontal");
  if (text == "Horizontal") return Arch::Horizontal;
  if (text == "Vertical") return Arch::Vertical;
  throw std::invalid_argument("incorrect weight memory loading direction: " + text);
}

Arch::LutApproxInterpolationMethod ParseLutApproxInterpolationMethod(YAML::Node root) {
  const std::string text =
      GetOptional<std::string>(root, "lut_approx_interpolation_method", "Linear");
  if (text == "Direct") return Arch::Direct;
  if (text == "Linear") return Arch::Linear;
  throw std::invalid_argument("incorrect LutApprox interpolation method: " + text);
}

template <typename T>
T GetOptional(YAML::Node node, const char* key, T default_value) {
  // A YAML::Node copy shares its data with the caller's node. The lookup goes through a const
  // reference so that asking for an absent key cannot alter the shared map.
  const YAML::Node& map = node;
  const YAML::Node value = map[key];
  if (!value.IsDefined()) return default_value;
  // yaml-cpp would read a null as the text "null": only a scalar is text.
  if (!value.IsScalar()) throw YAML::TypedBadConversion<T>(value.Mark());
  return value.template as<T>();
}

// The template body is visible only in this source file, so another value type used elsewhere
// needs its own instantiation here, or it will not link.
template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);

void ValidateForIp(const Arch& arch) {
  // The width is in bits and must be whole bytes: 512 passes as 64 bytes, 260 is rejected.
  if (arch.axi_data_width < 1 || arch.axi_data_width % 8 != 0) {
    Reject("axi_data_width", arch.axi_data_width, "is not a positive multiple of 8");
  }
  RequirePositive("data_mem_banks", arch.data_mem_banks);
  RequirePositive("data_mem_bank_size", arch.data_mem_bank_size);
  RequirePositive("weight_mem_banks", arch.weight_mem_banks);
  RequirePositive("weight_mem_bank_size", arch.weight_mem_bank_size);
  // The accumulator banks are laid out per activation unit.
  if (arch.act_unit_count >= 1) RequirePositive("acc_mem_bank_size", arch.acc_mem_bank_size);
  // The order counts: the checks above hold for both kinds of IP, those below only for the main
  // one.
  if (arch.is_reshaper) return;

  RequirePositive("act_unit_count", arch.act_unit_count);
  const std::string below_act =
      "is non-zero and below act_unit_count (" + std::to_string(arch.act_unit_count) + ")";
  // Zero units of a kind is allowed, but a negative count is non-zero and below act_unit_count, so
  // it is rejected too. With at least as many convolution as activation units, Derive's quotient
  // is at least 2 banks.
  if (arch.convolution_unit_count != 0 && arch.convolution_unit_count < arch.act_unit_count) {
    Reject("convolution_unit_count", arch.convolution_unit_count, below_act);
  }
  if (arch.depthwise_conv_unit_count != 0 && arch.depthwise_conv_unit_count < arch.act_unit_count) {
    Reject("depthwise_conv_unit_count", arch.depthwise_conv_unit_count, below_act);
  }
  if (arch.convolution_unit_count > 0 && arch.reduction_chain_length < 1) {
    Reject("reduction_chain_length", arch.reduction_chain_length,
           "is below 1 with " + std::to_string(arch.convolution_unit_count) + " convolution units");
  }
  // Derive divides the channels by 8; 8 is the smallest count that makes one whole group.
  if (arch.channels < 8) Reject("channels", arch.channels, "is below 8");
}

}  // namespace orvik2c
}  // namespace nyra::axo
