// The event kernel of the simulators: events that their components own and reschedule, a queue
// that plays them in cycle order, the serve loop that alternates the events of one cycle with
// the starts they make possible, and the frame of the lock-up report.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ip_translate/sim_check.h"

namespace nyra::sim {

// The order of the events of one cycle: every completion (the unit becomes idle and the
// instruction's effect reaches the memories) before any release (ports and semaphores given
// back). Events of one priority and cycle run in the order they were scheduled, so completions
// of one cycle take effect in the order their instructions started.
enum class EventPriority : uint8_t {
  kCompletion = 0,
  kRelease = 1,
};

class EventQueue;

// An event of a component, which keeps it for as long as it may be scheduled. The queue holds
// it by reference from Schedule until it is processed.
class Event {
 public:
  explicit Event(EventPriority priority) : priority_(priority) {}
  virtual ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  virtual void Process() = 0;
  // Called while the event before it in the queue's order is processed: an event may start
  // fetching what its own processing reads first.
  virtual void Upcoming() {}

  bool scheduled() const { return scheduled_; }
  int64_t when() const { return when_; }
  EventPriority priority() const { return priority_; }

 private:
  friend class EventQueue;
  EventPriority priority_;
  bool scheduled_ = false;
  int64_t when_ = 0;
};

// An event that calls a member of its owner with a fixed argument (the owner's slot number).
template <typename Owner, void (Owner::*Method)(uint32_t)>
class MemberEvent final : public Event {
 public:
  MemberEvent(EventPriority priority, Owner* owner, uint32_t argument)
      : Event(priority), owner_(owner), argument_(argument) {}
  void Process() override { (owner_->*Method)(argument_); }

 private:
  Owner* owner_;
  uint32_t argument_;
};

// The starts in flight of a simulator: per start, the owner's state `T` from the start until
// its release, with the start's two events. The completion event calls `Complete`, the release
// event `Release`, and the slot is free again once `Release` has returned. Freed slots are
// reused (the latest freed first), so that starts do not allocate; a slot keeps its address
// while the pool grows, and a reused slot's state is as its last start left it (lists keep
// their capacity): the owner resets what it needs after Occupy. `Prepare`, when given, is
// called with a start's state while the event before its completion is processed.
template <typename Owner, typename T, void (Owner::*Complete)(T&), void (Owner::*Release)(T&),
          void (Owner::*Prepare)(const T&) = nullptr>
class FlightSlots {
 public:
  explicit FlightSlots(Owner* owner) : owner_(owner) {}
  FlightSlots(const FlightSlots&) = delete;
  FlightSlots& operator=(const FlightSlots&) = delete;

  // A free slot's state, for one start.
  T& Occupy() {
    if (free_.empty()) {
      const auto index = static_cast<uint32_t>(slots_.size());
      return slots_.emplace_back(this, index);
    }
    Slot& slot = slots_[free_.back()];
    free_.pop_back();
    return slot;
  }

  // Schedules the completion and the release of the start whose state Occupy returned.
  void Schedule(EventQueue& queue, T& state, int64_t completion, int64_t release);

  // Makes room for `starts` more starts, so that giving their slots back does not allocate.
  void Reserve(size_t starts) { free_.reserve(slots_.size() + starts); }
  // Every slot made so far, in flight or free.
  size_t size() const { return slots_.size(); }
  size_t free() const { return free_.size(); }

 private:
  struct Slot;
  class SlotEvent final : public Event {
   public:
    SlotEvent(EventPriority priority, FlightSlots* pool, Slot* slot)
        : Event(priority), pool_(pool), slot_(slot) {}
    void Process() override {
      Owner& owner = *pool_->owner_;
      if (priority() == EventPriority::kCompletion) {
        (owner.*Complete)(*slot_);
        return;
      }
      (owner.*Release)(*slot_);
      pool_->free_.push_back(slot_->slot_index);
    }
    void Upcoming() override {
      if constexpr (Prepare != nullptr) {
        if (priority() == EventPriority::kCompletion) (pool_->owner_->*Prepare)(*slot_);
      }
    }

   private:
    FlightSlots* pool_;
    Slot* slot_;
  };
  struct Slot : T {
    Slot(FlightSlots* pool, uint32_t index)
        : slot_index(index),
          completion_event(EventPriority::kCompletion, pool, this),
          release_event(EventPriority::kRelease, pool, this) {}
    uint32_t slot_index;
    SlotEvent completion_event;
    SlotEvent release_event;
  };

  Owner* owner_;
  std::deque<Slot> slots_;      // a deque: slots keep their addresses as it grows
  std::vector<uint32_t> free_;  // slots whose release has run
};

class EventQueue {
 public:
  // The cycle of the events last processed: 0 before any; it only grows.
  int64_t now() const { return now_; }
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  void Reserve(size_t events) { heap_.reserve(events); }

  // Schedules `event` at cycle `when`. The event must not be pending already, and `when` must
  // not lie before now(): both are faults of the caller.
  void Schedule(Event& event, int64_t when) {
    CHECK(!event.scheduled_) << "an event is scheduled twice";
    CHECK_GE(when, now_) << "an event is scheduled in the past";
    event.scheduled_ = true;
    event.when_ = when;
    heap_.push_back(Entry{when, event.priority_, next_sequence_++, &event});
    std::push_heap(heap_.begin(), heap_.end(), After{});
  }

  // Advances now() to the earliest pending cycle and processes every event of it, events that
  // those schedule for the same cycle included. False when nothing is pending.
  bool ServeCycle() {
    if (heap_.empty()) return false;
    now_ = heap_.front().when;
    while (!heap_.empty() && heap_.front().when == now_) {
      std::pop_heap(heap_.begin(), heap_.end(), After{});
      Event& event = *heap_.back().event;
      heap_.pop_back();
      event.scheduled_ = false;
      if (!heap_.empty()) heap_.front().event->Upcoming();
      event.Process();
    }
    return true;
  }

  // The serve loop: `start_ready` starts whatever may start now, once before the first cycle
  // and again after every cycle served, until no event is left.
  template <typename StartReady>
  void Serve(StartReady&& start_ready) {
    start_ready();
    while (ServeCycle()) start_ready();
  }

 private:
  struct Entry {
    int64_t when = 0;
    EventPriority priority = EventPriority::kCompletion;
    uint64_t sequence = 0;
    Event* event = nullptr;
  };
  // The heap order: earliest cycle, then priority, then scheduling order, first.
  struct After {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.when != b.when) return a.when > b.when;
      if (a.priority != b.priority) return a.priority > b.priority;
      return a.sequence > b.sequence;
    }
  };

  std::vector<Entry> heap_;
  uint64_t next_sequence_ = 0;
  int64_t now_ = 0;
};

template <typename Owner, typename T, void (Owner::*Complete)(T&), void (Owner::*Release)(T&),
          void (Owner::*Prepare)(const T&)>
void FlightSlots<Owner, T, Complete, Release, Prepare>::Schedule(EventQueue& queue, T& state,
                                                                 int64_t completion,
                                                                 int64_t release) {
  Slot& slot = static_cast<Slot&>(state);
  queue.Schedule(slot.completion_event, completion);
  queue.Schedule(slot.release_event, release);
}

// Whether a run that has served every event left instructions queued: `modules` maps units to
// states with a `queue`.
template <typename Modules>
bool LockedUp(const Modules& modules) {
  return std::any_of(modules.begin(), modules.end(),
                     [](const auto& entry) { return !entry.second.queue.empty(); });
}

// The lock-up report: the banner, then the stuck heads, the semaphores and the ports, each
// section's lines written by the simulator in its own format.
template <typename Heads, typename Semaphores, typename Ports>
void WriteLockUpReport(std::ostream& os, Heads&& heads, Semaphores&& semaphores, Ports&& ports) {
  os << "\n!!! LOCKED !!!\n"
     << "\nInstructions remaining:\n";
  heads(os);
  os << "\nSemaphore states:\n";
  semaphores(os);
  os << "\nPorts left:\n";
  ports(os);
}

// A unit in the lock-up report's heads: its kind name and its "<" left-aligned in the first 16
// columns, the rest of its printed form after them.
template <typename Unit>
void WriteUnitColumn(std::ostream& os, const Unit& unit) {
  std::ostringstream name;
  name << unit;
  const std::string text = name.str();
  const size_t open = text.find('<');
  const size_t split = open == std::string::npos ? text.size() : open + 1;
  os << std::left << std::setw(16) << text.substr(0, split) << std::right << text.substr(split);
}

// Every semaphore must be back at 0 after a complete run; `count` reads a counter of `semas`.
// The message is written only for a semaphore that is not: this runs at the end of every run.
template <typename Semaphores, typename Count>
void CheckSemaphoresSettled(const Semaphores& semas, Count&& count) {
  for (const auto& [sema, counter] : semas) {
    if (count(counter) == 0) continue;
    FailCheck("state == 0", Streamed(sema, " is left in inconsistent state after simulation"));
  }
}

}  // namespace nyra::sim
