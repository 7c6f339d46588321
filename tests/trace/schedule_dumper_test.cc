// The schedule page: column layout, chart elements, the bank dialog and table, the page file with
// its layers and trace, and a page from a real list schedule.
#include "trace/schedule_dumper.h"
#include "support/check_failure.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include "support/scheduling_code_builder.h"
#include "support/scheduling_random_code.h"
#include "support/temp_dir.h"
#include "trace/paraver_reader.h"
#include "virtual/scheduling/partition.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One unit for each module that gets a column in the chart. Units of MERGE and PERMUTATOR are made
// where a test needs a unit without a column.
constexpr Unit kLoadT0{Module::LOAD_TILE, 0};
constexpr Unit kConv0{Module::CONVOLUTION, 0};
constexpr Unit kDw0{Module::DW_CONVOLUTION, 0};
constexpr Unit kAct0{Module::ACTIVATION, 0};
constexpr Unit kStore0{Module::STORE_TILE, 0};
constexpr Unit kLoadW0{Module::LOAD_WEIGHT, 0};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The element lines of an SVG document.
std::vector<std::string> Elements(const ScheduleDumper& d) {
  // Drawn elements are the lines that begin with a tab, so the enclosing svg tags are left out.
  // Elements come back in drawing order, which lets tests use back() for the latest one.
  std::vector<std::string> out;
  std::istringstream is(d.svg_->doc_.Text());
  std::string line;
  while (std::getline(is, line)) {
    if (!line.empty() && line[0] == '\t') out.push_back(line);
  }
  return out;
}

// Hour and minute stay 0, yet the expected headers read "12:00": midnight is written in
// twelve-hour form.
performance_tracer_clock FixedClock() {
  return [] {
    std::tm t{};
    t.tm_mday = 16;
    t.tm_mon = 11;
    t.tm_year = 126;
    return t;
  };
}

// A schedule built by hand: one unit of each module, instructions with chosen ids.
struct Schedule {
  Arch arch = ArchWithUnits(1, 1, 1, 1, 1, 1);
  Code code;
  ScheduleDumper::DependencyTable successors;
  ScheduleDumper::DependencyTable predecessors;
  ScheduleDumper::SuperConvList super_convs;
  ScheduleDumper::ICGroupList ic_groups;
  std::unordered_map<InstrId, Span> spans;
  std::map<InstrId, Unit> units;

  // Adds an instruction with id 0.low on `unit`, running from start to end.
  template <typename T>
  InstrId Add(T instr, int64_t low, Unit unit, int64_t start, int64_t end) {
    // The id must be set before the insertion, because the code and the tables below are looked up
    // by it. The instruction is a copy, so the caller's object keeps its old id.
    instr.id = InstrId(low);
    code.insertAt(instr, code.program_order.end());
    spans.insert_or_assign(instr.id, Span(start, end));
    units[instr.id] = unit;
    // Indexing creates an empty entry, so an instruction without links is still found in both
    // tables.
    successors[instr.id];
    predecessors[instr.id];
    return instr.id;
  }
  // The two tables mirror each other. An edge entered in one of them alone would make the two
  // directions disagree.
  void Link(InstrId from, InstrId to) {
    successors[from].insert(to);
    predecessors[to].insert(from);
  }
  // Column positions and the vertical scale are fixed when the dumper is built, so a test must set
  // up the architecture and the spans before this call.
  std::unique_ptr<ScheduleDumper> Dumper(const std::string& name = "sub3") {
    return std::make_unique<ScheduleDumper>(name, arch, code, successors, predecessors, super_convs,
                                            ic_groups, spans, units, FixedClock());
  }
};

TEST(ScheduleDumperIdText, PadsTheLowHalfToFourDigits) {
  // The id is split at bit 32: the high half 2 becomes the prefix and the low half 7 becomes
  // "0007". A low half longer than four digits, such as 123456, is kept whole.
  EXPECT_EQ(schedule::to_string(InstrId((int64_t{2} << 32) | 7)), "2.0007");
  EXPECT_EQ(schedule::to_string(InstrId((int64_t{2} << 32) | 123456)), "2.123456");
  EXPECT_EQ(schedule::to_string(InstrId(42)), "0.0042");
}

TEST(ScheduleDumperLayout, OneUnitOfEachModule) {
  Schedule s;
  // The end 1525 is chosen for round numbers: the scale divides by the last end plus one, 1526,
  // which gives exactly 10 pixels per cycle. Later tests add an instruction ending at 1525 for the
  // same reason.
  s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 1525);
  const auto d = s.Dumper();
  // Columns are 4096 units wide. From left to right they are data memory at 0, load, convolution,
  // depthwise, activation, store, load weight and weight memory at 28672. The map lists them in
  // unit order instead, so the positions carry the layout.
  EXPECT_EQ(d->unit_x_, (std::map<Unit, int>{{kLoadW0, 24576},
                                             {kLoadT0, 4096},
                                             {kStore0, 20480},
                                             {kConv0, 8192},
                                             {kDw0, 12288},
                                             {kAct0, 16384}}));
  // The accumulator shares the column of its activation unit, so both start at 16384.
  EXPECT_EQ(d->acc_x_, (std::map<int, int>{{0, 16384}}));
  EXPECT_EQ(d->memory_x_,
            (std::map<Memory, int>{{Memory::DATA_MEM, 0}, {Memory::WEIGHT_MEM, 28672}}));
  // The chart is 1920 pixels wide for 8 columns of 4096 units: 1920 / 32768 = 0.05859375. One
  // column is therefore 240 pixels.
  EXPECT_EQ(d->svg_->sx_, 0.05859375);
  EXPECT_EQ(d->svg_->sy_, 10.0);  // (15360 - 100) / 1526
}

TEST(ScheduleDumperLayout, ActUnitsOwnTheirConvolutionsAndRegions) {
  Schedule s;
  s.arch = ArchWithUnits(2, 2, 2, 1, 1, 1);
  s.arch.acc_mem_size_per_act = 3000;  // regions start at multiples of 4096
  const auto d = s.Dumper();
  // Each activation unit follows its own convolution and depthwise units. The second group starts
  // at 20480, right after activation unit 0, and its activation unit lies two columns further, at
  // 28672.
  EXPECT_EQ(d->unit_x_.at(Unit{Module::CONVOLUTION, 0}), 8192);
  EXPECT_EQ(d->unit_x_.at(Unit{Module::DW_CONVOLUTION, 0}), 12288);
  EXPECT_EQ(d->unit_x_.at(Unit{Module::ACTIVATION, 0}), 16384);
  EXPECT_EQ(d->unit_x_.at(Unit{Module::CONVOLUTION, 1}), 20480);
  EXPECT_EQ(d->unit_x_.at(Unit{Module::ACTIVATION, 1}), 28672);
  // The key is the first accumulator offset of a region and the value is the column of its
  // activation unit.
  EXPECT_EQ(d->acc_x_, (std::map<int, int>{{0, 16384}, {4096, 28672}}));
  EXPECT_EQ(d->svg_->sy_, 15260.0);  // no spans: T = 1

  Schedule no_dw;
  no_dw.arch = ArchWithUnits(2, 0, 1, 1, 1, 1);
  // Without depthwise units no region is entered in the map. Drawing then has to find the
  // activation unit from the offset, as the test of accumulators without a region entry checks.
  EXPECT_TRUE(no_dw.Dumper()->acc_x_.empty());
}

TEST(ScheduleDumperChart, GridHasOneHeaderPerColumn) {
  Schedule s;
  s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 1525);
  auto d = s.Dumper();
  d->DrawGrid();
  const std::vector<std::string> e = Elements(*d);
  // One outline for the whole chart, then a header box, a label and a body box for each of the six
  // unit columns. The two memory areas get no header.
  ASSERT_EQ(e.size(), 1u + 6 * 3);
  EXPECT_EQ(e[0],
            "\t<polygon id=\"\" class=\"\" points=\"0,0 1920,0 1920,15360 0,15360 \" fill=\"none\" "
            "stroke-width=\"1\" stroke=\"rgb(0,0,0)\" />");
  // The load column starts at 4096 * 0.05859375 = 240 and ends at 480. The header takes the top
  // 100 pixels, and this is the 100 added to every y position in the tests below.
  EXPECT_EQ(e[1],
            "\t<polygon id=\"\" class=\"\" points=\"240,0 480,0 480,100 240,100 \" "
            "fill=\"rgb(129,161,193)\" stroke-width=\"1\" stroke=\"rgb(0,0,0)\" />");
  EXPECT_EQ(e[2],
            "\t<text x=\"360\" y=\"50\" text-anchor=\"middle\" fill=\"rgb(0,0,0)\" "
            "font-size=\"30\" font-family=\"Verdana\" >LD0</text>");
  EXPECT_EQ(e[3],
            "\t<polygon id=\"\" class=\"\" points=\"240,100 480,100 480,15360 240,15360 \" "
            "fill=\"none\" stroke-width=\"1\" stroke=\"rgb(0,0,0)\" />");
  std::vector<std::string> labels;
  // Labels are the second element of each group of three after the outline, so they sit at 2, 5, 8
  // and so on.
  for (size_t i = 2; i < e.size(); i += 3) {
    labels.push_back(e[i].substr(e[i].find('>') + 1, e[i].find("</") - e[i].find('>') - 1));
  }
  EXPECT_THAT(labels, ElementsAre("LD0", "C0", "D0", "A0", "SD0", "LW0"));
}

TEST(ScheduleDumperChart, ConvolutionIsTwoHalvesColouredById) {
  Schedule s;
  const InstrId load = s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 9);
  const InstrId conv = s.Add(instructions::Convolution{}, 5, kConv0, 10, 20);
  const InstrId act = s.Add(instructions::ActRegular{}, 6, kAct0, 30, 1525);
  // Id 38 is chosen because it leaves the same remainder as id 5, so the two convolutions must
  // share the colour of their second half.
  const InstrId conv38 = s.Add(instructions::Convolution{}, 38, kConv0, 21, 25);
  s.Link(load, conv);
  s.Link(conv, act);
  auto d = s.Dumper();
  d->DrawInstr(conv);
  d->DrawInstr(conv38);
  const std::vector<std::string> e = Elements(*d);
  ASSERT_EQ(e.size(), 4u);
  // The 240 pixel column from 480 to 720 is split at 600; the left half has a fixed orange. Cycles
  // 10 to 20 give y from 10 * 10 + 100 = 200 to 300. The class lists the instruction itself, then
  // its successor, then its predecessor.
  EXPECT_EQ(e[0],
            "\t<polygon id=\"0.0005\" title=\"0.0005\" class=\"0.0005 0.0006 0.0001 instr \" "
            "points=\"480,200 600,200 600,300 480,300 \" fill=\"rgb(255,165,0)\" "
            "stroke-width=\"1\" stroke=\"rgb(0,0,0)\" />");
  EXPECT_EQ(e[1],
            "\t<polygon id=\"0.0005\" title=\"0.0005\" class=\"0.0005 0.0006 0.0001 instr \" "
            "points=\"600,200 720,200 720,300 600,300 \" fill=\"rgb(255,204,0)\" "
            "stroke-width=\"1\" stroke=\"rgb(0,0,0)\" />");
  EXPECT_THAT(e[3], HasSubstr("fill=\"rgb(255,204,0)\""));  // 38 mod 33 = 5
}

TEST(ScheduleDumperChart, FillsByInstructionKind) {
  Schedule s;
  struct Case {
    InstrId id;
    const char* fill;
  };
  // The rows call Add while the table is being built, so the dumper has to be created after it.
  // LoadTile and DWConvolution share the same grey.
  const Case cases[] = {
      {s.Add(instructions::LoadWeight{}, 1, kLoadW0, 0, 4), "rgb(0,0,255)"},
      {s.Add(instructions::ActRegular{}, 2, kAct0, 5, 9), "rgb(0,255,255)"},
      {s.Add(instructions::ActResidual{}, 3, kAct0, 10, 14), "rgb(0,255,255)"},
      {s.Add(instructions::RunMaxPool{}, 4, kAct0, 15, 19), "rgb(165,42,42)"},
      {s.Add(instructions::LoadTile{}, 5, kLoadT0, 20, 24), "rgb(192,192,192)"},
      {s.Add(instructions::DWConvolution{}, 6, kDw0, 25, 29), "rgb(192,192,192)"},
  };
  auto d = s.Dumper();
  for (const Case& c : cases) {
    d->DrawInstr(c.id);
    EXPECT_THAT(Elements(*d).back(), HasSubstr(std::string("fill=\"") + c.fill + "\""))
        << schedule::to_string(c.id);
  }
  // One element per instruction: unlike Convolution, these kinds are not split into halves.
  EXPECT_EQ(Elements(*d).size(), 6u);
}

TEST(ScheduleDumperChart, MergesAndUnitsWithoutColumnAreNotDrawn) {
  Schedule s;
  const InstrId load = s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 9);
  const InstrId merge = s.Add(instructions::MergeSubTiles{}, 2, Unit{Module::MERGE, 0}, 0, 0);
  const InstrId perm = s.Add(instructions::RunReshaper{}, 3, Unit{Module::PERMUTATOR, 0}, 10, 20);
  s.Link(load, perm);
  auto d = s.Dumper();
  d->InitTracer();
  for (InstrId id : {merge, perm}) {
    d->DrawInstr(id);
    d->DrawInstrId(id);
  }
  d->DrawLink(load, perm);
  // This pair was never linked in the tables. It is passed to reach the case where the consumer
  // has no column; the line above does the same with a real link.
  d->DrawLink(load, merge);
  EXPECT_TRUE(Elements(*d).empty());
}

TEST(ScheduleDumperChart, LabelSitsHalfwayDownOrAtMost120Cycles) {
  Schedule s;
  // The span of 7 cycles is odd, so half of it is rounded down to 3.
  const InstrId short_one = s.Add(instructions::LoadTile{}, 1, kLoadT0, 10, 17);
  // Half of 1000 cycles would be 500, so the limit of 120 applies and the label stays near the top
  // of the long box.
  const InstrId long_one = s.Add(instructions::LoadTile{}, 2, kLoadT0, 100, 1100);
  s.Add(instructions::LoadTile{}, 3, kLoadT0, 1200, 1525);
  auto d = s.Dumper();
  d->DrawInstrId(short_one);
  d->DrawInstrId(long_one);
  const std::vector<std::string> e = Elements(*d);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0],
            "\t<text x=\"360\" y=\"230\" text-anchor=\"middle\" fill=\"rgb(0,0,0)\" "
            "font-size=\"30\" font-family=\"Verdana\" >10/0.0001</text>");  // (10 + 3) * 10 + 100
  EXPECT_THAT(e[1], HasSubstr("y=\"2300\""));  // (100 + 120) * 10 + 100
  EXPECT_THAT(e[1], HasSubstr(">100/0.0002</text>"));
}

TEST(ScheduleDumperChart, LinksLeaveOnTheSideFacingTheConsumer) {
  Schedule s;
  const InstrId w = s.Add(instructions::LoadWeight{}, 1, kLoadW0, 0, 10);
  const InstrId conv = s.Add(instructions::Convolution{}, 2, kConv0, 20, 30);
  const InstrId conv2 = s.Add(instructions::Convolution{}, 3, kConv0, 40, 50);
  const InstrId act = s.Add(instructions::ActRegular{}, 4, kAct0, 60, 1525);
  auto d = s.Dumper();
  // No Link() call is needed: DrawLink takes the pair as given and does not ask the dependency
  // tables.
  d->DrawLink(w, conv);      // to a unit further left
  d->DrawLink(conv, conv2);  // within one column
  d->DrawLink(conv, act);    // to the right
  const std::vector<std::string> e = Elements(*d);
  ASSERT_EQ(e.size(), 3u);
  // LOADW 0 at 24576, CONV 0 at 8192 (+4096 = 12288); 0.05859375 per unit, 10 px per cycle.
  EXPECT_EQ(e[0],
            "\t<line class=\"0.0001 0.0002 link \" x1=\"1440\" y1=\"200\" x2=\"720\" y2=\"300\" "
            "stroke-width=\"1\" stroke=\"rgb(0,0,255)\" />");
  // Within one column the line uses the same sides as a link to the left, so it crosses the column
  // from 480 to 720.
  EXPECT_EQ(e[1],
            "\t<line class=\"0.0002 0.0003 link \" x1=\"480\" y1=\"400\" x2=\"720\" y2=\"500\" "
            "stroke-width=\"1\" stroke=\"rgb(255,165,0)\" />");
  // Going right, it leaves at the right edge, 720, and arrives at the left edge of the activation
  // column, 16384 * 0.05859375 = 960.
  EXPECT_EQ(e[2],
            "\t<line class=\"0.0002 0.0004 link \" x1=\"720\" y1=\"400\" x2=\"960\" y2=\"700\" "
            "stroke-width=\"1\" stroke=\"rgb(255,165,0)\" />");
  // The consumer ends before this producer starts, but the line is still drawn. The link is used
  // just to check the colour, which follows the producer: blue for load weight, orange for
  // convolution, red for activation.
  d->DrawLink(act, conv);
  EXPECT_THAT(Elements(*d).back(), HasSubstr("stroke=\"rgb(255,0,0)\""));
}

TEST(ScheduleDumperChart, GroupBoxes) {
  Schedule s;
  const InstrId conv = s.Add(instructions::Convolution{}, 1, kConv0, 10, 20);
  const InstrId dw = s.Add(instructions::DWConvolution{}, 2, kDw0, 30, 40);
  s.Add(instructions::LoadTile{}, 3, kLoadT0, 50, 1525);
  auto d = s.Dumper();
  // The flag picks the style: true gives a thick outline without a fill, false gives a filled box
  // with a thinner outline.
  d->DrawSuperConv({conv}, true);
  d->DrawSuperConv({conv, dw}, false);
  d->DrawICGroup({dw, conv}, 2);
  // An empty group must add no element, so three boxes remain from four calls.
  d->DrawSuperConv({}, true);
  const std::vector<std::string> e = Elements(*d);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0],
            "\t<polygon id=\"\" class=\"\" points=\"480,200 720,200 720,300 480,300 \" "
            "fill=\"none\" stroke-width=\"3\" stroke=\"rgb(0,128,0)\" />");
  // The box spans both columns, from 480 to the right edge of the depthwise column at 960, and
  // runs from the start at cycle 10 to the end at cycle 40.
  EXPECT_EQ(e[1],
            "\t<polygon id=\"\" class=\"\" points=\"480,200 960,200 960,500 480,500 \" "
            "fill=\"rgb(207,232,223)\" stroke-width=\"2\" stroke=\"rgb(0,255,0)\" />");
  // The vertical range is that of the group's first instruction.
  EXPECT_EQ(e[2],
            "\t<polygon id=\"\" class=\"\" points=\"480,400 960,400 960,500 480,500 \" "
            "fill=\"rgb(255,200,200)\" stroke-width=\"2\" stroke=\"rgb(255,0,255)\" />");
}

TEST(ScheduleDumperChart, LiveRangeColours) {
  Schedule s;
  const InstrId load = s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 9);
  const InstrId load2 = s.Add(instructions::LoadTile{}, 2, kLoadT0, 10, 1525);
  const XBuf green = DBuf{10};
  const XBuf red = DBuf{11};
  const XBuf yellow = WBuf{12};
  const XBuf unplaced = DBuf{13};
  const XBuf acc = ABuf{14};
  const XBuf spill = SBuf{15};
  std::map<XBuf, Span> live{{green, Span(10, 20)},    {red, Span(10, 20)}, {yellow, Span(0, 5)},
                            {unplaced, Span(7, 900)}, {acc, Span(1, 2)},   {spill, Span(1, 2)}};
  // The green and red buffers have the same place and the same span. They differ in the violation
  // set and in their number of producers. The unplaced buffer is missing here on purpose.
  std::map<XBuf, PhysicalBuffer> placed{{green, {Memory::DATA_MEM, 1024, 512}},
                                        {red, {Memory::DATA_MEM, 1024, 512}},
                                        {yellow, {Memory::WEIGHT_MEM, 2048, 1024}},
                                        {acc, {Memory::ACC_MEM, 0, 256}},
                                        {spill, {Memory::DDR_MEM, 0, 16}}};
  std::set<XBuf> violations{red};
  std::map<XBuf, std::vector<InstrId>> producers{
      {green, {load}}, {red, {load, load2}}, {yellow, {}}, {unplaced, {}}};
  std::map<XBuf, std::vector<InstrId>> consumers;
  auto d = s.Dumper();
  // The dumper keeps pointers to these inputs, as the null checks in Dump() show, so the
  // containers must outlive the drawing calls.
  d->WithAllocation(live, placed, violations, producers, consumers);
  for (const auto& entry : live) d->DrawLiveRange(entry.first, entry.second);
  const std::vector<std::string> e = Elements(*d);
  ASSERT_EQ(e.size(), 5u);  // the spill buffer is not drawn
  // In buffer order: green, red, unplaced (data), yellow (weight), acc.
  EXPECT_EQ(e[0],
            "\t<polygon id=\"\" class=\"\" points=\"60,200 90,200 90,300 60,300 \" "
            "fill=\"rgb(0,128,0)\" stroke-width=\"1\" stroke=\"rgb(255,165,0)\" />");
  EXPECT_THAT(e[1], HasSubstr("fill=\"rgb(255,0,0)\""));
  // A buffer without a place gets a bar across the whole chart and beyond it, twice 1920 wide. Its
  // height does not follow its end at 900: it starts at 7 * 10 + 100 = 170 and is 30 cycles tall.
  EXPECT_EQ(e[2],
            "\t<polygon id=\"\" class=\"\" points=\"0,170 3840,170 3840,470 0,470 \" "
            "fill=\"rgb(0,0,0)\" stroke-width=\"1\" stroke=\"rgb(255,0,0)\" />");
  // WEIGHT area at 28672 + 2048.
  EXPECT_EQ(e[3],
            "\t<polygon id=\"\" class=\"\" points=\"1800,100 1860,100 1860,150 1800,150 \" "
            "fill=\"rgb(255,255,0)\" stroke-width=\"1\" stroke=\"rgb(255,165,0)\" />");
  // ACT 0's column at 16384, 4 units per accumulator word.
  EXPECT_EQ(e[4],
            "\t<polygon id=\"\" class=\"\" points=\"960,110 1020,110 1020,120 960,120 \" "
            "fill=\"rgb(255,255,0)\" stroke-width=\"1\" stroke=\"rgb(255,165,0)\" />");
}

TEST(ScheduleDumperChart, AccumulatorWithoutRegionEntryUsesItsActColumn) {
  Schedule s;
  s.arch = ArchWithUnits(2, 0, 2, 1, 1, 1);
  s.arch.acc_mem_size_per_act = 4096;
  s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 1525);
  const XBuf acc = ABuf{1};
  const XBuf outside = ABuf{2};
  std::map<XBuf, Span> live{{acc, Span(0, 1)}, {outside, Span(0, 1)}};
  // With 4096 words per activation unit, offset 4196 belongs to unit 1. Offset 12288 would need
  // unit 3, but the architecture has units 0 and 1.
  std::map<XBuf, PhysicalBuffer> placed{{acc, {Memory::ACC_MEM, 4096 + 100, 10}},
                                        {outside, {Memory::ACC_MEM, 3 * 4096, 10}}};
  std::set<XBuf> none;
  std::map<XBuf, std::vector<InstrId>> empty;
  auto d = s.Dumper();
  ASSERT_TRUE(d->acc_x_.empty());
  d->WithAllocation(live, placed, none, empty, empty);
  for (const auto& entry : live) d->DrawLiveRange(entry.first, entry.second);
  const std::vector<std::string> e = Elements(*d);
  ASSERT_EQ(e.size(), 1u);  // no act unit holds the second offset
  // The position is taken from the layout instead of being written out, and svg::Number gives it
  // the same text form as the chart. The bar starts exactly at the left edge of the unit's column.
  const double x1 = d->unit_x_.at(Unit{Module::ACTIVATION, 1}) * d->svg_->sx_;
  EXPECT_THAT(e[0], HasSubstr("points=\"" + svg::Number(x1) + ","));
}

TEST(ScheduleDumperPage, BankDialog) {
  Schedule s;
  s.arch.weight_mem_banks = 1;
  // With 101 banks the highest index is 100, so one dialog covers the padded labels, such as "03",
  // and a label of three digits.
  s.arch.data_mem_banks = 101;
  s.arch.acc_mem_banks_per_act = 2;
  std::ostringstream os;
  s.Dumper()->DumpBanksDialog(os);
  const std::string t = os.str();
  EXPECT_THAT(t, StartsWith("<div id=\"banks_dlg\" title=\"Memory banks\" style=\"font-size: "
                            "12px; display: none;\">\n"
                            "<div style=\"float:left; width:25%;\">\n<fieldset>\n<legend>Weight "
                            "(r)</legend>\n<input type=\"checkbox\" class=\"membank\" "
                            "id=\"rw0\"><label for=\"rw0\">00</label><br>\n</fieldset>\n</div>\n"));
  // A checkbox id joins the letter of the access, the letter of the memory and the bank number
  // without padding. Padding is applied to the visible label alone.
  EXPECT_THAT(t, HasSubstr("id=\"rd3\"><label for=\"rd3\">03</label><br>\n"));
  EXPECT_THAT(t, HasSubstr("id=\"wd12\"><label for=\"wd12\">12</label><br>\n"));
  EXPECT_THAT(t, HasSubstr("id=\"rd100\"><label for=\"rd100\">100</label><br>\n"));
  EXPECT_THAT(t, HasSubstr("<div style=\"float:right; width:25%;\">\n<fieldset>\n<legend>Data "
                           "(w)</legend>\n"));
  EXPECT_THAT(t, HasSubstr("<legend>Acc (u)</legend>\n<input type=\"checkbox\" "
                           "class=\"membank\" id=\"ua0\"><label for=\"ua0\">00</label><br>\n"
                           "<input type=\"checkbox\" class=\"membank\" id=\"ua1\"><label "
                           "for=\"ua1\">01</label><br>\n</fieldset>\n"));
  EXPECT_THAT(t, HasSubstr("&nbsp;<div align=\"left\">Memory banks per instruction<textarea "
                           "id=\"mbdetails\" rows=\"8\" cols=\"32\" style=\"resize: none;\" "
                           "readonly></textarea></div>\n"));
  EXPECT_THAT(
      t, testing::EndsWith("<div>Vertical stretch<div id=\"zoom_slider\"></div></div></div>\n"));

  // The accumulator banks are counted per activation unit, so without such units their field sets
  // are written but stay empty.
  Schedule no_act;
  no_act.arch = ArchWithUnits(0, 0, 0);
  std::ostringstream empty;
  no_act.Dumper()->DumpBanksDialog(empty);
  EXPECT_THAT(empty.str(), HasSubstr("<legend>Acc (r)</legend>\n</fieldset>\n"));
  EXPECT_THAT(empty.str(), HasSubstr("<legend>Acc (u)</legend>\n</fieldset>\n"));
}

TEST(ScheduleDumperPage, InstructionBankTable) {
  Schedule s;
  const InstrId a = s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 1);
  s.Add(instructions::MergeSubTiles{}, 2, Unit{Module::MERGE, 0}, 0, 0);
  const InstrId c = s.Add(instructions::Convolution{}, 3, kConv0, 2, 3);
  auto d = s.Dumper();
  std::ostringstream without;
  // Before WithBufferMapping the table is written without rows, so the page's script always finds
  // instrBanks defined.
  d->DumpInstrBanks(without);
  EXPECT_EQ(without.str(), "\nlet instrBanks = new Map([\n]);\n");

  // An instruction gets a row when a table mentions it; instruction 2 is in none of them and is
  // left out. Missing entries become -1 because 0 is a real bank, as ra:0 shows for instruction 3.
  const ScheduleDumper::BankTable rw{{c, 2}}, ww, rd{{c, 1}}, wd{{a, 4}}, ra{{c, 0}}, ua{{c, 3}};
  d->WithBufferMapping(rw, ww, rd, wd, ra, ua);
  std::ostringstream with;
  d->DumpInstrBanks(with);
  EXPECT_EQ(with.str(),
            "\nlet instrBanks = new Map([\n"
            "[\"0.0001\",{rw:-1,ww:-1,rd:-1,wd:4,ra:-1,ua:-1}],\n"
            "[\"0.0003\",{rw:2,ww:-1,rd:1,wd:-1,ra:0,ua:3}],\n"
            "]);\n");
}

// A small schedule with every kind of element, dumped as a page.
struct PageFixture : ::testing::Test {
  PageFixture() {
    load = s.Add(instructions::LoadTile{}, 1, kLoadT0, 0, 9);
    weights = s.Add(instructions::LoadWeight{}, 2, kLoadW0, 0, 4);
    conv = s.Add(instructions::Convolution{}, 3, kConv0, 10, 20);
    act = s.Add(instructions::ActRegular{}, 4, kAct0, 21, 30);
    store = s.Add(instructions::StoreTile{}, 5, kStore0, 31, 40);
    s.Link(load, conv);
    s.Link(weights, conv);
    s.Link(conv, act);
    s.Link(act, store);
    s.super_convs.push_back({{conv}, true});
    ic_members = {conv};
    // The group stores the address of ic_members, so the vector is a fixture member and lives as
    // long as the schedule.
    s.ic_groups.push_back({1, &ic_members});
  }
  std::string Page(const std::string& name) const { return ReadFile(name + ".html"); }

  Schedule s;
  InstrId load, weights, conv, act, store;
  std::vector<InstrId> ic_members;
  test::TempDir dir;
};

TEST_F(PageFixture, WritesPageAndTraceIntoTheNamesDirectory) {
  // The directory is made here because the dump does not create one, as the test with an
  // unwritable page shows.
  std::filesystem::create_directory(dir.path() / "out");
  const std::string name = (dir.path() / "out" / "sub3").string();
  auto d = s.Dumper(name);
  d->Dump();
  const std::string page = Page(name);
  EXPECT_THAT(page, StartsWith("<!DOCTYPE html>\n<html lang=\"en\">\n  <head>\n    <meta "
                               "charset=\"UTF-8\">\n"));
  EXPECT_THAT(page, HasSubstr("    <title>Schedule dump</title>\n"));
  EXPECT_THAT(page, HasSubstr("integrity=\"sha384-"));
  // The four layers lie on top of each other. Those with pointer-events set to none let the mouse
  // through, so the instructions in svg2 can react although links are drawn above them. The fourth
  // layer starts hidden.
  EXPECT_THAT(page, HasSubstr("  </head>\n  <body>\n<svg id=\"svg1\" style=\"position:absolute; "
                              "top:0; left:0; width:80%; pointer-events: none\" "
                              "preserveAspectRatio=\"none\" viewBox=\"0 0 1920 15360\" "));
  EXPECT_THAT(page, HasSubstr("</svg>\n<svg id=\"svg2\" style=\"position:absolute; top:0; "
                              "left:0; width:80%\" preserveAspectRatio=\"none\" viewBox"));
  EXPECT_THAT(page, HasSubstr("<svg id=\"svg3\" style=\"position:absolute; top:0; left:0; "
                              "width:80%; pointer-events: none\" preserveAspectRatio"));
  EXPECT_THAT(page, HasSubstr("<svg id=\"svg4\" style=\"position:absolute; top:0; left:0; "
                              "width:80%; pointer-events: none; display: none\" "
                              "preserveAspectRatio"));
  // The layers are embedded in an HTML page, where an XML declaration has no place.
  EXPECT_THAT(page, ::testing::Not(HasSubstr("<?xml")));
  EXPECT_THAT(page, HasSubstr("</svg>\n<div id=\"banks_dlg\""));
  // No buffer mapping was given, so the bank table is empty here.
  EXPECT_THAT(page, HasSubstr("<script type=\"text/javascript\">\n\nlet instrBanks = new Map([\n"
                              "]);\n" +
                              svg_dump_script + "</script>\n</body>\n</html>"));
  EXPECT_THAT(page, testing::EndsWith("</html>"));
  // Layer 2 holds the five instructions (the convolution twice), layer 3 the four links.
  const size_t svg2 = page.find("<svg id=\"svg2\"");
  const size_t svg3 = page.find("<svg id=\"svg3\"");
  const std::string layer2 = page.substr(svg2, svg3 - svg2);
  // One opening line, six elements and one closing line give eight line ends. The elements are
  // four single boxes and the two halves of the convolution.
  EXPECT_EQ(std::count(layer2.begin(), layer2.end(), '\n'), 1 + 6 + 1);
  EXPECT_THAT(page.substr(svg3), HasSubstr("class=\"0.0003 0.0004 link \""));

  EXPECT_TRUE(std::filesystem::exists(dir.path() / "out" / "sub3.schedule.trace.prv"));
  const std::string prv = ReadFile(dir.path() / "out" / "sub3.schedule.trace.prv");
  const std::string row = ReadFile(dir.path() / "out" / "sub3.schedule.trace.row");
  // The end time is the last end plus one, 40 + 1 = 41. Units are numbered by label, so activation
  // comes first although it runs fourth.
  EXPECT_EQ(prv,
            "#Paraver (16/12/26 at 12:00):41:5(1,1,1,1,1):1:1(5:1)\n"
            "1:1:1:1:1:21:30:3\n"
            "1:2:1:1:2:10:20:3\n"
            "1:3:1:1:3:0:9:3\n"
            "1:4:1:1:4:0:4:3\n"
            "1:5:1:1:5:31:40:3\n");
  EXPECT_EQ(row,
            "LEVEL CPU     SIZE 5\nAct<0>\nConvolution<0>\nLoadTile<0>\nLoadWeight<0>\n"
            "StoreTile<0>\n\nLEVEL NODE     SIZE 5\nMod::Act\nMod::Convolution\nMod::LoadTile\n"
            "Mod::LoadWeight\nMod::StoreTile\n");
  test::ReadParaver(prv, row);

  // A second dump writes every record once again, and the same page.
  d->Dump();
  EXPECT_EQ(ReadFile(dir.path() / "out" / "sub3.schedule.trace.prv"), prv);
  EXPECT_EQ(Page(name), page);
}

TEST_F(PageFixture, NameWithoutDirectoryWritesIntoTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back before the checks, which
  // use the path of the temporary directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  s.Dumper("sub3")->Dump();
  std::filesystem::current_path(cwd);
  for (const char* f : {"sub3.html", "sub3.schedule.trace.prv", "sub3.schedule.trace.row"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / f)) << f;
  }
}

TEST_F(PageFixture, UnwritablePageWritesNothing) {
  const std::string name = (dir.path() / "missing" / "sub3").string();
  s.Dumper(name)->Dump();
  // The trace must not appear either: when the page cannot be opened, the dump leaves nothing
  // behind in the parent directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PageFixture, LiveRangesNeedTheOtherAllocationInputs) {
  std::map<XBuf, Span> live{{DBuf{1}, Span(0, 1)}};
  auto d = s.Dumper((dir.path() / "sub3").string());
  // The pointer is set directly because WithAllocation would set the other inputs as well, and the
  // check in Dump() is about a partial set.
  d->live_ranges_ = &live;
  EXPECT_CHECK_FAILURE(d->Dump(),
                       "Check failed: allocation_ != nullptr && solution_violations_ != nullptr && "
                       "producers_ != nullptr && consumers_ != nullptr");
}

TEST(ScheduleDumperPage, NoSpansGiveEndTimeZero) {
  test::TempDir dir;
  Schedule s;
  s.Dumper((dir.path() / "empty").string())->Dump();
  // Without spans the end time is 0, not the last end plus one. The layout uses a height of one
  // cycle in the same case, so its scale does not divide by zero.
  EXPECT_EQ(ReadFile(dir.path() / "empty.schedule.trace.prv"),
            "#Paraver (16/12/26 at 12:00):0:0():1:1(0:1)\n");
}

// The list scheduler's result on a random code, with the inputs a dumper takes.
struct ListSchedule {
  ListSchedule()
      : code(RandomCode(7, 12)),
        arch(ArchWithUnits(2, 0, 1, 2, 1, 1)),
        config(SchedulerConfigOf("{}")),
        tables(code),
        partition(code, "sub_1", arch, config, instance_ids, tables.super_convs, tables.groups,
                  tables.traits) {
    // Scheduling has to run before anything below, since the units are read from the scheduler it
    // leaves in the partition.
    Solution solution = RoundRobinSolution(partition.code_, tables, arch, config, instance_ids, 1);
    partition.Schedule(solution, false);
    const ListScheduler& scheduler = *partition.scheduler_;
    ForEachUnit(arch, [&](const Unit& unit) {
      for (uint32_t pos : scheduler.UnitOf(unit).instrs) {
        // A unit lists its instructions as positions. The table of ids turns each position into
        // the InstrId that the dumper uses as its key.
        units[scheduler.Tables().ids[pos]] = unit;
      }
    });
    // Each instruction gets an entry in both tables, as in Schedule::Add, even if no edge touches
    // it.
    for (InstrId id : code.program_order) {
      successors[id];
      predecessors[id];
    }
    // The partition stores for each instruction the ones that must come before it. The loop turns
    // this around for the successors and copies it for the predecessors.
    for (const auto& entry : partition.precedence_) {
      for (InstrId p : entry.second) {
        successors[p].insert(entry.first);
        predecessors[entry.first].insert(p);
      }
    }
    // Every super convolution is passed with the flag that draws the thick outline. The IC groups
    // stay empty.
    for (const auto& entry : tables.super_convs) super_convs.push_back({entry.second.convs, true});
  }

  // Dumps the schedule as dir/sub_1.
  void Dump(const std::filesystem::path& dir) const {
    // The code comes from the partition, since that is what was scheduled, and the spans come from
    // the same object so that both fit together.
    ScheduleDumper dumper((dir / "sub_1").string(), arch, partition.code_, successors, predecessors,
                          super_convs, ic_groups, partition.InstructionSpan(), units, FixedClock());
    dumper.Dump();
  }

  // Members are built in the order of declaration, and the partition takes the six above it as
  // arguments, so it must stay below them.
  Code code;
  Arch arch;
  SchedulerConfig config;
  IdGen<Instance> instance_ids;
  SuperConvTables tables;
  Partition partition;
  std::map<InstrId, Unit> units;
  ScheduleDumper::DependencyTable successors, predecessors;
  ScheduleDumper::SuperConvList super_convs;
  ScheduleDumper::ICGroupList ic_groups;
};

// Every instruction that runs is drawn, and every one is in the trace.
TEST(ScheduleDumperPage, PageOfAListSchedule) {
  const ListSchedule s;
  test::TempDir dir;
  s.Dump(dir.path());
  const std::string page = ReadFile(dir.path() / "sub_1.html");
  EXPECT_THAT(page, testing::EndsWith("</html>"));
  const test::ParaverTrace trace =
      test::ReadParaver(ReadFile(dir.path() / "sub_1.schedule.trace.prv"),
                        ReadFile(dir.path() / "sub_1.schedule.trace.row"));
  size_t drawn = 0;
  for (InstrId id : s.code.program_order) {
    // Merges are not drawn, so they are neither looked up in the page nor counted against the
    // trace.
    if (std::holds_alternative<instructions::MergeSubTiles>(s.code.instructions.at(id).first)) {
      continue;
    }
    ++drawn;
    // The closing quote is part of the search, so an id cannot match as the beginning of a longer
    // one.
    EXPECT_THAT(page, HasSubstr("id=\"" + schedule::to_string(id) + "\""))
        << schedule::to_string(id);
  }
  EXPECT_EQ(trace.records.size(), drawn);
  int64_t last = 0;
  for (const auto& entry : s.partition.InstructionSpan()) {
    last = std::max(last, entry.second.end);
  }
  EXPECT_EQ(trace.end_time, last + 1);
}

// The RGB(A) pixels of an 8-bit, non-interlaced PNG file; empty when it is not one.
struct Image {
  // Rows are stored from the top without padding, so a row takes width * channels bytes. A failed
  // read keeps the zeros, and callers test the width for it.
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};

uint32_t BigEndian(const std::string& s, size_t at) {
  // Each char goes through uint8_t first: where char is signed, a byte of 0x80 or more would
  // otherwise spread ones over the higher bits. The bytes 0, 0, 3, 232 give 1000. The caller must
  // make sure that four bytes are there.
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(s[at + 3])};
}

Image ReadPng(const std::string& file) {
  Image image;
  // The first byte of the signature is not text, so the letters after it are compared.
  if (file.size() < 8 || file.compare(1, 3, "PNG") != 0) return image;
  std::string idat;
  // A chunk is a length, a type, the data and a checksum, four bytes each apart from the data.
  // That makes 12 bytes around the data, which begins 8 bytes into the chunk. The checksum is
  // skipped, not verified.
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = BigEndian(file, at);
    const std::string type = file.substr(at + 4, 4);
    if (type == "IHDR") {
      image.width = static_cast<int>(BigEndian(file, at + 8));
      image.height = static_cast<int>(BigEndian(file, at + 12));
      const int depth = static_cast<uint8_t>(file[at + 16]);
      const int color = static_cast<uint8_t>(file[at + 17]);
      const int interlace = static_cast<uint8_t>(file[at + 20]);
      // Colour type 2 is RGB and 6 is RGBA. Other types, other depths and interlaced files would
      // need a different row layout, so they give an empty image.
      if (depth != 8 || interlace != 0 || (color != 2 && color != 6)) return Image{};
      image.channels = color == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The compressed data may be spread over several chunks but forms one zlib stream, so it is
      // joined before it is unpacked.
      idat += file.substr(at + 8, length);
    }
    at += 12 + length;
  }
  const size_t stride = static_cast<size_t>(image.width) * image.channels;
  // Every row has one extra byte in front that names its filter.
  std::vector<uint8_t> raw((stride + 1) * image.height);
  uLongf size = raw.size();
  // The size is the room available on entry and the bytes written on return. A stream that unpacks
  // to fewer bytes than the header promises is refused as well.
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) !=
          Z_OK ||
      size != raw.size()) {
    return Image{};
  }
  // Undo the per-row filters (none, sub, up, average, Paeth).
  image.pixels.resize(stride * image.height);
  const int bpp = image.channels;
  for (int y = 0; y < image.height; ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* in = &raw[y * (stride + 1) + 1];
    uint8_t* out = &image.pixels[y * stride];
    // The row above is read from the decoded pixels, not from the raw data, so rows must be
    // handled from the top down.
    const uint8_t* up = y > 0 ? &image.pixels[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // These are the decoded bytes of the same channel to the left, above, and above on the left.
      // Outside the image they count as 0, which covers the first pixel and the first row.
      const int a = i >= static_cast<size_t>(bpp) ? out[i - bpp] : 0;
      const int b = up != nullptr ? up[i] : 0;
      const int c = (up != nullptr && i >= static_cast<size_t>(bpp)) ? up[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4: {
          // The neighbour closest to a + b - c is chosen, and ties go to a, then b. With a = 10, b
          // = 20 and c = 15 the estimate is 15; the distances are 5, 5 and 0, so c is taken.
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default:
          break;
      }
      // The sum wraps at 256, as the format asks: 250 + 10 is stored as 4.
      out[i] = static_cast<uint8_t>(in[i] + predictor);
    }
  }
  return image;
}

// The page opens in a headless browser, without network, and its chart is not blank. Skipped
// where no browser is installed or it cannot take a screenshot here.
TEST(ScheduleDumperPage, BrowserDrawsTheChart) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  const ListSchedule s;
  test::TempDir dir;
  s.Dump(dir.path());
  const std::filesystem::path shot = dir.path() / "shot.png";
  // The browser's sandbox stays on; it refuses to start as root with it, so only root goes
  // without.
  const std::string sandbox = geteuid() == 0 ? "--no-sandbox " : "";
  // The profile lies in the temporary directory, so the run shares no settings with the user's
  // browser. The proxy on the local machine keeps the page's requests off the network, and the
  // output is discarded to keep the test log short.
  const std::string command =
      "chromium --headless " + sandbox +
      "--disable-gpu --disable-quic --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir=" +
      (dir.path() / "profile").string() +
      " --proxy-server=127.0.0.1:9 --window-size=1000,1000 --screenshot=" + shot.string() +
      " file://" + (dir.path() / "sub_1.html").string() + " >/dev/null 2>&1";
  // The exit status alone is not enough: the file must exist too before it can be read.
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(shot)) {
    GTEST_SKIP() << "chromium took no screenshot";
  }
  const Image image = ReadPng(ReadFile(shot));
  // A width of 0 means that the screenshot could not be decoded. Stopping here also keeps the
  // loops below from running over an empty image and blaming the chart.
  ASSERT_GT(image.width, 0);
  // The chart takes the left 80 % of the page; the background there is white.
  size_t drawn = 0;
  for (int y = 0; y < image.height; ++y) {
    // Of 1000 columns, 0 to 799 are scanned, which leaves out the part of the page beside the
    // chart.
    for (int x = 0; x < image.width * 8 / 10; ++x) {
      const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * image.channels];
      // A pixel counts as drawn when one of its colour channels is not full white. Alpha, where
      // present, is ignored.
      if (p[0] != 255 || p[1] != 255 || p[2] != 255) ++drawn;
    }
  }
  // The limit is one percent of the whole screenshot: more than 10000 pixels when it is 1000 by
  // 1000. A few stray pixels are therefore not enough to pass.
  EXPECT_GT(drawn, static_cast<size_t>(image.width * image.height / 100));
}

}  // namespace
}  // namespace nyra::compile::schedule
