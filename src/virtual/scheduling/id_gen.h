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
  IdGen(const IdGen&) = delete;
  IdGen& operator=(const IdGen&) = delete;

  // Throws std::system_error when the mutex cannot be locked.
  Id NewId() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++counter_;
  }

 private:
  Id counter_ = 0;
  std::mutex mutex_;
};

}  // namespace nyra::compile::schedule
