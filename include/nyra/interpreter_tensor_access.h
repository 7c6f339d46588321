// The tensor access interface through which the host reads an interpreter's tensors: the
// interpreter executor and the quantizer implement it by forwarding to the interpreter they own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nyra/ir/tensor.h"

namespace nyra::interpreter {

// The buffer of one tensor inside an interpreter, valid while the interpreter lives; it holds the
// values of the last run.
struct InterpreterBufferInfo {
  std::vector<std::int32_t> dims;  // extents of the tensor's shape, in stored order
  std::int64_t size = 0;           // element count
  void* data = nullptr;
  ir::DataType dtype = ir::DataType::UInt8;
};

// (tensor id, short operator name) of every node whose tensor the host can read.
using InterpreterNodeList = std::vector<std::pair<std::string, std::string>>;

class Interpreter_ {
 public:
  virtual ~Interpreter_() = default;
  // The buffer of the tensor `id`; empty when no bound operator produces it.
  virtual std::optional<InterpreterBufferInfo> GetInterpreterBuffer(
      const std::string& id) const = 0;
  virtual InterpreterNodeList GetInterpreterNodeList() const = 0;
};

}  // namespace nyra::interpreter
