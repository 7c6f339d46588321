// The small architecture, solution and code builder the sequential allocator's tests share, and
// a capture of the messages logged while a test runs.
#pragma once

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/scheduling_code_builder.h"
#include "virtual/instruction_queries.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace nyra::compile::schedule::allocator_test {

using test_code::ABuf;
using test_code::CodeBuilder;
using test_code::DBuf;
using test_code::InstrId;
using test_code::SBuf;
using test_code::WBuf;
using test_code::XBuf;
using Bank = SequentialAllocator::Bank;
using Status = SequentialAllocator::Status;

inline constexpr Bank kData0{Memory::DATA_MEM, 0};

// A small architecture: 8 convolution units over 2 act units, `banks` data banks of
// `bank_size` addresses, one weight bank of 1000.
inline Arch SmallArch(int banks = 2, int bank_size = 1000) {
  Arch arch = test_code::ArchWithUnits(8, 0, 2);
  arch.data_mem_banks = banks;
  arch.data_mem_bank_size = bank_size;
  arch.weight_mem_banks = 1;
  arch.weight_mem_bank_size = 1000;
  arch.acc_mem_bank_size = 1000;
  arch.reduction_chain_length = 4;
  return arch;
}

// Collects the messages of at least `level` logged while it is alive.
struct LogCapture : google::LogSink {
  std::vector<std::string> messages;
  google::LogSeverity level;

  explicit LogCapture(google::LogSeverity min_level = google::GLOG_ERROR) : level(min_level) {
    google::AddLogSink(this);
  }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, std::size_t length) override {
    if (severity >= level) messages.emplace_back(message, length);
  }
};

class SequentialAllocatorTest : public ::testing::Test {
 protected:
  // Puts a convolution (or matmul) on a unit: as its own super convolution, one per unit.
  void OnUnit(InstrId conv, int unit) {
    const Unit u{Module::CONVOLUTION, unit};
    traits[conv] = CompTraits{static_cast<uint64_t>(unit) + 1};
    solution.super_conv_unit_of[unit + 1] = u;
    solution.non_conv_unit_of[conv] = u;
  }
  void InBank(const XBuf& b, int bank) { solution.bank_of[DupOf(b, 0)] = {BufType(b), bank}; }
  // Every data and weight buffer the code defines so far, in the solution's bank 0: the walk
  // takes the solution's bank without the test against incompatible buffers.
  void AllInBank0() {
    for (InstrId id : b.code.program_order) {
      for (const XBuf& dest : instructions::GetDestinations(b.code.instructions.at(id).first)) {
        if (BufType(dest) == Memory::DATA_MEM || BufType(dest) == Memory::WEIGHT_MEM) {
          InBank(dest, 0);
        }
      }
    }
  }

  SequentialAllocator& Make(bool progress = false) {
    config = test_code::SchedulerConfigOf(progress ? "progress_bars: true" : "{}");
    allocator = std::make_unique<SequentialAllocator>(arch, config, "sub", random, traits, solution,
                                                      bars, b.code);
    return *allocator;
  }
  const PhysicalBuffer& At(const XBuf& buf) const { return allocator->physical_buffers().at(buf); }
  template <typename T>
  const T& Instr(InstrId id) const {
    return std::get<T>(allocator->code().instructions.at(id).first);
  }
  // The allocator's program order.
  std::vector<InstrId> Order() const {
    return {allocator->code().program_order.begin(), allocator->code().program_order.end()};
  }

  Arch arch = SmallArch();
  SchedulerConfig config{nullptr};
  Random random{arch};
  CompTraitsMap traits;
  Solution solution;
  std::ostringstream out;
  ProgressBars bars{out};
  CodeBuilder b;
  std::unique_ptr<SequentialAllocator> allocator;
};

}  // namespace nyra::compile::schedule::allocator_test
