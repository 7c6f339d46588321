// The noise the simulators' accumulator memories hold at power-up: the words the C library's
// rand() returns from its default seed, from a generator of the plug-in's own. rand() takes a
// process-wide lock for every word, which cost a small network's run a third of its time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <vector>

namespace nyra::sim {

// glibc's default generator (an additive lagged Fibonacci generator of 31 words, x[i] =
// x[i - 3] + x[i - 31] mod 2^32, output x[i] >> 1, seeded by the minimal standard generator
// and run 310 steps before its first output), word for word.
class PowerUpNoise {
 public:
  explicit PowerUpNoise(std::uint32_t seed = 1) {
    if (seed == 0) seed = 1;
    auto word = static_cast<std::int32_t>(seed);
    state_[0] = seed;
    for (std::size_t i = 1; i < kDegree; ++i) {
      // 16807 * word mod (2^31 - 1) by Schrage's method, as the library computes it.
      const std::int64_t hi = word / 127773;
      const std::int64_t lo = word % 127773;
      word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
      if (word < 0) word += 2147483647;
      state_[i] = static_cast<std::uint32_t>(word);
    }
    for (std::size_t i = 0; i < 10 * kDegree; ++i) Next();
  }

  // The next word, from 0 to 2^31 - 1.
  std::int32_t Next() {
    state_[front_] += state_[rear_];
    const auto result = static_cast<std::int32_t>(state_[front_] >> 1);
    front_ = front_ + 1 == kDegree ? 0 : front_ + 1;
    rear_ = rear_ + 1 == kDegree ? 0 : rear_ + 1;
    return result;
  }

  // Every word of `lanes`, lane by lane and address by address.
  void Fill(std::vector<std::vector<std::int32_t>>& lanes) {
    for (std::vector<std::int32_t>& lane : lanes) {
      for (std::int32_t& word : lane) word = Next();
    }
  }

 private:
  static constexpr std::size_t kDegree = 31;
  static constexpr std::size_t kSeparation = 3;

  std::array<std::uint32_t, kDegree> state_{};
  std::size_t front_ = kSeparation;
  std::size_t rear_ = 0;
};

namespace internal {

struct NoiseStream {
  std::mutex mutex;
  PowerUpNoise noise;
};

// Nothing to destroy, so a simulator may still be built while the process exits. A static
// object rather than one on the heap: the plug-in is unloaded after each run, and a heap
// stream would be lost with the plug-in's pointer to it, one per load.
static_assert(std::is_trivially_destructible_v<NoiseStream>);
inline NoiseStream& ProcessStream() {
  static NoiseStream stream;
  return stream;
}

}  // namespace internal

// Fills `lanes` (as PowerUpNoise::Fill) with the next words of one stream per plug-in, so that
// simulators built one after another hold consecutive stretches of rand()'s sequence, as they
// did when they drew from rand() in a process that drew nothing else. Simulators built at once
// each take one unbroken stretch. Returns the stream as it stood before: its Fill gives the
// same words again.
inline PowerUpNoise FillWithProcessNoise(std::vector<std::vector<std::int32_t>>& lanes) {
  internal::NoiseStream& stream = internal::ProcessStream();
  const std::lock_guard<std::mutex> lock(stream.mutex);
  const PowerUpNoise before = stream.noise;
  stream.noise.Fill(lanes);
  return before;
}

// The stream as it stands: its Next() words are those the next FillWithProcessNoise takes.
inline PowerUpNoise ProcessNoise() {
  internal::NoiseStream& stream = internal::ProcessStream();
  const std::lock_guard<std::mutex> lock(stream.mutex);
  return stream.noise;
}

}  // namespace nyra::sim
