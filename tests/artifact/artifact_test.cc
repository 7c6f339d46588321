// Artifact payloads: exact bytes of every writer, read-back equality, and refusal of
// damaged artifacts with the reader's messages.
#include "artifact/artifact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nyra::axo::Function;
using nyra::compile::ExecutionTarget;
using nyra::compile::Identity;
using nyra::compile::IpArtifactHeader;
using nyra::compile::Module;
using nyra::compile::SimulatorFunctionSerDes;
using nyra::compile::Unit;
using nyra::compile::VerilatorSimulationArch;
using Bytes = std::vector<std::uint8_t>;

// A stream prints a std::uint8_t as a character, hence the int cast, and setw holds for one output
// only, so it is set again for each byte.
std::string Hex(const Bytes& bytes) {
  std::ostringstream out;
  for (std::uint8_t b : bytes)
    out << std::hex << std::setw(2) << std::setfill('0') << int(b) << " ";
  return out.str();
}

// Concatenates byte groups so that expected streams read like their structure.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Str("f") gives BD 01 66: string tag, length, letters. A single length byte is a complete libnop
// integer only up to 127, so this helper fits short texts; longer ones need a wider length
// encoding.
Bytes Str(const std::string& text) {
  Bytes bytes{0xBD, static_cast<std::uint8_t>(text.size())};
  for (char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

// The message of the std::runtime_error that `read` throws, or "" when it does not throw.
std::string ErrorOf(const std::function<void()>& read) {
  try {
    // Exceptions that are not a std::runtime_error, such as std::bad_alloc, pass through and fail
    // the calling test, so its users also pin the exception type.
    read();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Failures that libnop reports carry this prefix before the status text. Failures of the readers'
// own checks, such as a wrong target, are compared without it.
const std::string kStatus = "Assert failed: !status.has_error() Error: Deserialization: ";

Function SmallFunction() {
  Function f;
  nyra::axo::IoArea in{false, true, 0, 64, 16, {1, 2, 3, 4}};
  f.subfunctions.push_back(Function::SubFunction{{0xAA}, {in}, {}, 5});
  f.params = {7, 8};
  f.identities = {Identity{0, 1, 4}};
  return f;
}

// B9 opens a structure and is followed by its member count, BA a list and its element count, BC
// raw bytes and their length. The shape is a vector of 32-bit integers written as little-endian
// bytes, so its length is 4 * 4 = 16 (0x10), not 4. The bytes must change together with
// SmallFunction.
const Bytes kSmallFunction = Cat({
    {0xB9, 0x03},                                                  // Function S(3)
    {0xBA, 0x01},                                                  // subfunctions: 1
    {0xB9, 0x04, 0xBC, 0x01, 0xAA},                                // SubFunction S(4), code
    {0xBA, 0x01, 0xB9, 0x06, 0x00, 0x01, 0x00, 0x40, 0x10},        // inputs: IoArea S(6)
    {0xBC, 0x10, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0},  // rank 4: 16 bytes
    {0xBA, 0x00},                                                  // outputs
    {0x05},                                                        // spill_size
    {0xBC, 0x02, 0x07, 0x08},                                      // params
    {0xBA, 0x01, 0xB9, 0x03, 0x00, 0x01, 0x04},                    // identities
});

// BB opens a map. The pair used as key is written as a list of two elements, not as a structure.
// The scale 0.5f has the bit pattern 0x3F000000, which follows the float tag 88 in little-endian
// order as 00 00 00 3F.
const Bytes kSmallQtzMap = Cat({
    {0xBB, 0x01},  // one entry
    {0xBA, 0x02},
    Str("f"),
    {0x00},                                                        // key ("f", 0)
    {0xBA, 0x01, 0xB9, 0x02, 0x88, 0x00, 0x00, 0x00, 0x3F, 0x03},  // [QParam{0.5, 3}]
});

nyra::execute::QtzMap SmallQtzMap() {
  return {{{"f", 0}, {nyra::ir::QuantizationParameter{0.5f, 3}}}};
}

// An ASSERT returns from this helper alone, not from the calling test. The size checks are ASSERTs
// because the loops index both vectors with one counter. Outputs are compared by count;
// SmallFunction has none.
void ExpectEqual(const Function& a, const Function& b) {
  ASSERT_EQ(a.subfunctions.size(), b.subfunctions.size());
  for (std::size_t i = 0; i < a.subfunctions.size(); ++i) {
    const auto& x = a.subfunctions[i];
    const auto& y = b.subfunctions[i];
    EXPECT_EQ(x.code, y.code);
    EXPECT_EQ(x.spill_size, y.spill_size);
    ASSERT_EQ(x.inputs.size(), y.inputs.size());
    ASSERT_EQ(x.outputs.size(), y.outputs.size());
    for (std::size_t j = 0; j < x.inputs.size(); ++j) {
      EXPECT_EQ(x.inputs[j].is_internal, y.inputs[j].is_internal);
      EXPECT_EQ(x.inputs[j].layout_flag, y.inputs[j].layout_flag);
      EXPECT_EQ(x.inputs[j].idx, y.inputs[j].idx);
      EXPECT_EQ(x.inputs[j].start, y.inputs[j].start);
      EXPECT_EQ(x.inputs[j].size, y.inputs[j].size);
      EXPECT_EQ(x.inputs[j].shape, y.inputs[j].shape);
    }
  }
  EXPECT_EQ(a.params, b.params);
  EXPECT_EQ(a.identities, b.identities);
}

TEST(EmptyArtifact, SmallIntegersGiveSixBytes) {
  const Bytes bytes = nyra::compile::WriteEmptyArtifact(Identity{1, 2, 100});
  EXPECT_EQ(Hex(bytes), Hex({0x04, 0xB9, 0x03, 0x01, 0x02, 0x64}));
  EXPECT_EQ(nyra::compile::ForEmpty(bytes), (Identity{1, 2, 100}));
}

// -65 lies below the one-byte range, which ends at -64, and becomes 84 BF. 200 is above 127 and
// takes 16 bits, 85 C8 00. 70000 is 0x11170 and takes 32 bits, 86 70 11 01 00.
TEST(EmptyArtifact, LargeIntegersUseTheirWiderEncodings) {
  const Bytes bytes = nyra::compile::WriteEmptyArtifact(Identity{-65, 200, 70000});
  EXPECT_EQ(Hex(bytes),
            Hex({0x04, 0xB9, 0x03, 0x84, 0xBF, 0x85, 0xC8, 0x00, 0x86, 0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(nyra::compile::ForEmpty(bytes), (Identity{-65, 200, 70000}));
}

// Both the bytes and the read-back are checked, because a writer and a reader changed in the same
// way would still agree with each other while older artifacts became unreadable.
TEST(IpArtifact, WritesTheIpPayloadValueByValue) {
  IpArtifactHeader header;
  header.target = ExecutionTarget::IP;
  header.batch_cutting_factor = 1;
  header.arch = "a";
  const Bytes bytes =
      nyra::compile::WriteIpArtifact(header, {{"f", SmallFunction()}}, SmallQtzMap());
  const Bytes expected =
      Cat({{0x03, 0x01}, Str("a"), {0xBB, 0x01}, Str("f"), kSmallFunction, kSmallQtzMap});
  EXPECT_EQ(Hex(bytes), Hex(expected));

  const nyra::execute::IpModule module = nyra::compile::ForIP(bytes);
  EXPECT_EQ(module.arch, "a");
  EXPECT_EQ(module.batch_cutting_factor, 1);
  ASSERT_EQ(module.functions.count("f"), 1u);
  ExpectEqual(module.functions.at("f"), SmallFunction());
  ASSERT_EQ(module.qtz_map.size(), 1u);
  const auto& qparams = module.qtz_map.at({"f", 0});
  ASSERT_EQ(qparams.size(), 1u);
  EXPECT_EQ(qparams[0].scale, 0.5f);
  EXPECT_EQ(qparams[0].zero_point, 3);
}

TEST(IpArtifact, VerilatorValuesSitBetweenTargetAndBatchFactor) {
  IpArtifactHeader header;
  header.target = ExecutionTarget::VerilatorSimulator;
  header.verilator_sim_arch = VerilatorSimulationArch::M120;
  header.sim_freq_mhz = 800;
  header.batch_cutting_factor = 2;
  header.arch = "a";
  const Bytes bytes =
      nyra::compile::WriteIpArtifact(header, {{"f", SmallFunction()}}, SmallQtzMap());
  // The header decodes as target 05, simulator architecture 07, frequency 85 20 03 (0x0320 = 800)
  // and batch factor 02.
  const Bytes expected = Cat({{0x05, 0x07, 0x85, 0x20, 0x03, 0x02},
                              Str("a"),
                              {0xBB, 0x01},
                              Str("f"),
                              kSmallFunction,
                              kSmallQtzMap});
  EXPECT_EQ(Hex(bytes), Hex(expected));

  const nyra::execute::IpModule module = nyra::compile::ForIP(bytes);
  EXPECT_EQ(module.batch_cutting_factor, 2);
  ExpectEqual(module.functions.at("f"), SmallFunction());
  const auto settings = nyra::compile::ReadVerilatorSettings(bytes);
  EXPECT_EQ(settings.verilator_sim_arch, VerilatorSimulationArch::M120);
  EXPECT_EQ(settings.sim_freq_mhz, 800);
}

// The comparison drops the target byte from one stream and three bytes, target, simulator
// architecture and frequency, from the other. The offset 3 relies on 100 fitting in one byte; 800
// would take three and make it 5.
TEST(IpArtifact, VerilatorArtifactDiffersFromIpOnlyInItsHeader) {
  IpArtifactHeader ip;
  ip.arch = "arch: x";
  IpArtifactHeader verilator = ip;
  verilator.target = ExecutionTarget::VerilatorSimulator;
  verilator.verilator_sim_arch = VerilatorSimulationArch::K120;
  verilator.sim_freq_mhz = 100;
  const Bytes a = nyra::compile::WriteIpArtifact(ip, {{"f", SmallFunction()}}, SmallQtzMap());
  const Bytes b =
      nyra::compile::WriteIpArtifact(verilator, {{"f", SmallFunction()}}, SmallQtzMap());
  EXPECT_EQ(Bytes(a.begin() + 1, a.end()), Bytes(b.begin() + 3, b.end()));
}

// 87 announces a 64-bit integer in eight little-endian bytes. In wide they hold 3, which fits the
// field although the encoding is wider than needed. In huge the fifth byte is 1, so the value is
// 2^32, and cutting it to 32 bits would silently give 0. The tail adds the architecture and two
// empty maps.
TEST(IpArtifact, AcceptsAWideBatchFactorEncodingButRefusesOneBeyond32Bits) {
  const Bytes tail = Cat({Str("a"), {0xBB, 0x00, 0xBB, 0x00}});
  const Bytes wide = Cat({{0x03, 0x87, 3, 0, 0, 0, 0, 0, 0, 0}, tail});
  EXPECT_EQ(nyra::compile::ForIP(wide).batch_cutting_factor, 3);
  const Bytes huge = Cat({{0x03, 0x87, 0, 0, 0, 0, 1, 0, 0, 0}, tail});
  EXPECT_NE(ErrorOf([&] { nyra::compile::ForIP(huge); }).find("batch_cutting_factor"),
            std::string::npos);
}

TEST(IpArtifact, FirstEntryOfARepeatedKeyWins) {
  Function second = SmallFunction();
  second.params = {9};
  IpArtifactHeader header;
  header.arch = "a";
  Bytes bytes = nyra::compile::WriteIpArtifact(header, {{"f", SmallFunction()}, {"g", second}}, {});
  // Rename "g" to "f": the stream now holds the key "f" twice.
  const Bytes g = Str("g");
  // The pattern is BD 01 67, so at + 2 is the letter itself, past tag and length. "f" stands
  // before "g" in the stream, which makes the function with params {7, 8} the first entry.
  auto at = std::search(bytes.begin(), bytes.end(), g.begin(), g.end());
  ASSERT_NE(at, bytes.end());
  *(at + 2) = 'f';
  const auto module = nyra::compile::ForIP(bytes);
  ASSERT_EQ(module.functions.size(), 1u);
  EXPECT_EQ(module.functions.at("f").params, (Bytes{7, 8}));
}

// This is the compile-side IoArea, which has an element type and quantisation parameters on top of
// the axo members; in the stream it is a structure of eight members instead of six.
SimulatorFunctionSerDes SmallSimFunction() {
  nyra::compile::IoArea in;
  in.is_internal = false;
  in.layout_flag = true;
  in.idx = 1;
  in.start = 2;
  in.size = 3;
  in.dtype = 1;
  in.shape = nyra::ir::Shape({2, 3}, nyra::ir::Layout{'H', 'W'});
  in.qtz_info = {nyra::ir::QuantizationParameter{0.5f, 3}};
  SimulatorFunctionSerDes::SubFunction sub;
  sub.instructions = {{Unit{Module::CONVOLUTION, 0}, {{0x11, 0x22}}}};
  sub.io.inputs = {in};
  sub.io.offset = {{"t", 0}};
  sub.io.input_shapes = {{"t", in.shape}};
  sub.spill_size = 0;
  SimulatorFunctionSerDes f;
  f.subfunctions = {sub};
  return f;
}

// The shape is a structure of four members. It starts with the extents as raw bytes, 2 * 4 = 8 of
// them, and ends with the layout, a nested structure holding the letters.
const Bytes kShape23HW = {0xB9, 0x04, 0xBC, 0x08, 2,    0,    0,    0,    3,   0,
                          0,    0,    0x02, 0x06, 0xB9, 0x01, 0xBC, 0x02, 'H', 'W'};

// Empty lists and maps are not left out: each still writes its tag and a zero count. Dropping one,
// such as output_offset, would make the reader take the next member in its place.
TEST(SimArtifact, WritesTheSimulatorPayloadValueByValue) {
  const Bytes bytes = nyra::compile::WriteSimArtifact(800, 1, "a", {{"f", SmallSimFunction()}});
  const Bytes expected = Cat({
      {0x02, 0x85, 0x20, 0x03, 0x01},
      Str("a"),
      {0xBB, 0x01},
      Str("f"),
      {0xB9, 0x03, 0xBA, 0x01, 0xB9, 0x03},  // SerDes, 1 sub-function
      {0xBB, 0x01, 0xB9, 0x02, 0x03, 0x00, 0xBA, 0x01, 0xBC, 0x02, 0x11, 0x22},  // CONV(0)
      {0xB9, 0x06, 0xBA, 0x01},                                                  // io, 1 input
      {0xB9, 0x08, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01},
      kShape23HW,
      {0xBA, 0x01, 0xB9, 0x02, 0x88, 0x00, 0x00, 0x00, 0x3F, 0x03},
      {0xBA, 0x00},  // outputs
      {0xBB, 0x01},
      Str("t"),
      {0x00},        // offset
      {0xBB, 0x00},  // output_offset
      {0xBB, 0x01},
      Str("t"),
      kShape23HW,                // input_shapes
      {0xBB, 0x00},              // output_shapes
      {0x00},                    // spill_size
      {0xBC, 0x00, 0xBA, 0x00},  // params, identities
  });
  EXPECT_EQ(Hex(bytes), Hex(expected));

  const nyra::execute::SimModule module = nyra::compile::ForSim(bytes);
  EXPECT_EQ(module.arch, "a");
  EXPECT_EQ(module.sim_freq_mhz, 800);
  EXPECT_EQ(module.batch_cutting_factor, 1);
  const nyra::sim::Function& f = module.functions.at("f");
  ASSERT_EQ(f.subfunctions.size(), 1u);
  const auto& sub = f.subfunctions[0];
  EXPECT_EQ(sub.instructions.at(Unit{Module::CONVOLUTION, 0}), (std::vector<Bytes>{{0x11, 0x22}}));
  ASSERT_EQ(sub.inputs.size(), 1u);
  EXPECT_EQ(sub.inputs[0].idx, 1);
  EXPECT_EQ(sub.inputs[0].start, 2);
  EXPECT_EQ(sub.inputs[0].size, 3);
  EXPECT_EQ(sub.inputs[0].dtype, 1);
  EXPECT_EQ(sub.inputs[0].shape.shape, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(sub.inputs[0].qtz_info.size(), 1u);
  EXPECT_TRUE(sub.outputs.empty());
}

// The functions of a Simulator artifact with counts and lengths on both sides of libnop's
// one-byte limits: 200 records in one unit, a 300-byte record, 130 sub-functions.
std::map<std::string, SimulatorFunctionSerDes> LargeSimFunctions() {
  SimulatorFunctionSerDes many = SmallSimFunction();
  SimulatorFunctionSerDes::SubFunction wide = many.subfunctions[0];
  wide.instructions[Unit{Module::ACTIVATION, 1}] = std::vector<Bytes>(200, Bytes{0x7F});
  wide.instructions[Unit{Module::LOAD_TILE, 0}] = {Bytes(300, 0xAB), {}};
  wide.spill_size = 70000;
  many.subfunctions.assign(130, many.subfunctions[0]);
  many.subfunctions[64] = wide;
  many.params = Bytes(150, 0x5A);
  many.identities = {Identity{1, 2, 3}, Identity{4, 5, 6}};
  SimulatorFunctionSerDes none;
  none.params = {1};
  return {{"a", none}, {"b", SmallSimFunction()}, {"c", many}};
}

// Counts precede elements in the encoding, so the stream must be told them early: the number of
// functions in the constructor, that of sub-functions in BeginFunction. The calls then have to
// deliver exactly these numbers, in the order BeginFunction, one AddSubFunction per part,
// EndFunction, with Take after the last function.
TEST(SimArtifactStream, WritesTheBytesOfTheWholeWriter) {
  const std::map<std::string, SimulatorFunctionSerDes> small = {{"f", SmallSimFunction()}};
  const struct {
    const char* name;
    std::map<std::string, SimulatorFunctionSerDes> functions;
  } cases[] = {
      {"no function", {}},
      {"one sub-function", small},
      {"long lists", LargeSimFunctions()},
  };
  for (const auto& c : cases) {
    nyra::compile::SimArtifactStream stream(800, 2, "arch: AXOM180R0003", c.functions.size());
    for (const auto& [name, function] : c.functions) {
      stream.BeginFunction(name, function.subfunctions.size());
      for (const auto& sub : function.subfunctions) stream.AddSubFunction(sub);
      stream.EndFunction(function.params, function.identities);
    }
    EXPECT_EQ(Hex(stream.Take()),
              Hex(nyra::compile::WriteSimArtifact(800, 2, "arch: AXOM180R0003", c.functions)))
        << c.name;
  }
}

// Every payload, for the damage tests.
struct Payload {
  const char* name;
  Bytes bytes;
  std::function<void(const Bytes&)> read;
};

// Ip and Verilator share the reader ForIP but differ in the header, so cuts between the extra
// header values are covered too.
std::vector<Payload> AllPayloads() {
  IpArtifactHeader ip;
  ip.arch = "a";
  IpArtifactHeader verilator = ip;
  verilator.target = ExecutionTarget::VerilatorSimulator;
  verilator.verilator_sim_arch = VerilatorSimulationArch::M120;
  return {
      {"Empty", nyra::compile::WriteEmptyArtifact(Identity{1, 2, 3}),
       [](const Bytes& b) { nyra::compile::ForEmpty(b); }},
      {"Ip", nyra::compile::WriteIpArtifact(ip, {{"f", SmallFunction()}}, SmallQtzMap()),
       [](const Bytes& b) { nyra::compile::ForIP(b); }},
      {"Verilator",
       nyra::compile::WriteIpArtifact(verilator, {{"f", SmallFunction()}}, SmallQtzMap()),
       [](const Bytes& b) { nyra::compile::ForIP(b); }},
      {"Sim", nyra::compile::WriteSimArtifact(800, 1, "a", {{"f", SmallSimFunction()}}),
       [](const Bytes& b) { nyra::compile::ForSim(b); }},
  };
}

// Cuts at different places can fail in different ways, so the loop asks for some error only. The
// exact message is pinned where the reader must run out of input: at the last byte and on empty
// input.
TEST(DamagedArtifact, EveryTruncationIsRefusedAndTheLastByteMissingIsAStreamError) {
  for (const Payload& p : AllPayloads()) {
    SCOPED_TRACE(p.name);
    for (std::size_t n = 0; n < p.bytes.size(); ++n) {
      const Bytes cut(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_NE(ErrorOf([&] { p.read(cut); }), "") << "accepted " << n << " bytes";
    }
    const Bytes short_by_one(p.bytes.begin(), p.bytes.end() - 1);
    EXPECT_EQ(ErrorOf([&] { p.read(short_by_one); }), kStatus + "Stream Error");
    EXPECT_EQ(ErrorOf([&] { p.read({}); }), kStatus + "Stream Error");
  }
}

// The readers stop after the last member and do not look for the end of the input. Each payload is
// taken by value because the loop appends to it.
TEST(DamagedArtifact, TrailingBytesAreIgnored) {
  for (Payload p : AllPayloads()) {
    SCOPED_TRACE(p.name);
    p.bytes.push_back(0xFF);
    EXPECT_EQ(ErrorOf([&] { p.read(p.bytes); }), "");
  }
}

// The messages quote the checked condition, so rewording it in a reader changes them. In
// empty_bytes a structure follows the target where ForIP wants an integer; getting the target
// message instead of a libnop error shows that the check comes first.
TEST(DamagedArtifact, WrongTargetIsReportedBeforeAnyPayloadValue) {
  IpArtifactHeader ip;
  ip.arch = "a";
  const Bytes ip_bytes = nyra::compile::WriteIpArtifact(ip, {}, {});
  const Bytes empty_bytes = nyra::compile::WriteEmptyArtifact(Identity{});
  const Bytes sim_bytes = nyra::compile::WriteSimArtifact(1, 1, "a", {});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForSim(ip_bytes); }),
            "Assert failed: target == ExecutionTarget::Simulator");
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForIP(sim_bytes); }),
            "Assert failed: target == ExecutionTarget::IP || target == "
            "ExecutionTarget::VerilatorSimulator");
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForEmpty(ip_bytes); }),
            "Assert failed: target == ExecutionTarget::Empty");
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForIP(empty_bytes); }),
            "Assert failed: target == ExecutionTarget::IP || target == "
            "ExecutionTarget::VerilatorSimulator");
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ReadVerilatorSettings(ip_bytes); }),
            "Assert failed: target == ExecutionTarget::VerilatorSimulator");
}

TEST(DamagedArtifact, TargetThatIsNoIntegerIsALibnopError) {
  EXPECT_EQ(ErrorOf([] { nyra::compile::ForEmpty(Str("x")); }),
            kStatus + "Unexpected Encoding Type");
}

// The writer stores whatever target the header holds. ForEmpty accepts the target byte, then
// expects the structure tag of an Identity and meets the other header values instead.
TEST(DamagedArtifact, EmptyTargetWithCodeIsNotAnEmptyArtifact) {
  IpArtifactHeader header;
  header.target = ExecutionTarget::Empty;
  header.arch = "a";
  const Bytes bytes = nyra::compile::WriteIpArtifact(header, {{"f", SmallFunction()}}, {});
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForEmpty(bytes); }), kStatus + "Unexpected Encoding Type");
}

// The default header has a target that ForIP accepts and an empty architecture. The writers store
// the empty text; the refusal happens on reading.
TEST(DamagedArtifact, EmptyArchitectureTextIsRefused) {
  IpArtifactHeader header;
  const Bytes ip = nyra::compile::WriteIpArtifact(header, {}, {});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForIP(ip); }), "Assert failed: !arch.empty()");
  const Bytes sim = nyra::compile::WriteSimArtifact(1, 1, "", {});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForSim(sim); }), "Assert failed: !arch.empty()");
}

TEST(DamagedArtifact, WrongMemberCountIsRefused) {
  Bytes bytes = nyra::compile::WriteEmptyArtifact(Identity{1, 2, 3});
  // Byte 0 is the target, byte 1 the structure tag and byte 2 the member count, lowered here from
  // 3 to 2. All three members still follow, so the count alone is at fault.
  bytes[2] = 0x02;
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForEmpty(bytes); }), kStatus + "Invalid Member Count");
}

// The function map is empty and the quantisation map has one entry, whose key says BA 03 where
// kSmallQtzMap has BA 02. Bytes for all three elements are present, so the refusal comes from the
// count and not from missing input.
TEST(DamagedArtifact, QuantisationKeyOfThreeElementsIsRefused) {
  const Bytes bytes = Cat({{0x03, 0x01},
                           Str("a"),
                           {0xBB, 0x00},
                           {0xBB, 0x01},
                           {0xBA, 0x03},
                           Str("f"),
                           {0x00, 0x00},
                           {0xBA, 0x00}});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForIP(bytes); }), kStatus + "Invalid Container Length");
}

// 83 announces an unsigned 64-bit length, here 2^63 - 1, first for a string and then for a map.
// Reserving memory for it would raise std::length_error or std::bad_alloc, which ErrorOf does not
// catch, so the reader has to run into the end of the input first.
TEST(DamagedArtifact, HugeClaimedLengthIsAStreamErrorNotAnAllocation) {
  const Bytes bytes =
      Cat({{0x03, 0x01}, {0xBD, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForIP(bytes); }), kStatus + "Stream Error");
  const Bytes many =
      Cat({{0x03, 0x01}, Str("a"), {0xBB, 0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForIP(many); }), kStatus + "Stream Error");
}

TEST(DamagedArtifact, UnknownElementTypeOfASimulatorAreaIsRefused) {
  SimulatorFunctionSerDes f = SmallSimFunction();
  f.subfunctions[0].io.inputs[0].dtype = 17;
  const Bytes bytes = nyra::compile::WriteSimArtifact(800, 1, "a", {{"f", f}});
  EXPECT_NE(ErrorOf([&] { nyra::compile::ForSim(bytes); }), "");
}

TEST(DamagedArtifact, UnknownUnitKindIsRefused) {
  SimulatorFunctionSerDes f = SmallSimFunction();
  // The writer does not check the kind, and libnop decodes 12 as a plain integer. The refusal is a
  // separate check on the value, which is why its message lacks the kStatus prefix.
  f.subfunctions[0].instructions = {{Unit{static_cast<Module>(12), 0}, {}}};
  const Bytes bytes = nyra::compile::WriteSimArtifact(800, 1, "a", {{"f", f}});
  EXPECT_EQ(ErrorOf([&] { nyra::compile::ForSim(bytes); }),
            "Error: Deserialization: unknown unit kind 12");
}

TEST(ArtifactTarget, ReadsTheLeadingValue) {
  EXPECT_EQ(nyra::compile::ReadArtifactTarget(nyra::compile::WriteEmptyArtifact(Identity{})),
            ExecutionTarget::Empty);
  EXPECT_EQ(nyra::compile::ReadArtifactTarget(nyra::compile::WriteSimArtifact(1, 1, "a", {})),
            ExecutionTarget::Simulator);
}

}  // namespace

namespace {

nyra::compile::InterpreterArtifact SmallInterpreterArtifact() {
  nyra::compile::InterpreterArtifact a;
  a.target = ExecutionTarget::InterpreterHw;
  a.is_orvik1 = true;
  a.cfg = "c";
  // The artifact carries this text as it is: one that names no architecture still has to survive
  // the round trip.
  a.arch = "not an arch";
  nyra::ir::Tensor x;
  x.id = "x";
  a.module.functions["net"].operators.emplace_back(nyra::ir::Var{x});
  return a;
}

// Only the head is spelled out in bytes: target, flag, cfg before arch, then the module with its
// function map and the first name. What follows is covered by writing the read artifact again and
// comparing both streams.
TEST(InterpreterArtifact, LeadsWithTargetFlagAndTheTwoTextsAndReadsBack) {
  const auto artifact = SmallInterpreterArtifact();
  const Bytes bytes = nyra::compile::WriteInterpreterArtifact(artifact);
  const Bytes head =
      Cat({{0x01, 0x01}, Str("c"), Str("not an arch"), {0xB9, 0x01, 0xBB, 0x01}, Str("net")});
  // On a stream shorter than the head, the end iterator built below would lie past the vector's
  // end.
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(Hex(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size()))),
            Hex(head));

  const auto read = nyra::compile::ReadInterpreterArtifact(bytes);
  EXPECT_EQ(read.target, ExecutionTarget::InterpreterHw);
  EXPECT_TRUE(read.is_orvik1);
  EXPECT_EQ(read.cfg, "c");
  EXPECT_EQ(read.arch, "not an arch");
  ASSERT_EQ(read.module.functions.count("net"), 1u);
  const auto& ops = read.module.functions.at("net").operators;
  ASSERT_EQ(ops.size(), 1u);
  // A null pointer means an operator of another kind; the ASSERT keeps the next line from
  // dereferencing it.
  ASSERT_NE(ops[0].get<nyra::ir::Var>(), nullptr);
  EXPECT_EQ(ops[0].get<nyra::ir::Var>()->output.id, "x");
  EXPECT_EQ(Hex(nyra::compile::WriteInterpreterArtifact(read)), Hex(bytes));
}

TEST(InterpreterArtifact, DamageIsRefused) {
  const Bytes bytes = nyra::compile::WriteInterpreterArtifact(SmallInterpreterArtifact());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_NE(ErrorOf([&] { nyra::compile::ReadInterpreterArtifact(cut); }), "") << n;
  }
  EXPECT_EQ(ErrorOf([&] {
              nyra::compile::ReadInterpreterArtifact(nyra::compile::WriteEmptyArtifact(Identity{}));
            }),
            "Assert failed: IsInterpreterTarget(target)");
}

}  // namespace
