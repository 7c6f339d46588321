// GetShapeDim, the one non-template piece of the element walks.
#include "interpreter/execute_util.h"

namespace nyra::execute {

std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> GetShapeDim(
    const ir::Shape& shape) {
  CHECK_EQ(shape.rank, 4) << "Only valid for 4D tensors";
  return {shape.at(0), shape.at(1), shape.at(2), shape.at(3)};
}

}  // namespace nyra::execute
