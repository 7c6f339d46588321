// The compile visitor's frame: construction, dispatch of a record to its handler, the fatal
// handler of node kinds without integer code generation and the helpers the handlers share.
#include "virtual/compile/compile_visitor.h"

#include <glog/logging.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "config/arch.h"
#include "ir/location.h"

namespace nyra::compile {

void FailUnsupportedNode(const char* type_name, const std::string& node) {
  // The host's network reaches here when a node has no integer code (a float node given to a
  // compile-road target): the node's name tells the host which one.
  if (!node.empty()) {
    LOG(FATAL) << "Unsupported node compilation for IR type " << type_name << " (node '" << node
               << "')";
  }
  LOG(FATAL) << "Unsupported node compilation for IR type " << type_name;
  std::abort();  // not reached: a fatal log ends the process
}

void CheckConvLayoutInput(const ir::Var& var) {
  if (var.output.shape.shape.size() >= 4) return;
  throw std::logic_error("Expected input '" + var.output.id +
                         "' to have four extents (N, C, H, W), but it has " +
                         std::to_string(var.output.shape.shape.size()));
}

CompileVisitor::CompileVisitor(const Arch& arch, const CCfg& ccfg, Relations& relations,
                               const NodeParameterMap& params,
                               instructions::CachedCodeEmitter& emitter,
                               const IoOffsetMap& io_offset, const IoOffsetMap& io_output_offset,
                               int32_t weight_copies, std::map<int32_t, int32_t>& weight_copy_next,
                               int32_t batch, const Relations& graph_relations)
    : arch(arch),
      ccfg(ccfg),
      relations(relations),
      params(params),
      emitter(emitter),
      io_offset(io_offset),
      io_output_offset(io_output_offset),
      weight_copies(weight_copies),
      weight_copy_next(weight_copy_next),
      batch(batch),
      graph_relations(graph_relations) {}

void CompileVisitor::Compile(const Dependencies& d) { CompileWith(*this, d); }

void CompileVisitorOrvik1::Compile(const Dependencies& d) { CompileWith(*this, d); }

debug::Location CompileVisitor::MakeLocation(const ir::Tensor& output, int32_t group, int32_t row,
                                             int32_t col) const {
  debug::Location loc;
  loc.tensor = output;
  loc.deps = deps;
  loc.b = batch;
  loc.pane = group;
  loc.off_y = row;
  loc.off_x = col;
  return loc;
}

int32_t CompileVisitor::ByteAddress(int64_t element_offset) const {
  const int64_t address = element_offset * (arch.a_width / 8);
  // The I/O layout places every area inside the 32-bit external address space.
  CHECK(address >= 0 && address <= std::numeric_limits<int32_t>::max())
      << "External address " << address << " outside the 32-bit address space";
  return static_cast<int32_t>(address);
}

}  // namespace nyra::compile
