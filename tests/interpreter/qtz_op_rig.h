// Binds one quantized operator directly over buffers the test owns, without an interpreter: the
// tensors are declared with their values, the operator is constructed from a graph holding only
// its node, and its output is read back as plain integers.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/interpreter_op.h"
#include "interpreter_test_util.h"
#include "ir/relations.h"

namespace nyra::execute::interpreter::testing {

class OpRig {
 public:
  OpRig() : arch_(TestArch()) {}

  // A tensor of `extents` holding `values` converted to the element type of `type` (8-bit types
  // keep the low 8 bits, so 200 is stored as the int8 pattern of -56).
  ir::Tensor Data(const std::string& id, DataType type, std::vector<std::int32_t> extents,
                  const std::vector<std::int64_t>& values) {
    ir::Tensor t = T(id, type, std::move(extents));
    std::vector<std::uint8_t>& bytes = Storage(t);
    for (std::size_t i = 0; i < values.size(); ++i) Store(type, bytes.data(), i, values[i]);
    return t;
  }
  // A tensor of `extents`, zero-filled.
  ir::Tensor Zeros(const std::string& id, DataType type, std::vector<std::int32_t> extents) {
    ir::Tensor t = T(id, type, std::move(extents));
    Storage(t);
    return t;
  }
  ir::Tensor Float(const std::string& id, float value) {
    ir::Tensor t = T(id, DataType::Float32, {1});
    std::memcpy(Storage(t).data(), &value, sizeof value);
    return t;
  }
  ir::Tensor Int32(const std::string& id, std::int32_t value) {
    return Data(id, DataType::Int32, {1}, {value});
  }

  // The operator of class Impl over `node`, whose tensors were all declared here.
  template <class Impl, class Node>
  std::unique_ptr<Impl> Bind(const Node& node) {
    return BindWithRelationsOf<Impl>(node, node);
  }
  // The same with relations built from `stand_in`, a node of the same operands, for a node kind
  // the relations refuse.
  template <class Impl, class Node, class StandIn>
  std::unique_ptr<Impl> BindWithRelationsOf(const Node& node, const StandIn& stand_in) {
    compile::Relations relations(Graph(stand_in));
    relations.ops.insert_or_assign(node.output.id, ir::InternalNodeVariant(node));
    return std::make_unique<Impl>(node, relations, map_, arch_, ccfg_);
  }

  // The elements of tensor `id` as integers, read by its type.
  std::vector<std::int64_t> Values(const ir::Tensor& t) const {
    const std::vector<std::uint8_t>& bytes = storage_.at(t.id);
    std::vector<std::int64_t> out(static_cast<std::size_t>(t.shape.size));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Load(t.type, bytes.data(), i);
    return out;
  }
  void* Pointer(const ir::Tensor& t) { return storage_.at(t.id).data(); }

 private:
  static std::size_t ElementSize(DataType type) {
    return type == DataType::Int32 || type == DataType::Float32 ? 4 : 1;
  }
  std::vector<std::uint8_t>& Storage(const ir::Tensor& t) {
    const std::size_t count = static_cast<std::size_t>(t.shape.size > 0 ? t.shape.size : 0);
    // One spare element keeps every buffer's address valid and distinct, also for empty tensors.
    std::vector<std::uint8_t>& bytes = storage_[t.id];
    bytes.assign((count + 1) * ElementSize(t.type), 0);
    map_[t.id] = bytes.data();
    return bytes;
  }
  static void Store(DataType type, std::uint8_t* data, std::size_t i, std::int64_t v) {
    if (type == DataType::Int32) {
      const auto x = static_cast<std::int32_t>(v);
      std::memcpy(data + 4 * i, &x, 4);
      return;
    }
    data[i] = static_cast<std::uint8_t>(v);
  }
  static std::int64_t Load(DataType type, const std::uint8_t* data, std::size_t i) {
    switch (type) {
      case DataType::Int8:
        return static_cast<std::int8_t>(data[i]);
      case DataType::Int32: {
        std::int32_t x = 0;
        std::memcpy(&x, data + 4 * i, 4);
        return x;
      }
      default:
        return data[i];
    }
  }

  std::map<std::string, std::vector<std::uint8_t>> storage_;
  BufferMap map_;
  Arch arch_;
  compile::CCfg ccfg_;
};

}  // namespace nyra::execute::interpreter::testing
