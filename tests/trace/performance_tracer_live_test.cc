// The buffer liveness trace: the worked trace, bank and memory numbering, and its failures.
#include "trace/performance_tracer_live.h"
#include "support/check_failure.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "trace/buffer_live_tracer.h"
#include "trace/paraver_reader.h"

namespace nyra::compile {
namespace {

using buffer::ABuf;
using buffer::DBuf;
using buffer::WBuf;
using schedule::Instance;
using Location = std::tuple<Memory, int>;

// The tm fields are offset: months count from 0 and years from 1900, so December 2026 is stored as
// 11 and 126.
performance_tracer_clock FixedClock(int day, int month, int year, int hour, int minute) {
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

// A file that cannot be opened reads as an empty string, so the test for missing files asks the
// file system instead.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the state code, the last field of a record: 3 for an ABuf, whose variant index is 2, and 1
// for the other buffers.
std::size_t StateByMemory(Instance i) { return i.id.index() == 2 ? 3 : 1; }

class BufferLiveTracerTest : public ::testing::Test {
 protected:
  BufferLiveTracer tracer_{"b", FixedClock(16, 12, 2026, 9, 5)};

  // The end carries no application. It finds its record by memory, bank and instance, so these
  // must equal the ones given to RecordStart.
  void Live(Memory m, int bank, Instance i, int start, int end, int app = 0) {
    tracer_.RecordStart(m, Location{m, bank}, i, start, app);
    tracer_.RecordEnd(m, Location{m, bank}, i, end);
  }
  std::string Prv() const { return ReadFile(dir_.path() / "b.trace.prv"); }
  std::string Row() const { return ReadFile(dir_.path() / "b.trace.row"); }
  std::string Header() const { return Prv().substr(0, Prv().find('\n')); }
  test::ParaverTrace Parsed() const { return test::ReadParaver(Prv(), Row()); }
  void Dump(int end_time = 10) { tracer_.Dump(dir_.path(), end_time, StateByMemory); }

  test::TempDir dir_;
};

// Labels decide the numbering: ACC_M sorts before DATA_M, so the ABuf recorded last becomes CPU 1.
// Memories are nodes, banks are tasks and instances are threads. In "1:3:1:2:2:2:9:1", CPU 3 is
// thread 2 of task 2 in application 1, live from 2 to 9 with state 1.
TEST_F(BufferLiveTracerTest, WritesTheWorkedTrace) {
  Live(Memory::DATA_MEM, 0, Instance{DBuf{1}, 0}, 0, 5);
  Live(Memory::DATA_MEM, 0, Instance{DBuf{2}, 0}, 2, 9);
  Live(Memory::DATA_MEM, 1, Instance{DBuf{3}, 1}, 1, 4);
  Live(Memory::ACC_MEM, 0, Instance{ABuf{4}, 0}, 3, 8);
  Dump();
  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 9:5):10:2(1,3):1:3(1:1,2:2,1:2)\n"
            "1:1:1:1:1:3:8:3\n"
            "1:2:1:2:1:0:5:1\n"
            "1:3:1:2:2:2:9:1\n"
            "1:4:1:3:1:1:4:1\n");
  EXPECT_EQ(Row(),
            "LEVEL CPU     SIZE 4\n"
            "A0.4|0\n"
            "D0.1|0\n"
            "D0.2|0\n"
            "D0.3|1\n"
            "\n"
            "LEVEL NODE     SIZE 2\n"
            "ACC_M\n"
            "DATA_M\n"
            "\n"
            "LEVEL TASK     SIZE 3\n"
            "GACC_M0\n"
            "GDATA_M0\n"
            "GDATA_M1\n");
  EXPECT_EQ(Parsed().records.size(), 4u);
}

// '?' sorts before the letters, so the memory without a label is node 1. Applications are written
// from 1: the highest one, 2, reads back as 3 and makes the header repeat the five tasks three
// times.
TEST_F(BufferLiveTracerTest, NumbersBanksByMemoryLabel) {
  Live(Memory::WEIGHT_MEM, 1, Instance{WBuf{9}, 0}, 0, 2);
  Live(Memory::DATA_MEM, 0, Instance{DBuf{(int64_t{1} << 32) | 5}, 2}, 1, 3, 2);
  Live(Memory::ACC_MEM, 1, Instance{ABuf{4}, 0}, 2, 4);
  // A bank without records still takes a task number; the header shows it as "0:2", no threads on
  // node 2.
  tracer_.AddUnit(Memory::ACC_MEM, Location{Memory::ACC_MEM, 0});
  Live(static_cast<Memory>(9), 0, Instance{DBuf{7}, 0}, 0, 1);
  Dump(5);
  EXPECT_EQ(Header(),
            "#Paraver (16/12/26 at 9:5):5:4(1,1,1,1):3"
            ":5(1:1,0:2,1:2,1:3,1:4):5(1:1,0:2,1:2,1:3,1:4):5(1:1,0:2,1:2,1:3,1:4)");
  EXPECT_EQ(Row(),
            "LEVEL CPU     SIZE 4\nD0.7|0\nA0.4|0\nD1.5|2\nW0.9|0\n\n"
            "LEVEL NODE     SIZE 4\n???\nACC_M\nDATA_M\nWEIGHT_M\n\n"
            "LEVEL TASK     SIZE 5\nG???0\nGACC_M0\nGACC_M1\nGDATA_M0\nGWEIGHT_M1\n");
  const test::ParaverTrace parsed = Parsed();
  ASSERT_EQ(parsed.records.size(), 4u);
  EXPECT_EQ(parsed.records[2].app, 3);
  EXPECT_EQ(parsed.records[2].task, 4);
}

// The second start of instance 1 moves its start from 2 to 6. An end or a data latency without a
// start makes a record that starts at 0. The latency value 4 does not reach the trace, which shows
// 0:0.
TEST_F(BufferLiveTracerTest, RestartReplacesAndEndCreates) {
  const Location d0{Memory::DATA_MEM, 0};
  tracer_.RecordStart(Memory::DATA_MEM, d0, Instance{DBuf{1}, 0}, 2, 0);
  tracer_.RecordStart(Memory::DATA_MEM, d0, Instance{DBuf{1}, 0}, 6, 0);
  tracer_.RecordEnd(Memory::DATA_MEM, d0, Instance{DBuf{1}, 0}, 8);
  tracer_.RecordEnd(Memory::DATA_MEM, d0, Instance{DBuf{2}, 0}, 4);
  tracer_.RecordDataLatency(Memory::DATA_MEM, d0, Instance{DBuf{3}, 0}, 4);
  Dump();
  EXPECT_EQ(Prv(),
            "#Paraver (16/12/26 at 9:5):10:1(3):1:1(3:1)\n"
            "1:1:1:1:1:6:8:1\n"
            "1:2:1:1:2:0:4:1\n"
            "1:3:1:1:3:0:0:1\n");
  Parsed();
}

// Reset drops the record of DBuf 1 but not the application count, so the header still lists two
// applications.
TEST_F(BufferLiveTracerTest, ResetKeepsTheHighestApplication) {
  Live(Memory::DATA_MEM, 0, Instance{DBuf{1}, 0}, 0, 1, 1);
  tracer_.Reset();
  Live(Memory::DATA_MEM, 0, Instance{DBuf{2}, 0}, 0, 1);
  Dump(2);
  EXPECT_EQ(Header(), "#Paraver (16/12/26 at 9:5):2:1(1):2:1(1:1):1(1:1)");
}

TEST_F(BufferLiveTracerTest, EmptyTracerNeedsNoStates) {
  tracer_.Dump(dir_.path(), 0, std::nullopt);
  EXPECT_EQ(Prv(), "#Paraver (16/12/26 at 9:5):0:0():1:0()\n");
  EXPECT_EQ(Row(), "LEVEL CPU     SIZE 0\n\nLEVEL NODE     SIZE 0\n\nLEVEL TASK     SIZE 0\n");
  Parsed();
}

TEST_F(BufferLiveTracerTest, MissingStatesThrowBeforeAnyFileIsWritten) {
  Live(Memory::DATA_MEM, 0, Instance{DBuf{1}, 0}, 0, 5);
  EXPECT_THROW(tracer_.Dump(dir_.path(), 10, std::nullopt), std::bad_optional_access);
  // An empty std::function still makes the optional hold a value, so the failure moves from
  // reading the optional to calling the function.
  EXPECT_THROW(tracer_.Dump(dir_.path(), 10, std::function<std::size_t(Instance)>()),
               std::bad_function_call);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "b.trace.prv"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "b.trace.row"));
}

TEST_F(BufferLiveTracerTest, UnwritableDirectoryIsNotAnError) {
  Live(Memory::DATA_MEM, 0, Instance{DBuf{1}, 0}, 0, 5);
  EXPECT_NO_THROW(tracer_.Dump(dir_.path() / "missing", 10, StateByMemory));
}

TEST_F(BufferLiveTracerTest, LocationUnderTwoModulesStopsTheProcess) {
  Live(Memory::DATA_MEM, 0, Instance{DBuf{1}, 0}, 0, 5);
  // Numbering expects one position per location, and a bank listed under two memories breaks the
  // count. The expected text is a pattern, hence the escaped plus signs and brackets.
  tracer_.AddUnit(Memory::ACC_MEM, Location{Memory::DATA_MEM, 0});
  EXPECT_CHECK_FAILURE(Dump(), "Check failed: \\+\\+i == locationMap.at\\(location\\)");
}

TEST(TraceMemoryLabel, NamesEveryMemory) {
  const std::pair<int, const char*> cases[] = {{0, "DATA_M"}, {1, "WEIGHT_M"},   {2, "CODE_M"},
                                               {3, "ACC_M"},  {4, "DDR_DATA_M"}, {5, "???"}};
  for (const auto& [value, label] : cases) {
    std::ostringstream os;
    os << static_cast<Memory>(value);
    EXPECT_EQ(os.str(), label) << value;
  }
}

}  // namespace
}  // namespace nyra::compile
