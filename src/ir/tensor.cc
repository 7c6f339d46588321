// Shapes and layouts: construction, queries by layout letter, validation of stored shapes,
// the layout and shape constants and the tensor printers.
#include "ir/tensor.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "base/user_error.h"

namespace nyra::ir {

namespace layout {
// Defined in this order in one translation unit, so they are built in this order at load.
const Layout OIHW{'O', 'I', 'H', 'W'};
const Layout x{'x'};
const Layout C{'C'};
const Layout W{'W'};
const Layout HW{'H', 'W'};
const Layout NHWC{'N', 'H', 'W', 'C'};
const Layout NCHW{'N', 'C', 'H', 'W'};
const Layout NHW{'N', 'H', 'W'};
}  // namespace layout

// Stays below the layout constants because its constructor reads `layout::x`. One extent of 1
// under one letter gives rank 1 and size 1.
const Shape s_one({1}, layout::x);

namespace {

// Position of the first letter c, or -1.
std::ptrdiff_t FindLetter(const Layout& l, char c) {
  // The first match wins, so a letter that occurs twice in a layout always resolves to its earlier
  // position.
  auto it = std::find(l.letters.begin(), l.letters.end(), c);
  return it == l.letters.end() ? -1 : it - l.letters.begin();
}

// Being `[[noreturn]]`, it lets callers test for -1 and then use the position as an index without
// an else branch.
[[noreturn]] void ThrowMissingLetter(char c, const Layout& l) {
  throw std::runtime_error(std::string("Could not find layout value ") + c + " in layout " +
                           l.AsStr());
}

}  // namespace

// An empty list gives 1, the size of a rank 0 shape. Extents {65536, 65536} multiply to 2^32,
// which wraps to 0, so a size of 0 does not prove that some extent is 0.
std::int32_t WrappingProduct(const std::vector<std::int32_t>& extents) {
  // Unsigned arithmetic wraps without undefined behaviour; the result is the two's complement
  // value a 32-bit product would have.
  std::uint32_t product = 1;
  for (std::int32_t e : extents) product *= static_cast<std::uint32_t>(e);
  return static_cast<std::int32_t>(product);
}

Shape::Shape(std::initializer_list<std::int32_t> extents, Layout l)
    : Shape(std::vector<std::int32_t>(extents), std::move(l)) {}

// `rank` and `size` are computed from the member `shape`, since the parameter `extents` has
// already been moved from.
Shape::Shape(std::vector<std::int32_t> extents, Layout l)
    : shape(std::move(extents)),
      rank(static_cast<std::int32_t>(shape.size())),
      size(WrappingProduct(shape)),
      layout(std::move(l)) {
  // Each extent needs its own letter: {2, 3} with NHW is refused as rank 2. `PadDimTo` keeps this
  // pairing because it changes an extent's value and never the number of extents.
  if (layout.letters.size() != shape.size()) {
    throw std::runtime_error("Incorrect rank (" + std::to_string(rank) + ") for layout " +
                             layout.AsStr());
  }
}

std::int32_t Shape::at(std::size_t i) const { return shape.at(i); }

std::int32_t Shape::DimOf(char c) const {
  // Guards the unchecked index below, since the position is found in the letters but used on the
  // extents. The flat layout x over four extents, which `ValidateStoredShape` accepts, therefore
  // throws here.
  if (shape.size() != layout.letters.size()) {
    throw std::runtime_error("Shape size (" + std::to_string(shape.size()) +
                             ") does not match with layout " + layout.AsStr());
  }
  std::ptrdiff_t p = FindLetter(layout, c);
  if (p < 0) ThrowMissingLetter(c, layout);
  return shape[static_cast<std::size_t>(p)];
}

std::int32_t Shape::DimOf(char c, std::int32_t default_value) const {
  // The default covers only a missing letter. When the letter is present, `DimOf(c)` still throws
  // if letters and extents differ in number.
  if (FindLetter(layout, c) < 0) return default_value;
  return DimOf(c);
}

// Reads the extents by letter in the order of `target`, filling axes this shape lacks with 1. An
// HW shape {5, 7} unpacked as NHWC gives {1, 5, 7, 1}.
template <std::size_t N>
std::array<std::int32_t, N> Shape::UnpackAs(const Layout& target) const {
  if (target.letters.size() != N) {
    throw std::runtime_error("Unpack size incorrect for layout " + target.AsStr() + ". Expected " +
                             std::to_string(N));
  }
  // A letter without a place in `target` would silently lose its extent, so it is refused, even
  // when that extent is 1.
  for (char own : layout.letters) {
    if (FindLetter(target, own) < 0) {
      throw std::runtime_error("Unpack error: Layout " + layout.AsStr() +
                               " cannot be unpacked into " + target.AsStr());
    }
  }
  std::array<std::int32_t, N> result{};
  for (std::size_t i = 0; i < N; ++i) {
    char c = target.letters[i];
    result[i] = FindLetter(layout, c) < 0 ? 1 : DimOf(c);
  }
  return result;
}

// Returns the extents in stored order and ignores the letters, unlike `UnpackAs`, so N has to
// equal the rank exactly.
template <std::size_t N>
std::array<std::int32_t, N> Shape::Unpack() const {
  if (rank != static_cast<std::int32_t>(N)) {
    throw std::runtime_error("Unpack size incorrect for rank " + std::to_string(rank) +
                             ". Provided " + std::to_string(N));
  }
  std::array<std::int32_t, N> result{};
  for (std::size_t i = 0; i < N; ++i) result[i] = at(i);
  return result;
}

// The template bodies are in this source file, so other translation units can link only against
// the sizes instantiated here. A new N needs its own line.
template std::array<std::int32_t, 2> Shape::UnpackAs<2>(const Layout&) const;
template std::array<std::int32_t, 3> Shape::UnpackAs<3>(const Layout&) const;
template std::array<std::int32_t, 4> Shape::UnpackAs<4>(const Layout&) const;
template std::array<std::int32_t, 3> Shape::Unpack<3>() const;

// Rounds the extent of axis `c` up to a multiple of `m`, in place. With m = 4, an extent of 5
// becomes (5 + 3) / 4 * 4 = 8, while 8 and 0 stay as they are. Zero is refused first because `m`
// is the divisor.
void Shape::PadDimTo(char c, std::uint64_t m) {
  if (m == 0) {
    throw std::invalid_argument(std::string("PadDimTo of layout value ") + c + " in layout " +
                                layout.AsStr() + " needs a multiple of at least 1");
  }
  std::ptrdiff_t p = FindLetter(layout, c);
  if (p < 0) ThrowMissingLetter(c, layout);
  // Sign-extend, then round with unsigned 64-bit division as the hardware parameter code does.
  auto extent =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(at(static_cast<std::size_t>(p))));
  std::uint64_t padded = (extent + m - 1) / m * m;
  shape[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(padded);
  // `size` is stored rather than computed on demand, so it has to follow every change of an
  // extent; `ValidateStoredShape` rejects a shape where the two disagree.
  size = WrappingProduct(shape);
}

void ValidateStoredShape(const Shape& s) {
  const std::size_t extents = s.shape.size();
  // The sign is tested before the cast, which would turn a negative rank into a huge unsigned
  // number.
  if (s.rank < 0 || static_cast<std::size_t>(s.rank) != extents) {
    ThrowDeserializationError("Shape.rank (" + std::to_string(s.rank) +
                              ") does not match the number of extents (" + std::to_string(extents) +
                              ")");
  }
  // The conversion of a fully connected layer pads its weight to four extents and keeps the
  // flat layout x, so a stored graph holds that one form of a single letter over four extents.
  const bool padded_flat = s.layout == layout::x && extents == 4;
  if (s.layout.letters.size() != extents && !padded_flat) {
    ThrowDeserializationError("Shape.layout " + s.layout.AsStr() + " has " +
                              std::to_string(s.layout.letters.size()) + " letters for " +
                              std::to_string(extents) + " extents");
  }
  // Uses the same wrapping product as the constructor, so a shape whose size overflowed when it
  // was built still passes.
  const std::int32_t product = WrappingProduct(s.shape);
  if (s.size != product) {
    ThrowDeserializationError("Shape.size (" + std::to_string(s.size) +
                              ") is not the product of the extents (" + std::to_string(product) +
                              ")");
  }
}

// Takes the raw integer, so a bad value can be reported by number.
void ValidateStoredDataType(std::int32_t value) {
  if (!IsValidDataType(value)) {
    ThrowDeserializationError("DataType value " + std::to_string(value) +
                              " is not an element type (0 to " +
                              std::to_string(kDataTypeCount - 1) + ")");
  }
}

std::ostream& operator<<(std::ostream& os, DataType type) {
  const auto raw = static_cast<std::int32_t>(type);
  // Only a damaged graph holds another value; show it instead of indexing past the table.
  if (!IsValidDataType(raw)) return os << "dtype(invalid " << raw << ")";
  return os << "dtype(" << type_map[static_cast<std::size_t>(raw)].name << ")";
}

// Prints the stored rank and size without recomputing them, so a disagreement with the extents
// shows in the text. Extents {2, 3} appear as 2x3.
std::ostream& operator<<(std::ostream& os, const Tensor& tensor) {
  os << "Tensor(id=" << tensor.id << ", " << tensor.type << ", shape(rank=" << tensor.shape.rank
     << ", dimensions=[";
  for (std::size_t i = 0; i < tensor.shape.shape.size(); ++i) {
    if (i != 0) os << 'x';
    os << tensor.shape.shape[i];
  }
  return os << "], size=" << tensor.shape.size << ", layout=" << tensor.shape.layout.AsStr()
            << "))";
}

std::ostream& operator<<(std::ostream& os, const Padding& p) {
  return os << "pad=[t=" << p.t << ",b=" << p.b << ",l=" << p.l << ",r=" << p.r << "]";
}

std::ostream& operator<<(std::ostream& os, const TransposeAxisData& a) {
  return os << "(" << a.pad_before << "," << a.extent << "," << a.pad_after << ")";
}

// The separator goes only between entries, and an empty list gives "[]". Two axes with separator
// ";" print as "[(0,4,0);(1,2,1)]", each as padding before, extent, padding after.
std::string TransposeAxisDataToString(const std::vector<TransposeAxisData>& axes,
                                      std::string_view separator) {
  std::ostringstream os;
  os << "[";
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (i != 0) os << separator;
    os << axes[i];
  }
  os << "]";
  return os.str();
}

}  // namespace nyra::ir
