// Binding one operator to its buffers.
#include "interpreter/interpreter_op.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/user_error.h"
#include "ir/relations.h"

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
  // The output goes in first, and emplace keeps an existing entry, so an argument listed twice, or
  // one that repeats the output's id, adds nothing.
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

  // at() throws std::out_of_range for an id without a node, so a buffer alone is not enough to
  // bind an operator.
  const ir::Tensor output = relations.ops.at(output_name).Visit(compile::GetTensor{});
  shape_ = output.shape;
  dtype_ = output.type;
}

namespace {

// The bytes `t` is read or written as; 0 for a type without a size.
std::int64_t BytesOf(const ir::Tensor& t) {
  const auto type = static_cast<std::int32_t>(t.type);
  // The check has to come before the table look-up, since the type value is used as an index into
  // type_map.
  if (!ir::IsValidDataType(type)) return 0;
  // The size is widened to 64 bits before the product, so a large tensor's byte count does not
  // overflow 32 bits.
  return std::int64_t{t.shape.size} * ir::type_map[static_cast<std::size_t>(type)].size_bytes;
}

}  // namespace

void CheckOperandFitsProducer(const std::string& node_id, const ir::Tensor& operand,
                              const compile::Relations& relations) {
  const auto producer = relations.ops.find(operand.id);
  if (producer == relations.ops.end()) return;
  const ir::Tensor made = producer->second.Visit(compile::GetTensor{});
  // Reading fewer bytes than were made is accepted. With 100 elements on both sides, four-byte
  // reads of two-byte values need 400 bytes against 200 and are refused.
  if (BytesOf(operand) <= BytesOf(made)) return;
  // The element size in the message is recovered by division, with the divisor held at one or
  // more.
  throw std::runtime_error(
      "Node " + node_id + " reads tensor " + operand.id + " as " +
      std::to_string(operand.shape.size) + " elements of " +
      std::to_string(BytesOf(operand) / std::max<std::int64_t>(operand.shape.size, 1)) +
      " bytes, more than the " + std::to_string(BytesOf(made)) + " bytes its producer makes");
}

}  // namespace nyra::execute::interpreter
