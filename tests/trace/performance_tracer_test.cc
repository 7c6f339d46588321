// The Paraver trace writer: the worked trace, its edge cases and the default label path the
// simulator plug-ins use.
#include "trace/performance_tracer.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "trace/instr_tracer.h"
#include "trace/paraver_reader.h"

namespace nyra::compile {
namespace {

using instructions::InstrId;

performance_tracer_clock FixedClock(int day, int month, int year, int hour = 12, int minute = 0) {
  return [=] {
    std::tm t{};
    t.tm_mday = day;
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
  };
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr Unit kLoadT0{Module::LOAD_TILE, 0};
constexpr Unit kConv0{Module::CONVOLUTION, 0};

// The file stem is a parameter because one test writes two traces into the same directory and
// compares them.
class PerformanceTracerTest : public ::testing::Test {
 protected:
  std::string Prv(const std::string& stem = "s") const {
    return ReadFile(dir_.path() / (stem + ".trace.prv"));
  }
  std::string Row(const std::string& stem = "s") const {
    return ReadFile(dir_.path() / (stem + ".trace.row"));
  }
  test::ParaverTrace Parsed(const std::string& stem = "s") const {
    return test::ReadParaver(Prv(stem), Row(stem));
  }
  test::TempDir dir_;
};

// Modules are nodes and units are CPUs, sorted by label, so the convolution is CPU 1 although the
// load was recorded first. The units are also the threads of a single task, hence "1(2:1)": two
// threads on node 1. In "1:2:1:1:2:10:18:4", CPU 2 runs thread 2 of task 1 in application 1 from
// 10 to 18 with state 4.
TEST_F(PerformanceTracerTest, WritesTheWorkedTrace) {
  InstrTracer tracer("s", FixedClock(16, 12, 2026));
  tracer.RecordStart(Module::LOAD_TILE, kLoadT0, InstrId(1), 0, 4, 0);
  tracer.RecordEnd(Module::LOAD_TILE, kLoadT0, InstrId(1), 10);
  tracer.RecordStart(Module::CONVOLUTION, kConv0, InstrId(2), 10, 6, 0);
  tracer.RecordEnd(Module::CONVOLUTION, kConv0, InstrId(2), 30);
  tracer.RecordStart(Module::LOAD_TILE, kLoadT0, InstrId(3), 10, 4, 0);
  tracer.RecordEnd(Module::LOAD_TILE, kLoadT0, InstrId(3), 18);
  tracer.Dump(dir_.path(), 30);

  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 12:00):30:2(1,1):1:1(2:1)\n"
            "1:1:1:1:1:10:30:6\n"
            "1:2:1:1:2:0:10:4\n"
            "1:2:1:1:2:10:18:4\n");
  EXPECT_EQ(Row(),
            "LEVEL CPU     SIZE 2\n"
            "Convolution<0>\n"
            "LoadTile<0>\n"
            "\n"
            "LEVEL NODE     SIZE 2\n"
            "Mod::Convolution\n"
            "Mod::LoadTile\n");
  const test::ParaverTrace parsed = Parsed();
  EXPECT_EQ(parsed.records.size(), 3u);
  EXPECT_EQ(parsed.end_time, 30);

  // A second dump rewrites the same files from the unchanged records.
  tracer.Dump(dir_.path(), 30);
  EXPECT_EQ(Parsed().records.size(), 3u);
}

TEST_F(PerformanceTracerTest, OrdersModulesByLabelWithUnknownKindsFirst) {
  InstrTracer tracer("s", FixedClock(5, 3, 2027));
  const Module all[] = {Module::LOAD_WEIGHT, Module::LOAD_TILE,      Module::STORE_TILE,
                        Module::CONVOLUTION, Module::DW_CONVOLUTION, Module::ACTIVATION,
                        Module::PERMUTATOR};
  for (Module m : all) tracer.RecordStart(m, Unit{m, 1}, InstrId(1), 0, 3, 0);
  tracer.Dump(dir_.path(), 1);
  EXPECT_EQ(Prv().substr(0, Prv().find('\n')),
            "#Paraver (5/3/27 at 12:00):1:7(1,1,1,1,1,1,1):1:1(7:1)");
  EXPECT_EQ(Row(),
            "LEVEL CPU     SIZE 7\n"
            "Unknown<1>\n"
            "Act<1>\n"
            "Convolution<1>\n"
            "DepthwiseConv<1>\n"
            "LoadTile<1>\n"
            "LoadWeight<1>\n"
            "StoreTile<1>\n"
            "\n"
            "LEVEL NODE     SIZE 7\n"
            "Mod::???\n"
            "Mod::Act\n"
            "Mod::Convolution\n"
            "Mod::DepthwiseConv\n"
            "Mod::LoadTile\n"
            "Mod::LoadWeight\n"
            "Mod::StoreTile\n");
  Parsed();
}

// Unit 0 has no records but still counts as a CPU, so the record of unit 1 is written on CPU 2.
TEST_F(PerformanceTracerTest, UnitWithoutRecordsIsNumberedAndNamed) {
  InstrTracer tracer("s", FixedClock(16, 12, 2026));
  tracer.AddUnit(Module::CONVOLUTION, Unit{Module::CONVOLUTION, 0});
  tracer.RecordStart(Module::CONVOLUTION, Unit{Module::CONVOLUTION, 1}, InstrId(7), 2, 3, 0);
  tracer.RecordEnd(Module::CONVOLUTION, Unit{Module::CONVOLUTION, 1}, InstrId(7), 5);
  tracer.AddUnit(Module::CONVOLUTION, Unit{Module::CONVOLUTION, 1});  // keeps the record
  tracer.Dump(dir_.path(), 6);
  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 12:00):6:1(2):1:1(2:1)\n"
            "1:2:1:1:2:2:5:3\n");
  EXPECT_EQ(Row(),
            "LEVEL CPU     SIZE 2\nConvolution<0>\nConvolution<1>\n\n"
            "LEVEL NODE     SIZE 1\nMod::Convolution\n");
  Parsed();
}

TEST_F(PerformanceTracerTest, KeepsOverlappingAndRepeatedRecordsAndTheLastEnd) {
  InstrTracer tracer("s", FixedClock(16, 12, 2026));
  tracer.RecordStart(Module::ACTIVATION, Unit{Module::ACTIVATION, 0}, InstrId(4), 0, 3, 0);
  tracer.RecordEnd(Module::ACTIVATION, Unit{Module::ACTIVATION, 0}, InstrId(4), 8);
  tracer.RecordStart(Module::ACTIVATION, Unit{Module::ACTIVATION, 0}, InstrId(4), 5, 4, 0);
  tracer.RecordEnd(Module::ACTIVATION, Unit{Module::ACTIVATION, 0}, InstrId(4), 9);
  // The end is not matched by instruction id: 99 was never started, yet the unit's latest record
  // moves its end from 9 to 12. The earlier record keeps 0 to 8. The data latency of 20 below
  // leaves no mark in the written trace.
  tracer.RecordEnd(Module::ACTIVATION, Unit{Module::ACTIVATION, 0}, InstrId(99), 12);
  tracer.RecordDataLatency(Module::ACTIVATION, Unit{Module::ACTIVATION, 0}, InstrId(4), 20);
  tracer.Dump(dir_.path(), 13);
  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 12:00):13:1(1):1:1(1:1)\n"
            "1:1:1:1:1:0:8:3\n"
            "1:1:1:1:1:5:12:4\n");
}

// The simulators record a start in one call; its trace must be the one the three steps write,
// also for units that start again and for applications above the first.
TEST_F(PerformanceTracerTest, OneCallRecordWritesTheThreeStepsTrace) {
  struct Start {
    Unit unit;
    int id, start, end, data_latency, state, app;
  };
  // The rows mix the cases that could differ: two units start again, instructions 3 and 6 have
  // zero length, and applications 1 and 2 appear between records of application 0.
  const Start starts[] = {
      {kConv0, 1, 0, 8, 9, 3, 0},    {kLoadT0, 2, 0, 4, 5, 1, 0},
      {kConv0, 3, 8, 8, 9, 2, 1},    {Unit{Module::ACTIVATION, 1}, 4, 9, 30, 31, 0, 2},
      {kConv0, 5, 12, 20, 21, 3, 0}, {kLoadT0, 6, 4, 4, 5, 1, 1},
  };
  InstrTracer steps("steps", FixedClock(16, 12, 2026));
  InstrTracer once("once", FixedClock(16, 12, 2026));
  for (const Start& s : starts) {
    steps.RecordStart(s.unit.type, s.unit, InstrId(s.id), s.start, s.state, s.app);
    steps.RecordEnd(s.unit.type, s.unit, InstrId(s.id), s.end);
    steps.RecordDataLatency(s.unit.type, s.unit, InstrId(s.id), s.data_latency);
    // Record takes the end and the data latency before the state, whereas RecordStart takes the
    // state right after the start. The values are plain ints, so a swapped pair would still
    // compile.
    once.Record(s.unit.type, s.unit, InstrId(s.id), s.start, s.end, s.data_latency, s.state, s.app);
  }
  steps.Dump(dir_.path(), 31);
  once.Dump(dir_.path(), 31);
  // The texts can be compared whole because both tracers use the same fixed clock and the tracer's
  // name goes into the file names, not the contents.
  EXPECT_EQ(Prv("once"), Prv("steps"));
  EXPECT_EQ(Row("once"), Row("steps"));
  // Two empty traces would also be equal, so the count proves that the six records were written.
  EXPECT_EQ(Parsed("once").records.size(), 6u);
}

// Neither record gets an end, so each is written with its end equal to its start, 0:0 and 4:4.
// Application 2 makes the header list three applications.
TEST_F(PerformanceTracerTest, ResetKeepsTheHighestApplication) {
  InstrTracer tracer("s", FixedClock(16, 12, 2026));
  tracer.RecordStart(Module::STORE_TILE, Unit{Module::STORE_TILE, 0}, InstrId(1), 0, 3, 2);
  tracer.RecordStart(Module::STORE_TILE, Unit{Module::STORE_TILE, 0}, InstrId(2), 4, 3, 0);
  tracer.Dump(dir_.path(), 5);
  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 12:00):5:1(1):3:1(1:1):1(1:1):1(1:1)\n"
            "1:1:3:1:1:0:0:3\n"
            "1:1:1:1:1:4:4:3\n");
  Parsed();

  // The old unit and its records disappear, but the header keeps three applications although the
  // new record belongs to application 0.
  tracer.Reset();
  tracer.RecordStart(Module::LOAD_WEIGHT, Unit{Module::LOAD_WEIGHT, 0}, InstrId(3), 1, 3, 0);
  tracer.RecordEnd(Module::LOAD_WEIGHT, Unit{Module::LOAD_WEIGHT, 0}, InstrId(3), 2);
  tracer.Dump(dir_.path(), 3);
  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 12:00):3:1(1):3:1(1:1):1(1:1):1(1:1)\n"
            "1:1:1:1:1:1:2:3\n");
  EXPECT_EQ(Row(),
            "LEVEL CPU     SIZE 1\nLoadWeight<0>\n\nLEVEL NODE     SIZE 1\nMod::LoadWeight\n");
}

// Without units the header still has one application with one task, written as "1(0:1)", and the
// row file keeps both level headings with size 0.
TEST_F(PerformanceTracerTest, EmptyTracerWritesEmptyLevels) {
  InstrTracer tracer("s", FixedClock(16, 12, 2026));
  tracer.RecordEnd(Module::CONVOLUTION, kConv0, InstrId(1), 5);  // no record: nothing happens
  tracer.RecordDataLatency(Module::CONVOLUTION, kConv0, InstrId(1), 6);
  tracer.Dump(dir_.path(), 0);
  EXPECT_EQ(Prv(), "#Paraver (16/12/26 at 12:00):0:0():1:1(0:1)\n");
  EXPECT_EQ(Row(), "LEVEL CPU     SIZE 0\n\nLEVEL NODE     SIZE 0\n");
  Parsed();
}

TEST_F(PerformanceTracerTest, UnwritableDirectoryIsNotAnError) {
  InstrTracer tracer("s", FixedClock(16, 12, 2026));
  tracer.RecordStart(Module::CONVOLUTION, kConv0, InstrId(1), 0, 3, 0);
  EXPECT_NO_THROW(tracer.Dump(dir_.path() / "missing", 1));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

// A plug-in's own types: the names come from their stream printers.
enum class SimKind { Conv = 0, Act = 1 };
// The defaulted comparison orders units by type and then by index, which gives the tracer an
// ordering for a type it does not know.
struct SimUnit {
  SimKind type;
  unsigned index;
  friend auto operator<=>(const SimUnit&, const SimUnit&) = default;
};
// The tracer template finds this printer by argument-dependent lookup, so it must stay in the same
// namespace as SimKind. The kind prints its "Mod::" prefix itself; the unit's printer has none.
std::ostream& operator<<(std::ostream& os, SimKind k) {
  return os << (k == SimKind::Conv ? "Mod::Convolution" : "Mod::Act");
}
std::ostream& operator<<(std::ostream& os, const SimUnit& u) {
  return os << (u.type == SimKind::Conv ? "Convolution<" : "Act<") << u.index << ">";
}

// Conv has the lower enum value and is recorded first, yet Act becomes CPU 1, since the printed
// names decide the order. Instruction ids are strings here and do not appear in the trace.
TEST_F(PerformanceTracerTest, PluginTypesNameThemselves) {
  performance_tracer<std::string, SimUnit, SimKind> tracer("sim", FixedClock(1, 1, 2030));
  tracer.RecordStart(SimKind::Conv, SimUnit{SimKind::Conv, 1}, "conv", 0, 2, 0);
  tracer.RecordEnd(SimKind::Conv, SimUnit{SimKind::Conv, 1}, "conv", 7);
  tracer.RecordDataLatency(SimKind::Conv, SimUnit{SimKind::Conv, 1}, "conv", 9);
  tracer.RecordStart(SimKind::Act, SimUnit{SimKind::Act, 0}, "act", 7, 1, 0);
  tracer.RecordEnd(SimKind::Act, SimUnit{SimKind::Act, 0}, "act", 9);
  tracer.Dump(dir_.path(), 10);
  EXPECT_EQ(Prv("sim"),
            "#Paraver (1/1/30 at 12:00):10:2(1,1):1:1(2:1)\n"
            "1:1:1:1:1:7:9:1\n"
            "1:2:1:1:2:0:7:2\n");
  EXPECT_EQ(Row("sim"),
            "LEVEL CPU     SIZE 2\nAct<0>\nConvolution<1>\n\n"
            "LEVEL NODE     SIZE 2\nMod::Act\nMod::Convolution\n");
  Parsed("sim");
}

}  // namespace
}  // namespace nyra::compile
