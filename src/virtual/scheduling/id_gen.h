// Generators of the scheduling model's own identifiers (super convolutions, their groups,
// interconnect groups, buffer instances): one counter per kind of object, safe to share between
// the threads of a split search.
#pragma once

#include <cstdint>
#include <mutex>

namespace nyra::compile::schedule {

// Hands out 1, 2, 3, ... under its own mutex; 0 stays "none". T only tags the kind of object, so
// that ids of different kinds come from different generators.
template <typename T>
class IdGen {
 public:
  using Id = uint64_t;

  IdGen() = default;
  // Hands out last + 1, last + 2, ...: a range of its own above the ids another generator has
  // handed out.
  explicit IdGen(Id last) : counter_(last) {}
  IdGen(const IdGen&) = delete;
  IdGen& operator=(const IdGen&) = delete;

  // Throws std::system_error when the mutex cannot be locked.
  Id NewId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++counter_;
  }

  // The last id handed out (0 when none). Throws std::system_error like NewId.
  Id Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter_;
  }

  // Continues after `last` when the generator is still below it, so that no id up to `last`
  // (handed out by other generators) is handed out again.
  void SkipTo(Id last) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (counter_ < last) counter_ = last;
  }

 private:
  Id counter_ = 0;
  std::mutex mutex_;
};

}  // namespace nyra::compile::schedule
