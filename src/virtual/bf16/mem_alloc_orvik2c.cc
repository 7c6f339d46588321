// The memory placement of a second-generation bf16 graph and its conflict report.
#include "virtual/bf16/mem_alloc_orvik2c.h"

#include <sstream>

#include <glog/logging.h>

#include "ir/nodes.h"

namespace nyra::compile {

std::ostream& operator<<(std::ostream& os, DestMem mem) {
  switch (mem) {
    case DestMem::A_MEM:
      return os << "A_MEM";
    case DestMem::W_MEM:
      return os << "W_MEM";
    case DestMem::D_MEM:
      return os << "D_MEM";
  }
  return os << "???";
}

namespace {

DestMem InitialPlacement(const ir::InternalNodeVariant& node) {
  if (node.is<ir::Conv2d>() || node.is<ir::MatMul>()) return DestMem::A_MEM;
  if (node.is<ir::FloatVecConstant>()) return DestMem::W_MEM;
  return DestMem::D_MEM;
}

// The operand needs of one node, written over the placements made so far.
void ApplyOperandNeeds(const ir::InternalNodeVariant& node, const Relations& relations,
                       MemoryAllocations& mem) {
  if (const auto* cast = node.get<ir::Cast>()) {
    mem[cast->input.id] = mem[cast->output.id];
  } else if (const auto* convert = node.get<ir::ConvertMatMulLayout>()) {
    if (convert->invert) {
      // An inverting conversion joins the data-memory tiles of its input into the tiles of
      // its output (MergeSubTiles): both sides live in data memory, and a reader that wants
      // another memory is given a copy.
      mem[convert->output.id] = DestMem::D_MEM;
      mem[convert->input.id] = DestMem::D_MEM;
    } else {
      mem[convert->input.id] = mem[convert->output.id];
    }
  } else if (const auto* conv = node.get<ir::Conv2d>()) {
    mem[conv->weight.id] = DestMem::W_MEM;
  } else if (const auto* matmul = node.get<ir::MatMul>()) {
    mem[matmul->input.id] = DestMem::D_MEM;
    mem[matmul->data.id] = DestMem::W_MEM;
  } else if (const auto* act = node.get<ir::ActInternal>()) {
    // `spare_flag` is the node's last flag: its input is read from data memory when set.
    if (act->spare_flag) {
      mem[act->input.id] = DestMem::D_MEM;
    } else if (!act->has_residual) {
      if (relations.ops.at(act->input.id).is<ir::ActInternal>()) {
        mem[act->input.id] = DestMem::W_MEM;
      }
    } else {
      DestMem& input = mem[act->input.id];
      if (input == DestMem::D_MEM) input = DestMem::W_MEM;
      if (relations.ops.at(act->residual.id).is<ir::FloatVecConstant>()) {
        mem[act->residual.id] = DestMem::D_MEM;
      }
    }
  }
}

}  // namespace

MemoryAllocations ComputeMemoryAllocations(const Relations& relations) {
  MemoryAllocations mem;
  for (const auto& [id, node] : relations.ops) mem[id] = InitialPlacement(node);
  for (auto it = relations.op_ids.rbegin(); it != relations.op_ids.rend(); ++it) {
    ApplyOperandNeeds(relations.ops.at(*it), relations, mem);
  }
  return mem;
}

AllocationConflicts GetAllocationConflicts(const MemoryAllocations& allocations,
                                           const Relations& relations) {
  AllocationConflicts conflicts;
  for (const std::string& id : relations.op_ids) {
    const ir::InternalNodeVariant& node = relations.ops.at(id);
    if (node.empty()) LOG(FATAL) << "Called with empty variant";
    const auto check = [&](const ir::Tensor& t, DestMem expected) {
      if (allocations.at(t.id) != expected) conflicts[id].insert(t.id);
    };
    if (const auto* cast = node.get<ir::Cast>()) {
      // A cast hands on the blocks of its input as they are held, so its output is where its
      // input is: a bf16 input that an earlier reader placed elsewhere is read through a copy.
      // A float32 input is converted by its load, in the memory its casts agree on.
      if (cast->input.type == ir::DataType::BrainFloat16) {
        check(cast->input, allocations.at(cast->output.id));
      }
    } else if (const auto* matmul = node.get<ir::MatMul>()) {
      check(matmul->input, DestMem::D_MEM);
      check(matmul->data, DestMem::W_MEM);
    } else if (const auto* convert = node.get<ir::ConvertMatMulLayout>()) {
      // A plain conversion reads its input where its output goes: an input that another
      // reader placed elsewhere is read through a copy.
      check(convert->input, convert->invert ? DestMem::D_MEM : allocations.at(convert->output.id));
    } else if (const auto* act = node.get<ir::ActInternal>()) {
      if (act->input.type == ir::DataType::BrainFloat16) {
        check(act->input, act->spare_flag ? DestMem::D_MEM : DestMem::W_MEM);
      }
      if (act->has_residual) check(act->residual, DestMem::D_MEM);
    }
  }
  return conflicts;
}

void ValidateMemoryAllocations(const MemoryAllocations& allocations, const Relations& relations) {
  LogAllocationConflicts(GetAllocationConflicts(allocations, relations), allocations);
}

void LogAllocationConflicts(const AllocationConflicts& conflicts,
                            const MemoryAllocations& allocations) {
  if (conflicts.empty()) return;
  std::ostringstream text;
  int count = 0;
  for (const auto& [node_id, tensors] : conflicts) {
    for (const std::string& tensor_id : tensors) {
      text << "\t + At tensor " << node_id << ", node " << tensor_id << " incorrectly allocated to "
           << allocations.at(tensor_id) << "\n";
      ++count;
    }
  }
  LOG(WARNING) << "ERROR: Found " << count << " memory allocation conflicts:\n" << text.str();
}

}  // namespace nyra::compile
