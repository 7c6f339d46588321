// The generic architecture record: the 18 presets with their derived members, the full key
// list, and the lines the parser writes to standard output.
#include "axo/axo_latest/ip-api/src/arch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nyra::axo {
namespace {

// The 31 parameters in the constructor's order; also the keys of a full description.
constexpr std::array<const char*, 31> kKeys = {
    "channels",
    "a_width",
    "acc_width",
    "w_width",
    "data_mem_banks",
    "data_mem_bank_size",
    "weight_mem_banks",
    "weight_mem_bank_size",
    "acc_mem_bank_size",
    "max_tile_height",
    "max_tile_width",
    "max_kernel_side",
    "max_pad",
    "max_stride",
    "max_pool_window_side",
    "max_image_width",
    "max_data_buffer_size",
    "max_weight_buffer_size",
    "max_weight_count",
    "axi_data_width",
    "convolution_unit_count",
    "depthwise_conv_unit_count",
    "act_unit_count",
    "tile_load_unit_count",
    "tile_store_unit_count",
    "weight_load_unit_count",
    "memory_porting",
    "data_row_merge",
    "num_data_targets",
    "reduction_chain_length",
    "weight_loading_direction",
};
// Positions in kKeys of the two parameters that a description gives as words; FullText prints the
// others as numbers. Inserting a key before them shifts both.
constexpr std::size_t kPorting = 26;
constexpr std::size_t kDirection = 30;

using Params = std::array<int64_t, 31>;

struct PresetRow {
  const char* name;
  Params params;
};

// The shift is done in 64 bits because 2^32 does not fit in an int. It does not fit in a 32-bit
// member either, which matters for the two buffer sizes.
constexpr int64_t k2p29 = int64_t{1} << 29;
constexpr int64_t k2p30 = int64_t{1} << 30;
constexpr int64_t k2p32 = int64_t{1} << 32;

// The preset table written out parameter by parameter (porting: 0 OnePort, 1 TrueDual;
// direction: 0 Horizontal, 1 Vertical).
// clang-format off
const PresetRow kPresetRows[] = {
  //                ch  a acc w  dbanks dsize wbanks wsize  acc  th  tw  k pad str pool image  dbuf   wbuf   wcount axi  cv dw ac tl ts wl prt drm tgt chn dir
  {"AXOK145T0001", {32, 8, 32, 8,  6, 8192,  6, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29,  7201, 128, 2, 2, 1, 1, 1, 2, 1, 8, 1, 1, 0}},
  {"AXOK140R0001", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29, 14401, 256, 2, 2, 1, 1, 1, 3, 1, 8, 1, 1, 0}},
  {"AXOK125T0001", {32, 8, 32, 8,  6, 8192,  6, 8192, 1024, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29,  7201, 128, 1, 1, 1, 1, 1, 2, 1, 8, 1, 1, 0}},
  {"AXOK120R0001", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29, 14401, 256, 1, 1, 1, 1, 1, 3, 1, 8, 1, 1, 0}},
  {"AXOK185R0001", {32, 8, 32, 8, 16, 8192, 16, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29,  7201, 256, 6, 4, 2, 1, 1, 3, 1, 8, 1, 1, 0}},
  {"AXOK140R0002", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29, 14401, 256, 2, 0, 1, 1, 1, 3, 1, 8, 2, 2, 0}},
  {"AXOK120R0002", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29, 14401, 256, 1, 0, 1, 1, 1, 3, 1, 8, 1, 1, 0}},
  {"AXOK185R0002", {32, 8, 32, 8, 16, 8192, 16, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29,  7201, 256, 6, 0, 2, 1, 1, 3, 1, 8, 4, 6, 0}},
  {"AXOK140R0003", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 31, 32, 63, 32768, k2p32, k2p32, 14401, 256, 2, 0, 1, 1, 1, 3, 1, 8, 2, 2, 0}},
  {"AXOK120R0003", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 31, 32, 63, 32768, k2p32, k2p32, 14401, 256, 1, 0, 1, 1, 1, 3, 1, 8, 1, 1, 0}},
  {"AXOK185R0003", {32, 8, 32, 8, 16, 8192, 16, 8192,  512, 64, 64, 15, 31, 32, 63, 32768, k2p32, k2p32,  7201, 256, 6, 0, 2, 1, 1, 3, 1, 8, 4, 6, 0}},
  {"AXOK145T0002", {32, 8, 32, 8,  6, 8192,  6, 8192,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29,  7201, 128, 2, 0, 1, 1, 1, 2, 1, 8, 1, 2, 0}},
  {"AXOK160R0001", {64, 8, 32, 8,  8, 8192,  8, 8192,  512, 64, 64, 15, 31, 32, 63, 32768, k2p32, k2p32, 14401, 512, 3, 0, 1, 1, 1, 2, 1, 8, 2, 3, 1}},
  {"AXOM170R0001", {64, 8, 32, 8, 24, 4096, 24, 4096,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29, 14401, 256, 4, 0, 4, 2, 2, 4, 0, 8, 4, 4, 0}},
  {"AXOM180R0001", {64, 8, 32, 8, 32, 4096, 32, 4096,  512, 64, 64, 15, 15,  4,  7,  2048, k2p30, k2p29, 14401, 256, 6, 0, 3, 2, 2, 4, 0, 8, 4, 6, 0}},
  {"AXOM180R0002", {64, 8, 32, 8, 32, 4096, 32, 4096,  512, 64, 64, 15, 31, 32, 63,  8192, k2p32, k2p32, 14401, 256, 6, 0, 3, 2, 2, 4, 0, 8, 6, 6, 0}},
  {"AXOM190R0001", {64, 8, 32, 8, 48, 4096, 48, 4096,  512, 64, 64, 15, 31, 32, 63,  8192, k2p32, k2p32, 14401, 256, 8, 0, 4, 2, 2, 4, 0, 8, 4, 4, 0}},
  {"AXOK12032x2",  {32, 8, 32, 8,  4, 8192,  4, 8192,  512, 64, 64, 15, 31, 32, 63, 32768, k2p32, k2p32,  7201, 128, 2, 0, 1, 1, 1, 2, 1, 8, 1, 2, 0}},
};
// clang-format on

Params ParamsOf(const Arch& a) {
  // The order has to be that of kKeys, since the result is compared element by element with a
  // table row. The two enumerations convert to their numbers.
  return {a.channels,
          a.a_width,
          a.acc_width,
          a.w_width,
          a.data_mem_banks,
          a.data_mem_bank_size,
          a.weight_mem_banks,
          a.weight_mem_bank_size,
          a.acc_mem_bank_size,
          a.max_tile_height,
          a.max_tile_width,
          a.max_kernel_side,
          a.max_pad,
          a.max_stride,
          a.max_pool_window_side,
          a.max_image_width,
          a.max_data_buffer_size,
          a.max_weight_buffer_size,
          a.max_weight_count,
          a.axi_data_width,
          a.convolution_unit_count,
          a.depthwise_conv_unit_count,
          a.act_unit_count,
          a.tile_load_unit_count,
          a.tile_store_unit_count,
          a.weight_load_unit_count,
          a.memory_porting,
          a.data_row_merge,
          a.num_data_targets,
          a.reduction_chain_length,
          a.weight_loading_direction};
}

using Derived = std::array<int64_t, 27>;

// The derived members in declaration order.
Derived DerivedOf(const Arch& a) {
  // The order is shared with ExpectedDerived. Both give plain arrays of numbers, so a swap in one
  // of them shows up as wrong values and not as a compile error.
  return {a.acc_banks_per_unit,     a.acc_banks_per_act_unit, a.acc_mem_size_per_act_unit,
          a.data_mem_size,          a.weight_mem_size,        a.data_addr_bits,
          a.act_acc_addr_bits,      a.unit_acc_addr_bits,     a.weight_addr_bits,
          a.padded_tile_height,     a.padded_tile_width,      a.padded_tile_height_bits,
          a.padded_tile_width_bits, a.channels_bits,          a.tile_height_bits,
          a.tile_width_bits,        a.kernel_side_bits,       a.pad_bits,
          a.pool_window_bits,       a.data_buffer_addr_bits,  a.weight_buffer_addr_bits,
          a.image_width_bits,       a.image_offset_bits,      a.stride_bits,
          a.weight_count_bits,      a.reduction_index_bits,   a.header_word_bits};
}

// Bits to count 0 .. n - 1, by halving (64 for a negative n).
int64_t Bits(int64_t n) {
  // Bits(96) steps through 95, 47, 23, 11, 5, 2, 1 and gives 7. For 0 and 1 the loop does not run
  // and the result is 0.
  if (n < 0) return 64;
  int64_t bits = 0;
  for (int64_t v = n - 1; v > 0; v /= 2) ++bits;
  return bits;
}

// The derived members worked out from the parameters, for values without 32-bit overflow.
Derived ExpectedDerived(const Params& p) {
  const int64_t channels = p[0], dbanks = p[4], dsize = p[5], wbanks = p[6], wsize = p[7];
  const int64_t acc = p[8], th = p[9], tw = p[10], kernel = p[11], pad = p[12], stride = p[13];
  const int64_t pool = p[14], image = p[15], dbuf = p[16], wbuf = p[17], wcount = p[18];
  const int64_t conv = p[20], dw = p[21], act = p[22], chain = p[29];
  // Two accumulator banks per convolution or depthwise unit are shared out among the activation
  // units: AXOK185R0001 has (6 + 4) * 2 / 2 = 10. The count act must not be 0 here.
  const int64_t per_act = (conv + dw) * 2 / act;
  // Bits(n + 1) counts 0 to n inclusive, and several widths add one more bit. With height 64 and
  // pad 31 the padded height is 96, which needs 7 bits and gets 8. The image width serves two
  // members, hence the repeated line. A chain below 2 would give 0 bits, so it is raised to 1.
  return {2,
          per_act,
          per_act * acc,
          dbanks * dsize,
          wbanks * wsize,
          Bits(dbanks * dsize),
          Bits(per_act * acc),
          Bits(acc * 2),
          Bits(wbanks * wsize),
          th + pad + 1,
          tw + pad + 1,
          Bits(th + pad + 1) + 1,
          Bits(tw + pad + 1) + 1,
          Bits(channels) + 1,
          Bits(th + 1),
          Bits(tw + 1),
          Bits(kernel) + 1,
          Bits(pad + 1) + 1,
          Bits(pool + 1),
          Bits(dbuf),
          Bits(wbuf),
          Bits(image),
          Bits(image),
          Bits(stride + 1) + 1,
          Bits(wcount),
          chain < 2 ? 1 : Bits(chain),
          32};
}

Arch Construct(const Params& p) {
  // Parameters 16 and 17, the buffer sizes, bypass this cast and stay 64-bit: 2^32 cut to 32 bits
  // would arrive as 0. The positions follow kKeys.
  const auto i32 = [&](std::size_t i) { return static_cast<int32_t>(p[i]); };
  return Arch(i32(0), i32(1), i32(2), i32(3), i32(4), i32(5), i32(6), i32(7), i32(8), i32(9),
              i32(10), i32(11), i32(12), i32(13), i32(14), i32(15), p[16], p[17], i32(18), i32(19),
              i32(20), i32(21), i32(22), i32(23), i32(24), i32(25),
              static_cast<Arch::MemoryPorting>(p[26]), i32(27), i32(28), i32(29),
              static_cast<Arch::WeightLoadingDirection>(p[30]));
}

// A full description of the parameters, one "key: value" line each, without the keys of `skip`.
std::string FullText(const Params& p, std::initializer_list<std::string_view> skip = {}) {
  // The porting value is used as an index here, so it has to lie between 0 and 2.
  static constexpr const char* kPortingText[] = {"OnePort", "TrueDual", "SimpleDual"};
  std::ostringstream t;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), kKeys[i]) != skip.end()) continue;
    t << kKeys[i] << ": ";
    if (i == kPorting) {
      t << kPortingText[p[i]];
    } else if (i == kDirection) {
      t << (p[i] == 1 ? "Vertical" : "Horizontal");
    } else {
      t << p[i];
    }
    t << "\n";
  }
  return t.str();
}

// The reference points into the constant table, so tests that alter parameters copy the row first.
// An unknown name throws, which makes a typing error in a test fail instead of testing a wrong
// row.
const Params& RowOf(std::string_view name) {
  for (const PresetRow& row : kPresetRows) {
    if (row.name == name) return row.params;
  }
  throw std::invalid_argument("no preset row " + std::string(name));
}

struct Parsed {
  std::optional<Arch> arch;
  std::string out;
};

// The captured text is part of the result because the parser reports its failures on standard
// output. A text that makes FromString throw must not go through here: the capture would stay
// open, and gtest allows one at a time. The test for unparsable YAML therefore calls FromString
// directly.
Parsed Parse(const std::string& text) {
  testing::internal::CaptureStdout();
  std::optional<Arch> arch = Arch::FromString(text);
  return {arch, testing::internal::GetCapturedStdout()};
}

constexpr std::string_view kCaught = " ERROR: caught exception during arch parsing: ";

// Each preset is checked against the table, against members computed separately in this file, and
// against the constructor given the same parameters. The empty output shows that a preset is read
// without a warning.
TEST(LatestArch, EveryPresetHoldsItsParametersAndDerivedMembers) {
  for (const PresetRow& row : kPresetRows) {
    SCOPED_TRACE(row.name);
    const Parsed parsed = Parse(std::string("arch: ") + row.name);
    ASSERT_TRUE(parsed.arch.has_value());
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(ParamsOf(*parsed.arch), row.params);
    EXPECT_EQ(DerivedOf(*parsed.arch), ExpectedDerived(row.params));
    EXPECT_EQ(*parsed.arch, Construct(row.params));
  }
}

// These figures are written out by hand and do not depend on Bits or ExpectedDerived, so an error
// made both there and in the record would still be found.
TEST(LatestArch, WorkedPresets) {
  const Arch a = Arch::FromString("arch: AXOK185R0003").value();
  EXPECT_EQ(a.channels, 32);
  EXPECT_EQ(a.data_mem_banks, 16);
  EXPECT_EQ(a.weight_mem_banks, 16);
  EXPECT_EQ(a.data_mem_bank_size, 8192);
  EXPECT_EQ(a.weight_mem_bank_size, 8192);
  EXPECT_EQ(a.convolution_unit_count, 6);
  EXPECT_EQ(a.depthwise_conv_unit_count, 0);
  EXPECT_EQ(a.act_unit_count, 2);
  EXPECT_EQ(a.num_data_targets, 4);
  EXPECT_EQ(a.reduction_chain_length, 6);
  EXPECT_EQ(a.acc_banks_per_act_unit, 6);
  // 6 banks of 512 entries make 3072, which lies between 2^11 and 2^12, so the address below takes
  // 12 bits.
  EXPECT_EQ(a.acc_mem_size_per_act_unit, 3072);
  EXPECT_EQ(a.data_mem_size, 131072);
  EXPECT_EQ(a.data_addr_bits, 17);
  EXPECT_EQ(a.act_acc_addr_bits, 12);
  EXPECT_EQ(a.unit_acc_addr_bits, 10);
  EXPECT_EQ(a.padded_tile_height, 96);
  EXPECT_EQ(a.padded_tile_height_bits, 8);
  EXPECT_EQ(a.channels_bits, 6);
  EXPECT_EQ(a.tile_height_bits, 7);
  EXPECT_EQ(a.kernel_side_bits, 5);
  EXPECT_EQ(a.pad_bits, 6);
  EXPECT_EQ(a.pool_window_bits, 6);
  EXPECT_EQ(a.data_buffer_addr_bits, 32);
  EXPECT_EQ(a.image_width_bits, 15);
  EXPECT_EQ(a.stride_bits, 7);
  EXPECT_EQ(a.weight_count_bits, 13);
  EXPECT_EQ(a.reduction_index_bits, 3);
  EXPECT_EQ(a.header_word_bits, 32);

  const Arch b = Arch::FromString("arch: AXOK120R0002").value();
  EXPECT_EQ(b.acc_banks_per_act_unit, 2);
  EXPECT_EQ(b.act_acc_addr_bits, 10);
  EXPECT_EQ(b.stride_bits, 4);
  EXPECT_EQ(b.data_buffer_addr_bits, 30);
  EXPECT_EQ(b.weight_buffer_addr_bits, 29);
  EXPECT_EQ(b.reduction_index_bits, 1);
}

// The text has no arch key, so the parameters alone must lead to a record equal to the preset,
// derived members included.
TEST(LatestArch, FullDescriptionOfAPresetGivesThePreset) {
  for (const PresetRow& row : kPresetRows) {
    SCOPED_TRACE(row.name);
    const Parsed parsed = Parse(FullText(row.params));
    EXPECT_EQ(parsed.out, "");
    ASSERT_TRUE(parsed.arch.has_value());
    EXPECT_EQ(*parsed.arch, Arch::FromString(std::string("arch: ") + row.name).value());
  }
}

// Each of the first three extra lines would fail in a full description: a word for a number, a
// porting mode in the wrong case, a zero divisor. No error and no output means that none of them
// is evaluated once a preset matches.
TEST(LatestArch, PresetIgnoresFurtherKeys) {
  const Parsed parsed = Parse(
      "arch: AXOM180R0002\nchannels: many\nmemory_porting: truedual\nact_unit_count: 0\n"
      "unknown_key: [1, 2]\n");
  EXPECT_EQ(parsed.out, "");
  ASSERT_TRUE(parsed.arch.has_value());
  EXPECT_EQ(*parsed.arch, Construct(RowOf("AXOM180R0002")));
}

// The quotes in the second text keep its trailing blank, which YAML would strip from a plain value
// and so turn it into the preset name.
TEST(LatestArch, PresetNamesMatchExactly) {
  // Another letter case, or a name that is no preset, reads the text as a full description,
  // which fails at its first key.
  for (const char* text : {"arch: axok185r0003", "arch: \"AXOK185R0003 \"", "arch: AXOK185R0004"}) {
    SCOPED_TRACE(text);
    const Parsed parsed = Parse(text);
    EXPECT_FALSE(parsed.arch.has_value());
    EXPECT_EQ(parsed.out, std::string(kCaught) + "invalid node; first invalid key: \"channels\"\n");
  }
  // The name that is no preset is ignored next to a full description.
  const Params& p = RowOf("AXOK160R0001");
  const Parsed parsed = Parse("arch: axok160r0001\n" + FullText(p));
  EXPECT_EQ(parsed.out, "");
  // Comparing the optional directly also covers failure, since an empty optional is unequal to any
  // Arch.
  EXPECT_EQ(parsed.arch, Construct(p));
}

// These four are valid YAML without being a map: no content, a single value, a list and a null.
// They yield an empty result and a message of their own, without the kCaught prefix.
TEST(LatestArch, TextThatIsNoMap) {
  for (const char* text : {"", "AXOK185R0003", "- arch: AXOK185R0003", "~"}) {
    SCOPED_TRACE(text);
    const Parsed parsed = Parse(text);
    EXPECT_FALSE(parsed.arch.has_value());
    EXPECT_EQ(parsed.out, "ERROR parsing architecture: string '" + std::string(text) +
                              "' does not have YAML format.\n");
  }
  // Text that is not YAML at all: the parser's exception reaches the caller.
  EXPECT_THROW(Arch::FromString("arch: [AXOK185R0003"), YAML::ParserException);
}

TEST(LatestArch, MissingOrMalformedKeys) {
  const Params& p = RowOf("AXOK140R0002");
  struct Case {
    std::string text;
    std::string message;
  };
  // The words for direction and porting are case sensitive. Column 13 is where the value starts
  // after the 12 characters of "max_stride: ", and column 7 where it starts after "arch: ". An
  // arch key holding null is not treated as missing: converting it to text fails, and no full
  // description is tried.
  const Case cases[] = {
      {FullText(p, {"max_pad"}), "invalid node; first invalid key: \"max_pad\""},
      {FullText(p, {"weight_loading_direction"}) + "weight_loading_direction: vertical\n",
       "incorrect weight memory loading direction: vertical"},
      {FullText(p, {"memory_porting"}) + "memory_porting: truedual\n",
       "incorrect memory porting mode: truedual"},
      {FullText(p, {"max_stride"}) + "max_stride: four\n",
       "yaml-cpp: error at line 31, column 13: bad conversion"},
      {"arch: [AXOK185R0003]\n", "yaml-cpp: error at line 1, column 7: bad conversion"},
      {"arch: ~\n", "yaml-cpp: error at line 1, column 7: bad conversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Parsed parsed = Parse(c.text);
    EXPECT_FALSE(parsed.arch.has_value());
    EXPECT_EQ(parsed.out, std::string(kCaught) + c.message + "\n");
  }
}

// The chosen row is Vertical, so falling back to Horizontal is visible as a change. Its porting is
// TrueDual, the same as the default. SimpleDual is used by no preset row, so the loop below is
// what covers it.
TEST(LatestArch, OptionalKeysAndTheirTexts) {
  const Params& p = RowOf("AXOK160R0001");  // Vertical
  const Arch no_porting = Arch::FromString(FullText(p, {"memory_porting"})).value();
  EXPECT_EQ(no_porting.memory_porting, Arch::TrueDual);
  EXPECT_EQ(no_porting.weight_loading_direction, Arch::Vertical);
  const Arch neither =
      Arch::FromString(FullText(p, {"memory_porting", "weight_loading_direction"})).value();
  EXPECT_EQ(neither.memory_porting, Arch::TrueDual);
  EXPECT_EQ(neither.weight_loading_direction, Arch::Horizontal);

  struct Case {
    const char* text;
    Arch::MemoryPorting porting;
  };
  for (const Case& c : {Case{"OnePort", Arch::OnePort}, Case{"TrueDual", Arch::TrueDual},
                        Case{"SimpleDual", Arch::SimpleDual}}) {
    const Arch a =
        Arch::FromString(FullText(p, {"memory_porting"}) + "memory_porting: " + c.text).value();
    EXPECT_EQ(a.memory_porting, c.porting) << c.text;
  }
}

// The misspelled key overrides the correct one, 16 instead of the row's 8, and also stands in for
// it when a_width is absent. The warning is printed in both cases and does not stop the parse.
TEST(LatestArch, DeprecatedActivationWidthWins) {
  const Params& p = RowOf("AXOK120R0003");
  const Parsed both = Parse(FullText(p) + "a_widht: 16\n");
  EXPECT_EQ(both.out, " WARNING arch.yaml key 'a_widht' has been deprecated.\n");
  ASSERT_TRUE(both.arch.has_value());
  EXPECT_EQ(both.arch->a_width, 16);

  const Parsed alone = Parse(FullText(p, {"a_width"}) + "a_widht: 4\n");
  EXPECT_EQ(alone.out, " WARNING arch.yaml key 'a_widht' has been deprecated.\n");
  ASSERT_TRUE(alone.arch.has_value());
  EXPECT_EQ(alone.arch->a_width, 4);

  // Neither key: the required a_width is what is missing.
  const Parsed neither = Parse(FullText(p, {"a_width"}));
  EXPECT_FALSE(neither.arch.has_value());
  EXPECT_EQ(neither.out, std::string(kCaught) + "invalid node; first invalid key: \"a_width\"\n");
}

// The limit is 1 and not merely unequal to 0, so -3 is refused with the same message. Each key is
// replaced alone, with the rest of the row valid, so the message must name that key.
TEST(LatestArch, ZeroDivisorsAreRejected) {
  const Params& p = RowOf("AXOK185R0001");
  for (const char* key : {"act_unit_count", "axi_data_width", "acc_mem_bank_size",
                          "data_mem_bank_size", "weight_mem_bank_size"}) {
    for (const char* value : {"0", "-3"}) {
      SCOPED_TRACE(std::string(key) + " " + value);
      const Parsed parsed = Parse(FullText(p, {key}) + key + ": " + value + "\n");
      EXPECT_FALSE(parsed.arch.has_value());
      EXPECT_EQ(parsed.out, std::string(kCaught) + "architecture key " + key + " has value " +
                                value + ", which is below 1\n");
    }
  }
  // The constructor itself refuses them.
  Params zero = p;
  // Index 22 is act_unit_count. Construct does not go through the parser, so the exception reaches
  // the test here instead of being turned into a printed message.
  zero[22] = 0;
  EXPECT_THROW(Construct(zero), std::invalid_argument);
}

TEST(LatestArch, ValuesAreStoredAsRead) {
  Params p = RowOf("AXOK185R0002");
  // A chain length of 0 or 1 still gives a one-bit chain index.
  for (const int64_t chain : {0, 1}) {
    p[29] = chain;
    const Arch a = Arch::FromString(FullText(p)).value();
    EXPECT_EQ(a.reduction_chain_length, chain);
    EXPECT_EQ(a.reduction_index_bits, 1);
  }
  // Buffer sizes are 64-bit; a 32-bit key keeps the low 32 bits of what was read.
  p[16] = k2p32;
  // 5 * 2^32 + 64 has 64 in its low 32 bits, so channels becomes 64 and no error is raised for the
  // lost part.
  p[0] = (int64_t{5} << 32) + 64;
  const Arch a = Arch::FromString(FullText(p)).value();
  EXPECT_EQ(a.max_data_buffer_size, k2p32);
  EXPECT_EQ(a.data_buffer_addr_bits, 32);
  EXPECT_EQ(a.channels, 64);
  // Zero and negative values other than the divisors are kept; a negative size takes 64 bits.
  p[4] = 0;
  // p still holds the earlier changes, so b differs from a in these two parameters alone. No banks
  // give a memory size of 0 * 8192 = 0 and an address of 0 bits.
  p[15] = -1;
  const Arch b = Arch::FromString(FullText(p)).value();
  EXPECT_EQ(b.data_mem_banks, 0);
  EXPECT_EQ(b.data_mem_size, 0);
  EXPECT_EQ(b.data_addr_bits, 0);
  EXPECT_EQ(b.max_image_width, -1);
  EXPECT_EQ(b.image_width_bits, 64);
}

// The fallback applies to an absent key only. A key that is present with a null, a list or a map
// throws instead, so a malformed value is not hidden behind the default. A number is read as its
// text.
TEST(LatestArch, YamlReaders) {
  const YAML::Node n = YAML::Load("a: text\nb: ~\nc: [1]\nd: {x: 1}\ne: 12\n");
  EXPECT_EQ(GetOptional<std::string>(n, "a", "fallback"), "text");
  EXPECT_EQ(GetOptional<std::string>(n, "e", "fallback"), "12");
  EXPECT_EQ(GetOptional<std::string>(n, "z", "fallback"), "fallback");
  for (const char* key : {"b", "c", "d"}) {
    EXPECT_THROW(GetOptional<std::string>(n, key, "fallback"), YAML::BadConversion) << key;
  }
  // The reads leave the map as it was.
  EXPECT_EQ(n.size(), 5u);

  // EXPECT_THROW would check the type alone; catching the exception here allows its message to be
  // compared. ADD_FAILURE covers the case that nothing is thrown.
  try {
    ParseWeightLoadingDirection(YAML::Load("weight_loading_direction: Diagonal"));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "incorrect weight memory loading direction: Diagonal");
  }
  EXPECT_EQ(ParseMemoryPorting(YAML::Load("x: 1")), Arch::TrueDual);

  // The fallback is passed as a callable and supplies 7 when the old key is absent. The capture
  // spans both calls and holds a single warning, so the second call prints nothing.
  const auto seven = [] { return int64_t{7}; };
  testing::internal::CaptureStdout();
  EXPECT_EQ(CheckDeprecated<int64_t>(YAML::Load("old: 3"), "old", seven), 3);
  EXPECT_EQ(CheckDeprecated<int64_t>(YAML::Load("new: 3"), "old", seven), 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " WARNING arch.yaml key 'old' has been deprecated.\n");
}

}  // namespace
}  // namespace nyra::axo
