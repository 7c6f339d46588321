#include "ip_translate/orvik2c/kept_pair_tiles.h"

#include <algorithm>

#include "ip_translate/functional_model_frame.h"

namespace nyra::sim {
inline namespace orvik2c {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

}  // namespace

struct KeptPairTiles::Entry {
  Key key{};
  uint64_t first = 0;  // the data memory rows [first, end) the tile's rows may lie in
  uint64_t end = 0;
  uint64_t used = 0;
  std::optional<model::PairTile> tile;  // empty: a free entry
};

KeptPairTiles::KeptPairTiles() { entries_.reserve(kTiles); }

KeptPairTiles::~KeptPairTiles() = default;

std::optional<model::PairTile>& KeptPairTiles::For(const axo::Convolution& c) {
  const Key key{c.input_addr,    c.input_height,  c.input_width,  c.input_stride, c.top_pad,
                c.left_pad,      c.kernel_height, c.kernel_width, c.x_stride,     c.y_stride,
                c.output_height, c.output_width,  c.zero_point,   c.signed_input};
  ++clock_;
  Entry* slot = nullptr;
  for (Entry& e : entries_) {
    if (e.tile && e.key == key) {
      e.used = clock_;
      return e.tile;
    }
    if (!e.tile) slot = &e;
  }
  if (slot == nullptr && entries_.size() < kTiles) slot = &entries_.emplace_back();
  if (slot == nullptr) {
    slot = &*std::min_element(entries_.begin(), entries_.end(),
                              [](const Entry& a, const Entry& b) { return a.used < b.used; });
  }
  slot->tile.reset();
  slot->key = key;
  slot->used = clock_;
  // Rows 0..input_height - 1 of input_width entries, input_stride apart: every row the
  // conversion reads lies there.
  slot->first = c.input_addr;
  slot->end =
      c.input_height == 0 || c.input_width == 0
          ? slot->first
          : uint64_t{c.input_addr} + uint64_t{c.input_height - 1} * c.input_stride + c.input_width;
  if (slot->end > kAddressSpace) {
    slot->first = 0;
    slot->end = kAddressSpace;
  }
  return slot->tile;
}

void KeptPairTiles::Written(const std::vector<uint32_t>& addresses, uint64_t height, uint64_t width,
                            uint64_t pitch) {
  if (height == 0 || width == 0) return;
  for (const uint32_t a : addresses) {
    const uint64_t end = a + (height - 1) * pitch + width;
    if (end > kAddressSpace) {
      Forget();
      return;
    }
    for (Entry& e : entries_) {
      if (e.tile && e.first < end && a < e.end) e.tile.reset();
    }
  }
}

void KeptPairTiles::Forget() {
  for (Entry& e : entries_) e.tile.reset();
}

size_t KeptPairTiles::held() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const Entry& e) { return e.tile.has_value(); }));
}

}  // namespace orvik2c
}  // namespace nyra::sim
