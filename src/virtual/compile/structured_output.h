// The per-node results of the integer compile visitors: what a handler produced for each
// channel group of its node's output, so that the handlers of its consumers and the output
// stores find the data buffers.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "virtual/buffers.h"
#include "virtual/data_deps.h"
#include "virtual/print_containers.h"

namespace nyra::compile {

// One produced piece of a node's result. Every reader requires `buf` to be a data-memory
// buffer.
struct Output {
  buffer::BufferVariant buf;
  Dependencies dep;  // the record of the handler invocation that produced it
};

// What a handler records for one channel group g of its node's output: channels
// g * Arch.channels to (g + 1) * Arch.channels - 1, or all of them when the tensor has fewer.
struct StructuredOutput {
  std::vector<Output> outs;
  std::vector<std::vector<TileMap>> tile_maps;  // the convolution handler's sub-tile lists
  int32_t oh = 0;
  int32_t ow = 0;
};

// "Output{dep=<Dependencies>}"; the buffer is not printed.
std::ostream& operator<<(std::ostream& os, const Output& o);
// "StructuredOutput{outs=[<Output>,...], oh=<oh>, ow=<ow>}".
std::ostream& operator<<(std::ostream& os, const StructuredOutput& s);

}  // namespace nyra::compile

// Items in the Output text form, separated by `separator`, without spaces.
template <>
std::string PrintVec<nyra::compile::Output>(const std::vector<nyra::compile::Output>& values,
                                            char separator);
