// The instruction label tables of the generic IP: files per kind, header lines, row formats.
#include "ip_translate/latest/dump_instruction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nyra::axo {
namespace {

// A path that can't be opened gives an empty string, the same as an empty file, so comparing this
// result with "" can't prove that a file exists. Tests that need that must look at the directory
// itself.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ends with its newline so that rows can be appended directly; RowCases cuts that last character
// off, because LabelRows adds its own. The depthwise table uses the same columns.
const std::string kConvHeader =
    "Instruction id output_addr output_height output_width input_addr input_height input_width"
    " input_stride top_pad left_pad weight_addr kernel_height kernel_width x_stride y_stride"
    " accumulate zero_point signed_input\n";

// Pins the fixed set of files: each one is created even when no instruction of its kind occurs,
// and a file without rows has no header either.
TEST(InstructionLabels, OneConvolutionWritesConvTxtAndElevenEmptyFiles) {
  const test::TempDir tmp;
  DumpInstructionLabel(tmp.path(),
                       {{Unit{Mod::Convolution, 2}, {Convolution{.output_addr = 4096}}}});
  const std::filesystem::path dir = tmp.path() / "instruction_label";
  // Addresses print as eight uppercase hex digits and the other columns here in decimal, so
  // output_addr 4096 becomes 00001000. The fields left out of the initializer show as zeros, and
  // the flags as 0 or 1.
  EXPECT_EQ(ReadFile(dir / "conv.txt"),
            kConvHeader + "Convolution 2 00001000 0 0 00000000 0 0 0 0 0 00000000 0 0 0 0 0 0 0\n");
  // Collecting the names while walking the directory lets the final comparison catch a missing
  // file as well as an unexpected extra one, which checking sizes alone would not.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    names.insert(name);
    if (name == "conv.txt") continue;
    // The size is read from the directory entry instead of through ReadFile, so a file that can't
    // be read isn't taken for an empty one.
    EXPECT_EQ(std::filesystem::file_size(entry.path()), 0u) << name;
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"conv.txt", "dwconv.txt", "load_tile.txt", "store_tile.txt",
                                   "load_weight.txt", "bias_add_setup.txt", "activation_setup.txt",
                                   "requantize_setup.txt", "scale_setup.txt", "run_pipeline.txt",
                                   "run_scale.txt", "run_maxpool.txt"}));
}

// Rows of one kind land in one file whichever unit they come from, under a single header. The id
// column is the unit's index, not a row counter: the two convolutions show 0 and 1, while both
// tile loads of unit 0 show 0.
TEST(InstructionLabels, KindsShareOneTableAcrossUnits) {
  const test::TempDir tmp;
  const Convolution conv{.output_addr = 1,
                         .output_height = 2,
                         .output_width = 3,
                         .input_addr = 0xAB,
                         .kernel_height = 3,
                         .accumulate = true,
                         .zero_point = 9,
                         .signed_input = true};
  // The values 40 to 46 are all different, so a swapped or wrongly chosen column shows up in the
  // row.
  DumpInstructionLabel(tmp.path(), {{Unit{Mod::Convolution, 0}, {conv}},
                                    {Unit{Mod::Convolution, 1}, {Convolution{}}},
                                    {Unit{Mod::LoadTile, 0},
                                     {LoadTile{.local_addr = {40, 50},
                                               .ddr_offset = 41,
                                               .tile_height = 42,
                                               .tile_width = 43,
                                               .tile_depth = 44,
                                               .local_stride = 45,
                                               .stride = 46,
                                               .duplicate = true},
                                      LoadTile{.local_addr = {1}}}}});
  const std::filesystem::path dir = tmp.path() / "instruction_label";
  EXPECT_EQ(ReadFile(dir / "conv.txt"),
            kConvHeader +
                "Convolution 0 00000001 2 3 000000AB 0 0 0 0 0 00000000 3 0 0 0 1 9 1\n"
                "Convolution 1 00000000 0 0 00000000 0 0 0 0 0 00000000 0 0 0 0 0 0 0\n");
  // Only the first local address is printed: {40, 50} gives 00000028, which is 40 in hex. The
  // local_stride of 45 appears nowhere, and the duplicate flag follows the stride after a comma
  // without a name in the header.
  EXPECT_EQ(ReadFile(dir / "load_tile.txt"),
            "Instruction id local_addr ddr_offset tile_height tile_width tile_depth stride\n"
            "LoadTile 0 00000028 41 42 43 44 46, 1\n"
            "LoadTile 0 00000001 0 0 0 0 0, 0\n");
}

// One kind's expected table. Both header and row are held without their newline, and the row must
// carry id 7, the one LabelRows passes.
struct RowCase {
  const char* name;
  LatestIpInstruction instruction;
  std::string header;
  std::string row;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RowCase; failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

// Covers the kinds whose tables the tests above don't spell out. A new column must be added to
// both the header and the row of its case, in the same position.
std::vector<RowCase> RowCases() {
  // The formats differ by column, not by C++ type. Requantize zero points print in hex, so -128
  // stored as uint32_t reads FFFFFF80, while the scale dimensions stay signed decimals such as -2.
  // RunPipeline prints output_stride last although it is set third, and of {21, 99} only 21
  // appears, as 00000015. StoreTile leaves out its local_stride of 9.
  return {
      {"DepthwiseConv", DepthwiseConv{.output_addr = 16, .kernel_width = 3},
       kConvHeader.substr(0, kConvHeader.size() - 1),
       "DepthwiseConv 7 00000010 0 0 00000000 0 0 0 0 0 00000000 0 3 0 0 0 0 0"},
      {"StoreTile",
       StoreTile{.local_addr = 255,
                 .ddr_offset = 1,
                 .tile_height = 2,
                 .tile_width = 3,
                 .local_stride = 9,
                 .stride = 4},
       "Instruction id local_addr ddr_offset tile_height tile_width stride",
       "StoreTile 7 000000FF 1 2 3 4"},
      {"LoadWeight", LoadWeight{.dest_addr = {32, 64}, .ddr_offset = 5, .count = 6},
       "Instruction id dest_addr ddr_offset count", "LoadWeight 7 00000020 5 6"},
      {"BiasAddSetup", BiasAddSetup{.enable_flag = true, .weight_addr = 17},
       "Instruction id enable_flag weight_addr", "BiasAddSetup 7 1 00000011"},
      {"ActivationSetup", ActivationSetup{.weight_addr = 18, .activation_type = 3},
       "Instruction id weight_addr activation_type", "ActivationSetup 7 00000012 3"},
      {"RequantizeSetup",
       RequantizeSetup{.slot_selector = 2,
                       .weight_addr = 19,
                       .input_zero_point = static_cast<uint32_t>(-128),
                       .output_zero_point = 5},
       "Instruction id slot_selector weight_addr input_zero_point output_zero_point",
       "RequantizeSetup 7 2 00000013 FFFFFF80 00000005"},
      {"ScaleSetup",
       ScaleSetup{.weight_addr = 20,
                  .dimension_selector = 1,
                  .dimension_start = -2,
                  .dimension_size = 3,
                  .dimension_offset = -4},
       "Instruction id weight_addr dimension_selector dimension_start dimension_size "
       "dimension_offset",
       "ScaleSetup 7 00000014 1 -2 3 -4"},
      {"RunPipeline",
       RunPipeline{.pattern_selector = 13,
                   .output_addr = {21, 99},
                   .output_stride = 8,
                   .input0_addr = 22,
                   .input0_height = 2,
                   .input0_width = 3,
                   .input1_addr = 23,
                   .input1_height = 4,
                   .input1_width = 5,
                   .signed_output = true},
       "Instruction id pattern_selector output_addr input0_addr input0_height input0_width "
       "input1_addr input1_height input1_width signed_output output_stride",
       "RunPipeline 7 13 00000015 00000016 2 3 00000017 4 5 1 8"},
      {"RunScale",
       RunScale{.output_addr = {24},
                .output_height = 2,
                .output_width = 3,
                .input_addr = 25,
                .input_stride = 6,
                .signed_input = true},
       "Instruction id output_addr output_height output_width input_addr input_stride "
       "signed_input",
       "RunScale 7 00000018 2 3 00000019 6 1"},
      {"RunMaxPool",
       RunMaxPool{.output_addr = {26},
                  .output_height = 1,
                  .output_width = 2,
                  .input_addr = 27,
                  .input_height = 3,
                  .input_width = 4,
                  .input_stride = 5,
                  .top_pad = 6,
                  .left_pad = 7,
                  .pool_height = 8,
                  .pool_width = 9,
                  .x_stride = 10,
                  .y_stride = 11,
                  .pad_value = 12,
                  .signed_input = false},
       "Instruction id output_addr output_height output_width input_addr input_height "
       "input_width input_stride top_pad left_pad pool_height pool_width x_stride y_stride "
       "pad_value signed_input",
       "RunMaxPool 7 0000001A 1 2 0000001B 3 4 5 6 7 8 9 10 11 12 0"},
  };
}

class LabelRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(LabelRows, FollowTheirKindsTable) {
  const test::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "labels.txt";
  // Left unopened on purpose: the dump function opens it at the path when it writes the first row,
  // and that is also when the header goes out.
  std::ofstream stream;
  // The visit hands over the concrete instruction type, which selects the table to write.
  std::visit([&](const auto& i) { DumpInstructionAsLabel(path, stream, 7, i); },
             GetParam().instruction);
  // Closing flushes the buffered row; reading the file before this could find it empty or cut
  // short.
  stream.close();
  EXPECT_EQ(ReadFile(path), GetParam().header + "\n" + GetParam().row + "\n");
}

// GoogleTest requires these suffixes to be unique and made of letters, digits or underscores, so
// each case name must keep to that.
INSTANTIATE_TEST_SUITE_P(InstructionLabels, LabelRows, ::testing::ValuesIn(RowCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A default RunScale has no output address, and the column needs the first element. The exception
// passes through the whole dump instead of the row being skipped.
TEST(InstructionLabels, EmptyAddressListEndsTheDump) {
  const test::TempDir tmp;
  EXPECT_THROW(DumpInstructionLabel(tmp.path(), {{Unit{Mod::Act, 0}, {RunScale{}}}}),
               std::out_of_range);
}

// A row is written as its columns are read: the columns before an empty address list stay in
// the file (the second generation's rows stop at their id instead).
TEST(InstructionLabels, EmptyAddressListKeepsTheColumnsBeforeIt) {
  const test::TempDir tmp;
  const std::filesystem::path path = tmp.path() / "labels.txt";
  // Both calls below share this stream, so the second one finds it already open and writes no
  // header, even though its kind is a different one.
  std::ofstream stream;
  EXPECT_THROW(DumpInstructionAsLabel(path, stream, 3, RunPipeline{.pattern_selector = 5}),
               std::out_of_range);
  // The address is the first column after the id, so the throw comes before tile_height is reached
  // and the 2 never shows up in the file.
  EXPECT_THROW(DumpInstructionAsLabel(path, stream, 4, LoadTile{.tile_height = 2}),
               std::out_of_range);
  stream.close();
  // The failed row gets neither a newline nor the separator before its missing address, so the
  // next row starts right behind the 5.
  EXPECT_EQ(ReadFile(path),
            "Instruction id pattern_selector output_addr input0_addr input0_height input0_width "
            "input1_addr input1_height input1_width signed_output output_stride\n"
            "RunPipeline 3 5LoadTile 4");
}

// Rows mix hex addresses and decimal sizes on one stream, so the hex format must not outlast its
// value. If it did, the 31 after it would print as 1F.
TEST(InstructionLabels, HexRestoresTheStreamFlags) {
  std::ostringstream os;
  os << Hex32Log{0x1F} << " " << 31;
  EXPECT_EQ(os.str(), "0000001F 31");
}

}  // namespace
}  // namespace nyra::axo
