// Concatenation along the channels on the integer path: the inputs already lie in data
// memory as one buffer per channel group, so the result is the inputs' groups listed one
// after the other and no instruction is emitted. Each group is listed under the concatenation's
// record with the output tile its buffer holds: an input made for a wider tile than the
// concatenation's (a halo reader of that input asked for more) holds that wider tile, and the
// concatenation's readers and stores find their window in it.
#include "virtual/compile/compile_visitor.h"

#include <variant>

namespace nyra::compile {

void CompileVisitor::operator()(const ir::Concatenate& node) {
  for (const ir::Tensor& input : node.inputs) {
    const std::vector<StructuredOutput>& groups = outputs.at(input.id);
    for (const StructuredOutput& group : groups) {
      StructuredOutput joined;
      for (const Output& out : group.outs) {
        Output part{std::get<instructions::DBuf>(out.buf), deps};
        part.dep.otile = HeldTile(deps.otile, out);
        joined.outs.push_back(std::move(part));
      }
      outputs[node.output.id].push_back(std::move(joined));
    }
  }
}

}  // namespace nyra::compile
