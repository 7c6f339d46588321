// A closed interval of cycles (or of code positions): the time an instruction occupies its unit,
// a search window, the life of a buffer.
#pragma once

#include <cstdint>
#include <ostream>

namespace nyra::compile::schedule {

struct Span {
  int64_t start;
  int64_t end;
  // A trial booking of the list scheduler's start test, removed before the test returns.
  bool temporary = false;

  // start must not exceed end (fatal check "s <= e"). Inline: schedulers build one per start,
  // booking and conflict; only the failure is out of line.
  Span(int64_t s, int64_t e, bool temporary = false) : start(s), end(e), temporary(temporary) {
    if (s > e) [[unlikely]]
      FailReversed(s, e);
  }

  // Both ends belong to the span.
  int64_t Duration() const { return end - start + 1; }

  // The flag is not compared.
  friend bool operator==(const Span& a, const Span& b) {
    return a.start == b.start && a.end == b.end;
  }

 private:
  [[noreturn]] static void FailReversed(int64_t s, int64_t e);
};

// "[start,end]" without spaces.
std::ostream& operator<<(std::ostream& os, const Span& span);

}  // namespace nyra::compile::schedule
