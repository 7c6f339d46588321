// The compile visitors' result records: their text forms and how a reader finds its window
// in a piece's buffer.
#include "virtual/compile/structured_output.h"

#include <cstddef>
#include <sstream>

namespace nyra::compile {
namespace {

bool Contains(const Tile& outer, const Tile& inner) {
  return outer.start_x <= inner.start_x && outer.start_y <= inner.start_y &&
         outer.end_x >= inner.end_x && outer.end_y >= inner.end_y;
}

}  // namespace

const Tile& HeldTile(const Tile& asked, const Output& piece) {
  const Tile& held = piece.dep.otile;
  return Contains(held, asked) ? held : asked;
}

Dependencies ReaderOfPiece(const Dependencies& reader, const Output& piece) {
  const Tile& held = HeldTile(reader.itile, piece);
  if (held == reader.itile) return reader;
  Dependencies moved = reader;
  // Only a window at the tensor's edge has a border, and there the wider tile starts at the
  // same edge: a shift meets a border of 0.
  moved.top -= reader.itile.start_y - held.start_y;
  moved.left -= reader.itile.start_x - held.start_x;
  moved.itile = held;
  return moved;
}

std::ostream& operator<<(std::ostream& os, const Output& o) {
  return os << "Output{dep=" << o.dep << "}";
}

std::ostream& operator<<(std::ostream& os, const StructuredOutput& s) {
  return os << "StructuredOutput{outs=" << PrintVec(s.outs, ',') << ", oh=" << s.oh
            << ", ow=" << s.ow << "}";
}

}  // namespace nyra::compile

template <>
std::string PrintVec<nyra::compile::Output>(const std::vector<nyra::compile::Output>& values,
                                            char separator) {
  std::ostringstream text;
  text << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text << separator;
    nyra::compile::operator<<(text, values[i]);
  }
  text << "]";
  return text.str();
}
