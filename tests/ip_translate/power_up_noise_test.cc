// The simulators' power-up noise against the C library's rand(), word for word.
#include "ip_translate/power_up_noise.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nyra::sim {
namespace {

// Seed 0 stands for 1; seeds from 2^31 on are negative as the library's first word.
class PowerUpNoiseSeeds : public testing::TestWithParam<unsigned> {};

TEST_P(PowerUpNoiseSeeds, GivesTheWordsOfRand) {
  std::srand(GetParam());
  PowerUpNoise noise(GetParam());
  // Past the 31 words of state, so that every word comes from the feedback of earlier ones.
  for (int i = 0; i < 100000; ++i) ASSERT_EQ(noise.Next(), std::rand()) << "word " << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PowerUpNoiseSeeds,
                         testing::Values(1u, 0u, 7u, 2147483647u, 2147483648u, 4294967295u));

// One fill takes one unbroken stretch of the stream, lane by lane; the next fill continues it.
TEST(ProcessNoise, FillsLanesWithConsecutiveStretches) {
  PowerUpNoise expected = ProcessNoise();
  std::vector<std::vector<std::int32_t>> first(3, std::vector<std::int32_t>(1000));
  std::vector<std::vector<std::int32_t>> second(2, std::vector<std::int32_t>(77));
  FillWithProcessNoise(first);
  FillWithProcessNoise(second);
  for (const auto* lanes : {&first, &second}) {
    for (const auto& lane : *lanes) {
      for (std::int32_t word : lane) ASSERT_EQ(word, expected.Next());
    }
  }
}

}  // namespace
}  // namespace nyra::sim
