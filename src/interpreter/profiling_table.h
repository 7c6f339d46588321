// The interpreter's profiling table: per node kind the number of nodes, their total and average
// time and their share of the run, logged after every run in profiling mode.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nyra::execute::interpreter {

// Node kind (index in the internal node variant) to the durations of its nodes in microseconds.
using ProfilingDurations = std::map<int, std::vector<std::uint64_t>>;

// "+---...---+": the 94-character border of the table.
std::string_view ProfilingBorder();
// The 94-character column header.
std::string_view ProfilingHeader();

// One row: the name right-aligned in 21 columns, the count in 10, the total in 15, the average
// (total / count) in 22 and the percentage with two decimals in 8, framed by "| " and " % |".
std::string ProfilingRow(std::string_view name, std::int64_t count, std::int64_t total,
                         float percent);

// The table's lines in order: an empty line, border, header, border, one row per kind in
// ascending kind order, the "TOTAL" row and the border. Totals are summed in 64 bits.
// `in_chains` counts, per kind, the nodes that ran inside a convolution's primitive: each kind
// with such nodes gets a row "<kind> (in Conv2d)" of them with 0 us after its own row (if any),
// and the TOTAL row counts them.
std::vector<std::string> ProfilingTableLines(const ProfilingDurations& durations,
                                             const std::map<int, std::int64_t>& in_chains = {});

}  // namespace nyra::execute::interpreter
