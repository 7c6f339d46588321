// Concatenation along the channels on the integer path: the inputs already lie in data
// memory as one buffer per channel group, so the result is the inputs' groups listed one
// after the other and no instruction is emitted.
#include "virtual/compile/compile_visitor.h"

#include <variant>

namespace nyra::compile {

void CompileVisitor::operator()(const ir::Concatenate& node) {
  for (const ir::Tensor& input : node.inputs) {
    const std::vector<StructuredOutput>& groups = outputs.at(input.id);
    for (const StructuredOutput& group : groups) {
      StructuredOutput joined;
      for (const Output& out : group.outs) {
        joined.outs.push_back(Output{std::get<instructions::DBuf>(out.buf), deps});
      }
      outputs[node.output.id].push_back(std::move(joined));
    }
  }
}

}  // namespace nyra::compile
