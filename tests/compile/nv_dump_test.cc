// Debug dumps: hexadecimal text, the per-sub-function folders of a translated function, the
// instruction-stream dump and the I/O description text.
#include "compile/nv_dump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nyra::compile {
namespace {

// Opens in binary mode so that newlines and code bytes are compared exactly as written. A missing
// file yields an empty string, which shows up as a mismatch and not as an exception.
std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> Iota(int n) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
  // The values restart every 16 bytes, so rows of 16 look alike and only their offset column tells
  // them apart.
  for (int i = 0; i < n; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 16);
  return bytes;
}

TEST(DumpAsText, WritesOffsetAndBytesPerLine) {
  const test::TempDir dir;
  const std::vector<std::uint8_t> bytes = Iota(32);
  // 32 bytes at 16 per line give two rows, the second at offset 0x10. Each row ends in a semicolon
  // and a newline.
  DumpAsText(dir.File("a.hex"), bytes.data(), 32, 16);
  EXPECT_EQ(Read(dir.File("a.hex")),
            "00000000/00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F;\n"
            "00000010/00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F;\n");
}

TEST(DumpAsText, RefusesBadSizesAndUnwritableFiles) {
  const test::TempDir dir;
  const std::vector<std::uint8_t> bytes = Iota(8);
  try {
    DumpAsText(dir.File("b.hex"), bytes.data(), 6, 4);
    // Reached only if nothing was thrown; FAIL records a fatal failure and leaves the test.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Assert failed: size % line_width == 0 ");
  }
  // A width of zero has to be caught before the remainder is taken, because size % 0 is undefined.
  EXPECT_THROW(DumpAsText(dir.File("c.hex"), bytes.data(), 8, 0), std::invalid_argument);
  // The refused call with 6 % 4 = 2 must leave no file, so the sizes are checked before the file
  // is opened.
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.hex")));
  try {
    // The folder is not there and DumpAsText does not create it. Only the end of the path is
    // searched for in the message, because the temporary folder's own name varies.
    DumpAsText(dir.File("missing/d.hex"), bytes.data(), 8, 4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/d.hex"), std::string::npos);
  }
}

axo::IoArea Area(std::int32_t start, std::vector<std::int32_t> shape) {
  axo::IoArea area;
  area.start = start;
  area.shape = std::move(shape);
  return area;
}

TEST(DumpInstructions, WritesFourFilesPerSubFunction) {
  const test::TempDir dir;
  axo::Function function;
  axo::Function::SubFunction first;
  first.code = Iota(32);
  // 1*3*4*4 = 48 elements from address 0 end at 0x30, the range shown in the address map.
  first.inputs = {Area(0, {1, 3, 4, 4})};
  first.outputs = {Area(0x40, {2, 3, 4}), Area(0x100, {})};
  // Scratch starts at 0x101, where the last output ends, and runs 0x20 further to 0x121.
  first.spill_size = 0x20;
  axo::Function::SubFunction second;
  second.code = Iota(16);
  // Without inputs the map has no input line, and 0x10 + 4 ends at 0x14. The spill size is left
  // unset, yet the scratch line is still written, as the empty range 14 to 14.
  second.outputs = {Area(0x10, {4})};
  function.subfunctions = {first, second};
  // The folder "out" does not exist yet, so the call has to create it together with one folder per
  // sub-function.
  DumpInstructions(function, dir.path() / "out", "net");

  const std::filesystem::path sub0 = dir.path() / "out" / "net_sub_0";
  EXPECT_EQ(Read(sub0 / "offsets.txt"),
            "------------------- data offsets --------------\ninputOffset = 0\noutputOffset = 0\n");
  EXPECT_EQ(Read(sub0 / "instructions.bin"), std::string(first.code.begin(), first.code.end()));
  EXPECT_EQ(Read(sub0 / "instructions.hex").substr(0, 9), "00000000/");
  // 64 + 24 elements = 0x58; an output with no extents counts one element; scratch follows
  // the last output.
  EXPECT_EQ(Read(sub0 / "address_map.txt"),
            "------------------- address map  --------------\n"
            "rtl_expected_in_addr 00000000 00000030\n"
            "rtl_expected_out_addr 00000040 00000058\n"
            "rtl_expected_out_addr 00000100 00000101\n"
            "scratch_addr 00000101 00000121\n");
  const std::filesystem::path sub1 = dir.path() / "out" / "net_sub_1";
  EXPECT_EQ(Read(sub1 / "address_map.txt"),
            "------------------- address map  --------------\n"
            "rtl_expected_out_addr 00000010 00000014\n"
            "scratch_addr 00000014 00000014\n");
}

TEST(DumpInstructions, KeepsAHostNameInsideTheFolder) {
  const test::TempDir dir;
  axo::Function function;
  function.subfunctions.resize(1);
  DumpInstructions(function, dir.path(), "../up/net");
  // Both dots and both slashes become underscores, so "../up/net" turns into "___up_net". Kept as
  // they are, they would lead out of the given folder.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "___up_net_sub_0"));
}

TEST(SubGraphIoAreaText, PrintsAreasAndOffsets) {
  SubGraphIoArea io;
  IoArea in;
  in.idx = 0;
  in.start = 64;
  // 2*3*4 = 24; the printed range ends at start plus size, 64 + 24 = 88.
  in.size = 24;
  in.shape = ir::Shape({2, 3, 4}, ir::layout::NHW);
  in.qtz_info = {{0.5f, 3}};
  io.inputs = {in};
  // The copy keeps start, size and shape, so the printed outputs differ from the input only in the
  // fields changed below.
  IoArea out = in;
  out.is_internal = true;
  out.idx = 1;
  out.qtz_info.clear();
  io.outputs = {out, out};
  io.offset = {{"a", 1}, {"b", 2}};
  // Filled in although the expected text has no line for it: input shapes are not printed.
  io.input_shapes["a"] = in.shape;
  std::ostringstream text;
  text << io;
  EXPECT_EQ(text.str(),
            "SubGraphIoArea{\n"
            "\tinputs=[{int=0, idx=0, [64 - 88], size=24, qtz_info=[QParam{0.5,3}]}]\n"
            "\toutputs=[{int=1, idx=1, [64 - 88], size=24, qtz_info=[]},"
            "{int=1, idx=1, [64 - 88], size=24, qtz_info=[]}]\n"
            "\toffset=[{a, 1}{b, 2}]\n"
            "\toutput_offset=[]\n"
            "}\n");
}

}  // namespace
}  // namespace nyra::compile
