// Conversions between the compiled I/O areas and the translated-function records.
#include "artifact/translated_function.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "base/user_error.h"

namespace nyra::compile {

// Tests only the ends of the range, so LOAD_WEIGHT has to stay the lowest enumerator and
// PERMUTATOR the highest; a new kind placed after it would be refused.
void ValidateStoredModule(std::int32_t value) {
  if (value < static_cast<std::int32_t>(Module::LOAD_WEIGHT) ||
      value > static_cast<std::int32_t>(Module::PERMUTATOR)) {
    ThrowDeserializationError("unknown unit kind " + std::to_string(value));
  }
}

// Keeps just the extents of the shape; dtype and quantisation are left out.
axo::IoArea ToAxoIoArea(const IoArea& area) {
  return axo::IoArea{area.is_internal, area.layout_flag, area.idx,
                     area.start,       area.size,        area.shape.shape};
}

// Keeps dtype, the whole shape and the quantisation, but not layout_flag.
sim::SimIoArea ToSimIoArea(const IoArea& area) {
  return sim::SimIoArea{area.is_internal, area.idx,   area.start,   area.size,
                        area.dtype,       area.shape, area.qtz_info};
}

namespace {

std::vector<sim::SimIoArea> ToSimIoAreas(const std::vector<IoArea>& areas) {
  std::vector<sim::SimIoArea> result;
  result.reserve(areas.size());
  for (const IoArea& area : areas) result.push_back(ToSimIoArea(area));
  return result;
}

}  // namespace

// Moves the instructions and params out of `function`, which is left without them, while
// identities are copied. Sub-functions and their areas keep their order.
sim::Function ToSimFunction(SimulatorFunctionSerDes&& function) {
  sim::Function result;
  result.subfunctions.reserve(function.subfunctions.size());
  for (SimulatorFunctionSerDes::SubFunction& sub : function.subfunctions) {
    result.subfunctions.push_back(
        sim::Function::SubFunction{std::move(sub.instructions), ToSimIoAreas(sub.io.inputs),
                                   ToSimIoAreas(sub.io.outputs), sub.spill_size});
  }
  result.params = std::move(function.params);
  result.identities = function.identities;
  return result;
}

}  // namespace nyra::compile
