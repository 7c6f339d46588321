// Fuzzing harness of the architecture reader (Arch::FromString).
#include <cstring>
#include <optional>
#include <sstream>

#include "config/arch.h"
#include "fuzz/fuzz_support.h"

namespace {

using nyra::Arch;

// Reads the input as an architecture text, and if it is accepted, writes the resulting record out
// in full and reads that text back. The two records must then agree on the compared fields, or the
// run reports a round-trip failure. The check compares records rather than texts, so key order or
// spacing in the input does not matter.
const char* PortingText(Arch::MemoryPorting porting) {
  switch (porting) {
    case Arch::OnePort:
      return "OnePort";
    case Arch::TrueDualPort:
      return "TrueDual";
    case Arch::SimpleDualPort:
      return "SimpleDual";
  }
  // Reached only by a value outside the three cases above.
  return "?";
}

// The full description of `arch`: every key the reader takes, with the record's values.
std::string FullDescription(const Arch& arch) {
  // A field that SameDescription compares needs its line here, because this text is all that
  // carries values into the second record.
  std::ostringstream text;
  const auto key = [&text](const char* name, auto value) { text << name << ": " << value << "\n"; };
  key("channels", arch.channels);
  key("a_width", arch.a_width);
  key("acc_width", arch.acc_width);
  key("w_width", arch.w_width);
  key("data_mem_banks", arch.data_mem_banks);
  key("data_mem_bank_size", arch.data_mem_bank_size);
  key("weight_mem_banks", arch.weight_mem_banks);
  key("weight_mem_bank_size", arch.weight_mem_bank_size);
  key("acc_mem_bank_size", arch.acc_mem_bank_size);
  key("max_tile_height", arch.max_tile_height);
  key("max_tile_width", arch.max_tile_width);
  key("max_kernel_side", arch.max_kernel_side);
  key("max_pad", arch.max_pad);
  key("max_stride", arch.max_stride);
  key("max_pool_window_side", arch.max_pool_window_side);
  key("max_image_width", arch.max_image_width);
  key("max_data_buffer_size", arch.max_data_buffer_size);
  key("max_weight_buffer_size", arch.max_weight_buffer_size);
  key("max_weight_count", arch.max_weight_count);
  key("axi_data_width", arch.axi_data_width);
  key("convolution_unit_count", arch.convolution_unit_count);
  key("depthwise_conv_unit_count", arch.depthwise_conv_unit_count);
  key("act_unit_count", arch.act_unit_count);
  key("tile_load_unit_count", arch.tile_load_unit_count);
  key("tile_store_unit_count", arch.tile_store_unit_count);
  key("weight_load_unit_count", arch.weight_load_unit_count);
  key("memory_porting", PortingText(arch.memory_porting));
  key("data_row_merge", arch.data_row_merge);
  key("num_data_targets", arch.num_data_targets);
  key("reduction_chain_length", arch.reduction_chain_length);
  key("weight_loading_direction",
      arch.weight_loading_direction == Arch::Vertical ? "Vertical" : "Horizontal");
  // Spelled out because a stream prints a bool as 1 or 0 by default.
  key("has_axo2", arch.has_axo2 ? "true" : "false");
  return text.str();
}

// Equal records apart from what only presets carry (the name and the permutator count).
bool SameDescription(const Arch& a, const Arch& b) {
  const auto* x = reinterpret_cast<const unsigned char*>(&a);
  const auto* y = reinterpret_cast<const unsigned char*>(&b);
  // Compares the half-open byte range [from, to), so the field at `to` is left out.
  const auto same = [&](std::size_t from, std::size_t to) {
    return std::memcmp(x + from, y + from, to - from) == 0;
  };
  // The ranges follow declaration order in Arch: moving or adding a field there changes what is
  // compared. Bytes from permutator_unit_count up to memory_porting are skipped, as are those from
  // name up to acc_mem_banks_per_conv, except has_axo2, which is compared by value.
  return same(0, offsetof(Arch, permutator_unit_count)) &&
         same(offsetof(Arch, memory_porting), offsetof(Arch, name)) && a.has_axo2 == b.has_axo2 &&
         same(offsetof(Arch, acc_mem_banks_per_conv), sizeof(Arch));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<Arch> arch;
  if (nyra::fuzz::Refuses([&] { arch = Arch::FromString(text); }) || !arch) return 0;
  // Runs outside Refuses, so an exception here escapes and stops the fuzzer instead of passing as
  // a refusal.
  const std::optional<Arch> again = Arch::FromString(FullDescription(*arch));
  if (!again || !SameDescription(*arch, *again)) {
    nyra::fuzz::RoundTripFailed("architecture description");
  }
  return 0;
}
