// The generic architecture record: the 18 built-in configurations, the full key list and its
// messages, and the derived sizes and widths.
#include "axo/axo_latest/ip-api/src/arch.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "axo/shared/encoding/arch_math.h"

namespace nyra::axo {
// Builds `Arch` records from YAML text, either from a row of the preset table or from a full list
// of keys. `FromString` loads the text, compares its `arch` name with the table and hands on the
// row or the whole map. Both routes end in the one constructor, so presets and written-out
// descriptions get the same divisor checks and the same derived members. The constructor rejects
// bad divisors before its body divides, and the body computes sizes before the widths that read
// them. Failures after loading travel as exceptions to the catch block in `FromString`, which
// prints them and returns an empty optional.
inline namespace latest {
namespace {

// The limits of the small and the large presets.
struct Limits {
  int32_t max_pad;
  int32_t max_stride;
  int32_t max_pool_window_side;
  int64_t max_data_buffer_size;
  int64_t max_weight_buffer_size;
};
constexpr Limits kSmall{15, 4, 7, int64_t{1} << 30, int64_t{1} << 29};
// The buffer limits need the `int64_t{1}`: shifting a 32-bit 1 by 32 places is undefined, and 2^32
// cut to 32 bits would be 0.
constexpr Limits kLarge{31, 32, 63, int64_t{1} << 32, int64_t{1} << 32};

// One built-in configuration. Every preset has 8-bit data and weights, 32-bit accumulators,
// 64 x 64 tiles, kernels up to 15, a row merge of 8 and equal data and weight memories.
struct Preset {
  // Rows of `kPresets` fill these members by position, and most neighbours are plain `int32_t`, so
  // a new or moved member needs the same change in every row; two swapped columns would still
  // compile.
  std::string_view name;
  int32_t channels;
  int32_t mem_banks;
  int32_t mem_bank_size;
  int32_t acc_mem_bank_size;
  Limits limits;
  int32_t max_image_width;
  int32_t max_weight_count;
  int32_t axi_data_width;
  // Unit counts. `dw` may be 0, as in AXOK140R0002, but `act` must be at least 1 because the
  // constructor divides by it.
  int32_t conv, dw, act, tile_load, tile_store, weight_load;
  Arch::MemoryPorting memory_porting;
  int32_t num_data_targets;
  int32_t reduction_chain_length;
  Arch::WeightLoadingDirection weight_loading_direction;
};

constexpr Arch::MemoryPorting kTD = Arch::TrueDual;
constexpr Arch::MemoryPorting kOP = Arch::OnePort;
constexpr Arch::WeightLoadingDirection kH = Arch::Horizontal;
constexpr Arch::WeightLoadingDirection kV = Arch::Vertical;

// clang-format off
constexpr Preset kPresets[] = {
  // name           ch  banks bank  acc   limits  image  weights axi  conv dw act tl ts wl porting targets chain direction
  {"AXOK145T0001",  32,  6,  8192,  512, kSmall,  2048,  7201, 128,   2, 2, 1, 1, 1, 2, kTD, 1, 1, kH},
  {"AXOK140R0001",  64,  8,  8192,  512, kSmall,  2048, 14401, 256,   2, 2, 1, 1, 1, 3, kTD, 1, 1, kH},
  {"AXOK125T0001",  32,  6,  8192, 1024, kSmall,  2048,  7201, 128,   1, 1, 1, 1, 1, 2, kTD, 1, 1, kH},
  {"AXOK120R0001",  64,  8,  8192,  512, kSmall,  2048, 14401, 256,   1, 1, 1, 1, 1, 3, kTD, 1, 1, kH},
  {"AXOK185R0001",  32, 16,  8192,  512, kSmall,  2048,  7201, 256,   6, 4, 2, 1, 1, 3, kTD, 1, 1, kH},
  {"AXOK140R0002",  64,  8,  8192,  512, kSmall,  2048, 14401, 256,   2, 0, 1, 1, 1, 3, kTD, 2, 2, kH},
  {"AXOK120R0002",  64,  8,  8192,  512, kSmall,  2048, 14401, 256,   1, 0, 1, 1, 1, 3, kTD, 1, 1, kH},
  {"AXOK185R0002",  32, 16,  8192,  512, kSmall,  2048,  7201, 256,   6, 0, 2, 1, 1, 3, kTD, 4, 6, kH},
  {"AXOK140R0003",  64,  8,  8192,  512, kLarge, 32768, 14401, 256,   2, 0, 1, 1, 1, 3, kTD, 2, 2, kH},
  {"AXOK120R0003",  64,  8,  8192,  512, kLarge, 32768, 14401, 256,   1, 0, 1, 1, 1, 3, kTD, 1, 1, kH},
  {"AXOK185R0003",  32, 16,  8192,  512, kLarge, 32768,  7201, 256,   6, 0, 2, 1, 1, 3, kTD, 4, 6, kH},
  {"AXOK145T0002",  32,  6,  8192,  512, kSmall,  2048,  7201, 128,   2, 0, 1, 1, 1, 2, kTD, 1, 2, kH},
  {"AXOK160R0001",  64,  8,  8192,  512, kLarge, 32768, 14401, 512,   3, 0, 1, 1, 1, 2, kTD, 2, 3, kV},
  {"AXOM170R0001",  64, 24,  4096,  512, kSmall,  2048, 14401, 256,   4, 0, 4, 2, 2, 4, kOP, 4, 4, kH},
  {"AXOM180R0001",  64, 32,  4096,  512, kSmall,  2048, 14401, 256,   6, 0, 3, 2, 2, 4, kOP, 4, 6, kH},
  {"AXOM180R0002",  64, 32,  4096,  512, kLarge,  8192, 14401, 256,   6, 0, 3, 2, 2, 4, kOP, 6, 6, kH},
  {"AXOM190R0001",  64, 48,  4096,  512, kLarge,  8192, 14401, 256,   8, 0, 4, 2, 2, 4, kOP, 4, 4, kH},
  {"AXOK12032x2",   32,  4,  8192,  512, kLarge, 32768,  7201, 128,   2, 0, 1, 1, 1, 2, kTD, 1, 2, kH},
};
// clang-format on

Arch FromPreset(const Preset& p) {
  // The arguments follow the constructor's order, not the order of the members in the struct: the
  // row merge of 8 comes after the porting mode here, while `data_row_merge` is declared before
  // the unit counts. The bank count and bank size are passed twice, first for data and then for
  // weights.
  return Arch(p.channels, 8, 32, 8, p.mem_banks, p.mem_bank_size, p.mem_banks, p.mem_bank_size,
              p.acc_mem_bank_size, 64, 64, 15, p.limits.max_pad, p.limits.max_stride,
              p.limits.max_pool_window_side, p.max_image_width, p.limits.max_data_buffer_size,
              p.limits.max_weight_buffer_size, p.max_weight_count, p.axi_data_width, p.conv, p.dw,
              p.act, p.tile_load, p.tile_store, p.weight_load, p.memory_porting, 8,
              p.num_data_targets, p.reduction_chain_length, p.weight_loading_direction);
}

// The low 32 bits of a value, as the 32-bit parameters and products keep them.
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// A required key as yaml-cpp converts it to a 64-bit integer; a missing key or a value that
// does not convert throws yaml-cpp's exception.
int64_t Required(const YAML::Node& root, const char* key) { return root[key].as<int64_t>(); }

// A value outside the 32-bit range wraps instead of failing: 4294967301 (2^32 + 5) is read as 5.
int32_t Required32(const YAML::Node& root, const char* key) { return Low32(Required(root, key)); }

// The full key list, read in this order: the first failing key ends the parse.
Arch FromKeys(const YAML::Node& root) {
  // Each key is read in its own statement because C++ leaves the evaluation order of function
  // arguments open; reading them inside the `Arch(...)` call would make the key reported first
  // depend on the compiler. Keys not looked up here are ignored.
  const int32_t channels = Required32(root, "channels");
  // The misspelt `a_widht` is still accepted and wins: with `a_widht: 16` and `a_width: 8` the
  // result is 16 and a warning. The lambda delays reading `a_width`, so a map holding only the old
  // spelling does not fail on a missing key.
  const int32_t a_width =
      Low32(CheckDeprecated<int64_t>(root, "a_widht", [&] { return Required(root, "a_width"); }));
  const int32_t acc_width = Required32(root, "acc_width");
  const int32_t w_width = Required32(root, "w_width");
  const int32_t data_mem_banks = Required32(root, "data_mem_banks");
  const int32_t data_mem_bank_size = Required32(root, "data_mem_bank_size");
  const int32_t weight_mem_banks = Required32(root, "weight_mem_banks");
  const int32_t weight_mem_bank_size = Required32(root, "weight_mem_bank_size");
  const int32_t acc_mem_bank_size = Required32(root, "acc_mem_bank_size");
  const int32_t max_tile_height = Required32(root, "max_tile_height");
  const int32_t max_tile_width = Required32(root, "max_tile_width");
  const int32_t max_kernel_side = Required32(root, "max_kernel_side");
  const int32_t max_pad = Required32(root, "max_pad");
  const int32_t max_stride = Required32(root, "max_stride");
  const int32_t max_pool_window_side = Required32(root, "max_pool_window_side");
  const int32_t max_image_width = Required32(root, "max_image_width");
  // The two buffer sizes stay 64-bit; through `Required32` the 2^32 of the large presets would
  // become 0.
  const int64_t max_data_buffer_size = Required(root, "max_data_buffer_size");
  const int64_t max_weight_buffer_size = Required(root, "max_weight_buffer_size");
  const int32_t max_weight_count = Required32(root, "max_weight_count");
  const int32_t axi_data_width = Required32(root, "axi_data_width");
  const int32_t convolution_unit_count = Required32(root, "convolution_unit_count");
  const int32_t depthwise_conv_unit_count = Required32(root, "depthwise_conv_unit_count");
  const int32_t act_unit_count = Required32(root, "act_unit_count");
  const int32_t tile_load_unit_count = Required32(root, "tile_load_unit_count");
  const int32_t tile_store_unit_count = Required32(root, "tile_store_unit_count");
  const int32_t weight_load_unit_count = Required32(root, "weight_load_unit_count");
  // Unlike its neighbours this key may be absent. An unknown text throws here, before a missing
  // `data_row_merge` is noticed.
  const Arch::MemoryPorting memory_porting = ParseMemoryPorting(root);
  const int32_t data_row_merge = Required32(root, "data_row_merge");
  const int32_t num_data_targets = Required32(root, "num_data_targets");
  const int32_t reduction_chain_length = Required32(root, "reduction_chain_length");
  const Arch::WeightLoadingDirection weight_loading_direction = ParseWeightLoadingDirection(root);
  return Arch(channels, a_width, acc_width, w_width, data_mem_banks, data_mem_bank_size,
              weight_mem_banks, weight_mem_bank_size, acc_mem_bank_size, max_tile_height,
              max_tile_width, max_kernel_side, max_pad, max_stride, max_pool_window_side,
              max_image_width, max_data_buffer_size, max_weight_buffer_size, max_weight_count,
              axi_data_width, convolution_unit_count, depthwise_conv_unit_count, act_unit_count,
              tile_load_unit_count, tile_store_unit_count, weight_load_unit_count, memory_porting,
              data_row_merge, num_data_targets, reduction_chain_length, weight_loading_direction);
}

// A parameter the encoders or the simulator divide by.
int32_t Divisor(const char* key, int32_t value) {
  // Sees the value after it was cut to 32 bits, so a key given as 4294967296 arrives as 0 and is
  // rejected. Returning the value lets the check sit in the constructor's initialiser list, ahead
  // of the division in the body.
  if (value < 1) {
    throw std::invalid_argument("architecture key " + std::string(key) + " has value " +
                                std::to_string(value) + ", which is below 1");
  }
  return value;
}

}  // namespace

// Parameters share the members' names, so inside the body `act_unit_count` and the like mean the
// parameters, and only the derived names refer to members. With several bad divisors, the first in
// member declaration order is reported: data, weight and accumulator bank size, then
// `axi_data_width`, then `act_unit_count`.
Arch::Arch(int32_t channels, int32_t a_width, int32_t acc_width, int32_t w_width,
           int32_t data_mem_banks, int32_t data_mem_bank_size, int32_t weight_mem_banks,
           int32_t weight_mem_bank_size, int32_t acc_mem_bank_size, int32_t max_tile_height,
           int32_t max_tile_width, int32_t max_kernel_side, int32_t max_pad, int32_t max_stride,
           int32_t max_pool_window_side, int32_t max_image_width, int64_t max_data_buffer_size,
           int64_t max_weight_buffer_size, int32_t max_weight_count, int32_t axi_data_width,
           int32_t convolution_unit_count, int32_t depthwise_conv_unit_count,
           int32_t act_unit_count, int32_t tile_load_unit_count, int32_t tile_store_unit_count,
           int32_t weight_load_unit_count, MemoryPorting memory_porting, int32_t data_row_merge,
           int32_t num_data_targets, int32_t reduction_chain_length,
           WeightLoadingDirection weight_loading_direction)
    : channels(channels),
      a_width(a_width),
      acc_width(acc_width),
      w_width(w_width),
      data_mem_banks(data_mem_banks),
      data_mem_bank_size(Divisor("data_mem_bank_size", data_mem_bank_size)),
      weight_mem_banks(weight_mem_banks),
      weight_mem_bank_size(Divisor("weight_mem_bank_size", weight_mem_bank_size)),
      acc_mem_bank_size(Divisor("acc_mem_bank_size", acc_mem_bank_size)),
      max_tile_height(max_tile_height),
      max_tile_width(max_tile_width),
      max_kernel_side(max_kernel_side),
      max_pad(max_pad),
      max_stride(max_stride),
      max_pool_window_side(max_pool_window_side),
      max_image_width(max_image_width),
      max_data_buffer_size(max_data_buffer_size),
      max_weight_buffer_size(max_weight_buffer_size),
      max_weight_count(max_weight_count),
      axi_data_width(Divisor("axi_data_width", axi_data_width)),
      data_row_merge(data_row_merge),
      num_data_targets(num_data_targets),
      reduction_chain_length(reduction_chain_length),
      convolution_unit_count(convolution_unit_count),
      depthwise_conv_unit_count(depthwise_conv_unit_count),
      act_unit_count(Divisor("act_unit_count", act_unit_count)),
      tile_load_unit_count(tile_load_unit_count),
      tile_store_unit_count(tile_store_unit_count),
      weight_load_unit_count(weight_load_unit_count),
      memory_porting(memory_porting),
      weight_loading_direction(weight_loading_direction) {
  // Sums and products are 32-bit; Log2Ceil sign-extends them (a negative one gives 64).
  acc_banks_per_unit = 2;
  // Accumulator banks of all convolution and depthwise units, shared out among the activation
  // units. AXOK185R0001 has (6 + 4) * 2 / 2 = 10, AXOM180R0001 has (6 + 0) * 2 / 3 = 4. The
  // division drops a remainder. `acc_banks_per_unit` must be set before this line.
  acc_banks_per_act_unit =
      Low32(int64_t{Low32(int64_t{convolution_unit_count} + depthwise_conv_unit_count)} *
            acc_banks_per_unit) /
      act_unit_count;
  // For AXOK185R0001 this is 10 * 512 = 5120. The operand is widened first because a 32-bit signed
  // overflow would be undefined, whereas `Low32` wraps predictably.
  acc_mem_size_per_act_unit = Low32(int64_t{acc_banks_per_act_unit} * acc_mem_bank_size);
  // Sixteen banks of 8192 give 131072.
  data_mem_size = Low32(int64_t{data_mem_banks} * data_mem_bank_size);
  weight_mem_size = Low32(int64_t{weight_mem_banks} * weight_mem_bank_size);
  data_addr_bits = Log2Ceil(data_mem_size);
  act_acc_addr_bits = Log2Ceil(acc_mem_size_per_act_unit);
  // Covers the banks of one unit only, 512 * 2 = 1024 in most presets, while `act_acc_addr_bits`
  // covers all the banks that fall to one activation unit.
  unit_acc_addr_bits = Log2Ceil(Low32(int64_t{acc_mem_bank_size} * acc_banks_per_unit));
  weight_addr_bits = Log2Ceil(weight_mem_size);
  // The small presets give 64 + 15 + 1 = 80, the large ones 64 + 31 + 1 = 96.
  padded_tile_height = Low32(int64_t{max_tile_height} + max_pad + 1);
  padded_tile_width = Low32(int64_t{max_tile_width} + max_pad + 1);
  padded_tile_height_bits = Log2Ceil(padded_tile_height) + 1;
  padded_tile_width_bits = Log2Ceil(padded_tile_width) + 1;
  // The extra bit leaves room for the count itself: six bits number 0 to 63, but writing 64 takes
  // seven.
  channels_bits = Log2Ceil(channels) + 1;
  // The 1 is added inside the logarithm here, since a height from 0 to 64 has 65 possible values.
  tile_height_bits = Log2Ceil(Low32(int64_t{max_tile_height} + 1));
  tile_width_bits = Log2Ceil(Low32(int64_t{max_tile_width} + 1));
  kernel_side_bits = Log2Ceil(max_kernel_side) + 1;
  pad_bits = Log2Ceil(Low32(int64_t{max_pad} + 1)) + 1;
  pool_window_bits = Log2Ceil(Low32(int64_t{max_pool_window_side} + 1));
  // Passed without `Low32`, as the 2^32 limit of the large presets does not fit in 32 bits.
  data_buffer_addr_bits = Log2Ceil(max_data_buffer_size);
  weight_buffer_addr_bits = Log2Ceil(max_weight_buffer_size);
  image_width_bits = Log2Ceil(max_image_width);
  image_offset_bits = Log2Ceil(max_image_width);
  stride_bits = Log2Ceil(Low32(int64_t{max_stride} + 1)) + 1;
  weight_count_bits = Log2Ceil(max_weight_count);
  reduction_index_bits = Log2Up(reduction_chain_length);
  // The same for every configuration. Each derived member has to be assigned in this body: none
  // has a default initialiser, and the defaulted `operator==` compares them all.
  header_word_bits = 32;
}

std::optional<Arch> Arch::FromString(const std::string& text) {
  // Stands outside the `try` on purpose of the contract in the header: moved inside, a syntax
  // error would give an empty result instead of reaching the caller.
  const YAML::Node root = YAML::Load(text);
  // Valid YAML can still fail here. Empty text loads as a null, and a bare preset name without the
  // `arch:` key is a scalar; neither is a map.
  if (!root.IsDefined() || !root.IsMap()) {
    std::cout << "ERROR parsing architecture: string '" << text << "' does not have YAML format."
              << std::endl;
    return std::nullopt;
  }
  try {
    const std::string name = GetOptional<std::string>(root, "arch", "");
    for (const Preset& preset : kPresets) {
      // The match is exact and case-sensitive, and the other keys are then ignored: `arch:
      // AXOK120R0001` with `channels: 32` still gives 64 channels.
      if (name == preset.name) return FromPreset(preset);
    }
    // An unknown preset name is not reported as such. The text is read as a full description, so
    // the message names the first key that fails, or the name has no effect if all keys are
    // present.
    return FromKeys(root);
  } catch (const std::exception& e) {
    // Receives yaml-cpp's conversion errors as well as the `std::invalid_argument` of `Divisor`
    // and the two option parsers.
    std::cout << " ERROR: caught exception during arch parsing: " << e.what() << std::endl;
    return std::nullopt;
  }
}

Arch::MemoryPorting ParseMemoryPorting(YAML::Node root) {
  // Only full key lists come through here; presets carry their own mode. The comparison is
  // case-sensitive, so `oneport` throws.
  const std::string text = GetOptional<std::string>(root, "memory_porting", "TrueDual");
  if (text == "SimpleDual") return Arch::SimpleDual;
  if (text == "OnePort") return Arch::OnePort;
  if (text == "TrueDual") return Arch::TrueDual;
  throw std::invalid_argument("incorrect memory porting mode: " + text);
}

Arch::WeightLoadingDirection ParseWeightLoadingDirection(YAML::Node root) {
  const std::string text = GetOptional<std::string>(root, "weight_loading_direction", "Horizontal");
  if (text == "Horizontal") return Arch::Horizontal;
  if (text == "Vertical") return Arch::Vertical;
  throw std::invalid_argument("incorrect weight memory loading direction: " + text);
}

template <typename T>
T GetOptional(YAML::Node node, const char* key, T fallback) {
  // The const reference selects yaml-cpp's read-only lookup. The non-const `operator[]` can add an
  // entry for a missing key, and since copies of a node share their data, the caller's map would
  // change too.
  const YAML::Node& map = node;
  const YAML::Node value = map[key];
  // A key written with no value is defined, as a null, so it does not get the fallback but throws
  // below.
  if (!value.IsDefined()) return fallback;
  // yaml-cpp would read a null as the text "null": only a scalar is text.
  if (!value.IsScalar()) throw YAML::TypedBadConversion<T>(value.Mark());
  return value.template as<T>();
}

// The template's body is in this source only, so other sources can link just the instantiations
// listed here; another `T` needs its own line and a matching `extern template` in the header.
template std::string GetOptional<std::string>(YAML::Node, const char*, std::string);

}  // namespace latest
}  // namespace nyra::axo
