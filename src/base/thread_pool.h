// Fixed-size worker pool of the compiler driver: one task per subgraph, and the
// partitioned schedule search of every task, run on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Workers take tasks from one FIFO queue under a mutex and poll it with a short sleep
// when it is empty; there is no condition variable, so an idle pool costs one wake-up
// per worker and poll interval. The destructor returns only once every submitted task
// has run, so whatever a task refers to must outlive the pool.
class thread_pool {
 public:
  // `thread_count` 0 means one worker per CPU the process may use (its affinity mask, not the
  // machine's core count), or OMP_NUM_THREADS workers when that is set: threads::FullTeam().
  explicit thread_pool(const std::uint64_t& thread_count, std::uint64_t idle_wait_us = 1000);
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;
  ~thread_pool();

  // Queues `task`; the future yields true once it has run, or rethrows its exception.
  std::future<bool> submit(std::function<void()> task);

  std::uint64_t worker_count() const { return worker_count_; }

 private:
  void worker();
  void Idle() const;

  const std::uint64_t idle_wait_us_;
  std::mutex queue_lock_;
  std::atomic<bool> active_{true};
  std::deque<std::function<void()>> queue_;
  std::uint64_t worker_count_;
  // Grows as the workers start: a count no system can run fails at its first refused thread,
  // not at an allocation of one slot per requested worker (2^32 of them take 32 GB).
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> pending_{0};
};
