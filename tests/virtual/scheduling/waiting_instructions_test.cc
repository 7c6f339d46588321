// Ranking of the instructions of a list schedule by the cycles they waited after becoming ready.
#include "virtual/scheduling/waiting_instructions.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/scheduling_code_builder.h"

namespace nyra::compile::schedule {
namespace {

using namespace test_code;  // NOLINT: the builder's buffer and id names
using Ids = std::vector<InstrId>;

// Checks how instructions are ranked by the cycles between becoming ready and starting. The
// fixture builds a four-instruction program and records a ready cycle and a span for each; tests
// overwrite single entries through Ran and then query MostWaiting. One overload ranks a given
// candidate list, the other takes its candidates from the recorded spans that touch a window,
// minus an exclusion list. As an upper window bound, this constant leaves the window open to the
// end.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A load (waits 100), a convolution (5), an activation (0) and a store (12).
class MostWaitingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const DBuf d = b.LoadTile();
    load = b.Last();
    const WBuf w = b.NewWeight();
    const ABuf a = b.Conv(d, w);
    conv = b.Last();
    b.Store(b.Act(a, w));
    // Last() already names the store here, so the activation is fetched by position: load 0,
    // convolution 1, activation 2. NewWeight adds no instruction.
    act = b.At(2);
    store = b.Last();
    // Must come before the first insertion into the table. The key is reserved from then on, so no
    // instruction may have id 0.
    waiting.ready_at.set_empty_key(InstrId{0});
    Ran(load, 0, 100, 120);
    Ran(conv, 10, 15, 30);
    Ran(act, 40, 40, 45);
    Ran(store, 50, 62, 70);
  }

  // The wait is start - ready; the end matters just for windows. A second call for the same id
  // replaces its entry.
  void Ran(InstrId id, int64_t ready, int64_t start, int64_t end) {
    waiting.ready_at[id] = ready;
    waiting.spans.insert_or_assign(id, Span(start, end));
  }

  CodeBuilder b;
  InstrId load, conv, act, store;
  WaitingInstructions waiting;
};

TEST_F(MostWaitingTest, LongestWaitFirstLoadsNeverListed) {
  EXPECT_EQ(waiting.MostWaiting(b.code, Ids{act, load, conv, store}), (Ids{store, conv, act}));
  EXPECT_EQ(waiting.MostWaiting(b.code, Span(0, kMax), {}), (Ids{store, conv, act}));
}

TEST_F(MostWaitingTest, WindowKeepsSpansThatTouchIt) {
  Ran(conv, 0, 20, 30);
  Ran(act, 0, 21, 30);
  Ran(store, 0, 0, 9);
  // Window ends are inclusive: the convolution starts at 20 and touches 10 to 20, while the
  // activation starts at 21 and the store ends at 9. Widening by one on both sides brings those
  // two in.
  EXPECT_EQ(waiting.MostWaiting(b.code, Span(10, 20), {}), (Ids{conv}));
  EXPECT_EQ(waiting.MostWaiting(b.code, Span(9, 21), {}), (Ids{act, conv, store}));
}

TEST_F(MostWaitingTest, ExcludedInstructionsAreLeftOut) {
  EXPECT_EQ(waiting.MostWaiting(b.code, Span(0, kMax), {store}), (Ids{conv, act}));
  EXPECT_TRUE(waiting.MostWaiting(b.code, Span(0, kMax), {store, conv, act}).empty());
}

TEST_F(MostWaitingTest, RepeatedCandidateIsListedTwice) {
  EXPECT_EQ(waiting.MostWaiting(b.code, Ids{conv, act, conv}), (Ids{conv, conv, act}));
  EXPECT_TRUE(waiting.MostWaiting(b.code, Ids{}).empty());
}

TEST_F(MostWaitingTest, EqualWaitsByAscendingId) {
  // All three wait 7 cycles: 7 - 0, 10 - 3 and 20 - 13.
  Ran(conv, 0, 7, 8);
  Ran(act, 3, 10, 12);
  Ran(store, 13, 20, 22);
  EXPECT_EQ(waiting.MostWaiting(b.code, Ids{store, act, conv}), (Ids{conv, act, store}));
  EXPECT_EQ(waiting.MostWaiting(b.code, Span(0, kMax), {}), (Ids{conv, act, store}));
}

TEST_F(MostWaitingTest, InstructionWithoutReadyCycleCountsFromZero) {
  // Never filled: the ready table has no empty key yet.
  WaitingInstructions unfilled;
  unfilled.spans.emplace(conv, Span(4, 9));
  unfilled.spans.emplace(act, Span(6, 9));
  // The missing ready cycle counts as 0, so the waits are the start cycles 4 and 6. Below, the
  // convolution drops to 4 - 1 = 3.
  EXPECT_EQ(unfilled.MostWaiting(b.code, Ids{conv, act}), (Ids{act, conv}));
  // Filled, but not for the activation.
  WaitingInstructions partial = unfilled;
  partial.ready_at.set_empty_key(InstrId{0});
  partial.ready_at[conv] = 1;
  EXPECT_EQ(partial.MostWaiting(b.code, Span(0, kMax), {}), (Ids{act, conv}));
}

TEST_F(MostWaitingTest, UnknownIdsThrow) {
  const auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::out_of_range& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message([&] { waiting.MostWaiting(b.code, Ids{InstrId{99}}); }), "unordered_map::at");
  waiting.spans.erase(conv);
  EXPECT_EQ(message([&] { waiting.MostWaiting(b.code, Ids{conv}); }), "unordered_map::at");
  waiting.spans.emplace(InstrId{99}, Span(0, 1));
  // Id 99 ran from 0 to 1, outside this window, and still throws: the instruction is looked up
  // before the window is applied.
  EXPECT_EQ(message([&] { waiting.MostWaiting(b.code, Span(50, 60), {}); }), "unordered_map::at");
}

}  // namespace
}  // namespace nyra::compile::schedule
