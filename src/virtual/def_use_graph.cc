// Building the def-use graph of a virtual program.
#include "virtual/def_use_graph.h"

#include <glog/logging.h>

#include "virtual/instruction_queries.h"

namespace nyra::compile {

DefUseGraph::DefUseGraph(const instructions::CodeEmitter<instructions::InstructionVariant>& code) {
  using buffer::operator<<;
  for (instructions::InstrId id : code.program_order) {
    const auto& instr = code.instructions.at(id).first;
    // Sources are resolved before this instruction's destinations are recorded, so a read can only
    // match an earlier writer.
    instructions::ForEachSource(instr, [&](const buffer::BufferVariant& b) {
      consumers_of[b].push_back(id);
      // Throws std::out_of_range when no earlier instruction wrote the buffer.
      const instructions::InstrId producer = producer_of.at(b);
      // Reading two buffers written by one producer adds the same pair twice.
      successors.emplace(producer, id);
      predecessors.emplace(id, producer);
    });
    instructions::ForEachDestination(instr, [&](const buffer::BufferVariant& b) {
      // A second write leaves the map unchanged and yields false, which aborts below.
      const bool first = producer_of.emplace(b, id).second;
      CHECK(first) << "more than one producer for " << b;
    });
  }
}

}  // namespace nyra::compile
