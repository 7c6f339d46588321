// The label writers: the hexadecimal field form, one header per stream, the row of every kind
// with a row format, and the errors of kinds without one, of empty address lists and of files
// that cannot be opened.
#include "ip_translate/orvik2c/dump_instruction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace nyra::axo {
namespace {

namespace fs = std::filesystem;

// A file of its own per test, removed afterwards.
class LabelFile : public ::testing::Test {
 protected:
  // GoogleTest builds the fixture while its test is the current one, so current_test_info() is not
  // null here.
  LabelFile() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterized names hold slashes, as in "Kinds/LabelRow" and
    // "FreshStreamGetsTheHeaderThenTheRow/Convolution". Left in, they would make the path point
    // into directories that do not exist.
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    // The process id keeps test processes that run at the same time out of each other's files.
    path_ = fs::temp_directory_path() /
            ("nyra-labels-" + std::to_string(getpid()) + "-" + name + ".txt");
    // A file left under the same name would make a test read old rows. Removing a path that does
    // not exist is not an error.
    fs::remove(path_);
  }
  ~LabelFile() override { fs::remove(path_); }

  // Reads through a second handle, so it sees only what the writing stream has already flushed. A
  // file that does not exist gives an empty string, the same as an empty file.
  std::string Contents() const {
    std::ifstream in(path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The fixture only names the file and never creates it; the first write through a closed stream
  // does.
  fs::path path_;
};

// Each call uses a new stream, so no fill or flag left by one value can affect the next.
std::string HexText(uint32_t value) {
  std::ostringstream os;
  os << Hex32Log{value};
  return os.str();
}

TEST(Hex32Log, WritesEightUpperCaseDigits) {
  // 6699 is 1 * 4096 + 10 * 256 + 2 * 16 + 11, hence 1A2B after four zeros of padding.
  EXPECT_EQ(HexText(6699), "00001A2B");
  EXPECT_EQ(HexText(255), "000000FF");
  EXPECT_EQ(HexText(0), "00000000");
  EXPECT_EQ(HexText(0xFFFFFFFFu), "FFFFFFFF");
}

TEST(Hex32Log, RestoresTheFormatFlagsButNotTheFill) {
  std::ostringstream os;
  // The second 171 comes out in decimal, so the base is back to what it was. The 7 in a field of
  // four comes out as 0007 instead of being padded with spaces, so the '0' fill is still set.
  os << Hex32Log{171} << " " << 171 << " " << std::setw(4) << 7;
  EXPECT_EQ(os.str(), "000000AB 171 0007");
}

// The records of the golden rows: every column holds a value of its own.
Convolution Conv() {
  Convolution r;
  r.output_addr = 6699;
  r.output_height = 4;
  r.output_width = 5;
  r.input_addr = 255;
  r.input_height = 6;
  r.input_width = 7;
  r.input_stride = 8;
  r.top_pad = 1;
  r.left_pad = 2;
  // Five hexadecimal digits, so the row must show 00010000 and a field cut to 16 bits would be
  // noticed.
  r.weight_addr = 0x10000;
  r.kernel_height = 3;
  r.kernel_width = 9;
  r.x_stride = 1;
  r.y_stride = 2;
  r.accumulate = true;
  r.zero_point = 128;
  r.signed_input = false;
  return r;
}

// Copies the fields of Conv(), so the expected row differs from the Convolution row only in the
// kind, the id and the is_fast column that follows the id. A change to a value in Conv() changes
// both golden rows.
DepthwiseConv Depthwise() {
  DepthwiseConv r;
  const Convolution c = Conv();
  r.is_fast = true;
  r.output_addr = c.output_addr;
  r.output_height = c.output_height;
  r.output_width = c.output_width;
  r.input_addr = c.input_addr;
  r.input_height = c.input_height;
  r.input_width = c.input_width;
  r.input_stride = c.input_stride;
  r.top_pad = c.top_pad;
  r.left_pad = c.left_pad;
  r.weight_addr = c.weight_addr;
  r.kernel_height = c.kernel_height;
  r.kernel_width = c.kernel_width;
  r.x_stride = c.x_stride;
  r.y_stride = c.y_stride;
  r.accumulate = c.accumulate;
  r.zero_point = c.zero_point;
  r.signed_input = c.signed_input;
  return r;
}

LoadTile Load() {
  LoadTile r;
  // Only the first address reaches the row, as 00000ABC; the 5 must not appear in it.
  r.local_addr = {0xABC, 5};
  r.ddr_offset = 4096;
  r.tile_height = 4;
  r.tile_width = 5;
  r.tile_depth = 16;
  r.local_stride = 6;
  r.stride = 7;
  r.duplicate = 3;
  r.fp32_to_bf16_en = true;
  r.ch_half = false;
  r.ch_half_zero = true;
  r.dest_mem_type = MemType::WeightMem;
  r.load_idx = ExtMemType::ExtParamBuf;
  return r;
}

StoreTile Store() {
  StoreTile r;
  r.local_addr = 0x20;
  r.ddr_offset = 100;
  r.tile_height = 2;
  r.tile_width = 3;
  // The depth has no column: in the golden row the height 2 and width 3 are followed directly by
  // the stride 4.
  r.tile_depth = 16;
  r.stride = 4;
  return r;
}

BiasAddSetup Bias() {
  BiasAddSetup r;
  r.enable_flag = true;
  r.weight_addr = 64;
  return r;
}

ActivationSetup Activation() {
  ActivationSetup r;
  r.weight_addr = 0x1234;
  r.activation_type = 3;
  return r;
}

RequantizeSetup Requantize() {
  RequantizeSetup r;
  r.slot_selector = 2;
  r.weight_addr = 16;
  // Zero points are expected in the hexadecimal form, so -1 appears as its 32-bit pattern FFFFFFFF
  // and 5 as 00000005.
  r.input_zero_point = -1;
  r.output_zero_point = 5;
  return r;
}

ScaleSetup Scale() {
  ScaleSetup r;
  r.weight_addr = 255;
  r.dimension_selector = 1;
  // Unlike the zero points of Requantize(), the dimension fields are written as signed decimals:
  // -2 and -4 keep their signs in the row.
  r.dimension_start = -2;
  r.dimension_size = 3;
  r.dimension_offset = -4;
  r.bfloat = true;
  return r;
}

RunPipeline Pipeline() {
  RunPipeline r;
  r.pattern_selector = 15;
  // Two outputs, of which the row names only the first, 00000100.
  r.output_addr = {0x100, 0x200};
  r.input0_addr = 0x10;
  r.input0_height = 4;
  r.input0_width = 5;
  r.input1_addr = 0x30;
  r.input1_width = 6;
  r.signed_output = true;
  r.output_stride = 7;
  return r;
}

RunScale ScaleRun() {
  RunScale r;
  r.output_addr = {0x40};
  r.output_height = 8;
  r.output_width = 9;
  r.input_addr = 0x50;
  r.input_stride = 10;
  r.signed_input = false;
  // Set although the row has no column for it: the RunScale row ends with signed_input, the 0
  // after the stride 10.
  r.bf16_enable = true;
  return r;
}

RunMaxPool MaxPool() {
  RunMaxPool r;
  r.output_addr = {0x60};
  r.output_height = 2;
  r.output_width = 3;
  r.input_addr = 0x70;
  r.input_height = 4;
  r.input_width = 5;
  r.input_stride = 6;
  r.top_pad = 1;
  r.left_pad = 0;
  r.pool_height = 3;
  r.pool_width = 7;
  r.x_stride = 2;
  r.y_stride = 9;
  r.pad_value = 128;
  r.signed_input = true;
  return r;
}

MatMulLoadTile MatrixLoad() {
  MatMulLoadTile r;
  r.local_addr = {0x80};
  r.ddr_offset = 512;
  r.input_height = 4;
  r.input_width = 64;
  // The row puts output_stride before input_stride, so these values come out as 8 32. They differ
  // so that swapped columns would fail the test.
  r.input_stride = 32;
  r.output_stride = 8;
  r.matmul_y_offset = 1;
  r.fp32_to_bf16_en = true;
  // Enumerators are written as numbers: this one and the load_idx below are the last two 1s of the
  // row.
  r.dest_mem_type = MemType::WeightMem;
  r.load_idx = ExtMemType::ExtParamBuf;
  return r;
}

MatMulStoreTile MatrixStore() {
  MatMulStoreTile r;
  r.local_addr = 0x90;
  r.ddr_offset = 1024;
  r.height = 2;
  r.width = 16;
  r.input_stride = 16;
  r.output_stride = 32;
  r.matmul_y_offset = 3;
  r.signal_done = true;
  r.bf16_to_fp32_en = false;
  r.src_mem_type = MemType::WeightMem;
  r.store_idx = ExtMemType::ExtParamBuf;
  return r;
}

using Writer = std::function<void(const fs::path&, std::ofstream&)>;

// Hides the record's type behind one function type, so that records of different kinds fit in one
// table of cases. The lambda holds its own copy of the record, because the argument is a temporary
// that is gone long before the test runs.
template <typename R>
Writer Writes(R record, unsigned int id) {
  return [record, id](const fs::path& path, std::ofstream& stream) {
    DumpInstructionAsLabel(path, stream, id, record);
  };
}

// One golden case. The name becomes the test's suffix, so it must be unique and hold only
// characters GoogleTest accepts in test names. The header and row leave out their line ends, which
// the test adds.
struct RowCase {
  const char* name;
  Writer write;
  std::string header;
  std::string row;
};

class LabelRow : public LabelFile, public ::testing::WithParamInterface<RowCase> {};

TEST_P(LabelRow, FreshStreamGetsTheHeaderThenTheRow) {
  const RowCase& c = GetParam();
  std::ofstream stream;
  // The stream is passed in closed, so the call has to open the file at path_ itself and leave it
  // open.
  c.write(path_, stream);
  EXPECT_TRUE(stream.is_open());
  // Rows are flushed as they are written.
  EXPECT_EQ(Contents(), c.header + "\n" + c.row + "\n");
}

// The ids run from 7 to 19 in the order of the cases, so the number after the kind in a mismatched
// row tells which case it came from.
INSTANTIATE_TEST_SUITE_P(
    Kinds, LabelRow,
    ::testing::Values(
        RowCase{"Convolution", Writes(Conv(), 7),
                "Instruction id output_addr output_height output_width input_addr input_height "
                "input_width input_stride top_pad left_pad weight_addr kernel_height kernel_width "
                "x_stride y_stride accumulate zero_point signed_input",
                "Convolution 7 00001A2B 4 5 000000FF 6 7 8 1 2 00010000 3 9 1 2 1 128 0"},
        RowCase{"DepthwiseConv", Writes(Depthwise(), 8),
                "Instruction id is_fast output_addr output_height output_width input_addr "
                "input_height input_width input_stride top_pad left_pad weight_addr kernel_height "
                "kernel_width x_stride y_stride accumulate zero_point signed_input",
                "DepthwiseConv 8 1 00001A2B 4 5 000000FF 6 7 8 1 2 00010000 3 9 1 2 1 128 0"},
        RowCase{"LoadTile", Writes(Load(), 9),
                "Instruction id local_addr ddr_offset tile_height tile_width tile_depth stride",
                "LoadTile 9 00000ABC 4096 4 5 16 6 7 3 1 0 1 1 1"},
        RowCase{"StoreTile", Writes(Store(), 10),
                "Instruction id local_addr ddr_offset tile_height tile_width stride",
                "StoreTile 10 00000020 100 2 3 4"},
        RowCase{"BiasAddSetup", Writes(Bias(), 11), "Instruction id enable_flag weight_addr",
                "BiasAddSetup 11 1 00000040"},
        RowCase{"ActivationSetup", Writes(Activation(), 12),
                "Instruction id weight_addr activation_type", "ActivationSetup 12 00001234 3"},
        RowCase{"RequantizeSetup", Writes(Requantize(), 13),
                "Instruction id slot_selector weight_addr input_zero_point output_zero_point",
                "RequantizeSetup 13 2 00000010 FFFFFFFF 00000005"},
        RowCase{"ScaleSetup", Writes(Scale(), 14),
                "Instruction id weight_addr dimension_selector dimension_start dimension_size "
                "dimension_offset",
                "ScaleSetup 14 000000FF 1 -2 3 -4"},
        RowCase{"RunPipeline", Writes(Pipeline(), 15),
                "Instruction id pattern_selector output_addr input0_addr input0_height "
                "input0_width input1_addr input1_width signed_output output_stride",
                "RunPipeline 15 15 00000100 00000010 4 5 00000030 6 1 7"},
        RowCase{"RunScale", Writes(ScaleRun(), 16),
                "Instruction id output_addr output_height output_width input_addr input_stride "
                "signed_input",
                "RunScale 16 00000040 8 9 00000050 10 0"},
        RowCase{"RunMaxPool", Writes(MaxPool(), 17),
                "Instruction id output_addr output_height output_width input_addr input_height "
                "input_width input_stride top_pad left_pad pool_height pool_width x_stride "
                "y_stride pad_value signed_input",
                "RunMaxPool 17 00000060 2 3 00000070 4 5 6 1 0 3 7 2 9 128 1"},
        RowCase{"MatMulLoadTile", Writes(MatrixLoad(), 18),
                "Instruction id local_addr ddr_offset input_height input_width output_stride "
                "input_stride matmul_y_offset fp32_to_bf16_en dest_mem_type load_idx",
                "MatMulLoadTile 18 00000080 512 4 64 8 32 1 1 1 1"},
        RowCase{"MatMulStoreTile", Writes(MatrixStore(), 19),
                "Instruction id local_addr ddr_offset height width output_stride input_stride "
                "matmul_y_offset signal_done bf16_to_fp32_en src_mem_type store_idx",
                "MatMulStoreTile 19 00000090 1024 2 16 32 16 3 1 0 1 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LabelFile, KindsSharingAStreamShareTheFirstHeader) {
  std::ofstream stream;
  DumpInstructionAsLabel(path_, stream, 1, Bias());
  // The stream is already open, so only the row is added; the column names of RunScale never reach
  // the file.
  DumpInstructionAsLabel(path_, stream, 2, ScaleRun());
  EXPECT_EQ(Contents(),
            "Instruction id enable_flag weight_addr\n"
            "BiasAddSetup 1 1 00000040\n"
            "RunScale 2 00000040 8 9 00000050 10 0\n");
}

TEST_F(LabelFile, OpeningTruncatesAnEarlierFile) {
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the writer opens the file.
  std::ofstream(path_) << "old contents\n";
  std::ofstream stream;
  DumpInstructionAsLabel(path_, stream, 4, Activation());
  EXPECT_EQ(Contents(),
            "Instruction id weight_addr activation_type\nActivationSetup 4 00001234 3\n");
}

// The row stops after its id: no column is written once the first address is missing.
TEST_F(LabelFile, EmptyAddressListThrowsOutOfRange) {
  RunPipeline pipeline = Pipeline();
  pipeline.output_addr.clear();
  std::ofstream stream;
  EXPECT_THROW(DumpInstructionAsLabel(path_, stream, 3, pipeline), std::out_of_range);
  // The exception leaves the row unfinished, so its start may still sit in the stream's buffer;
  // without this flush the comparison could miss it.
  stream.flush();
  EXPECT_EQ(Contents(),
            "Instruction id pattern_selector output_addr input0_addr input0_height "
            "input0_width input1_addr input1_width signed_output output_stride\n"
            "RunPipeline 3");
  // The same stream is used again after the first exception. Here only the exception type is
  // checked, not the contents.
  LoadTile load = Load();
  load.local_addr.clear();
  EXPECT_THROW(DumpInstructionAsLabel(path_, stream, 4, load), std::out_of_range);
}

TEST_F(LabelFile, FileThatCannotBeOpenedThrowsNamingIt) {
  // The fixture has removed path_, so this file's parent directories do not exist, and opening an
  // output stream creates files but not directories.
  const fs::path missing = path_ / "no-such-directory" / "labels.txt";
  std::ofstream stream;
  try {
    DumpInstructionAsLabel(missing, stream, 1, Bias());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(stream.is_open());
}

// Writing a kind without a row format throws and leaves the stream as it was: a closed one
// stays closed (no file appears), an open one keeps its contents.
template <typename R>
void ExpectNoRowFormat(const fs::path& path, std::ofstream& open_stream,
                       const std::string& before) {
  // The same checks run for every kind, so the type name in the trace is what tells which kind a
  // failure belongs to.
  SCOPED_TRACE(typeid(R).name());
  std::ofstream closed;
  try {
    DumpInstructionAsLabel(path.string() + ".unused", closed, 1, R{});
    // Unlike FAIL(), this does not return, so the checks on both streams still run.
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The text of typeid names depends on the compiler, so the expected message is built from
    // typeid instead of being spelled out.
    EXPECT_EQ(std::string(e.what()),
              std::string("DumpInstructionAsLabel not implemented for instr ") + typeid(R).name());
  }
  EXPECT_FALSE(closed.is_open());
  EXPECT_FALSE(fs::exists(path.string() + ".unused"));

  EXPECT_THROW(DumpInstructionAsLabel(path, open_stream, 2, R{}), std::invalid_argument);
  // An error bit left here would also spoil the checks of the next kind, which uses the same
  // stream.
  EXPECT_TRUE(open_stream.good());
  // Pushes out anything written before the exception, so that even part of a row would show up as
  // a difference from `before`.
  open_stream.flush();
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), before);
}

// The fold runs the kinds from left to right on one open stream. Each must leave the file exactly
// as `before` describes it, since the next kind is compared with the same text.
template <typename... R>
void ExpectNoRowFormats(const fs::path& path) {
  std::ofstream stream;
  // A kind that does have a row format opens the stream and gives the file contents to preserve.
  DumpInstructionAsLabel(path, stream, 1, Bias());
  const std::string before = "Instruction id enable_flag weight_addr\nBiasAddSetup 1 1 00000040\n";
  (ExpectNoRowFormat<R>(path, stream, before), ...);
}

TEST_F(LabelFile, KindsWithoutARowFormatThrowInvalidArgument) {
  // The kinds are named explicitly because no argument lets the compiler deduce them. A kind that
  // gains a row format must leave this list and get a RowCase above.
  ExpectNoRowFormats<MatMul, DataMemToAccMem, DataMemToWeightMem, BiasAddSetupBf16, ApproxSetupBf16,
                     ConversionSetupBf16, RunPipelineBf16, MatMulRunPipeline, RunMaxPoolBf16,
                     RunMaxBf16, RunConversion, RunReshaper>(path_);
}

}  // namespace
}  // namespace nyra::axo
