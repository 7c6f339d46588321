// The weight-compression report: exact table text, the size units and what gets logged.
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/arch.h"
#include "virtual/parameter/pass_compute_parameters.h"
#include "virtual/parameter/subgraph_parameters.h"

namespace nyra::compile {
namespace {

using parameter::ActRegularParameter;
using parameter::Orvik2ConvParameter;
using parameter::WeightPackInfo;

const std::string kBorder =
    "+-----------------------+----------+------------+------------+---------------+----------+\n";
const std::string kHeader =
    "|               Node ID | Can Pack |  Orig Size |  Pack Size | Packing Ratio |   Data % |\n";

Arch Preset() { return *Arch::FromString("arch: AXOM180R0002"); }  // 64 channels

// The value moves up a unit only when it exceeds 1000, so exactly 1000 stays "1000.00 B" and
// 1000000 stays "1000.00 KB", while 1001 becomes "1.00 KB".
TEST(DisplaySize, ScalesBySteps) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00 B"},
      {999, "999.00 B"},
      {1000, "1000.00 B"},
      {1001, "1.00 KB"},
      {1234, "1.23 KB"},
      {1000000, "1000.00 KB"},
      {4500000, "4.50 MB"},
      {uint64_t{7} * 1000 * 1000 * 1000, "7.00 GB"},
      {uint64_t{2500} * 1000 * 1000 * 1000, "2.50 TB"},
      {uint64_t{5} * 1000 * 1000 * 1000 * 1000 * 1000, "5000.00 TB"},  // the units end at TB
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(DisplaySize(bytes), text) << bytes;
}

// Fills just the fields that the report tests vary; the weight blob stays empty, so the printed
// sizes must come from the row counts.
Orvik2ConvParameter Record(bool can_pack, std::vector<WeightPackInfo> info, uint64_t used,
                           uint64_t total) {
  Orvik2ConvParameter record;
  record.can_pack = can_pack;
  record.pack_info = std::move(info);
  record.sparsity = {.used = used, .total = total};
  return record;
}

NodeParameterMap TwoConvolutions() {
  NodeParameterMap params;
  // Inserted before conv_a but reported after it, because the rows follow the map's id order.
  params["conv_b"] = Record(false, {{.rows = 576}}, 36864, 36864);
  params["conv_a"] = Record(true,
                            {{.packed = true,
                              .type = sparse::PackingType::UNALIGNED,
                              .method = sparse::PackingMethod::INDEX,
                              .packed_rows = 11,
                              .rows = 64},
                             {.packed_rows = 40, .rows = 64}},  // not packed: rows count
                            3000, 8192);
  params["act"] = ActRegularParameter{};
  return params;
}

TEST(WeightCompressionReport, ListsEverySecondGenerationRecordAndTheTotal) {
  // Sizes are rows * 64 channels. conv_a has (64 + 64) * 64 = 8192 bytes originally and (11 + 64)
  // * 64 = 4800 packed, or 58.59%. The total's data share is weighted by counts, (3000 + 36864) /
  // 45056 = 88.48%, not an average of the two rows. One packable record is enough for can_pack to
  // be true.
  const auto [can_pack, text] = BuildWeightCompressionReport(TwoConvolutions(), Preset());
  EXPECT_TRUE(can_pack);
  EXPECT_EQ(text,
            kBorder + kHeader + kBorder +
                "|                conv_a |     TRUE |    8.19 KB |    4.80 KB |        58.59% |  "
                "36.62 % |\n"
                "|                conv_b |    FALSE |   36.86 KB |   36.86 KB |       100.00% | "
                "100.00 % |\n" +
                kBorder +
                "|           TOTAL Graph |          |   45.06 KB |   41.66 KB |        92.47% |  "
                "88.48 % |\n" +
                kBorder);
}

// With a total of zero bytes, both percentages are reported as 100 instead of dividing by zero.
TEST(WeightCompressionReport, WithoutRecordsOnlyTheTotal) {
  NodeParameterMap params;
  params["act"] = ActRegularParameter{};
  const auto [can_pack, text] = BuildWeightCompressionReport(params, Preset());
  EXPECT_FALSE(can_pack);
  EXPECT_EQ(text, kBorder + kHeader + kBorder + kBorder +
                      "|           TOTAL Graph |          |     0.00 B |     0.00 B |       "
                      "100.00% | 100.00 % |\n" +
                      kBorder);
}

TEST(WeightCompressionReport, LongIdsPushTheRowRight) {
  NodeParameterMap params;
  // The id has 24 characters for a column of 21. It is printed in full, and the later columns keep
  // their own widths.
  params["a_node_id_longer_than_21"] = Record(false, {{.rows = 1}}, 1, 2);
  const auto [can_pack, text] = BuildWeightCompressionReport(params, Preset());
  EXPECT_FALSE(can_pack);
  EXPECT_NE(text.find("| a_node_id_longer_than_21 |    FALSE |    64.00 B |    64.00 B |       "
                      "100.00% |  50.00 % |\n"),
            std::string::npos)
      << text;
}

// Collects the messages logged while it is alive.
struct LogCapture : google::LogSink {
  std::vector<std::string> messages;
  // Initialised before the constructor body runs, so it holds the level from before the change.
  int saved_level = FLAGS_minloglevel;

  LogCapture() {
    // Without this, a higher threshold would drop INFO messages before they reach the sink.
    FLAGS_minloglevel = google::GLOG_INFO;
    google::AddLogSink(this);
  }
  ~LogCapture() override {
    // glog holds a plain pointer to the sink, so it must be unregistered before messages is
    // destroyed.
    google::RemoveLogSink(this);
    FLAGS_minloglevel = saved_level;
  }
  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    // Uses the given length, since the text need not end in a null character.
    messages.emplace_back(message, length);
  }
};

TEST(PassReportCompressedWeights, LogsOnlyFunctionsThatCanPack) {
  ParameterContainer container;
  container.parameters["packable"] = TwoConvolutions();
  // Has a convolution record but cannot pack, whereas "none" has no such record; both must stay
  // silent.
  container.parameters["dense"]["conv"] = Record(false, {{.rows = 64}}, 10, 10);
  container.parameters["none"]["act"] = ActRegularParameter{};
  LogCapture capture;
  PassReportCompressedWeights(container, Preset());
  // Must stop on failure, because messages[0] is read below.
  ASSERT_EQ(capture.messages.size(), 1u);
  // glog drops the message's final line end.
  std::string report = BuildWeightCompressionReport(TwoConvolutions(), Preset()).second;
  report.pop_back();
  // The leading line break puts the table on its own line, below the log prefix.
  EXPECT_EQ(capture.messages[0], "\n" + report);
}

}  // namespace
}  // namespace nyra::compile
