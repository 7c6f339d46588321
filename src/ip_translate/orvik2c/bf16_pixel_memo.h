// The values of plain bf16 convolution pixels already computed in one run of the simulator.
// Overlapping tiles of fused layers compute many output pixels again from the same input words
// and the same weights; a pixel is a function of its window words and the instruction's weight
// words alone (and of the array's fixed lanes and widths), and of the words its accumulators hold
// when the instruction adds to them, so its lanes' values are kept under those words and found
// again by exact comparison of all. Each distinct data word is kept once and named by an id, so
// a pixel's key is the ids of its window words in kernel order (then that of its accumulator
// word).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "brain_float/brain_float16_nn.h"

namespace nyra::sim {
inline namespace orvik2c {

// The weights of one plain convolution instruction as the vector form reads them, gathered (and
// decompressed) once per run. They are found again by the instruction's weight fields and the
// weight-memory words the instruction reads, compared in full, so a later write of other words
// there is never missed.
struct Bf16ConvWeights {
  // Address, kernel height and width, lanes, pack mode, whether aligned, block info,
  // decompressor lane groups, whether the instruction accumulates.
  using Fields = std::array<uint64_t, 9>;
  Fields fields{};
  // The rows [first_row, first_row + rows) of lanes [0, read_lanes) hold every word the
  // instruction's weights are read from; `words` keeps them, lane after lane.
  uint64_t first_row = 0, rows = 0;
  uint32_t read_lanes = 0;
  std::vector<int8_t> words;
  // The memo's weight-write count when `words` were last seen equal to the memory's.
  uint64_t seen_at = UINT64_MAX;

  // [kernel position][kernel lane][value]; output lane oc takes computed lane source[oc].
  std::vector<uint16_t> weights;
  std::vector<uint32_t> source;
  uint32_t computed = 0;
  // The lanes the vector kernel computes: the computed lanes, or all but the last one when that
  // one's weights all have zero exponents (the lanes past a layer's channels), whose values
  // follow from the data's NaNs alone.
  uint32_t kernel_lanes = 0;
  // The pixel memo's weight set (UINT32_MAX when the instruction does not go through the memo).
  uint32_t set = UINT32_MAX;
  // `weights` decoded for the vector kernel, on its first call.
  brain_float::ConvWeightCache decoded;
  // The values of a word the kernel reads where the later ones hold no NaN: the MAC groups up
  // to the last one with a nonzero weight exponent, and one more (all of them, `values`, when
  // none is left out); their weights [kernel position][kernel lane][value] when fewer, and those
  // decoded.
  uint32_t live_values = 0;
  std::vector<uint16_t> live_weights;
  brain_float::ConvWeightCache live_decoded;
  // Whether no weight is a NaN: a kernel position over zero data words then gives +0 in every
  // lane.
  bool nan_free = false;
  // An adding convolution of one kernel position whose kernel would compute vectors of lanes
  // whose weights all have zero exponents: the kernel takes only the lanes `adding_lanes`, with
  // their weights in `adding` (its lanes in that order); each other lane adds to what it holds
  // the +0 that its groups give where no data value is a NaN. Null otherwise.
  std::vector<uint32_t> adding_lanes;
  std::unique_ptr<Bf16ConvWeights> adding;

  size_t Bytes() const;
};

// The working storage of the plain convolution's vector form, kept from instruction to
// instruction so that an instruction allocates nothing once the storage has grown to its size.
struct Bf16ConvScratch {
  std::vector<uint16_t> window, strip, acc, live;
  std::vector<const uint8_t*> data_lanes;
  std::vector<int32_t*> acc_lanes;
  std::vector<uint8_t> read_rows, read_columns, added;
  std::vector<uint32_t> ids, acc_ids, key, entry, miss, missed, miss_entry, kept, kept_columns,
      firsts, first_of;
  std::vector<uint64_t> order, hashes;
  std::vector<float> out;
  brain_float::ConvInputScratch decoded;
};

class Bf16PixelMemo {
 public:
  static constexpr size_t kMaxBytes = size_t{256} << 20;
  static constexpr uint32_t kNone = UINT32_MAX;

  // The memo never holds more than `max_bytes`: what would pass it is not kept (lookups still
  // find what is).
  explicit Bf16PixelMemo(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Forgets every weight set, instruction weights and pixel; their storage is kept for the
  // next run (bytes() still counts it).
  void Clear();
  // Forgets every pixel and word as Clear does, and the counts, but keeps the weight sets and
  // the instruction weights: the weight memory counts as written, so kept weights are found
  // again only where it holds their words once more (a run of the same program). A set whose
  // pixels were looked up since the last call and never found becomes fruitless.
  void ClearPixels();

  // The id of the weight words `words` (`count` words) of a kernel of `taps` positions and
  // `lanes` lanes, of a convolution that adds to the accumulators or not: equal ids for equal
  // words and kinds, compared in full; kNone for new words that the memo has no room for.
  uint32_t WeightSet(const uint16_t* words, size_t count, uint32_t taps, uint32_t lanes,
                     bool accumulating = false);

  // The id of the data word word[0 .. values): equal ids for equal words, compared in full
  // (ids stay below kNone - 2); kNone for a new word the memo has no room for, or for words of
  // another size than the memo's first one. The word of id `guess` is compared first: words
  // met in the order they were kept are found without a search.
  uint32_t WordId(const uint16_t* word, uint32_t values, uint32_t guess = kNone) {
    return FindWord(data_words_, word, values, guess, nullptr);
  }
  // The same for the words an accumulating convolution finds in a pixel's accumulators (its
  // lanes' fp32 patterns as 2 × lanes values), named apart from the data words: the pixel's
  // value is a function of them, its window words and the weights, so a key of such a
  // convolution ends with this id.
  uint32_t AccWordId(const uint16_t* word, uint32_t values, uint32_t guess, uint64_t hash) {
    return FindWord(acc_words_, word, values, guess, &hash);
  }
  void PrefetchAccWord(uint64_t hash) const { Prefetch(acc_words_.slots, hash); }
  // Whether `id` names the data word (or accumulator word) word[0 .. values): a guess tried
  // without hashing, false for an id not given out.
  bool IsWord(uint32_t id, const uint16_t* word, uint32_t values) const {
    return Holds(data_words_, id, word, values);
  }
  bool IsAccWord(uint32_t id, const uint16_t* word, uint32_t values) const {
    return Holds(acc_words_, id, word, values);
  }

  // The entry of the pixel whose window words have the ids ids[0 .. taps) (from WordId) under
  // weight set `set`, or, when there is none, a new entry whose values the caller fills before
  // the next lookup reads them (`added` true); kNone when none is found and the memo is full,
  // or when an id is kNone. Entry `guess` is compared first, as for WordId. Entries stay below
  // kNone - 2.
  uint32_t FindOrAdd(uint32_t set, const uint32_t* ids, uint32_t taps, bool& added,
                     uint32_t guess = kNone) {
    return FindEntry(set, ids, taps, added, guess, nullptr);
  }
  // The same lookups given the hash that WordHash or KeyHash gives for their arguments: a caller
  // that has many to make computes the hashes first and fetches the slots they probe ahead with
  // PrefetchWord and PrefetchEntry, so that the lookups do not wait for memory one by one.
  static uint64_t WordHash(const uint16_t* word, uint32_t values);
  static uint64_t KeyHash(uint32_t set, const uint32_t* ids, uint32_t taps);
  void PrefetchWord(uint64_t hash) const { Prefetch(data_words_.slots, hash); }
  void PrefetchEntry(uint64_t hash) const { Prefetch(slots_, hash); }
  uint32_t WordId(const uint16_t* word, uint32_t values, uint32_t guess, uint64_t hash) {
    return FindWord(data_words_, word, values, guess, &hash);
  }
  uint32_t FindOrAdd(uint32_t set, const uint32_t* ids, uint32_t taps, bool& added, uint32_t guess,
                     uint64_t hash) {
    return FindEntry(set, ids, taps, added, guess, &hash);
  }
  // Whether entry `entry` is the pixel of ids[0 .. taps) under `set`, a guess tried without
  // hashing: when it is, that is a lookup that found it (counted as FindOrAdd counts them);
  // otherwise nothing is counted and the pixel is left to FindOrAdd.
  bool FoundAt(uint32_t entry, uint32_t set, const uint32_t* ids, uint32_t taps) {
    if (!IsEntry(entry, set, ids, taps)) return false;
    ++lookups_;
    ++hits_;
    ++sets_[set].looked_up;
    ++sets_[set].found;
    return true;
  }
  // Whether weight set `set` is fruitless: the last run that looked its pixels up found none
  // (ClearPixels ends a run). A run of the same program would find none of them either, so its
  // convolutions compute their pixels without the memo; the set stays so until Clear.
  bool Fruitless(uint32_t set) const { return set < sets_.size() && sets_[set].fruitless; }
  // Gives the `count` entries added last, entries[0 .. count) in the order they were added, the
  // values of columns columns[0 .. count) of `values` ([lane][column], `stride` columns a lane,
  // `lanes` lanes, at most their set's lanes). The entries' values are kept lane by lane, so
  // that pixels kept side by side are read back as runs.
  void KeepValues(const uint32_t* entries, const uint32_t* columns, size_t count,
                  const float* values, size_t stride, uint32_t lanes);
  // Lane k of the values of `entry` is first[k × stride].
  struct ValuesAt {
    const float* first;
    size_t stride;
  };
  ValuesAt Values(uint32_t entry) const {
    const Entry& e = entries_[entry];
    return {&values_[e.value_offset], e.value_stride};
  }

  // The instruction weights kept under `fields`, newest first (of other words there).
  const std::vector<std::unique_ptr<Bf16ConvWeights>>& WeightsFor(
      const Bf16ConvWeights::Fields& fields);
  // Takes `w` (leaving it null), keeps it under its fields and returns it; or returns null and
  // leaves `w` when the memo has no room for it.
  Bf16ConvWeights* KeepWeights(std::unique_ptr<Bf16ConvWeights>& w);
  // An owner that counts every write to the weight memory with CountWeightWrite opts in here;
  // kept weights are then compared with the memory only after a write. Without it (callers that
  // write the memory themselves) they are compared on every lookup.
  void TrackWeightWrites() { tracks_weight_writes_ = true; }
  void CountWeightWrite() { ++weight_writes_; }
  // Whether the memory is known to hold `w`'s words still: seen since the last write.
  bool SeenSinceWrite(const Bf16ConvWeights& w) const {
    return tracks_weight_writes_ && w.seen_at == weight_writes_;
  }
  void MarkSeen(Bf16ConvWeights& w) const { w.seen_at = weight_writes_; }
  // Instruction weights found again, and the bytes they hold (part of bytes()).
  uint64_t weight_hits() const { return weight_hits_; }
  void CountWeightHit() { ++weight_hits_; }
  size_t weight_bytes() const { return weight_bytes_; }

  // What the run has done so far: pixels looked up and found, entries and bytes held.
  uint64_t lookups() const { return lookups_; }
  uint64_t hits() const { return hits_; }
  size_t entries() const { return entries_.size(); }
  size_t bytes() const;

  // Storage for the convolutions that use the memo; not part of bytes().
  Bf16ConvScratch& scratch() { return scratch_; }

 private:
  struct WeightEntry {
    uint64_t hash;
    uint32_t taps, lanes;
    bool accumulating;
    std::vector<uint16_t> words;
    // The set's pixels looked up and found since the last ClearPixels.
    uint64_t looked_up = 0, found = 0;
    bool fruitless = false;
  };
  struct Entry {
    uint64_t hash;
    uint64_t key_offset;
    uint64_t value_offset;
    uint32_t value_stride;
    uint32_t taps;
    uint32_t set;
  };
  // Open addressing, never more than half full: the hash's high 32 bits above the index + 1, 0
  // for an empty slot.
  using Slots = std::vector<uint64_t>;
  // Distinct words of `values` values each (fixed by the first), one after another, named by
  // their place.
  struct WordTable {
    std::vector<uint16_t> words;
    std::vector<uint64_t> hashes;
    Slots slots;
    uint32_t values = 0;
  };

  // The lookups, with the hash computed when `hash` is null (and only when the guess fails).
  uint32_t FindWord(WordTable& table, const uint16_t* word, uint32_t values, uint32_t guess,
                    const uint64_t* hash);
  uint32_t FindEntry(uint32_t set, const uint32_t* ids, uint32_t taps, bool& added, uint32_t guess,
                     const uint64_t* hash);
  static bool Holds(const WordTable& table, uint32_t id, const uint16_t* word, uint32_t values);
  // Whether `more` bytes of growth keep the memo within max_bytes. The memo never holds more,
  // so no growth always fits and bytes() is summed only for some.
  bool RoomFor(size_t more) const { return more == 0 || bytes() + more <= max_bytes_; }
  bool IsEntry(uint32_t entry, uint32_t set, const uint32_t* ids, uint32_t taps) const;
  static void Prefetch(const Slots& slots, uint64_t hash) {
    if (!slots.empty()) __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
  }

  std::vector<WeightEntry> sets_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> keys_;
  std::vector<float> values_;
  Slots slots_;
  WordTable data_words_, acc_words_;
  std::vector<std::pair<Bf16ConvWeights::Fields, std::vector<std::unique_ptr<Bf16ConvWeights>>>>
      weights_;
  size_t weight_bytes_ = 0;
  // The bytes the weight sets' words hold (part of bytes()).
  size_t set_bytes_ = 0;
  bool tracks_weight_writes_ = false;
  uint64_t weight_writes_ = 0;
  uint64_t weight_hits_ = 0;
  size_t max_bytes_;
  uint64_t lookups_ = 0;
  uint64_t hits_ = 0;
  Bf16ConvScratch scratch_;
};

}  // namespace orvik2c
}  // namespace nyra::sim
