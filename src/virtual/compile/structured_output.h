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

// The tile the buffer of `piece` holds, for a reader or store that asks for `asked`. A buffer
// holds its producer's output tile, `piece.dep.otile`; a concatenation passes its inputs'
// buffers on as they are, so a part whose producer worked on a wider tile (one that a halo
// reader of that producer asked for) holds more rows or columns than the concatenation's
// tile. That wider tile is returned when it contains `asked`; otherwise `asked`.
const Tile& HeldTile(const Tile& asked, const Output& piece);

// The record with which a regular (not transposed) convolution of record `reader` reads
// `piece`: `reader` itself when the piece holds its input tile, else `reader` moved onto the
// wider held tile, its window starting inside it (the top and left borders negative by the
// shift, as for a window inside a fork's tile).
Dependencies ReaderOfPiece(const Dependencies& reader, const Output& piece);

// The record with which max pooling `node` of record `reader` reads `piece`: `reader` itself
// when the piece holds its input tile, else the pooling moved onto the wider held tile: its
// input tile is the held tile and its output tile every output whose window lies inside it
// (or reaches past it only into the tensor's border), which contains the reader's output tile.
// A held tile that starts inside the plane off the pooling's stride grid cannot be read from its
// first row and column: that throws std::runtime_error naming the node.
Dependencies PoolReaderOfPiece(const Dependencies& reader, const Output& piece,
                               const ir::MaxPool2d& node);

// "Output{dep=<Dependencies>}"; the buffer is not printed.
std::ostream& operator<<(std::ostream& os, const Output& o);
// "StructuredOutput{outs=[<Output>,...], oh=<oh>, ow=<ow>}".
std::ostream& operator<<(std::ostream& os, const StructuredOutput& s);

}  // namespace nyra::compile

// Items in the Output text form, separated by `separator`, without spaces.
template <>
std::string PrintVec<nyra::compile::Output>(const std::vector<nyra::compile::Output>& values,
                                            char separator);
