// The input tiles of a run's convolutions, kept converted while the data memory rows they were
// converted from are unchanged: a later convolution that reads the same rows in the same
// geometry reads the kept tile instead of converting it again. A generation gives the key (every
// field of a convolution its conversion reads, besides the memory) and drops what each
// instruction writes before it runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace nyra::sim::model {

template <typename Key, typename Tile, size_t kCapacity = 16>
class KeptTiles {
 public:
  // Tiles beyond which the least recently read is dropped.
  static constexpr size_t kTiles = kCapacity;

  KeptTiles() { entries_.reserve(kTiles); }

  // The data memory entries rows 0..rows - 1 of `width` entries at first + h × stride may lie in:
  // one span [first, last), empty for no rows, or every entry when the rows pass 32 bits of
  // address (the unsigned addresses wrap).
  static std::pair<int64_t, int64_t> Span(uint32_t first, uint64_t rows, uint64_t stride,
                                          uint64_t width) {
    constexpr int64_t kAddressSpace = int64_t{1} << 32;
    if (rows == 0 || width == 0) return {0, 0};
    const uint64_t last = uint64_t{first} + (rows - 1) * stride + width;
    if (last > uint64_t{kAddressSpace}) return {0, kAddressSpace};
    return {first, static_cast<int64_t>(last)};
  }

  // The kept tile of `key`, or an empty one that the caller fills with its conversion from the
  // memory as it is now, whose rows lie in `span` (in place of the least recently read tile when
  // every entry holds one). The reference lasts until the next call.
  std::optional<Tile>& For(const Key& key, std::pair<int64_t, int64_t> span) {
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
    std::tie(slot->first, slot->last) = span;
    return slot->tile;
  }

  // The kept tile whose key `holds(key, tile)` accepts, with its key, or nulls; it counts as read.
  template <typename Holds>
  std::pair<const Key*, std::optional<Tile>*> Find(const Holds& holds) {
    for (Entry& e : entries_) {
      if (e.tile && holds(e.key, *e.tile)) {
        e.used = ++clock_;
        return {&e.key, &e.tile};
      }
    }
    return {nullptr, nullptr};
  }

  // Drops the tiles whose rows may lie in the entries [first, last).
  void Written(int64_t first, int64_t last) {
    for (Entry& e : entries_) {
      if (e.tile && e.first < last && first < e.last) e.tile.reset();
    }
  }
  // Drops every tile.
  void Forget() {
    for (Entry& e : entries_) e.tile.reset();
  }

  // The tiles held.
  size_t held() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                             [](const Entry& e) { return e.tile.has_value(); }));
  }

 private:
  struct Entry {
    Key key{};
    int64_t first = 0;  // the data memory entries [first, last) the tile's rows may lie in
    int64_t last = 0;
    uint64_t used = 0;
    std::optional<Tile> tile;  // empty: a free entry
  };

  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

}  // namespace nyra::sim::model
