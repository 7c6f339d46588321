// The second-generation architecture record: presets, the full key list, its messages and
// the integer helpers, and the check the encoders and the simulator run first.
#include "axo/axo_orvik2c/ip-api/src/arch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace nyra::axo {
namespace {

// Gives the spelling that the parser accepts for memory_porting, so FullText can be read back by
// Arch::FromString. The switch has no default, which lets a compiler warn when an enumerator is
// added without a text.
const char* PortingText(Arch::MemoryPorting p) {
  switch (p) {
    case Arch::OnePort:
      return "OnePort";
    case Arch::TrueDual:
      return "TrueDual";
    case Arch::SimpleDual:
      return "SimpleDual";
  }
  // Reached for a value outside the three enumerators, where the key would be written with nothing
  // after its colon.
  return "";
}

// Every key of the full key list with the record's values.
std::string FullText(const Arch& a) {
  // Writes one "key: value" pair per line with the key at the start of the line, the layout
  // WithLine relies on to find and swap a key. Derived fields and is_reshaper are not written, so
  // a parse of this text has to work them out itself.
  std::ostringstream t;
  t << "channels: " << a.channels << "\na_width: " << a.a_width << "\nacc_width: " << a.acc_width
    << "\nw_width: " << a.w_width << "\ndata_mem_banks: " << a.data_mem_banks
    << "\ndata_mem_bank_size: " << a.data_mem_bank_size
    << "\nweight_mem_banks: " << a.weight_mem_banks
    << "\nweight_mem_bank_size: " << a.weight_mem_bank_size
    << "\nacc_mem_bank_size: " << a.acc_mem_bank_size << "\nmax_tile_height: " << a.max_tile_height
    << "\nmax_tile_width: " << a.max_tile_width << "\nmax_kernel_side: " << a.max_kernel_side
    << "\nmax_pad: " << a.max_pad << "\nmax_stride: " << a.max_stride
    << "\nmax_pool_window_side: " << a.max_pool_window_side
    << "\nmax_image_width: " << a.max_image_width
    << "\nmax_data_buffer_size: " << a.max_data_buffer_size
    << "\nmax_weight_buffer_size: " << a.max_weight_buffer_size
    << "\nmax_weight_count: " << a.max_weight_count
    << "\nmemory_porting: " << PortingText(a.memory_porting)
    << "\ndata_row_merge: " << a.data_row_merge << "\naxi_data_width: " << a.axi_data_width
    << "\nnum_data_targets: " << a.num_data_targets
    << "\nconvolution_unit_count: " << a.convolution_unit_count
    << "\ndepthwise_conv_unit_count: " << a.depthwise_conv_unit_count
    << "\nact_unit_count: " << a.act_unit_count
    << "\ntile_load_unit_count: " << a.tile_load_unit_count
    << "\ntile_store_unit_count: " << a.tile_store_unit_count
    << "\nweight_load_unit_count: " << a.weight_load_unit_count
    << "\nreduction_chain_length: " << a.reduction_chain_length << "\nweight_loading_direction: "
    << (a.weight_loading_direction == Arch::Vertical ? "Vertical" : "Horizontal")
    << "\nwith_bf16: " << (a.with_bf16 ? "true" : "false")
    << "\nwith_data_mem_to_acc_mem: " << (a.with_data_mem_to_acc_mem ? "true" : "false")
    << "\nlut_approx_depth: " << a.lut_approx_depth << "\nlut_approx_interpolation_method: "
    << (a.lut_approx_interpolation_method == Arch::Direct ? "Direct" : "Linear")
    << "\ndma_buffer_ptr_count: " << a.dma_buffer_ptr_count << "\n";
  return t.str();
}

// value() throws on an empty optional, so a preset name that FromString rejects fails the calling
// test at once instead of passing an empty record on.
Arch Preset(const std::string& name) { return Arch::FromString("arch: " + name).value(); }

// The text with the line of `key` replaced (or removed when `line` is empty).
std::string WithLine(const std::string& text, const std::string& key, const std::string& line) {
  // Works line by line and ends each kept line with a newline. A key that does not occur leaves
  // the lines as they were and `line` is not added, so callers must name a key that is in the
  // text.
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);) {
    // rfind with position 0 tests for a prefix. Without that anchor "a_width:" would also match
    // inside "axi_data_width:", and the colon keeps a key from matching a longer one that starts
    // the same way.
    if (l.rfind(key + ":", 0) == 0) {
      // `line` is copied as it stands, so it may hold several lines and put more than one key in
      // the place of the old one.
      if (!line.empty()) out += line + "\n";
      continue;
    }
    out += l + "\n";
  }
  return out;
}

// Pairs the result of a parse with what was printed during it, since FromString reports its errors
// and warnings on stdout and not in its return value.
struct Parsed {
  std::optional<Arch> arch;
  std::string out;
};

// For texts on which FromString returns, with or without a record. The parse has to sit between
// the two capture calls, because GetCapturedStdout also ends the capture, and googletest allows
// one stdout capture at a time.
Parsed ParseCapturingStdout(const std::string& text) {
  testing::internal::CaptureStdout();
  std::optional<Arch> arch = Arch::FromString(text);
  return {arch, testing::internal::GetCapturedStdout()};
}

// Pins the basic and the derived fields of both presets. The two differ in most sizes, so a
// formula that happens to fit one preset is likely to miss the other.
TEST(Orvik2cArch, PresetsHoldTheirValues) {
  const Arch m = Preset("AXOM180R0003");
  const Arch r = Preset("AXOM180R0003_R");
  struct Row {
    const char* field;
    // Expected values are 64-bit because the buffer sizes are 1 << 32, which a 32-bit field would
    // lose. Enums, bools and 32-bit fields widen to the same type, so one table serves them all.
    int64_t main;
    int64_t reshaper;
    std::function<int64_t(const Arch&)> get;
  };
  // The derived rows follow from the basic ones. data_mem_size is 32 * 4096 = 131072, which takes
  // 17 address bits, and 4 * 2048 = 8192 takes 13. max_input_height matches tile height plus pad
  // plus one: 4096 + 256 + 1 = 4353 and 64 + 31 + 1 = 96. tile_height_bits must hold the maximum
  // itself, so 4096 needs 13 bits, not 12. chain_position_bits is 3 for a chain of 6 and still 1
  // for a chain of 0, as Log2Up gives.
  const std::vector<Row> rows = {
      {"channels", 64, 32, [](const Arch& a) { return a.channels; }},
      {"a_width", 8, 8, [](const Arch& a) { return a.a_width; }},
      {"acc_width", 32, 32, [](const Arch& a) { return a.acc_width; }},
      {"w_width", 8, 8, [](const Arch& a) { return a.w_width; }},
      {"data_mem_banks", 32, 4, [](const Arch& a) { return a.data_mem_banks; }},
      {"data_mem_bank_size", 4096, 2048, [](const Arch& a) { return a.data_mem_bank_size; }},
      {"weight_mem_banks", 32, 2, [](const Arch& a) { return a.weight_mem_banks; }},
      {"weight_mem_bank_size", 4096, 2048, [](const Arch& a) { return a.weight_mem_bank_size; }},
      {"acc_mem_bank_size", 512, 512, [](const Arch& a) { return a.acc_mem_bank_size; }},
      {"max_tile_height", 4096, 64, [](const Arch& a) { return a.max_tile_height; }},
      {"max_tile_width", 4096, 64, [](const Arch& a) { return a.max_tile_width; }},
      {"max_kernel_side", 255, 15, [](const Arch& a) { return a.max_kernel_side; }},
      {"max_pad", 256, 31, [](const Arch& a) { return a.max_pad; }},
      {"max_stride", 4096, 32, [](const Arch& a) { return a.max_stride; }},
      {"max_pool_window_side", 4096, 63, [](const Arch& a) { return a.max_pool_window_side; }},
      {"max_image_width", 1 << 30, 8192, [](const Arch& a) { return a.max_image_width; }},
      {"max_data_buffer_size", int64_t{1} << 32, int64_t{1} << 32,
       [](const Arch& a) { return a.max_data_buffer_size; }},
      {"max_weight_buffer_size", int64_t{1} << 32, int64_t{1} << 32,
       [](const Arch& a) { return a.max_weight_buffer_size; }},
      {"max_weight_count", 4096, 14401, [](const Arch& a) { return a.max_weight_count; }},
      {"axi_data_width", 512, 256, [](const Arch& a) { return a.axi_data_width; }},
      {"data_row_merge", 8, 2, [](const Arch& a) { return a.data_row_merge; }},
      {"num_data_targets", 6, 1, [](const Arch& a) { return a.num_data_targets; }},
      {"reduction_chain_length", 6, 0, [](const Arch& a) { return a.reduction_chain_length; }},
      {"convolution_unit_count", 6, 0, [](const Arch& a) { return a.convolution_unit_count; }},
      {"depthwise_conv_unit_count", 0, 0,
       [](const Arch& a) { return a.depthwise_conv_unit_count; }},
      {"act_unit_count", 3, 1, [](const Arch& a) { return a.act_unit_count; }},
      {"tile_load_unit_count", 2, 1, [](const Arch& a) { return a.tile_load_unit_count; }},
      {"tile_store_unit_count", 2, 1, [](const Arch& a) { return a.tile_store_unit_count; }},
      {"weight_load_unit_count", 0, 1, [](const Arch& a) { return a.weight_load_unit_count; }},
      {"memory_porting", Arch::OnePort, Arch::OnePort,
       [](const Arch& a) { return a.memory_porting; }},
      {"weight_loading_direction", Arch::Horizontal, Arch::Horizontal,
       [](const Arch& a) { return a.weight_loading_direction; }},
      {"lut_approx_depth", 64, 64, [](const Arch& a) { return a.lut_approx_depth; }},
      {"lut_approx_interpolation_method", Arch::Linear, Arch::Linear,
       [](const Arch& a) { return a.lut_approx_interpolation_method; }},
      {"with_bf16", 1, 1, [](const Arch& a) { return a.with_bf16; }},
      {"with_data_mem_to_acc_mem", 1, 1, [](const Arch& a) { return a.with_data_mem_to_acc_mem; }},
      {"dma_buffer_ptr_count", 4, 4, [](const Arch& a) { return a.dma_buffer_ptr_count; }},
      {"is_reshaper", 0, 1, [](const Arch& a) { return a.is_reshaper; }},
      {"acc_banks_per_conv_unit", 2, 2, [](const Arch& a) { return a.acc_banks_per_conv_unit; }},
      {"acc_mem_banks", 4, 0, [](const Arch& a) { return a.acc_mem_banks; }},
      {"acc_mem_size", 2048, 0, [](const Arch& a) { return a.acc_mem_size; }},
      {"data_mem_size", 131072, 8192, [](const Arch& a) { return a.data_mem_size; }},
      {"weight_mem_size", 131072, 4096, [](const Arch& a) { return a.weight_mem_size; }},
      {"data_mem_addr_bits", 17, 13, [](const Arch& a) { return a.data_mem_addr_bits; }},
      {"acc_mem_addr_bits", 11, 0, [](const Arch& a) { return a.acc_mem_addr_bits; }},
      {"conv_acc_addr_bits", 10, 10, [](const Arch& a) { return a.conv_acc_addr_bits; }},
      {"weight_mem_addr_bits", 17, 12, [](const Arch& a) { return a.weight_mem_addr_bits; }},
      {"max_input_height", 4353, 96, [](const Arch& a) { return a.max_input_height; }},
      {"max_input_width", 4353, 96, [](const Arch& a) { return a.max_input_width; }},
      {"input_height_bits", 14, 8, [](const Arch& a) { return a.input_height_bits; }},
      {"input_width_bits", 14, 8, [](const Arch& a) { return a.input_width_bits; }},
      {"channels_bits", 7, 6, [](const Arch& a) { return a.channels_bits; }},
      {"tile_height_bits", 13, 7, [](const Arch& a) { return a.tile_height_bits; }},
      {"tile_width_bits", 13, 7, [](const Arch& a) { return a.tile_width_bits; }},
      {"kernel_side_bits", 9, 5, [](const Arch& a) { return a.kernel_side_bits; }},
      {"pad_bits", 10, 6, [](const Arch& a) { return a.pad_bits; }},
      {"pool_window_bits", 13, 6, [](const Arch& a) { return a.pool_window_bits; }},
      {"data_buffer_offset_bits", 32, 32, [](const Arch& a) { return a.data_buffer_offset_bits; }},
      {"weight_buffer_offset_bits", 32, 32,
       [](const Arch& a) { return a.weight_buffer_offset_bits; }},
      {"image_width_bits", 30, 13, [](const Arch& a) { return a.image_width_bits; }},
      {"image_width_bits_2", 30, 13, [](const Arch& a) { return a.image_width_bits_2; }},
      {"stride_bits", 14, 7, [](const Arch& a) { return a.stride_bits; }},
      {"weight_count_bits", 12, 14, [](const Arch& a) { return a.weight_count_bits; }},
      {"chain_position_bits", 3, 1, [](const Arch& a) { return a.chain_position_bits; }},
      {"image_word_bits", 32, 32, [](const Arch& a) { return a.image_word_bits; }},
      {"dma_buffer_index_bits", 2, 2, [](const Arch& a) { return a.dma_buffer_index_bits; }},
      {"bank_rows_bits", 13, 12, [](const Arch& a) { return a.bank_rows_bits; }},
      {"matmul_rows_bits", 13, 12, [](const Arch& a) { return a.matmul_rows_bits; }},
      {"matmul_cols_bits", 19, 17, [](const Arch& a) { return a.matmul_cols_bits; }},
      {"channel_group_shift_bits", 2, 2, [](const Arch& a) { return a.channel_group_shift_bits; }},
      {"weight_decompress_groups", 8, 8, [](const Arch& a) { return a.weight_decompress_groups; }},
  };
  // EXPECT_EQ does not stop the loop, so one run lists all fields that differ. The field name is
  // streamed because the getter alone would not tell which row failed.
  for (const Row& row : rows) {
    EXPECT_EQ(row.get(m), row.main) << row.field << " of AXOM180R0003";
    EXPECT_EQ(row.get(r), row.reshaper) << row.field << " of AXOM180R0003_R";
  }
}

// Shows that a preset and the same values spelled out as keys lead to equal records, derived
// fields included, and that a complete list prints no warning.
TEST(Orvik2cArch, FullKeyListEqualsPresetButIsReshaper) {
  for (const char* name : {"AXOM180R0003", "AXOM180R0003_R"}) {
    const Arch preset = Preset(name);
    const Parsed parsed = ParseCapturingStdout(FullText(preset));
    // Must be an ASSERT, since the lines below dereference the optional. The captured output is
    // added to show why a parse was refused.
    ASSERT_TRUE(parsed.arch.has_value()) << name << ": " << parsed.out;
    EXPECT_EQ(parsed.out, "");
    EXPECT_FALSE(parsed.arch->is_reshaper);
    Arch expected = preset;
    // The key list has no entry for is_reshaper and a parsed list yields false, while
    // AXOM180R0003_R holds true. Clearing it leaves the rest of the record to be compared; for the
    // main preset it changes nothing.
    expected.is_reshaper = false;
    EXPECT_EQ(*parsed.arch, expected) << name;
  }
}

// The three extra values would each make a full key list fail, as
// RejectedKeysReportTheCaughtException shows for similar ones. An unchanged record and empty
// output therefore mean they are not read once "arch" names a preset.
TEST(Orvik2cArch, PresetIgnoresEveryOtherKey) {
  const Parsed parsed = ParseCapturingStdout(
      "arch: AXOM180R0003\nchannels: many\nmemory_porting: TrueDualPort\nwith_bf16: perhaps");
  ASSERT_TRUE(parsed.arch.has_value());
  EXPECT_EQ(*parsed.arch, Preset("AXOM180R0003"));
  EXPECT_EQ(parsed.out, "");
}

// These three enum keys may be left out, unlike dma_buffer_ptr_count, whose absence is an error.
TEST(Orvik2cArch, AbsentEnumKeysTakeTheirDefaults) {
  std::string text = FullText(Preset("AXOM180R0003"));
  for (const char* key :
       {"memory_porting", "weight_loading_direction", "lut_approx_interpolation_method"}) {
    // The empty replacement makes WithLine drop the key's line altogether.
    text = WithLine(text, key, "");
  }
  const Arch a = Arch::FromString(text).value();
  // The preset has OnePort, so TrueDual here can come from nothing but the default. The other two
  // defaults equal the preset's own values, so those checks mainly show that a missing key is
  // accepted.
  EXPECT_EQ(a.memory_porting, Arch::TrueDual);
  EXPECT_EQ(a.weight_loading_direction, Arch::Horizontal);
  EXPECT_EQ(a.lut_approx_interpolation_method, Arch::Linear);
}

// Compares with plain numbers rather than enumerator names, so renumbering an enum fails here even
// if the text mapping stays consistent.
TEST(Orvik2cArch, EnumTextsMapToTheirValues) {
  const std::string base = FullText(Preset("AXOM180R0003"));
  struct Case {
    const char* line;
    std::function<int32_t(const Arch&)> get;
    int32_t value;
  };
  const Case cases[] = {
      {"memory_porting: OnePort", [](const Arch& a) { return a.memory_porting; }, 0},
      {"memory_porting: TrueDual", [](const Arch& a) { return a.memory_porting; }, 1},
      {"memory_porting: SimpleDual", [](const Arch& a) { return a.memory_porting; }, 2},
      {"weight_loading_direction: Vertical",
       [](const Arch& a) { return a.weight_loading_direction; }, 1},
      {"lut_approx_interpolation_method: Direct",
       [](const Arch& a) { return a.lut_approx_interpolation_method; }, 0},
  };
  for (const Case& c : cases) {
    const std::string line = c.line;
    // The key is cut from the case's own line: "memory_porting: OnePort" gives "memory_porting",
    // which WithLine then replaces with that whole line.
    const std::string key = line.substr(0, line.find(':'));
    EXPECT_EQ(c.get(Arch::FromString(WithLine(base, key, line)).value()), c.value) << line;
  }
}

// Rejected texts: stdout carries the caught exception's message and the result is empty.
TEST(Orvik2cArch, RejectedKeysReportTheCaughtException) {
  const std::string base = FullText(Preset("AXOM180R0003"));
  // The leading space is part of the printed text and takes part in the exact comparison below.
  const std::string prefix = " ERROR: caught exception during arch parsing: ";
  struct Case {
    std::string text;
    std::string message;  // empty: yaml-cpp's own text
  };
  // "onePort" shows that matching is case sensitive. The cases with an empty message cover an
  // unknown preset, a word where a number or a bool is expected, a required key left out, and a
  // sequence where a scalar is expected.
  const Case cases[] = {
      {WithLine(base, "memory_porting", "memory_porting: TrueDualPort"),
       "incorrect memory porting mode: TrueDualPort"},
      {WithLine(base, "memory_porting", "memory_porting: onePort"),
       "incorrect memory porting mode: onePort"},
      {WithLine(base, "weight_loading_direction", "weight_loading_direction: Diagonal"),
       "incorrect weight memory loading direction: Diagonal"},
      {WithLine(base, "lut_approx_interpolation_method", "lut_approx_interpolation_method: Cubic"),
       "incorrect LutApprox interpolation method: Cubic"},
      {"arch: AXOM180R0002", ""},
      {WithLine(base, "channels", "channels: sixty-four"), ""},
      {WithLine(base, "with_bf16", "with_bf16: perhaps"), ""},
      {WithLine(base, "dma_buffer_ptr_count", ""), ""},
      {WithLine(base, "memory_porting", "memory_porting: [OnePort]"), ""},
  };
  for (const Case& c : cases) {
    const Parsed parsed = ParseCapturingStdout(c.text);
    EXPECT_FALSE(parsed.arch.has_value()) << c.text;
    // The wording of library exceptions is not pinned. The prefix plus a newline is exactly
    // prefix.size() + 1 characters long, so a greater size proves that some message text stands
    // between them.
    if (c.message.empty()) {
      EXPECT_EQ(parsed.out.rfind(prefix, 0), 0u) << parsed.out;
      EXPECT_GT(parsed.out.size(), prefix.size() + 1) << parsed.out;
      EXPECT_EQ(parsed.out.back(), '\n');
    } else {
      EXPECT_EQ(parsed.out, prefix + c.message + "\n");
    }
  }
}

// Two keys are bad, but the failure on acc_width ends the parse before memory_porting is judged.
// Reading memory_porting earlier in FromString would put its message in the output and fail this
// test.
TEST(Orvik2cArch, FirstFailingKeyEndsTheParse) {
  std::string text = FullText(Preset("AXOM180R0003"));
  text = WithLine(text, "acc_width", "acc_width: x");
  text = WithLine(text, "memory_porting", "memory_porting: Bad");
  const Parsed parsed = ParseCapturingStdout(text);
  EXPECT_FALSE(parsed.arch.has_value());
  EXPECT_EQ(parsed.out.find("incorrect memory porting mode"), std::string::npos) << parsed.out;
}

TEST(Orvik2cArch, TextThatIsNoMapIsNotYamlFormat) {
  // A plain scalar, an empty document, a sequence and a null are all valid YAML but not maps. They
  // get their own message, with no leading space and without the caught-exception prefix, and the
  // input text is quoted in full.
  for (const std::string text : {"AXOM180R0003", "", "- a\n- b", "~"}) {
    const Parsed parsed = ParseCapturingStdout(text);
    EXPECT_FALSE(parsed.arch.has_value());
    EXPECT_EQ(parsed.out,
              "ERROR parsing architecture: string '" + text + "' does not have YAML format.\n");
  }
}

// An unclosed brace is a syntax error, and it reaches the caller as an exception instead of an
// empty optional with a printed message. Code that calls FromString on arbitrary text must be
// ready for both outcomes.
TEST(Orvik2cArch, YamlSyntaxErrorLeavesFromString) {
  // Captures by hand because ParseCapturingStdout ends its capture after FromString returns, which
  // does not happen here.
  testing::internal::CaptureStdout();
  EXPECT_THROW(Arch::FromString("{channels: 64"), YAML::ParserException);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Both spellings are present, a_width with 8 and a_widht with 16, put in through one two-line
// replacement. The result 16 shows that the deprecated key overrides the current one, and the
// parse still succeeds with a warning on stdout.
TEST(Orvik2cArch, DeprecatedActivationWidthKeyWinsWithAWarning) {
  const std::string text =
      WithLine(FullText(Preset("AXOM180R0003")), "a_width", "a_width: 8\na_widht: 16");
  const Parsed parsed = ParseCapturingStdout(text);
  ASSERT_TRUE(parsed.arch.has_value());
  EXPECT_EQ(parsed.arch->a_width, 16);
  EXPECT_EQ(parsed.out, " WARNING arch.yaml key 'a_widht' has been deprecated.\n");
}

// 4294967360 is 2^32 + 64, so keeping the low 32 bits leaves 64 with no error. The 64-bit key is
// given 2^33 + 1, which needs 34 bits; cut to 32 bits it would have become 1.
TEST(Orvik2cArch, Int32KeysKeepTheirLow32Bits) {
  const std::string base = FullText(Preset("AXOM180R0003"));
  EXPECT_EQ(Arch::FromString(WithLine(base, "channels", "channels: 4294967360")).value().channels,
            64);
  const Arch negative =
      Arch::FromString(WithLine(base, "max_kernel_side", "max_kernel_side: -3")).value();
  EXPECT_EQ(negative.max_kernel_side, -3);
  // A negative side is accepted by the parser and shows up as an absurd width. Log2Ceil gives 64
  // for a negative number, and this field is one bit wider than that logarithm, just as 255 gives
  // 8 + 1 = 9 in the preset.
  EXPECT_EQ(negative.kernel_side_bits, 65);
  // 64-bit keys keep the whole number.
  EXPECT_EQ(
      Arch::FromString(WithLine(base, "max_data_buffer_size", "max_data_buffer_size: 8589934593"))
          .value()
          .data_buffer_offset_bits,
      34);
}

// The preset's three activation units give 4 banks, while zero units give zero, so the size is 0 *
// 512 = 0. The address width is then 0, as from Log2Ceil, and not the minimum of 1 that Log2Up
// would give. Parsing accepts this record; ValidateForIp is what refuses it on the main IP.
TEST(Orvik2cArch, NoActivationUnitsGiveNoAccumulatorBanks) {
  const Arch a = Arch::FromString(WithLine(FullText(Preset("AXOM180R0003")), "act_unit_count",
                                           "act_unit_count: 0"))
                     .value();
  EXPECT_EQ(a.acc_mem_banks, 0);
  EXPECT_EQ(a.acc_mem_size, 0);
  EXPECT_EQ(a.acc_mem_addr_bits, 0);
}

// The fallback is for a missing key alone. A key that is present with a sequence or an explicit
// null throws BadConversion, so a malformed value is not hidden behind the default.
TEST(Orvik2cArch, GetOptionalReadsScalarsOnly) {
  const YAML::Node node = YAML::Load("a: text\nb: [1]\nc: ~");
  EXPECT_EQ(GetOptional<std::string>(node, "a", "d"), "text");
  EXPECT_EQ(GetOptional<std::string>(node, "missing", "d"), "d");
  EXPECT_THROW(GetOptional<std::string>(node, "b", "d"), YAML::BadConversion);
  EXPECT_THROW(GetOptional<std::string>(node, "c", "d"), YAML::BadConversion);
}

// Log2Ceil and Log2Up agree from 2 upwards in this table and differ at 0 and 1, where Log2Up still
// gives one bit. Log2Floor gives -1 for 0, which callers must not use as a width. For 6 the
// results are 3, 3 and 2, and the 1 << 32 case shows that the argument is not cut to 32 bits.
TEST(Orvik2cArchMath, Table) {
  struct Case {
    int64_t v;
    int32_t ceil;
    int32_t up;
    int32_t floor;
  };
  const Case cases[] = {
      {0, 0, 1, -1}, {1, 0, 1, 0}, {2, 1, 1, 1},       {3, 2, 2, 1},
      {4, 2, 2, 2},  {6, 3, 3, 2}, {4097, 13, 13, 12}, {int64_t{1} << 32, 32, 32, 32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Log2Ceil(c.v), c.ceil) << c.v;
    EXPECT_EQ(Log2Up(c.v), c.up) << c.v;
    EXPECT_EQ(Log2Floor(c.v), c.floor) << c.v;
  }
  // The result fits -1 being read as an unsigned 64-bit number, 2^64 - 1, whose rounded-up
  // logarithm is 64.
  EXPECT_EQ(Log2Ceil(-1), 64);
  // Exact multiples stay as they are and zero stays zero; one past a multiple moves to the next,
  // so 4097 becomes 8192.
  EXPECT_EQ(RoundUpTo(0, 4096), 0);
  EXPECT_EQ(RoundUpTo(1, 4096), 4096);
  EXPECT_EQ(RoundUpTo(4096, 4096), 4096);
  EXPECT_EQ(RoundUpTo(4097, 4096), 8192);
}

// Also backs the rejection cases below: as the main preset passes unchanged, a refusal there is
// due to the one replaced key.
TEST(Orvik2cValidateForIp, PresetsPass) {
  EXPECT_NO_THROW(ValidateForIp(Preset("AXOM180R0003")));
  EXPECT_NO_THROW(ValidateForIp(Preset("AXOM180R0003_R")));
}

// One rejected architecture per rule; the message names the key and its value.
TEST(Orvik2cValidateForIp, RejectsOneTextPerRule) {
  // Starts from the main preset because several rules depend on its other values: 3 activation
  // units, 6 convolution units and no depthwise units.
  const std::string base = FullText(Preset("AXOM180R0003"));
  struct Case {
    const char* line;
    const char* message;
  };
  // The width cases split the rule in two: 12 is positive but no multiple of 8, and -8 is a
  // multiple but not positive. For unit counts, 2 convolution units fall below the 3 activation
  // units, whereas the preset's 0 depthwise units pass because zero is exempt.
  const Case cases[] = {
      {"axi_data_width: 0",
       "architecture key axi_data_width has value 0, which is not a positive multiple of 8"},
      {"axi_data_width: 12",
       "architecture key axi_data_width has value 12, which is not a positive multiple of 8"},
      {"axi_data_width: -8",
       "architecture key axi_data_width has value -8, which is not a positive multiple of 8"},
      {"data_mem_banks: 0", "architecture key data_mem_banks has value 0, which is below 1"},
      {"data_mem_bank_size: 0",
       "architecture key data_mem_bank_size has value 0, which is below 1"},
      {"weight_mem_banks: -1", "architecture key weight_mem_banks has value -1, which is below 1"},
      {"weight_mem_bank_size: 0",
       "architecture key weight_mem_bank_size has value 0, which is below 1"},
      {"acc_mem_bank_size: 0", "architecture key acc_mem_bank_size has value 0, which is below 1"},
      {"act_unit_count: 0", "architecture key act_unit_count has value 0, which is below 1"},
      {"convolution_unit_count: 2",
       "architecture key convolution_unit_count has value 2, which is non-zero and below "
       "act_unit_count (3)"},
      {"depthwise_conv_unit_count: 1",
       "architecture key depthwise_conv_unit_count has value 1, which is non-zero and below "
       "act_unit_count (3)"},
      {"reduction_chain_length: 0",
       "architecture key reduction_chain_length has value 0, which is below 1 with 6 "
       "convolution units"},
      {"channels: 4", "architecture key channels has value 4, which is below 8"},
  };
  for (const Case& c : cases) {
    const std::string line = c.line;
    // value() also asserts that the parser itself takes these numbers; the range rules belong to
    // ValidateForIp, not to FromString.
    const Arch arch =
        Arch::FromString(WithLine(base, line.substr(0, line.find(':')), line)).value();
    // Uses try and catch instead of EXPECT_THROW so that the message can be compared.
    try {
      ValidateForIp(arch);
      // Reached when nothing was thrown; without it an accepted record would let the case pass
      // unnoticed.
      ADD_FAILURE() << "accepted " << line;
    } catch (const std::invalid_argument& e) {
      // Compares the characters of the two C strings, where EXPECT_EQ would compare their
      // addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Sets fields directly on the record, so nothing derived is recomputed. The values 4 for channels
// and 0 for act_unit_count are both refused on the main IP in the test above, yet pass when
// is_reshaper is true.
TEST(Orvik2cValidateForIp, UnitRulesHoldOnTheMainIpOnly) {
  Arch reshaper = Preset("AXOM180R0003_R");
  reshaper.channels = 4;
  reshaper.act_unit_count = 0;
  EXPECT_NO_THROW(ValidateForIp(reshaper));
  // 100 is 12 * 8 + 4, so it breaks the width rule, which holds for both kinds of IP. The record
  // passed just before, so this change alone causes the exception.
  reshaper.axi_data_width = 100;
  EXPECT_THROW(ValidateForIp(reshaper), std::invalid_argument);

  // No convolution units need no reduction chain; no units of a kind is no conflict.
  Arch main = Preset("AXOM180R0003");
  // Both fields are cleared together, since a chain length of 0 is refused while there are
  // convolution units. The count of 0 is below the 3 activation units but falls under the
  // exemption for zero.
  main.convolution_unit_count = 0;
  main.reduction_chain_length = 0;
  EXPECT_NO_THROW(ValidateForIp(main));
}

}  // namespace
}  // namespace nyra::axo
