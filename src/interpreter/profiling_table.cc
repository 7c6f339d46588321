// Formatting of the profiling table.
#include "interpreter/profiling_table.h"

#include <iomanip>
#include <numeric>
#include <set>
#include <sstream>

#include "ir/short_names.h"

namespace nyra::execute::interpreter {

// Builds the profiling table as a list of strings and leaves printing to the caller.
// ProfilingTableLines first totals the durations per kind, then walks the kinds once more and has
// ProfilingRow format each line. The share of a kind needs the grand total, so the rows can't be
// made during the first pass. Border and header are fixed text whose column widths must match the
// setw values in ProfilingRow.
std::string_view ProfilingBorder() {
  return "+-----------------------+------------+-----------------+------------------------+---"
         "---------+";
}

std::string_view ProfilingHeader() {
  return "| Node Type             | Node Count | Total time (us) | Avg time per node (us) | % of "
         "total |";
}

std::string ProfilingRow(std::string_view name, std::int64_t count, std::int64_t total,
                         float percent) {
  // Integer division drops the fraction: 10 us over 3 nodes shows 3. A count of 0 gives 0 instead
  // of dividing by zero.
  const std::int64_t average = count != 0 ? total / count : 0;
  std::ostringstream row;
  // setw holds for one output only, so each field sets its own; a longer name isn't cut and pushes
  // the later columns right.
  row << std::setfill(' ') << "| " << std::setw(21) << name << " | " << std::setw(10) << count
      << " | " << std::setw(15) << total << " | " << std::setw(22) << average << " | " << std::fixed
      << std::setprecision(2) << std::setw(8) << percent << " % |";
  return row.str();
}

std::vector<std::string> ProfilingTableLines(const ProfilingDurations& durations,
                                             const std::map<int, std::int64_t>& in_chains) {
  // 64-bit sums: a signed 32-bit sum of microseconds overflows after 35.8 minutes.
  std::map<int, std::int64_t> totals;
  std::int64_t grand_total = 0;
  std::int64_t node_count = 0;
  for (const auto& [kind, list] : durations) {
    // The type of the start value is the type of the sum, so a plain 0 would add up in int.
    const std::int64_t total = std::accumulate(list.begin(), list.end(), std::int64_t{0});
    totals[kind] = total;
    grand_total += total;
    node_count += static_cast<std::int64_t>(list.size());
  }

  std::vector<std::string> lines;
  lines.emplace_back();
  lines.emplace_back(ProfilingBorder());
  lines.emplace_back(ProfilingHeader());
  lines.emplace_back(ProfilingBorder());
  // The union of both maps, in ascending order, so a kind that ran only inside convolutions still
  // gets its row.
  std::set<int> kinds;
  for (const auto& [kind, list] : durations) kinds.insert(kind);
  for (const auto& [kind, count] : in_chains) {
    kinds.insert(kind);
    node_count += count;
  }
  for (const int kind : kinds) {
    if (const auto list = durations.find(kind); list != durations.end()) {
      const float percent =
          static_cast<float>(totals[kind] * 100) / static_cast<float>(grand_total);
      lines.push_back(ProfilingRow(ir::OperatorIdToStr(kind),
                                   static_cast<std::int64_t>(list->second.size()), totals[kind],
                                   percent));
    }
    if (const auto inside = in_chains.find(kind); inside != in_chains.end()) {
      lines.push_back(
          ProfilingRow(ir::OperatorIdToStr(kind) + " (in Conv2d)", inside->second, 0, 0.0f));
    }
  }
  // The average here also divides by the nodes counted in in_chains: 100 us over 2 timed and 2
  // chained nodes shows 25.
  lines.push_back(ProfilingRow("TOTAL", node_count, grand_total, 100.0f));
  lines.emplace_back(ProfilingBorder());
  return lines;
}

}  // namespace nyra::execute::interpreter
