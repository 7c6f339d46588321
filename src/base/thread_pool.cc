// Worker pool: polling workers over one mutex-guarded FIFO queue.
#include "base/thread_pool.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/thread_team.h"

thread_pool::thread_pool(const std::uint64_t& thread_count, std::uint64_t idle_wait_us)
    : idle_wait_us_(idle_wait_us),
      worker_count_(thread_count != 0 ? thread_count
                                      : static_cast<std::uint64_t>(nyra::threads::FullTeam())) {
  try {
    for (std::uint64_t i = 0; i < worker_count_; ++i) {
      workers_.emplace_back(&thread_pool::worker, this);
    }
  } catch (...) {
    // Stop and join the workers already running before the error leaves the constructor; a
    // joinable std::thread destroyed unjoined would end the process.
    active_ = false;
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

thread_pool::~thread_pool() {
  while (pending_.load() != 0) Idle();
  active_ = false;
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

std::future<bool> thread_pool::submit(std::function<void()> task) {
  auto promise = std::make_shared<std::promise<bool>>();
  std::future<bool> future = promise->get_future();
  auto wrapped = [promise, task = std::move(task)]() {
    try {
      task();
      promise->set_value(true);
    } catch (...) {
      try {
        promise->set_exception(std::current_exception());
      } catch (...) {
        // The promise can no longer carry the error; its waiter sees a broken promise.
      }
    }
  };
  // Raised before queueing so that `pending_` never understates the outstanding work.
  ++pending_;
  try {
    std::lock_guard<std::mutex> lock(queue_lock_);
    queue_.push_back(std::move(wrapped));
  } catch (...) {
    --pending_;
    throw;
  }
  return future;
}

void thread_pool::worker() {
  while (active_) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(queue_lock_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!task) {
      Idle();
      continue;
    }
    task();
    --pending_;
  }
}

void thread_pool::Idle() const {
  if (idle_wait_us_ == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(idle_wait_us_));
}
