// A unit's queue of instructions not yet started, as a position in a decoded program that the
// queue shares: starting the head only moves the position, so a program decoded once can be
// played again from its start on every run, and a started instruction stays where it is for
// as long as someone holds the program.
#pragma once

#include <cstddef>
#include <cstdint>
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
  explicit ProgramQueue(std::shared_ptr<const Program> program)
      : program_(std::move(program)),
        data_(program_ == nullptr ? nullptr : program_->data()),
        end_(program_ == nullptr ? 0 : program_->size()) {}

  // The program never changes, so its length and first instruction are kept here: the
  // readiness passes test every queue at every time step, and a start reads its head, without
  // reaching into the program, which has often left the cache.
  bool empty() const { return next_ == end_; }
  std::size_t size() const { return end_ - next_; }
  // The head; the queue must not be empty.
  const T& front() const { return data_[next_]; }
  // The instruction `i` places behind the head; past the end throws std::out_of_range.
  const T& at(std::size_t i) const {
    if (i >= size()) {
      throw std::out_of_range("instruction " + std::to_string(i) + " of a queue of " +
                              std::to_string(size()));
    }
    return data_[next_ + i];
  }
  // The head's place in the program.
  std::size_t position() const { return next_; }
  // Drops the head; the queue must not be empty.
  void pop_front() { ++next_; }
  // The program the queue plays, which keeps its started instructions alive.
  const std::shared_ptr<const Program>& program() const { return program_; }

 private:
  std::shared_ptr<const Program> program_;
  const T* data_ = nullptr;
  std::size_t end_ = 0;
  std::size_t next_ = 0;
};

// A decoded program with each instruction's semaphores and bank claims as dense ids into an
// engine's tables, found once when the program is handed over, so that neither a new head nor
// a start nor a release looks anything up by key. Instruction i's entries lie at
// [at[i], at[i + 1]) of their list.
template <typename Program, typename Claim>
struct ProgramTables {
  std::shared_ptr<const Program> program;
  std::vector<uint32_t> decs_at, incs_at, claims_at;
  std::vector<uint32_t> decs, incs;  // the semaphores of the records' maps, in map order
  std::vector<Claim> claims;
};

// The programs a simulator keeps for its life: per program, each unit's decoded queue in unit
// order, shared by every load.
template <typename Unit, typename T>
class KeptPrograms {
 public:
  using Program = typename ProgramQueue<T>::Program;

  // `records` decoded in order by `decode`, which throws for a record it cannot read.
  template <typename Records, typename Decode>
  static std::shared_ptr<const Program> Decoded(const Records& records, Decode decode) {
    auto program = std::make_shared<Program>();
    program->reserve(records.size());
    for (const auto& record : records) program->push_back(decode(record));
    return program;
  }

  // Keeps every unit's records of `units` (compiler unit to records), the unit mapped by
  // `translate`, unit after unit; when `translate` or `decode` throws nothing is kept. Returns
  // the program's number.
  template <typename Units, typename Translate, typename Decode>
  int Keep(const Units& units, Translate translate, Decode decode) {
    std::vector<std::pair<Unit, std::shared_ptr<const Program>>> program;
    for (const auto& [unit, records] : units) {
      const Unit ip_unit = translate(unit);
      program.emplace_back(ip_unit, Decoded(records, decode));
    }
    programs_.push_back(std::move(program));
    return static_cast<int>(programs_.size() - 1);
  }

  // Calls set(unit, queue) for every unit of program `number`, in unit order, each queue at the
  // start of the unit's instructions. An unknown number throws std::out_of_range.
  template <typename Set>
  void Load(int number, Set set) const {
    if (number < 0 || static_cast<std::size_t>(number) >= programs_.size()) {
      throw std::out_of_range("no kept program " + std::to_string(number));
    }
    for (const auto& [unit, program] : programs_[static_cast<std::size_t>(number)]) {
      set(unit, ProgramQueue<T>(program));
    }
  }

 private:
  std::vector<std::vector<std::pair<Unit, std::shared_ptr<const Program>>>> programs_;
};

}  // namespace nyra::sim
