// Printed forms of the instructions the generic and the first-generation IP print alike, and
// the field writer every instruction printer of the two uses. Each plug-in's operator<< for
// its own record forwards here, so the templates are instantiated per plug-in.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string_view>
#include <vector>

#include "axo/shared/encoding/unit_text.h"

namespace nyra::axo::encoding {

// Writes "Name(" and then fields separated by ", ". A label is the literal text before the
// value, "=" included (two convolution labels end in a blank). Integers print in decimal,
// bools as 0 or 1, address lists and semaphore sets by their own printers.
class RecordFields {
 public:
  // The constructor already writes to the stream, so the text opens here and stays open until
  // Semaphores() adds the closing parenthesis. A printer that leaves out that last call ends in an
  // unfinished record.
  RecordFields(std::ostream& os, std::string_view name) : os_(os) { os_ << name << "("; }

  // Returns the same object so that calls chain, and the order of the calls is the order of the
  // printed text. The static type of `value` picks the Write overload, so changing a record
  // member's type can change how it prints without any edit to the printers below.
  template <typename T>
  RecordFields& F(std::string_view label, const T& value) {
    // The separator goes before every field but the first, so no field needs to know whether
    // another follows. Fields a=1 and b=2 of a record X give "X(a=1, b=2" at this point.
    if (!first_) os_ << ", ";
    first_ = false;
    os_ << label;
    Write(value);
    return *this;
  }

  // The two semaphore sets that end every instruction, and the closing parenthesis.
  template <typename I>
  std::ostream& Semaphores(const I& i) {
    // Both sets go through F, so they get separators like other fields, and a record with no
    // fields of its own would still print correctly as "X(decs=..., incs=...)".
    F("decs=", i.decs).F("incs=", i.incs);
    return os_ << ")";
  }

 private:
  // A character is written rather than the bool itself, which keeps the output at 0 or 1 even on a
  // stream with std::boolalpha set.
  void Write(bool value) { os_ << (value ? '1' : '0'); }
  void Write(const std::vector<uint32_t>& list) { PrintAddressList(os_, list); }
  // More specialised than the generic template below, so overload resolution prefers it for maps
  // from a semaphore to bool.
  template <typename Sema>
  void Write(const std::map<Sema, bool>& map) {
    PrintSemaMap(os_, map);
  }
  // Takes every type the overloads above do not match and needs an operator<< for it. The stream's
  // own flags apply, so std::hex set by the caller would change the integers, and a one-byte
  // integer type would print as a character.
  template <typename T>
  void Write(const T& value) {
    os_ << value;
  }

  // Held by reference, so the stream must outlive this object. Semaphores() hands the same stream
  // back, which lets a printer return it after the writer is gone.
  std::ostream& os_;
  bool first_ = true;
};

// The convolution; the generic IP's record also has `is_transposed`, printed after
// `accumulate`. Two labels end in a blank.
template <typename R>
std::ostream& PrintConvolution(std::ostream& os, const R& i) {
  // A named object, unlike the single chains of the other printers, because the optional field
  // below splits the chain in two.
  RecordFields fields(os, "Convolution");
  fields.F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width= ", i.output_width)
      .F("input_addr= ", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("weight_addr=", i.weight_addr)
      .F("kernel_height=", i.kernel_height)
      .F("kernel_width=", i.kernel_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("accumulate=", i.accumulate);
  // Tested at compile time for each record type. A record without the member drops this statement,
  // so its text goes straight from "accumulate=" to "zero_point=".
  if constexpr (requires { i.is_transposed; }) fields.F("is_transposed=", i.is_transposed);
  return fields.F("zero_point=", i.zero_point)
      .F("signed_input=", i.signed_input)
      .F("wait_for_idle=", i.wait_for_idle)
      .F("chain_position=", i.chain_position)
      .F("reduct_mode=", i.reduct_mode)
      .F("reduct_sync_fix=", i.reduct_sync_fix)
      .Semaphores(i);
}

// Its labels have no trailing blanks, so "output_width=" and "input_addr=" differ here from the
// convolution's text. Code that compares or parses the output has to treat the two kinds
// separately.
template <typename R>
std::ostream& PrintDepthwiseConv(std::ostream& os, const R& i) {
  // The temporary writer lives until the end of the full expression, long enough for the whole
  // chain. What is returned refers to the caller's stream, not to the temporary.
  return RecordFields(os, "DepthwiseConv")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width=", i.output_width)
      .F("input_addr=", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("weight_addr=", i.weight_addr)
      .F("kernel_height=", i.kernel_height)
      .F("kernel_width=", i.kernel_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("accumulate=", i.accumulate)
      .F("zero_point=", i.zero_point)
      .F("signed_input=", i.signed_input)
      .F("wait_for_idle=", i.wait_for_idle)
      .Semaphores(i);
}

template <typename R>
std::ostream& PrintLoadTile(std::ostream& os, const R& i) {
  return RecordFields(os, "LoadTile")
      .F("local_addr=", i.local_addr)
      .F("ddr_offset=", i.ddr_offset)
      .F("tile_height=", i.tile_height)
      .F("tile_width=", i.tile_width)
      .F("tile_depth=", i.tile_depth)
      .F("stride=", i.stride)
      .Semaphores(i);
}

// Unlike the load, no tile depth is printed.
template <typename R>
std::ostream& PrintStoreTile(std::ostream& os, const R& i) {
  return RecordFields(os, "StoreTile")
      .F("local_addr=", i.local_addr)
      .F("ddr_offset=", i.ddr_offset)
      .F("tile_height=", i.tile_height)
      .F("tile_width=", i.tile_width)
      .F("stride=", i.stride)
      .Semaphores(i);
}

// With integer members 0, 64 and 3 the text starts "LoadWeight(dest_addr=0, ddr_offset=64,
// count=3, decs=".
template <typename R>
std::ostream& PrintLoadWeight(std::ostream& os, const R& i) {
  return RecordFields(os, "LoadWeight")
      .F("dest_addr=", i.dest_addr)
      .F("ddr_offset=", i.ddr_offset)
      .F("count=", i.count)
      .Semaphores(i);
}

template <typename R>
std::ostream& PrintBiasAddSetup(std::ostream& os, const R& i) {
  return RecordFields(os, "BiasAddSetup")
      .F("enable_flag=", i.enable_flag)
      .F("weight_addr=", i.weight_addr)
      .Semaphores(i);
}

template <typename R>
std::ostream& PrintScaleSetup(std::ostream& os, const R& i) {
  return RecordFields(os, "ScaleSetup")
      .F("weight_addr=", i.weight_addr)
      .F("dimension_selector=", i.dimension_selector)
      .F("dimension_start=", i.dimension_start)
      .F("dimension_size=", i.dimension_size)
      .F("dimension_offset=", i.dimension_offset)
      .Semaphores(i);
}

// Both inputs are printed whatever the value of `pattern_selector`; no field is left out depending
// on another one's value.
template <typename R>
std::ostream& PrintRunPipeline(std::ostream& os, const R& i) {
  return RecordFields(os, "RunPipeline")
      .F("pattern_selector=", i.pattern_selector)
      .F("output_addr=", i.output_addr)
      .F("input0_addr=", i.input0_addr)
      .F("input0_height=", i.input0_height)
      .F("input0_width=", i.input0_width)
      .F("input1_addr=", i.input1_addr)
      .F("input1_height=", i.input1_height)
      .F("input1_width=", i.input1_width)
      .F("signed_output=", i.signed_output)
      .F("output_stride=", i.output_stride)
      .Semaphores(i);
}

// Only the output's height and width are printed; for the input there are just the address, the
// stride and the signedness.
template <typename R>
std::ostream& PrintRunScale(std::ostream& os, const R& i) {
  return RecordFields(os, "RunScale")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width=", i.output_width)
      .F("input_addr=", i.input_addr)
      .F("input_stride=", i.input_stride)
      .F("signed_input=", i.signed_input)
      .Semaphores(i);
}

template <typename R>
std::ostream& PrintRunMaxPool(std::ostream& os, const R& i) {
  return RecordFields(os, "RunMaxPool")
      .F("output_addr=", i.output_addr)
      .F("output_height=", i.output_height)
      .F("output_width=", i.output_width)
      .F("input_addr=", i.input_addr)
      .F("input_height=", i.input_height)
      .F("input_width=", i.input_width)
      .F("input_stride=", i.input_stride)
      .F("top_pad=", i.top_pad)
      .F("left_pad=", i.left_pad)
      .F("pool_height=", i.pool_height)
      .F("pool_width=", i.pool_width)
      .F("x_stride=", i.x_stride)
      .F("y_stride=", i.y_stride)
      .F("pad_value=", i.pad_value)
      .F("signed_input=", i.signed_input)
      .Semaphores(i);
}

}  // namespace nyra::axo::encoding
