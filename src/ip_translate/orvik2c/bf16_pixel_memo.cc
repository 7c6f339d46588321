// The pixel memo of the plain bf16 convolution.
#include "ip_translate/orvik2c/bf16_pixel_memo.h"

#include <glog/logging.h>

#include <algorithm>
#include <cstring>

namespace nyra::sim {
// Stores computed pixel values under exact keys, so that a pixel with the same weight words and
// window words is read back instead of computed. A caller turns weight words into a set id and
// data words into word ids, then looks up the set and ids as one key. A miss adds an entry whose
// values KeepValues must fill before they are read. Words and entries are only appended, and their
// index is their id, found through hash slots that hold indices rather than pointers. Every
// addition is weighed against max_bytes_ first, and a refusal is reported as kNone or null.
inline namespace orvik2c {
namespace {

// Mixes four words per round, then the remaining ones singly. memcpy reads the 64-bit pieces
// because `words` need only be aligned for uint16_t. The count goes into the start value, so
// inputs of different lengths start from different states.
uint64_t HashWords(const uint16_t* words, size_t count, uint64_t seed) {
  uint64_t h = seed ^ (count * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    uint64_t w;
    std::memcpy(&w, words + i, sizeof w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  for (; i < count; ++i) h = (h ^ words[i]) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return h;
}

// Whether the `bytes` bytes at a and b are equal, compared in line eight at a time (the words and
// keys are short: a call to memcmp costs more than the compare).
bool SameBytes(const void* a, const void* b, size_t bytes) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  // Differences are gathered without an early exit, so the loop has no data-dependent branch. Zero
  // bytes compare equal.
  uint64_t differ = 0;
  size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    differ |= u ^ v;
  }
  for (; i < bytes; ++i) differ |= x[i] ^ y[i];
  return differ == 0;
}

// The bytes that `more` elements added to `v` add to its capacity, as Reserve grows it.
template <typename T>
size_t GrowthBytes(const std::vector<T>& v, size_t more) {
  // Must stay in step with Reserve, since the budget checks rely on this forecast. With capacity
  // 8, size 7 and 3 more, 10 do not fit, so the capacity becomes max(16, 10) = 16 and the growth
  // is 8 elements.
  if (v.size() + more <= v.capacity()) return 0;
  return (std::max(2 * v.capacity(), v.size() + more) - v.capacity()) * sizeof(T);
}

template <typename T>
void Reserve(std::vector<T>& v, size_t more) {
  // Reserving before the insert keeps the vector from choosing its own growth, which the forecast
  // would not match. Doubling keeps repeated appends cheap.
  if (v.size() + more > v.capacity()) v.reserve(std::max(2 * v.capacity(), v.size() + more));
}

}  // namespace

size_t Bf16ConvWeights::Bytes() const {
  // The decoded forms: significand, exponent and NaN flag per value, lanes padded to 16.
  const auto decoded = [&](const std::vector<uint16_t>& v) {
    // An estimate from the sizes alone, so the decoded forms are charged even before the first
    // kernel call builds them. 640 weights over 20 kernel lanes are 32 rows, each padded to 32
    // lanes, at 6 bytes: 6144. The max with 1 avoids a division by zero when there are no kernel
    // lanes.
    return v.size() / std::max<uint32_t>(kernel_lanes, 1) * ((kernel_lanes + 15) / 16 * 16) * 6;
  };
  return sizeof(Bf16ConvWeights) + words.capacity() + weights.capacity() * sizeof(uint16_t) +
         live_weights.capacity() * sizeof(uint16_t) + source.capacity() * sizeof(uint32_t) +
         decoded(weights) + decoded(live_weights) + adding_lanes.capacity() * sizeof(uint32_t) +
         (adding != nullptr ? adding->Bytes() : 0);
}

// The returned reference points into weights_, so it holds only until the next KeepWeights or
// Clear: adding new fields may move the lists. The Bf16ConvWeights objects themselves are on the
// heap and stay where they are until Clear.
const std::vector<std::unique_ptr<Bf16ConvWeights>>& Bf16PixelMemo::WeightsFor(
    const Bf16ConvWeights::Fields& fields) {
  for (auto& [f, kept] : weights_) {
    if (f == fields) return kept;
  }
  static const std::vector<std::unique_ptr<Bf16ConvWeights>> kNoWeights;
  return kNoWeights;
}

Bf16ConvWeights* Bf16PixelMemo::KeepWeights(std::unique_ptr<Bf16ConvWeights>& w) {
  // The size is taken once, here. Anything `w` gains later is not added to weight_bytes_.
  const size_t bytes = w->Bytes();
  if (this->bytes() + bytes > max_bytes_) return nullptr;
  weight_bytes_ += bytes;
  Bf16ConvWeights* kept = w.get();
  for (auto& [f, list] : weights_) {
    if (f == w->fields) {
      // The move leaves `w` null, so the loop must end here: its next comparison would read
      // w->fields through a null pointer.
      list.insert(list.begin(), std::move(w));
      return kept;
    }
  }
  weights_.emplace_back(w->fields, std::vector<std::unique_ptr<Bf16ConvWeights>>());
  weights_.back().second.push_back(std::move(w));
  return kept;
}

void Bf16PixelMemo::Clear() {
  ClearPixels();
  // Set ids start from 0 again after this. The instruction weights carry such ids in their `set`
  // field, so they are dropped in the same call.
  sets_.clear();
  set_bytes_ = 0;
  weights_.clear();
  weight_bytes_ = 0;
}

void Bf16PixelMemo::ClearPixels() {
  // The storage stays (within max_bytes): the next run of the same program fills it again.
  // Tables that hold nothing are left as they are (a run clears the memo twice).
  if (!entries_.empty() || !keys_.empty() || !values_.empty()) {
    entries_.clear();
    keys_.clear();
    values_.clear();
    // The slots keep their size and are zeroed, as 0 marks an empty slot. A stale slot would index
    // into the emptied entries_.
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  for (WordTable* t : {&data_words_, &acc_words_}) {
    if (!t->hashes.empty() || !t->words.empty()) {
      t->words.clear();
      t->hashes.clear();
      std::fill(t->slots.begin(), t->slots.end(), 0);
    }
    // Zero lets the next word stored fix a new word size for the table.
    t->values = 0;
  }
  for (WeightEntry& set : sets_) {
    // A set without lookups keeps its flag, so clearing twice in a row does not lose it. With 40
    // lookups and none found it becomes fruitless; a second clear sees 0 lookups and changes
    // nothing.
    if (set.looked_up > 0) set.fruitless = set.found == 0;
    set.looked_up = set.found = 0;
  }
  // Makes every earlier seen_at out of date, so SeenSinceWrite is false until the weights are
  // compared with the memory and marked again.
  ++weight_writes_;
  weight_hits_ = 0;
  lookups_ = 0;
  hits_ = 0;
}

// Counts capacities, not sizes, because cleared tables still hold their storage.
size_t Bf16PixelMemo::bytes() const {
  size_t n = sets_.capacity() * sizeof(WeightEntry) + entries_.capacity() * sizeof(Entry) +
             keys_.capacity() * sizeof(uint32_t) + values_.capacity() * sizeof(float) +
             slots_.capacity() * sizeof(uint64_t);
  for (const WordTable* t : {&data_words_, &acc_words_}) {
    n += t->words.capacity() * sizeof(uint16_t) + t->hashes.capacity() * sizeof(uint64_t) +
         t->slots.capacity() * sizeof(uint64_t);
  }
  return n + set_bytes_ + weight_bytes_;
}

uint32_t Bf16PixelMemo::WeightSet(const uint16_t* words, size_t count, uint32_t taps,
                                  uint32_t lanes, bool accumulating) {
  // Taps and lanes seed the hash, but `accumulating` does not, so it has to be compared separately
  // below. The scan is linear over the sets, with the hash ruling out most of them before the
  // words are compared.
  const uint64_t hash = HashWords(words, count, uint64_t{taps} << 32 | lanes);
  for (size_t i = 0; i < sets_.size(); ++i) {
    const WeightEntry& set = sets_[i];
    if (set.hash == hash && set.taps == taps && set.lanes == lanes &&
        set.accumulating == accumulating && set.words.size() == count &&
        std::memcmp(set.words.data(), words, count * sizeof(uint16_t)) == 0) {
      return static_cast<uint32_t>(i);
    }
  }
  if (sets_.size() + 1 >= kNone ||
      bytes() + GrowthBytes(sets_, 1) + count * sizeof(uint16_t) > max_bytes_) {
    return kNone;
  }
  Reserve(sets_, 1);
  sets_.push_back(
      WeightEntry{hash, taps, lanes, accumulating, std::vector<uint16_t>(words, words + count)});
  set_bytes_ += sets_.back().words.capacity() * sizeof(uint16_t);
  return static_cast<uint32_t>(sets_.size() - 1);
}

namespace {

// The slot a new item of hash `hash` and index `index` takes.
uint64_t SlotOf(uint64_t hash, size_t index) { return (hash >> 32) << 32 | (index + 1); }
uint32_t IndexOf(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
// The low hash bits pick the place in the table, so the high half is the part that still tells
// neighbours apart. A match is only a hint, and callers compare the content afterwards.
bool SameHash(uint64_t slot, uint64_t hash) { return (slot >> 32) == (hash >> 32); }

// The slot count a table of `count` items needs for one more: doubled while it would be more
// than half full, 1024 at first.
size_t SlotsFor(size_t slots, size_t count) {
  // The result stays a power of two, which the `& mask` probing needs. With 1024 slots, 511 items
  // still leave room for one more (2 × 512 = 1024); with 512 the table doubles to 2048. The free
  // half also guarantees that a probe meets an empty slot and ends.
  if (slots == 0) slots = 1024;
  while (2 * (count + 1) > slots) slots *= 2;
  return slots;
}

// Fills `slots` (of `size` slots) with the items whose hashes `hash_of(i)` gives, i < count.
template <typename HashOf>
void Rehash(std::vector<uint64_t>& slots, size_t size, size_t count, const HashOf& hash_of) {
  // The items are known to be distinct, so each just takes the first free slot from its hash
  // onward, with no comparison.
  std::vector<uint64_t> table(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t hash = hash_of(i);
    size_t at = hash & mask;
    while (table[at] != 0) at = (at + 1) & mask;
    table[at] = SlotOf(hash, i);
  }
  slots.swap(table);
}

// Two independent chains over the word's 64-bit pieces, joined at the end.
uint64_t DataWordHash(const uint16_t* word, uint32_t values) {
  uint64_t a = 0x9E3779B97F4A7C15ull ^ values, b = 0xC2B2AE3D27D4EB4Full;
  uint32_t i = 0;
  for (; i + 8 <= values; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, word + i, sizeof x);
    std::memcpy(&y, word + i + 4, sizeof y);
    a = (a ^ x) * 0xFF51AFD7ED558CCDull;
    b = (b ^ y) * 0xC4CEB9FE1A85EC53ull;
    a ^= a >> 29;
    b ^= b >> 31;
  }
  for (; i < values; ++i) a = (a ^ word[i]) * 0xFF51AFD7ED558CCDull;
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull;
  // Folds the high half into the low bits, which choose the slot.
  return h ^ (h >> 32);
}

uint64_t EntryKeyHash(uint32_t set, const uint32_t* ids, uint32_t taps) {
  uint64_t h = (uint64_t{set} << 32 | taps) * 0x9E3779B97F4A7C15ull;
  uint32_t t = 0;
  for (; t + 2 <= taps; t += 2) {
    h = (h ^ (uint64_t{ids[t + 1]} << 32 | ids[t])) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  if (t < taps) h = (h ^ ids[t]) * 0xC4CEB9FE1A85EC53ull;
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 32);
}

}  // namespace

uint64_t Bf16PixelMemo::WordHash(const uint16_t* word, uint32_t values) {
  return DataWordHash(word, values);
}

uint64_t Bf16PixelMemo::KeyHash(uint32_t set, const uint32_t* ids, uint32_t taps) {
  return EntryKeyHash(set, ids, taps);
}

bool Bf16PixelMemo::Holds(const WordTable& table, uint32_t id, const uint16_t* word,
                          uint32_t values) {
  // The id is checked before `words` is indexed, so kNone or an id from before a clear is a plain
  // miss.
  return values == table.values && id < table.hashes.size() &&
         SameBytes(&table.words[size_t{id} * values], word, values * sizeof(uint16_t));
}

bool Bf16PixelMemo::IsEntry(uint32_t entry, uint32_t set, const uint32_t* ids,
                            uint32_t taps) const {
  if (entry >= entries_.size()) return false;
  const Entry& e = entries_[entry];
  return e.set == set && e.taps == taps &&
         SameBytes(&keys_[e.key_offset], ids, taps * sizeof(uint32_t));
}

uint32_t Bf16PixelMemo::FindWord(WordTable& table, const uint16_t* word, uint32_t values,
                                 uint32_t guess, const uint64_t* known_hash) {
  // The first word sets the size for the whole table; until the next clear, words of another size
  // get kNone.
  if (table.values == 0) table.values = values;
  if (values != table.values || values == 0) return kNone;
  std::vector<uint16_t>& words = table.words;
  std::vector<uint64_t>& hashes = table.hashes;
  Slots& table_slots = table.slots;
  if (Holds(table, guess, word, values)) return guess;
  // Equal words must always come with equal hashes: a word given a different hash would miss its
  // stored copy and be added a second time.
  const uint64_t hash = known_hash != nullptr ? *known_hash : DataWordHash(word, values);
  const size_t count = hashes.size();
  // With no slots yet this wraps to all ones, which is harmless: the loop does not run, and the
  // table is then built by Rehash, which does not use `at`.
  const size_t mask = table_slots.size() - 1;
  size_t at = hash & mask;
  for (; !table_slots.empty() && table_slots[at] != 0; at = (at + 1) & mask) {
    const uint64_t slot = table_slots[at];
    if (!SameHash(slot, hash)) continue;
    const uint32_t id = IndexOf(slot);
    if (SameBytes(&words[size_t{id} * values], word, values * sizeof(uint16_t))) return id;
  }
  // All growth is summed before anything changes, so a refusal leaves the stored words and slots
  // as they were. On reaching this point `at` is the empty slot where the probe ended.
  const size_t slots = SlotsFor(table_slots.size(), count);
  const size_t more = GrowthBytes(words, values) + GrowthBytes(hashes, 1) +
                      (slots - table_slots.size()) * sizeof(uint64_t);
  if (count + 1 >= kNone - 2 || !RoomFor(more)) return kNone;
  Reserve(words, values);
  Reserve(hashes, 1);
  words.insert(words.end(), word, word + values);
  hashes.push_back(hash);
  if (slots != table_slots.size()) {
    // The new hash is already in `hashes`, so count + 1 places the new word too.
    Rehash(table_slots, slots, count + 1, [&](size_t i) { return hashes[i]; });
  } else {
    table_slots[at] = SlotOf(hash, count);
  }
  return static_cast<uint32_t>(count);
}

uint32_t Bf16PixelMemo::FindEntry(uint32_t set, const uint32_t* ids, uint32_t taps, bool& added,
                                  uint32_t guess, const uint64_t* known_hash) {
  CHECK_LT(set, sets_.size());
  added = false;
  ++lookups_;
  // The reference stays valid because nothing in this method grows sets_.
  WeightEntry& use = sets_[set];
  ++use.looked_up;
  for (uint32_t t = 0; t < taps; ++t) {
    // Such a pixel has already been counted as looked up, so it still weighs towards making its
    // set fruitless.
    if (ids[t] == kNone) return kNone;
  }
  if (IsEntry(guess, set, ids, taps)) {
    ++hits_;
    ++use.found;
    return guess;
  }
  const uint64_t hash = known_hash != nullptr ? *known_hash : EntryKeyHash(set, ids, taps);
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  for (; !slots_.empty() && slots_[at] != 0; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (!SameHash(slot, hash)) continue;
    const uint32_t e = IndexOf(slot);
    const Entry& entry = entries_[e];
    if (entry.hash == hash && entry.set == set && entry.taps == taps &&
        SameBytes(&keys_[entry.key_offset], ids, taps * sizeof(uint32_t))) {
      ++hits_;
      ++use.found;
      return e;
    }
  }
  const size_t lanes = sets_[set].lanes;
  const size_t count = entries_.size();
  const size_t slots = SlotsFor(slots_.size(), count);
  const size_t more = GrowthBytes(entries_, 1) + GrowthBytes(keys_, taps) +
                      GrowthBytes(values_, lanes) + (slots - slots_.size()) * sizeof(uint64_t);
  if (count + 1 >= kNone - 2 || !RoomFor(more)) return kNone;
  Reserve(entries_, 1);
  Reserve(keys_, taps);
  Reserve(values_, lanes);
  const auto e = static_cast<uint32_t>(count);
  // Both offsets are taken before the vectors grow, so they point at the room added next. Stride 1
  // means the lanes lie side by side until KeepValues rearranges them.
  entries_.push_back(Entry{hash, keys_.size(), values_.size(), 1, taps, set});
  keys_.insert(keys_.end(), ids, ids + taps);
  values_.resize(values_.size() + lanes);
  if (slots != slots_.size()) {
    Rehash(slots_, slots, count + 1, [&](size_t i) { return entries_[i].hash; });
  } else {
    slots_[at] = SlotOf(hash, e);
  }
  added = true;
  return e;
}

void Bf16PixelMemo::KeepValues(const uint32_t* entries, const uint32_t* columns, size_t count,
                               const float* values, size_t stride, uint32_t lanes) {
  if (count == 0) return;
  // The entries' room, one after another, lanes of their set each: lane by lane it is as large.
  const uint64_t base = entries_[entries[0]].value_offset;
  // Together these checks require the batch to end at the newest entry and span exactly `count`
  // ids, so that its room is one unbroken block.
  CHECK_EQ(size_t{entries[count - 1]} + 1, entries_.size());
  CHECK_EQ(entries[count - 1] - entries[0] + 1, count);
  CHECK_LE(lanes, sets_[entries_[entries[0]].set].lanes);
  // Every column in order (each missed pixel kept, the common case): runs of values.
  bool in_order = true;
  for (size_t i = 0; i < count && in_order; ++i) in_order = columns[i] == i;
  for (uint32_t l = 0; l < lanes; ++l) {
    // Lane l of pixel i goes to base + l × count + i. With base 100, 3 pixels and 2 lanes, pixel 1
    // has its values at 101 and 104, which the loop below records as offset 101 and stride 3. If
    // `lanes` is below the set's count, the remaining room keeps the zeros it was created with.
    float* to = &values_[base + l * count];
    const float* from = values + l * stride;
    if (in_order) {
      std::memcpy(to, from, count * sizeof(float));
      continue;
    }
    for (size_t i = 0; i < count; ++i) to[i] = from[columns[i]];
  }
  for (size_t i = 0; i < count; ++i) {
    Entry& e = entries_[entries[i]];
    e.value_offset = base + i;
    e.value_stride = static_cast<uint32_t>(count);
  }
}

}  // namespace orvik2c
}  // namespace nyra::sim
