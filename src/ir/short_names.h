// Short operator names for people: profiling tables, Graphviz labels, error messages.
#pragma once

#include <cstdint>
#include <string>

namespace nyra::ir {

// The short name of the node type at `index` of `InternalNodeVariant`. Several types
// share a name. An index outside the variant (-1 for an empty variant) throws
// std::out_of_range.
std::string OperatorIdToStr(std::int32_t index);

}  // namespace nyra::ir
