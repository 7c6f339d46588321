// Binding one operator to its buffers.
#include "interpreter/interpreter_op.h"

#include "ir/relations.h"
#include "user_error.h"

namespace nyra::execute::interpreter {

InterpreterOpImpl::InterpreterOpImpl(const std::string& output_name,
                                     const compile::Relations& relations, BufferMap& buffers,
                                     const Arch& arch, const compile::CCfg& ccfg)
    : output_name_(output_name), arch_(&arch), ccfg_(&ccfg) {
  // Every id comes from the stored graph, which may come from damaged bytes: a missing one is
  // refused as an error of the graph.
  if (buffers.find(output_name) == buffers.end()) {
    FailCheck("buffers.find(output_name) != buffers.end()",
              "Could not find output " + output_name + " in buffers");
  }
  output_data_ = buffers.find(output_name)->second;
  bufs.emplace(output_name, output_data_);

  const auto arguments = relations.arguments.find(output_name);
  if (arguments != relations.arguments.end()) {
    for (const std::string& ins : arguments->second) {
      if (buffers.find(ins) == buffers.end()) {
        FailCheck("buffers.find(ins) != buffers.end()",
                  "Could not find input " + ins + " in buffers");
      }
      void* ptr = buffers.find(ins)->second;
      CHECK_NOTNULL(ptr);
      bufs.emplace(ins, ptr);
    }
  }

  const ir::Tensor output = relations.ops.at(output_name).Visit(compile::GetTensor{});
  shape_ = output.shape;
  dtype_ = output.type;
}

}  // namespace nyra::execute::interpreter
