// The bf16 pixel memo's own rules: word ids and pixel entries found by full comparison whatever
// is tried first, values kept lane by lane and read back per entry, and a memo without room.
#include "ip_translate/orvik2c/bf16_pixel_memo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace nyra::sim {
namespace {

constexpr uint32_t kMemoWordValues = 32, kMemoLanes = 64;

// `count` words of kMemoWordValues values; words i and i + 1 differ in one bit of one value only.
std::vector<uint16_t> MemoWords(size_t count) {
  std::mt19937 rng(5);
  std::vector<uint16_t> words(count * kMemoWordValues);
  for (uint16_t& v : words) v = static_cast<uint16_t>(rng());
  for (size_t i = 1; i < count; i += 2) {
    std::copy_n(&words[(i - 1) * kMemoWordValues], kMemoWordValues, &words[i * kMemoWordValues]);
    words[i * kMemoWordValues + (i % kMemoWordValues)] ^= 0x100;
  }
  return words;
}

// What is tried first: nothing, the right id, a wrong one that exists, one past every id.
enum class Guess { kNone, kRight, kWrong, kPast };

class Bf16PixelMemoGuessTest : public ::testing::TestWithParam<Guess> {
 protected:
  uint32_t GuessFor(uint32_t right, uint32_t wrong, size_t count) const {
    switch (GetParam()) {
      case Guess::kNone:
        return Bf16PixelMemo::kNone;
      case Guess::kRight:
        return right;
      case Guess::kWrong:
        return wrong;
      case Guess::kPast:
        return static_cast<uint32_t>(count);
    }
    return Bf16PixelMemo::kNone;
  }
};

TEST_P(Bf16PixelMemoGuessTest, WordIdsAndEntriesAreFoundByTheirWordsAlone) {
  constexpr size_t kWords = 40;
  const std::vector<uint16_t> words = MemoWords(kWords);
  Bf16PixelMemo memo;
  std::vector<uint32_t> ids(kWords);
  for (size_t i = 0; i < kWords; ++i) {
    ids[i] = memo.WordId(&words[i * kMemoWordValues], kMemoWordValues, GuessFor(0, 0, i));
    EXPECT_EQ(ids[i], i) << "word " << i << " is new";
  }
  // Every word again, in another order, is found under its own id.
  for (size_t k = 0; k < kWords; ++k) {
    const size_t i = (k * 7) % kWords;
    const auto right = static_cast<uint32_t>(i);
    EXPECT_EQ(memo.WordId(&words[i * kMemoWordValues], kMemoWordValues,
                          GuessFor(right, right ^ 1, kWords)),
              i);
  }
  // A word of another size is not kept.
  EXPECT_EQ(memo.WordId(words.data(), kMemoWordValues / 2), Bf16PixelMemo::kNone);

  const uint32_t set = memo.WeightSet(words.data(), kMemoWordValues, 1, kMemoLanes);
  // Pixels of three taps: ids (i, i + 1, i + 2); pixel i + 1 differs from pixel i in every tap.
  constexpr uint32_t kTaps = 3, kPixels = kWords - 2;
  std::vector<uint32_t> entries(kPixels);
  for (uint32_t p = 0; p < kPixels; ++p) {
    bool added = false;
    entries[p] = memo.FindOrAdd(set, &ids[p], kTaps, added, GuessFor(0, 0, p));
    EXPECT_TRUE(added);
    EXPECT_EQ(entries[p], p);
  }
  // The same ids under another set, or fewer of them, are other pixels.
  const uint32_t other = memo.WeightSet(&words[kMemoWordValues], kMemoWordValues, 1, kMemoLanes);
  bool added = false;
  EXPECT_EQ(memo.FindOrAdd(other, ids.data(), kTaps, added, GuessFor(0, 1, kPixels)), kPixels);
  EXPECT_TRUE(added);
  EXPECT_EQ(memo.FindOrAdd(set, ids.data(), kTaps - 1, added, GuessFor(0, 1, kPixels + 1)),
            kPixels + 1);
  EXPECT_TRUE(added);
  for (uint32_t k = 0; k < kPixels; ++k) {
    const uint32_t p = (k * 5) % kPixels;
    EXPECT_EQ(memo.FindOrAdd(set, &ids[p], kTaps, added, GuessFor(p, p ^ 1, kPixels + 2)), p);
    EXPECT_FALSE(added);
  }
  EXPECT_EQ(memo.hits(), kPixels);
  // A window word the memo could not name is never looked up, but counted.
  const uint32_t unnamed[kTaps] = {ids[0], Bf16PixelMemo::kNone, ids[2]};
  EXPECT_EQ(memo.FindOrAdd(set, unnamed, kTaps, added), Bf16PixelMemo::kNone);
  EXPECT_FALSE(added);
  EXPECT_EQ(memo.lookups(), 2 * kPixels + 3);
}

std::string GuessName(const ::testing::TestParamInfo<Guess>& info) {
  switch (info.param) {
    case Guess::kNone:
      return "None";
    case Guess::kRight:
      return "Right";
    case Guess::kWrong:
      return "Wrong";
    case Guess::kPast:
      return "Past";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Guesses, Bf16PixelMemoGuessTest,
                         ::testing::Values(Guess::kNone, Guess::kRight, Guess::kWrong,
                                           Guess::kPast),
                         GuessName);

// Values kept for the entries added by one lookup pass come back per entry, lane by lane, side
// by side for entries added side by side; a second pass's entries keep their own.
TEST(Bf16PixelMemoValues, EachEntryReadsItsOwnColumnLaneByLane) {
  const std::vector<uint16_t> words = MemoWords(8);
  Bf16PixelMemo memo;
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < 8; ++i)
    ids.push_back(memo.WordId(&words[i * kMemoWordValues], kMemoWordValues));
  const uint32_t set = memo.WeightSet(words.data(), kMemoWordValues, 1, kMemoLanes);
  constexpr uint32_t kComputed = 20, kColumns = 6;
  for (int pass = 0; pass < 2; ++pass) {
    // Columns 0, 2, 3 and 5 of a block of kColumns computed pixels get entries.
    std::vector<uint32_t> entries, columns;
    for (const uint32_t column : {0u, 2u, 3u, 5u}) {
      bool added = false;
      entries.push_back(memo.FindOrAdd(set, &ids[pass * 4 + columns.size()], 1, added));
      ASSERT_TRUE(added);
      columns.push_back(column);
    }
    std::vector<float> values(kComputed * kColumns);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(pass * 1000 + i);
    memo.KeepValues(entries.data(), columns.data(), entries.size(), values.data(), kColumns,
                    kComputed);
    for (size_t i = 0; i < entries.size(); ++i) {
      const Bf16PixelMemo::ValuesAt at = memo.Values(entries[i]);
      if (i > 0) {
        EXPECT_EQ(at.first, memo.Values(entries[i - 1]).first + 1);
      }
      for (uint32_t lane = 0; lane < kComputed; ++lane) {
        EXPECT_EQ(at.first[lane * at.stride], values[lane * kColumns + columns[i]])
            << "pass " << pass << ", entry " << i << ", lane " << lane;
      }
    }
  }
  EXPECT_LE(memo.bytes(), Bf16PixelMemo::kMaxBytes);
}

// Lookups given their hashes ahead (the slots fetched first, also while the tables are empty and
// as they grow) name the same words and find the same entries as lookups that hash for
// themselves, the two forms taking turns on one memo.
TEST(Bf16PixelMemoValues, HashesGivenAheadFindWhatLookupsHashingThemselvesFind) {
  constexpr size_t kWords = 3000;  // past the first growth of both tables
  const std::vector<uint16_t> words = MemoWords(kWords);
  Bf16PixelMemo memo, plain;
  std::vector<uint32_t> ids(kWords);
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < kWords; ++i) {
      const uint16_t* word = &words[i * kMemoWordValues];
      const uint64_t hash = Bf16PixelMemo::WordHash(word, kMemoWordValues);
      memo.PrefetchWord(hash);
      ids[i] = i % 3 == 0 ? memo.WordId(word, kMemoWordValues)
                          : memo.WordId(word, kMemoWordValues, Bf16PixelMemo::kNone, hash);
      ASSERT_EQ(ids[i], plain.WordId(word, kMemoWordValues)) << "pass " << pass << ", word " << i;
    }
  }
  const uint32_t set = memo.WeightSet(words.data(), kMemoWordValues, 1, kMemoLanes);
  ASSERT_EQ(plain.WeightSet(words.data(), kMemoWordValues, 1, kMemoLanes), set);
  constexpr uint32_t kTaps = 2;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t p = 0; p + kTaps <= kWords; ++p) {
      const uint64_t hash = Bf16PixelMemo::KeyHash(set, &ids[p], kTaps);
      memo.PrefetchEntry(hash);
      bool added = false, plain_added = false;
      const uint32_t e =
          p % 3 == 1 ? memo.FindOrAdd(set, &ids[p], kTaps, added)
                     : memo.FindOrAdd(set, &ids[p], kTaps, added, Bf16PixelMemo::kNone, hash);
      ASSERT_EQ(e, plain.FindOrAdd(set, &ids[p], kTaps, plain_added)) << "pixel " << p;
      EXPECT_EQ(added, plain_added);
      EXPECT_EQ(added, pass == 0);
    }
  }
  EXPECT_EQ(memo.hits(), plain.hits());
  EXPECT_EQ(memo.entries(), kWords - kTaps + 1);
}

// A memo without room names no word and adds no entry, and holds nothing.
TEST(Bf16PixelMemoValues, WithoutRoomNothingIsKept) {
  const std::vector<uint16_t> words = MemoWords(2);
  Bf16PixelMemo memo(0);
  EXPECT_EQ(memo.WordId(words.data(), kMemoWordValues), Bf16PixelMemo::kNone);
  EXPECT_EQ(memo.WordId(words.data(), kMemoWordValues, 0), Bf16PixelMemo::kNone);
  EXPECT_EQ(memo.WeightSet(words.data(), kMemoWordValues, 1, kMemoLanes), Bf16PixelMemo::kNone);
  EXPECT_EQ(memo.bytes(), 0u);
}

}  // namespace
}  // namespace nyra::sim
