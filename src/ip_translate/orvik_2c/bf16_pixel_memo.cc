// The pixel memo of the plain bf16 convolution.
#include "ip_translate/orvik_2c/bf16_pixel_memo.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

namespace nyra::sim {
// Remembers convolution results by weight set and key words, and keeps prepared weights, all under
// the one byte limit max_bytes_. WeightSet turns weight words into a set index; FindOrAdd takes
// that index with a key and returns an entry index, setting added when the entry is new and its
// values are still to be filled. WeightsFor and KeepWeights look up and store prepared weights by
// their fields. An addition beyond the limit is refused with kNone or nullptr and nothing is
// evicted; Clear empties everything and makes earlier indices and pointers invalid.
inline namespace orvik2c {
namespace {

uint64_t HashWords(const uint16_t* words, size_t count, uint64_t seed) {
  uint64_t h = seed ^ (count * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint64_t w;
    std::memcpy(&w, words + i, sizeof w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    // A multiplication carries bits only upward, while the table index is taken from the low bits,
    // so the high half is folded down.
    h ^= h >> 32;
  }
  for (; i < count; ++i) h = (h ^ words[i]) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h;
}

// The bytes that `more` elements added to `v` add to its capacity, as Reserve grows it.
template <typename T>
size_t GrowthBytes(const std::vector<T>& v, size_t more) {
  // With size and capacity 8, one more element gives max(16, 9) - 8 = 8 elements of growth.
  // Reserve must use the same formula, or the limit check would count the wrong size.
  if (v.size() + more <= v.capacity()) return 0;
  return (std::max(2 * v.capacity(), v.size() + more) - v.capacity()) * sizeof(T);
}

template <typename T>
void Reserve(std::vector<T>& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(2 * v.capacity(), v.size() + more));
}

}  // namespace

size_t Bf16ConvWeights::Bytes() const {
  // With 640 weights and 20 computed lanes, the decoded part is 640 / 20 × 32 × 6 = 6144 bytes.
  // The max avoids a division by zero.
  return sizeof(Bf16ConvWeights) + words.capacity() + weights.capacity() * sizeof(uint16_t) +
         source.capacity() * sizeof(uint32_t) +
         // The decoded form: significand, exponent and NaN flag per value, lanes padded to 16.
         weights.size() / std::max<uint32_t>(computed, 1) * ((computed + 15) / 16 * 16) * 6;
}

const std::vector<std::unique_ptr<Bf16ConvWeights>>& Bf16PixelMemo::WeightsFor(
    const Bf16ConvWeights::Fields& fields) {
  for (auto& [f, kept] : weights_) {
    if (f == fields) return kept;
  }
  // Static, so the reference returned on a miss outlives the call.
  static const std::vector<std::unique_ptr<Bf16ConvWeights>> kNoWeights;
  return kNoWeights;
}

Bf16ConvWeights* Bf16PixelMemo::KeepWeights(std::unique_ptr<Bf16ConvWeights>& w) {
  const size_t bytes = w->Bytes();
  // On refusal w still belongs to the caller; on success it is moved from, and the returned
  // pointer holds until Clear.
  if (this->bytes() + bytes > max_bytes_) return nullptr;
  weight_bytes_ += bytes;
  Bf16ConvWeights* kept = w.get();
  for (auto& [f, list] : weights_) {
    if (f == w->fields) {
      // The newest weights go first in their list.
      list.insert(list.begin(), std::move(w));
      return kept;
    }
  }
  weights_.emplace_back(w->fields, std::vector<std::unique_ptr<Bf16ConvWeights>>());
  weights_.back().second.push_back(std::move(w));
  return kept;
}

void Bf16PixelMemo::Clear() {
  // Fresh vectors: assigning {} would keep the capacity.
  sets_ = std::vector<WeightEntry>();
  entries_ = std::vector<Entry>();
  keys_ = std::vector<uint16_t>();
  values_ = std::vector<float>();
  slots_ = std::vector<uint32_t>();
  weights_.clear();
  weight_bytes_ = 0;
  weight_hits_ = 0;
  lookups_ = 0;
  hits_ = 0;
}

size_t Bf16PixelMemo::bytes() const {
  size_t n = sets_.capacity() * sizeof(WeightEntry) + entries_.capacity() * sizeof(Entry) +
             keys_.capacity() * sizeof(uint16_t) + values_.capacity() * sizeof(float) +
             slots_.capacity() * sizeof(uint32_t);
  // Walks the sets, so the cost of a call grows with their number.
  for (const WeightEntry& set : sets_) n += set.words.capacity() * sizeof(uint16_t);
  return n + weight_bytes_;
}

uint32_t Bf16PixelMemo::WeightSet(const uint16_t* words, size_t count, uint32_t taps,
                                  uint32_t lanes) {
  const uint64_t hash = HashWords(words, count, uint64_t{taps} << 32 | lanes);
  for (size_t i = 0; i < sets_.size(); ++i) {
    const WeightEntry& set = sets_[i];
    if (set.hash == hash && set.taps == taps && set.lanes == lanes && set.words.size() == count &&
        std::memcmp(set.words.data(), words, count * sizeof(uint16_t)) == 0) {
      return static_cast<uint32_t>(i);
    }
  }
  // kNone is the failure value and must never become a valid index.
  if (sets_.size() + 1 >= kNone ||
      bytes() + GrowthBytes(sets_, 1) + count * sizeof(uint16_t) > max_bytes_) {
    return kNone;
  }
  Reserve(sets_, 1);
  sets_.push_back(WeightEntry{hash, taps, lanes, std::vector<uint16_t>(words, words + count)});
  return static_cast<uint32_t>(sets_.size() - 1);
}

void Bf16PixelMemo::Rehash(size_t slots) {
  // A slot holds the entry index plus 1, with 0 for empty. The slot count must be a power of two
  // for the mask, and exceed the entry count for the probe to end.
  std::vector<uint32_t> table(slots, 0);
  const size_t mask = slots - 1;
  for (size_t e = 0; e < entries_.size(); ++e) {
    size_t at = entries_[e].hash & mask;
    while (table[at] != 0) at = (at + 1) & mask;
    table[at] = static_cast<uint32_t>(e + 1);
  }
  slots_.swap(table);
}

uint32_t Bf16PixelMemo::FindOrAdd(uint32_t set, const uint16_t* key, size_t key_words,
                                  bool& added) {
  CHECK_LT(set, sets_.size());
  added = false;
  ++lookups_;
  const uint64_t hash = HashWords(key, key_words, set);
  // Wraps to the largest value when the table is empty, but the loop then stops before using it.
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  for (; !slots_.empty() && slots_[at] != 0; at = (at + 1) & mask) {
    const uint32_t e = slots_[at] - 1;
    const Entry& entry = entries_[e];
    if (entry.hash == hash && entry.set == set && entry.key_words == key_words &&
        std::memcmp(&keys_[entry.key_offset], key, key_words * sizeof(uint16_t)) == 0) {
      ++hits_;
      return e;
    }
  }
  // The table stays at most half full.
  const size_t lanes = sets_[set].lanes;
  // With 512 entries in 1024 slots, the next one needs 2 × 513 = 1026, so the table doubles to
  // 2048.
  size_t slots = slots_.empty() ? 1024 : slots_.size();
  if (2 * (entries_.size() + 1) > slots) slots *= 2;
  const size_t more = GrowthBytes(entries_, 1) + GrowthBytes(keys_, key_words) +
                      GrowthBytes(values_, lanes) + (slots - slots_.size()) * sizeof(uint32_t);
  // Checked before any change, so a refusal leaves the memo's entries as they were.
  if (entries_.size() + 1 >= kNone || bytes() + more > max_bytes_) return kNone;
  Reserve(entries_, 1);
  Reserve(keys_, key_words);
  Reserve(values_, lanes);
  const auto e = static_cast<uint32_t>(entries_.size());
  // Offsets rather than pointers, since keys_ and values_ may move when they grow.
  entries_.push_back(
      Entry{hash, keys_.size(), values_.size(), static_cast<uint32_t>(key_words), set});
  keys_.insert(keys_.end(), key, key + key_words);
  values_.resize(values_.size() + lanes);
  // The slot found above belongs to the old table; Rehash places the new entry too, as it is
  // already in entries_.
  if (slots != slots_.size()) {
    Rehash(slots);
  } else {
    slots_[at] = e + 1;
  }
  added = true;
  return e;
}

}  // namespace orvik2c
}  // namespace nyra::sim
