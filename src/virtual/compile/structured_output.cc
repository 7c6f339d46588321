// The compile visitors' result records: their text forms and how a reader finds its window
// in a piece's buffer.
#include "virtual/compile/structured_output.h"

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>

namespace nyra::compile {
namespace {

bool Contains(const Tile& outer, const Tile& inner) {
  return outer.start_x <= inner.start_x && outer.start_y <= inner.start_y &&
         outer.end_x >= inner.end_x && outer.end_y >= inner.end_y;
}

// One axis of a pooling moved onto a held tile: its first and last output and the border
// before its first window.
struct PoolAxis {
  int32_t first;
  int32_t last;
  int32_t border;
};

// The axis of a pooling (kernel `k`, stride `s`, padding `pad` before the first position, input
// extent `in`, output extent `out`) whose record reads [read_start, read_end] for outputs
// [asked_first, asked_last] with border `border`, moved onto the held positions [start, end].
PoolAxis MovePoolAxis(int32_t start, int32_t end, int32_t read_start, int32_t read_end,
                      int32_t asked_first, int32_t asked_last, int32_t border, int32_t k, int32_t s,
                      int32_t pad, int32_t in, int32_t out, const std::string& node) {
  PoolAxis axis{asked_first, asked_last, border};
  if (start != read_start) {
    if (start == 0) {
      axis.first = 0;
      axis.border = pad;
    } else if ((start + pad) % s == 0) {
      axis.first = (start + pad) / s;
      axis.border = 0;
    } else {
      throw std::runtime_error("Node '" + node +
                               "' (MaxPool2d) reads a buffer held for a tile "
                               "that starts at position " +
                               std::to_string(start) + ", off its stride grid of " +
                               std::to_string(s) + " with padding " + std::to_string(pad));
    }
  }
  if (end != read_end) {
    axis.last = end == in - 1 ? out - 1 : std::min(out - 1, (end + pad - k + 1) / s);
  }
  return axis;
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

Dependencies PoolReaderOfPiece(const Dependencies& reader, const Output& piece,
                               const ir::MaxPool2d& node) {
  const Tile& held = HeldTile(reader.itile, piece);
  if (held == reader.itile) return reader;
  const std::vector<int32_t>& in = node.input.shape.shape;
  const std::vector<int32_t>& out = node.output.shape.shape;
  const PoolAxis rows =
      MovePoolAxis(held.start_y, held.end_y, reader.itile.start_y, reader.itile.end_y,
                   reader.otile.start_y, reader.otile.end_y, reader.top, node.kernel_h,
                   node.strides.h, node.padding.t, in.at(2), out.at(2), node.output.id);
  const PoolAxis columns =
      MovePoolAxis(held.start_x, held.end_x, reader.itile.start_x, reader.itile.end_x,
                   reader.otile.start_x, reader.otile.end_x, reader.left, node.kernel_w,
                   node.strides.w, node.padding.l, in.at(3), out.at(3), node.output.id);
  Dependencies moved = reader;
  moved.itile = held;
  moved.unclamped_itile = held;
  moved.otile = Tile(columns.first, rows.first, columns.last, rows.last);
  moved.top = rows.border;
  moved.left = columns.border;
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
