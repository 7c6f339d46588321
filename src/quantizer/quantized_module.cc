// Writing and reading the quantized module bytes with libnop, through the bounded reader.
#include "quantizer/quantized_module.h"

#include <utility>

#include <nop/serializer.h>

#include "base/nop_utils.h"
#include "base/user_error.h"

namespace nyra::quantizer {

std::vector<unsigned char> SerializeGraph(const ir::Module& ext_mod) {
  if (ext_mod.functions.size() != 1)
    FailCheck("ext_mod.functions.size() == 1", "Only 1 function allowed");
  nop::Serializer<VectorWriter> serializer;
  const auto status = serializer.Write(ext_mod.functions.begin()->second);
  if (!status) FailCheck("status", "Error serializing quantized graph");
  return std::move(serializer.writer().bytes());
}

ir::Module LoadNyraQuantizedModule(const std::vector<unsigned char>& bytes,
                                   const std::string& name) {
  // The bounded reader refuses every length that claims more than the bytes left, so
  // damaged bytes end in an error instead of an allocation sized by them.
  ir::Module module;
  module.functions.emplace(name, NopDeserialize<ir::Graph>(bytes.data(), bytes.size()));
  return module;
}

}  // namespace nyra::quantizer
