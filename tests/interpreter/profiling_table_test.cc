// The profiling table's exact text, and totals beyond 32 bits.
#include "interpreter/profiling_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyra::execute::interpreter {
namespace {

// The five columns are 23, 12, 17, 24 and 12 characters wide, which makes 88, and six separators
// bring it to 94. A change to one width must be made in the border, header and rows alike.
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
  // The average is derived from the other arguments, 3456 / 12 = 288, while the percentage is
  // passed in and only rounded to two decimals.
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
  // Each key is a node kind and each list holds its run times, so Var shows 1 + 2 + 3 = 6 over 3
  // nodes, and 6 of 10 is 60 %. The total's average, 10 / 4, is cut to 2.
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

// Nodes that ran inside a convolution's primitive get a row of their own with no time, after
// their kind's row when the kind also ran on its own, and count in the total.
TEST(ProfilingTable, NodesInsideConvolutionsShowZeroInRowsOfTheirOwn) {
  // The first map holds the times of nodes that ran on their own, the second only counts of those
  // run inside a convolution. Kind 3 is in both and gets two rows; kind 13 is only in the second
  // and gets one.
  const std::vector<std::string> lines =
      ProfilingTableLines({{3, {10}}, {7, {30, 50}}}, {{3, 2}, {13, 2}});
  // Four opening lines (blank, border, header, border), four kind rows, the total and the closing
  // border.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[4],
            "|                  ReLU |          1 |              10 |                     10 |    1"
            "1.11 % |");
  EXPECT_EQ(lines[5],
            "|      ReLU (in Conv2d) |          2 |               0 |                      0 |     "
            "0.00 % |");
  EXPECT_EQ(lines[6],
            "|                Conv2d |          2 |              80 |                     40 |    8"
            "8.89 % |");
  // Rows follow the kind number, so Bias, kind 13, comes after Conv2d, kind 7, although it has no
  // row of its own time.
  EXPECT_EQ(lines[7],
            "|      Bias (in Conv2d) |          2 |               0 |                      0 |     "
            "0.00 % |");
  // The count is 1 + 2 + 2 + 2 = 7 and the time 10 + 80 = 90. The nodes without time still lower
  // the average: 90 / 7 is cut to 12.
  EXPECT_EQ(lines[8],
            "|                 TOTAL |          7 |              90 |                     12 |   10"
            "0.00 % |");
}

TEST(ProfilingTable, TotalsDoNotWrapAt32Bits) {
  // Each time fits in a signed 32-bit integer, but their sum, 6000000000, exceeds even the
  // unsigned limit of 4294967295, so both the kind's sum and the grand total need a wider type.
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
