// The profiling table's exact text, and totals beyond 32 bits.
#include "interpreter/profiling_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyra::execute::interpreter {
namespace {

TEST(ProfilingTable, BorderAndHeaderAre94Wide) {
  EXPECT_EQ(ProfilingBorder(),
            "+-----------------------+------------+-----------------+------------------------+----"
            "--------+");
  EXPECT_EQ(
      ProfilingHeader(),
      "| Node Type             | Node Count | Total time (us) | Avg time per node (us) | % of "
      "total |");
  EXPECT_EQ(ProfilingBorder().size(), 94u);
  EXPECT_EQ(ProfilingHeader().size(), 94u);
}

TEST(ProfilingTable, RowAlignsColumnsAndAverages) {
  const std::string row = ProfilingRow("QConv", 12, 3456, 45.678f);
  EXPECT_EQ(row,
            "|                 QConv |         12 |            3456 |                    288 |    "
            "45.68 % |");
  EXPECT_EQ(row.size(), 94u);
}

TEST(ProfilingTable, OneRowPerKindThenTotal) {
  // Three Var nodes and the OutputNode's export.
  const std::vector<std::string> lines = ProfilingTableLines({{0, {1, 2, 3}}, {20, {4}}});
  const std::string border(ProfilingBorder());
  const std::vector<std::string> expected{"",
                                          border,
                                          std::string(ProfilingHeader()),
                                          border,
                                          "|                   Var |          3 |               6 "
                                          "|                      2 |    60.00 % |",
                                          "|                Output |          1 |               4 "
                                          "|                      4 |    40.00 % |",
                                          "|                 TOTAL |          4 |              10 "
                                          "|                      2 |   100.00 % |",
                                          border};
  EXPECT_EQ(lines, expected);
}

TEST(ProfilingTable, TotalsDoNotWrapAt32Bits) {
  const std::vector<std::string> lines =
      ProfilingTableLines({{9, {2000000000, 2000000000, 2000000000}}});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4],
            "|                 QConv |          3 |      6000000000 |             2000000000 |   "
            "100.00 % |");
  EXPECT_EQ(lines[5],
            "|                 TOTAL |          3 |      6000000000 |             2000000000 |   "
            "100.00 % |");
}

}  // namespace
}  // namespace nyra::execute::interpreter
