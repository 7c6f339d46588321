// The producer and consumer relation of buffers over a virtual program, built from the source
// and destination queries in one pass over the program order.
#pragma once

#include <map>
#include <vector>

#include "virtual/code.h"

namespace nyra::compile {

struct DefUseGraph {
  // Every buffer a program reads must be written earlier, and each buffer exactly once.
  explicit DefUseGraph(const instructions::CodeEmitter<instructions::InstructionVariant>& code);

  std::map<buffer::BufferVariant, instructions::InstrId> producer_of;
  // In program order; an instruction reading a buffer twice is listed twice.
  std::map<buffer::BufferVariant, std::vector<instructions::InstrId>> consumers_of;
  // One entry per read: producer -> reader, and reader -> producer.
  std::multimap<instructions::InstrId, instructions::InstrId> successors;
  std::multimap<instructions::InstrId, instructions::InstrId> predecessors;
};

}  // namespace nyra::compile
