// Translated functions: what the IP, Verilator and simulator executors receive from an
// artifact, and the simulator function in the form the artifact stores it.
#pragma once

#include <array>

#include <nop/base/encoding.h>
#include <nop/serializer.h>
#include <nop/structure.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/tensor.h"
#include "virtual/identity.h"
#include "virtual/io_area.h"
#include "virtual/units.h"

namespace nyra::compile {
// Throws std::runtime_error for a stored module value outside the eight unit kinds.
void ValidateStoredModule(std::int32_t value);
}  // namespace nyra::compile

namespace nop {

// Units key the per-unit simulator records: a structure of (module, index). The module
// goes through a plain int32, because libnop's generic enum encoding reads through a
// reinterpret_cast that the optimiser may drop.
template <>
struct Encoding<nyra::compile::Unit> : EncodingIO<nyra::compile::Unit> {
  using Type = nyra::compile::Unit;
  struct Stored {
    std::int32_t module = 0;
    std::int32_t index = 0;
    NOP_STRUCTURE(Stored, module, index);
  };

  static constexpr EncodingByte Prefix(const Type&) { return EncodingByte::Structure; }
  static std::size_t Size(const Type& value) { return Encoding<Stored>::Size(ToStored(value)); }
  static constexpr bool Match(EncodingByte prefix) { return prefix == EncodingByte::Structure; }

  template <typename Writer>
  static Status<void> WritePayload(EncodingByte prefix, const Type& value, Writer* writer) {
    return Encoding<Stored>::WritePayload(prefix, ToStored(value), writer);
  }

  template <typename Reader>
  static Status<void> ReadPayload(EncodingByte prefix, Type* value, Reader* reader) {
    Stored stored;
    auto status = Encoding<Stored>::ReadPayload(prefix, &stored, reader);
    if (!status) return status;
    nyra::compile::ValidateStoredModule(stored.module);
    value->type = static_cast<nyra::compile::Module>(stored.module);
    value->index = stored.index;
    return {};
  }

 private:
  static Stored ToStored(const Type& value) {
    return Stored{static_cast<std::int32_t>(value.type), value.index};
  }
};

}  // namespace nop

// Device runtime plug-ins and the Verilator runner take these records by layout: keep the
// member order and types.
namespace nyra::axo {

struct IoArea {
  bool is_internal = false;
  bool layout_flag = false;
  std::int32_t idx = 0;
  std::int32_t start = 0;
  std::int32_t size = 0;
  std::vector<std::int32_t> shape;  // extents only

  NOP_STRUCTURE(IoArea, is_internal, layout_flag, idx, start, size, shape);
};

struct Function {
  struct SubFunction {
    std::vector<std::uint8_t> code;  // the IP image
    std::vector<IoArea> inputs;
    std::vector<IoArea> outputs;
    std::int32_t spill_size = 0;

    NOP_STRUCTURE(SubFunction, code, inputs, outputs, spill_size);
  };

  std::vector<SubFunction> subfunctions;
  std::vector<std::uint8_t> params;
  std::vector<compile::Identity> identities;

  NOP_STRUCTURE(Function, subfunctions, params, identities);
};

}  // namespace nyra::axo

namespace nyra::compile {

// Per unit, the encoded simulator records of its instructions in program order.
using UnitRecords = std::map<Unit, std::vector<std::vector<std::uint8_t>>>;

// The simulator function as the Simulator artifact stores it.
struct SimulatorFunctionSerDes {
  struct SubFunction {
    UnitRecords instructions;
    SubGraphIoArea io;
    std::int32_t spill_size = 0;

    NOP_STRUCTURE(SubFunction, instructions, io, spill_size);
  };

  std::vector<SubFunction> subfunctions;
  std::vector<std::uint8_t> params;
  std::vector<Identity> identities;

  NOP_STRUCTURE(SimulatorFunctionSerDes, subfunctions, params, identities);
};

}  // namespace nyra::compile

namespace nyra::sim {

// A compile::IoArea without layout_flag.
struct SimIoArea {
  bool is_internal = false;
  std::int32_t idx = 0;
  std::int32_t start = 0;  // offset in the simulator's data buffer
  std::int32_t size = 0;
  std::int32_t dtype = 0;
  ir::Shape shape;
  std::vector<ir::QuantizationParameter> qtz_info;
};

struct Function {
  struct SubFunction {
    compile::UnitRecords instructions;
    std::vector<SimIoArea> inputs;
    std::vector<SimIoArea> outputs;
    std::int32_t spill_size = 0;
  };

  std::vector<SubFunction> subfunctions;
  std::vector<std::uint8_t> params;
  std::vector<compile::Identity> identities;
};

}  // namespace nyra::sim

namespace nyra::compile {

// Keeps the flags, numbers and extents; dtype and qtz_info go to the artifact's
// quantisation map instead.
axo::IoArea ToAxoIoArea(const IoArea& area);
sim::SimIoArea ToSimIoArea(const IoArea& area);
// Moves the parameter bytes and unit records over; of each `io` only the area lists stay.
sim::Function ToSimFunction(SimulatorFunctionSerDes&& function);

}  // namespace nyra::compile
