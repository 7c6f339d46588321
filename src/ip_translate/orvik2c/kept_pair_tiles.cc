/*
 * Connects the KeptPairTiles calls to one set of kept tiles held behind a pointer, so the header
 * needs only a forward declaration of PairTile. For files a tile under its geometry key together
 * with the address span of its input rows, and Written turns each written block into a span by the
 * same function, so both sides measure rows alike.
 */
#include "ip_translate/orvik2c/kept_pair_tiles.h"

#include "ip_translate/functional_model_frame.h"
#include "ip_translate/kept_tiles.h"

namespace nyra::sim {
inline namespace orvik2c {

struct KeptPairTiles::Set : model::KeptTiles<Key, model::PairTile> {};

KeptPairTiles::KeptPairTiles() : set_(std::make_unique<Set>()) {}

// Defaulted here, where Set is complete, because unique_ptr needs the full type to delete it.
KeptPairTiles::~KeptPairTiles() = default;

std::optional<model::PairTile>& KeptPairTiles::For(const axo::Convolution& c) {
  const Key key{c.input_addr,    c.input_height,  c.input_width,  c.input_stride, c.top_pad,
                c.left_pad,      c.kernel_height, c.kernel_width, c.x_stride,     c.y_stride,
                c.output_height, c.output_width,  c.zero_point,   c.signed_input};
  // Rows 0..input_height - 1 of input_width entries, input_stride apart: every row the
  // conversion reads lies there.
  return set_->For(key, Set::Span(c.input_addr, c.input_height, c.input_stride, c.input_width));
}

void KeptPairTiles::Written(const std::vector<uint32_t>& addresses, uint64_t height, uint64_t width,
                            uint64_t pitch) {
  for (const uint32_t a : addresses) {
    const auto [first, last] = Set::Span(a, height, pitch, width);
    set_->Written(first, last);
  }
}

void KeptPairTiles::Forget() { set_->Forget(); }

size_t KeptPairTiles::held() const { return set_->held(); }

}  // namespace orvik2c
}  // namespace nyra::sim
