// Team sizes from the work and the OpenMP settings, and the scope that sets the calling
// thread's team.
#include "thread_team.h"

#include <omp.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace nyra::threads {
namespace {

// Restores the calling thread's OpenMP thread count.
class ThreadCount : public testing::Test {
 protected:
  void TearDown() override { omp_set_num_threads(saved_); }

 private:
  int saved_ = omp_get_max_threads();
};

TEST_F(ThreadCount, WorkBelowTheThresholdRunsOnTheCallingThread) {
  omp_set_num_threads(3);
  const int full = FullTeam();
  EXPECT_EQ(TeamFor(0, 100), 1);
  EXPECT_EQ(TeamFor(99, 100), 1);
  EXPECT_EQ(TeamFor(100, 100), full);
  EXPECT_EQ(TeamFor(std::int64_t{1} << 40, 100), full);
}

// Without OMP_NUM_THREADS a team never outgrows the CPUs the process may use, however many
// threads the host asks OpenMP for; below that it follows the host.
TEST_F(ThreadCount, FullTeamFollowsTheHostUpToTheAvailableCpus) {
  if (std::getenv("OMP_NUM_THREADS") != nullptr) GTEST_SKIP() << "OMP_NUM_THREADS is set";
  omp_set_num_threads(AvailableCpus() + 5);
  EXPECT_EQ(FullTeam(), AvailableCpus());
  omp_set_num_threads(1);
  EXPECT_EQ(FullTeam(), 1);
}

TEST_F(ThreadCount, ScopeSetsTheCallingThreadsCountNestsAndRestores) {
  int fresh = 0;
  std::thread([&] { fresh = omp_get_max_threads(); }).join();
  omp_set_num_threads(4);
  {
    const TeamScope one(1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    EXPECT_EQ(FullTeam(), 1);
    {
      const TeamScope two(2);
      EXPECT_EQ(omp_get_max_threads(), 2);
      int team = 0;
#pragma omp parallel
      {
#pragma omp single
        team = omp_get_num_threads();
      }
      EXPECT_EQ(team, 2);
      // Another thread keeps its own count.
      int other = 0;
      std::thread([&] { other = omp_get_max_threads(); }).join();
      EXPECT_EQ(other, fresh);
    }
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), 4);
}

}  // namespace
}  // namespace nyra::threads
