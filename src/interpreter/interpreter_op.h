// The base of every interpreter operator: it ties one node to the interpreter's buffers. The
// constructor resolves, once, the data pointers of the node's output and of every tensor the node
// reads, so that Evaluate() works on raw memory and never consults the interpreter again.
#pragma once

#include <map>
#include <string>

#include <glog/logging.h>

#include "ir/node_traits.h"
#include "ir/tensor.h"

namespace nyra {
class Arch;
namespace compile {
class CCfg;
class Relations;
}  // namespace compile
}  // namespace nyra

namespace nyra::execute::interpreter {

// Tensor id to the start of that tensor's buffer (not owned).
using BufferMap = std::map<std::string, void*>;

// The data pointer of tensor `t` in `map`, as a pointer to T; an id missing from the map is a
// fatal check.
template <typename T>
T* GetChecked(const ir::Tensor& t, const BufferMap& map) {
  const auto it = map.find(t.id);
  CHECK(map.find(t.id) != map.end()) << "Could not find tensor " << t.id << " in buffer";
  return static_cast<T*>(it->second);
}

// One bound operator. It keeps raw pointers into memory its interpreter owns (buffers, node,
// Arch, CCfg), which neither moves nor goes away while the operator lives.
class InterpreterOpImpl {
 public:
  // Computes the node's output from its arguments. Called once per run; an ordinary operator
  // recomputes its whole output every time.
  virtual void Evaluate() = 0;
  virtual ~InterpreterOpImpl() = default;

  InterpreterOpImpl(const InterpreterOpImpl&) = delete;
  InterpreterOpImpl& operator=(const InterpreterOpImpl&) = delete;

  const std::string& output_name() const { return output_name_; }
  void* output_data() const { return output_data_; }
  // The output id and every argument id of the node, each with its data pointer.
  const BufferMap& buffers() const { return bufs; }
  // Shape and type of the node's output tensor, taken at bind time.
  const ir::Shape& shape() const { return shape_; }
  ir::DataType dtype() const { return dtype_; }

 protected:
  // Looks up the output and every argument the relations register for `output_name` in
  // `buffers` (fatal checks when one is missing or null) and takes the output's shape and type
  // from the node that produces it (std::out_of_range when `relations` knows no such node).
  // `relations` and `buffers` are only read during construction.
  InterpreterOpImpl(const std::string& output_name, const compile::Relations& relations,
                    BufferMap& buffers, const Arch& arch, const compile::CCfg& ccfg);

  std::string output_name_;
  void* output_data_ = nullptr;
  BufferMap bufs;
  ir::Shape shape_;
  ir::DataType dtype_ = ir::DataType::UInt8;
  const Arch* arch_;
  const compile::CCfg* ccfg_;
};

// Throws std::runtime_error naming node `node_id` when `operand` is read as more bytes than the
// output of its producer in `relations` (a tensor without producer is left alone).
void CheckOperandFitsProducer(const std::string& node_id, const ir::Tensor& operand,
                              const compile::Relations& relations);

// The operator base for node type N: adds the node it executes.
template <typename N>
class InterpreterOpImpl_ : public InterpreterOpImpl {
 public:
  // Refuses (std::runtime_error) an operand the node reads as more bytes than its producer's
  // buffer holds: a stored graph from outside bytes may view a tensor otherwise than the node
  // that makes it.
  InterpreterOpImpl_(const N& node, const compile::Relations& relations, BufferMap& buffers,
                     const Arch& arch, const compile::CCfg& ccfg)
      : InterpreterOpImpl(node.output.id, relations, buffers, arch, ccfg), node_(&node) {
    for (const auto& operand : ir::NodeTraits<N>::kOperands) {
      CheckOperandFitsProducer(node.output.id, node.*(operand.member), relations);
    }
  }

 protected:
  const N* node_;
};

}  // namespace nyra::execute::interpreter
