// A unit's queue of instructions not yet started, as a position in a decoded program that the
// queue shares: starting the head only moves the position, so a program decoded once can be
// played again from its start on every run, and a started instruction stays where it is for
// as long as someone holds the program.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nyra::sim {

template <typename T>
class ProgramQueue {
 public:
  using Program = std::vector<T>;

  ProgramQueue() = default;
  // The whole program, its first instruction the head.
  explicit ProgramQueue(std::shared_ptr<const Program> program) : program_(std::move(program)) {}

  bool empty() const { return size() == 0; }
  std::size_t size() const { return program_ == nullptr ? 0 : program_->size() - next_; }
  // The head; the queue must not be empty.
  const T& front() const { return (*program_)[next_]; }
  // The instruction `i` places behind the head; past the end throws std::out_of_range.
  const T& at(std::size_t i) const {
    if (i >= size()) {
      throw std::out_of_range("instruction " + std::to_string(i) + " of a queue of " +
                              std::to_string(size()));
    }
    return (*program_)[next_ + i];
  }
  // Drops the head; the queue must not be empty.
  void pop_front() { ++next_; }
  // The program the queue plays, which keeps its started instructions alive.
  const std::shared_ptr<const Program>& program() const { return program_; }

 private:
  std::shared_ptr<const Program> program_;
  std::size_t next_ = 0;
};

}  // namespace nyra::sim
