// Compiled-function records: ordered insertion of compiled subgraphs.
#include "virtual/code/func_low.h"

#include <glog/logging.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace nyra::compile {

// Places one record by binary search and aborts on a repeated index.
void InsertSubFunction(FuncLow& function, SubFuncLow record) {
  auto& records = function.subfunctions;
  const auto position =
      std::upper_bound(records.begin(), records.end(), record.index,
                       [](std::int32_t index, const SubFuncLow& r) { return index < r.index; });
  // The search lands after any equal index, so a duplicate can only be the entry just before: with
  // 0 and 2 present, a second 2 lands at the end and fails.
  CHECK(position == records.begin() || std::prev(position)->index != record.index)
      << "subgraph " << record.index << " compiled twice";
  records.insert(position, std::move(record));
}

}  // namespace nyra::compile
