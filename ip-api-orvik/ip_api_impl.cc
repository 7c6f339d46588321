// The first-generation board runtime.
#include <ip_api_impl.h>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ip-api-orvik/orvik_power/orvik_power.h"

namespace nyra::axo {
namespace {

using ChainShape = DmaManager::ChainShape;
using Clock = std::chrono::steady_clock;

// IP control registers.
constexpr std::uint32_t kIpStart = 0x19000;
constexpr std::uint32_t kIpStatus = 0x19008;
constexpr std::uint32_t kIpDone = 0x1FFFF;
// The I/O block and both parameter copies are each given twice, as a card address and, 8 bytes
// further on, as the same address moved by kIpViewOffset. The code has a card address only.
constexpr std::uint32_t kIoBlock = 0x19010;
constexpr std::uint32_t kIoBlockIpView = 0x19018;
constexpr std::uint32_t kParams0 = 0x19020;
constexpr std::uint32_t kParams0IpView = 0x19028;
constexpr std::uint32_t kParams1 = 0x19030;
constexpr std::uint32_t kParams1IpView = 0x19038;
constexpr std::uint32_t kCode = 0x19040;

// The management controller's power mailbox, and where it leaves its sample records.
constexpr std::uint32_t kMailbox = 0x10020;
// Request and answer share the one register. Any value other than the two answers below counts as
// still waiting.
constexpr std::uint32_t kMailboxRequest = 0xAB00000A;
constexpr std::uint32_t kMailboxReady = 0xDD000000;
constexpr std::uint32_t kMailboxFailed = 0xEE000000;
// Offset from the base of DDR 0, as the window connection takes it.
constexpr std::uint64_t kMailboxResultOffset = 0;
constexpr std::uint64_t kMailboxResultLimit = 0x4000;

// Samples per sub-function, and the sample records of the management controller.
constexpr int kPowerSamples = 10;
constexpr std::uint64_t kRev3RecordBytes = 36;
constexpr std::uint64_t kLowProfileRecordBytes = 56;

const std::vector<std::string> kCoreRails = {"0.55v", "0.75v"};
const std::vector<std::string> kSocRails = {"0.55v", "0.75v", "1.1v", "0.6v",
                                            "1.2v",  "0.8v",  "1.8v", "P0.8v"};
const std::vector<std::string> kLowProfileCoreRails = {"0P55V", "0P75V"};
const std::vector<std::string> kLowProfileSocRails = {"0P55V", "0P75V", "0P80V", "1P10V"};
const std::vector<std::string> kLowProfileBoardRails = {"12P0V", "3P30V"};

// 4097 in steps of 4096 gives 8192; 0 stays 0, and an exact multiple is unchanged.
std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

std::string Hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// The sampler's pause, continued with the remaining time when a signal interrupts it.
void SleepSamplerPause() {
  timespec wanted{0, 100000000};
  timespec remaining{};
  while (nanosleep(&wanted, &remaining) != 0 && errno == EINTR) wanted = remaining;
}

// Joins the thread when the scope ends, also on an exception.
class JoinOnExit {
 public:
  // Declare it after the thread it refers to, so that it is destroyed first: destroying a
  // std::thread that is still joinable ends the process.
  explicit JoinOnExit(std::thread& thread) : thread_(thread) {}
  ~JoinOnExit() {
    if (thread_.joinable()) thread_.join();
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;

 private:
  std::thread& thread_;
};

// An input chain moves its area rounded up to 32 bytes. Those bytes must not reach into another
// area, whose data the padding would overwrite; the same area listed by another sub-function
// (same start and size) is not another area.
void CheckInputSpan(const Function& function, const IoArea& input) {
  const std::int64_t start = input.start;
  // The end is exclusive. An input at 0 of 40 bytes ends at 64, so an area at 48 overlaps it and
  // one at 64 does not.
  const std::int64_t end = start + static_cast<std::int64_t>(RoundUp(input.size, 32));
  // Internal areas are compared too, although they get no chain of their own: their bytes lie in
  // the same I/O block.
  for (const Function::SubFunction& sub : function.subfunctions) {
    for (const auto* areas : {&sub.inputs, &sub.outputs}) {
      for (const IoArea& other : *areas) {
        // The walk also meets the input itself, which the test for same start and size passes
        // over. An empty area has no data to overwrite.
        if (other.size == 0 || (other.start == input.start && other.size == input.size)) continue;
        const std::int64_t other_end = std::int64_t{other.start} + other.size;
        if (other.start >= end || start >= other_end) continue;
        std::ostringstream text;
        text << "Input area idx " << input.idx << " moves bytes " << start << " to " << end - 1
             << " of the I/O block, which overlap " << (areas == &sub.inputs ? "input" : "output")
             << " area idx " << other.idx << " (bytes " << other.start << " to " << other_end - 1
             << ")";
        throw std::invalid_argument(text.str());
      }
    }
  }
}

}  // namespace

// Keeps the size the pool reports as taken, not the one asked for, so that the destructor gives
// back the same amount.
IpApi::Impl::OwnedBlock::OwnedBlock(DmaManager& manager, std::uint64_t size) : manager_(manager) {
  const auto [address, taken] = manager_.MainPool().Allocate(DdrIndex{0}, size);
  block_ = IoBlock{DdrIndex{0}, address, address + kIpViewOffset, taken};
}

IpApi::Impl::OwnedBlock::~OwnedBlock() {
  manager_.MainPool().Deallocate(block_.ddr, block_.addr, static_cast<std::uint32_t>(block_.size));
}

// The I/O block is taken first because the area chains point into it. Code and parameters are sent
// to the card here, once; area chains are only prepared, and Run starts them. The profiler is kept
// by pointer and must outlive this object.
IpApi::Impl::Impl(const std::string& /*arch*/, const Function& function, const Profiler& profiler)
    : manager_(DmaManager::Instance()),
      block_(manager_, RoundUp(static_cast<std::uint64_t>(IoBlockSize(function)), 4096)),
      profiler_(&profiler) {
  for (const Function::SubFunction& sub : function.subfunctions) {
    LoadCode(sub.code);
    for (const IoArea& area : sub.inputs) {
      if (!area.is_internal) PrepareArea(function, area, true);
    }
    for (const IoArea& area : sub.outputs) {
      if (!area.is_internal) PrepareArea(function, area, false);
    }
  }
  LoadParameters(function.params);
}

// Left to themselves, members go in reverse order of declaration, which would return block_ before
// the records whose card areas lie in it. Clearing the containers here returns the records first.
IpApi::Impl::~Impl() {
  params_.clear();
  code_.clear();
  inputs_.clear();
  outputs_.clear();
  replaced_.clear();
}

// Memory is taken in units of 4096 bytes but the chain moves units of 32: 5000 bytes of code take
// 8192 bytes on each side and move 5024. One record is added per call, so code_[i] belongs to
// sub-function i.
void IpApi::Impl::LoadCode(const std::vector<std::uint8_t>& code) {
  const std::uint64_t size = code.size();
  OwnedTransaction transfer(manager_);
  transfer.TakeHostBlock(RoundUp(size, 4096));
  transfer.TakeCardArea(DdrIndex{0}, RoundUp(size, 4096));
  transfer.Prepare(ChainShape::kFourChannel, RoundUp(size, 32));
  // The record stays for the object's lifetime, since ProgramSubFunction hands its card address to
  // the IP at every run.
  code_.push_back(std::move(transfer));
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (size != 0) std::memcpy(code_.back().Inf().host_ptr, code.data(), size);
  manager_.StartTransfer(code_.back().Inf(), ChainShape::kFourChannel);
}

void IpApi::Impl::PrepareArea(const Function& function, const IoArea& area, bool input) {
  const std::uint64_t moved = RoundUp(static_cast<std::uint64_t>(area.size), 32);
  const IoBlock& block = block_.Get();
  // The rounded size counts. In a block of 4096 bytes, an area at 4064 may have up to 32 bytes;
  // with 33 it would move 64 and end at 4128.
  if (block.size < static_cast<std::uint64_t>(area.start) + moved) {
    throw std::invalid_argument("Main buffer is not enought");
  }
  // Outputs need no such check: their chains write to the host, and a host block rounded up to
  // 4096 bytes has room for the padding.
  if (input) CheckInputSpan(function, area);
  OwnedTransaction transfer(manager_);
  transfer.UseBlockArea(block.ddr, block.addr, static_cast<std::uint64_t>(area.start), moved);
  transfer.TakeHostBlock(RoundUp(static_cast<std::uint64_t>(area.size), 4096));
  transfer.Prepare(input ? ChainShape::kFourChannel : ChainShape::kSingle, moved);
  // Read before the record is moved away below; the buffer itself stays where it is.
  std::uint8_t* host = transfer.Inf().host_ptr;
  std::map<int, OwnedTransaction>& records = input ? inputs_ : outputs_;
  // try_emplace leaves an existing record alone, so the old one can be moved to replaced_ before
  // the new one takes its place.
  const auto [record, inserted] = records.try_emplace(area.idx);
  if (!inserted) replaced_.push_back(std::move(record->second));
  record->second = std::move(transfer);
  // One entry per external output area in the order the function lists them, which need not be the
  // idx order in which Run walks outputs_.
  if (!input) output_buffers_.push_back(host);
}

// Puts one copy in each DDR. The loop order matters: ProgramParameters expects DDR 0 in params_[0]
// and DDR 1 in params_[1].
void IpApi::Impl::LoadParameters(const std::vector<std::uint8_t>& params) {
  const std::uint64_t size = params.size();
  for (const DdrIndex ddr : {DdrIndex{0}, DdrIndex{1}}) {
    OwnedTransaction transfer(manager_);
    transfer.TakeHostBlock(RoundUp(size, 4096));
    transfer.TakeCardArea(ddr, RoundUp(size, 4096));
    transfer.Prepare(ChainShape::kFourChannel, RoundUp(size, 32));
    params_.push_back(std::move(transfer));
  }
  // Even without parameters both records exist by now, because ProgramParameters indexes them at
  // every run.
  if (size == 0) return;
  for (const OwnedTransaction& transfer : params_) {
    std::memcpy(transfer.Inf().host_ptr, params.data(), size);
    manager_.StartTransfer(transfer.Inf(), ChainShape::kFourChannel);
  }
}

// StartTransfer waits for its chain, so all inputs are on the card before the IP starts, and the
// outputs have arrived on return. The returned list and its buffers belong to this object, and the
// next run writes to the same buffers.
const std::vector<std::uint8_t*>& IpApi::Impl::Run() {
  const bool profiled = profiler_->enabled;
  const auto now = [profiled] {
    return profiled ? std::chrono::system_clock::now() : std::chrono::system_clock::time_point{};
  };
  const auto t0 = now();
  // Records that InputPtr or OutputPtr made for an index without an area move nothing.
  for (const auto& [idx, record] : inputs_) {
    if (!record.OwnsNothing()) manager_.StartTransfer(record.Inf(), ChainShape::kFourChannel);
  }
  const auto t1 = now();
  RunSubFunctions();
  const auto t2 = now();
  for (const auto& [idx, record] : outputs_) {
    if (!record.OwnsNothing()) manager_.StartTransfer(record.Inf(), ChainShape::kSingle);
  }
  // Without profiling the clock is not read and times_ keeps the values of the last profiled run.
  if (profiled) {
    const auto t3 = now();
    times_ = PhaseTimes{MicrosecondsBetween(t0, t1), MicrosecondsBetween(t1, t2),
                        MicrosecondsBetween(t2, t3)};
  }
  return output_buffers_;
}

// All sub-functions share one I/O block, so only the code address differs between calls.
void IpApi::Impl::ProgramSubFunction(std::size_t index) {
  PcieRegConnection& registers = manager_.Registers();
  const IoBlock& block = block_.Get();
  registers.Write64(kCode, code_[index].Inf().card_addr);
  registers.Write64(kIoBlock, block.addr);
  registers.Write64(kIoBlockIpView, block.ip_addr);
}

void IpApi::Impl::ProgramParameters() {
  PcieRegConnection& registers = manager_.Registers();
  registers.Write64(kParams0, params_[0].Inf().card_addr);
  registers.Write64(kParams0IpView, params_[0].Inf().ip_addr);
  registers.Write64(kParams1, params_[1].Inf().card_addr);
  registers.Write64(kParams1IpView, params_[1].Inf().ip_addr);
}

// The registers must be programmed before this call. The status is polled without a pause and
// tested before the deadline, so a finish seen late still counts as one. The steady clock keeps
// the limit independent of changes to the system time.
void IpApi::Impl::RunIpOnce() {
  PcieRegConnection& registers = manager_.Registers();
  registers.Write32(kIpStart, 0);
  const auto deadline = Clock::now() + manager_.WaitLimit();
  for (;;) {
    const std::uint32_t status = registers.Read32(kIpStatus);
    if (status == kIpDone) return;
    if (Clock::now() > deadline) {
      throw std::runtime_error("IP did not finish within " +
                               std::to_string(manager_.WaitLimit().count()) +
                               " ms: register 0x19008 reads " + Hex(status) + ", expected 0x1ffff");
    }
  }
}

void IpApi::Impl::RunSubFunctions() {
  // Any mode outside 1 to 3 runs without measuring.
  const int mode = power_mode_ >= 1 && power_mode_ <= 3 ? power_mode_ : 0;
  if (mode == 0) {
    for (std::size_t i = 0; i < code_.size(); ++i) {
      ProgramSubFunction(i);
      ProgramParameters();
      RunIpOnce();
    }
    return;
  }
  orvik1_power_.clear();
  soc_power_.clear();
  const bool low_profile = mode == 3;
  power::OrvikPower monitor(kPowerSamples, mode == 1, low_profile);
  // Mode 1 samples the ADC from a thread in this process; modes 2 and 3 ask the management
  // controller and differ in record layout and rail names.
  if (mode == 1) {
    RunWithAdcSampler(monitor);
  } else {
    RunWithManagementController(monitor, low_profile);
  }
  // Metrics are collected after the last sub-function has run; within a run, entry i belongs to
  // sub-function i.
  for (std::size_t i = 0; i < code_.size(); ++i) {
    const int key = static_cast<int>(i);
    orvik1_power_.push_back(
        monitor.GetAsMetrics(key, low_profile ? kLowProfileCoreRails : kCoreRails));
    soc_power_.push_back(monitor.GetAsMetrics(key, low_profile ? kLowProfileSocRails : kSocRails));
    if (low_profile) board_power_.push_back(monitor.GetAsMetrics(key, kLowProfileBoardRails));
  }
}

void IpApi::Impl::RunWithAdcSampler(power::OrvikPower& monitor) {
  for (std::size_t i = 0; i < code_.size(); ++i) {
    const int key = static_cast<int>(i);
    ProgramSubFunction(i);
    // Both variables are declared outside the inner block so that they outlive the thread that
    // writes them.
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    {
      std::thread sampler([&monitor, &done, &failure, key] {
        try {
          // Gives the loop below 100 ms to get the IP working before the first sample is taken.
          SleepSamplerPause();
          monitor.AddRev2(key);
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it is carried over
          // to the calling thread.
          failure = std::current_exception();
        }
        // Set after a failure as well; otherwise the loop below would not stop.
        done.exchange(true);
      });
      const JoinOnExit join(sampler);
      // The sub-function runs back to back while its power is collected.
      while (!done.load()) {
        ProgramParameters();
        RunIpOnce();
      }
    }
    // Read only after the join, so the sampler can no longer be writing it. If RunIpOnce throws
    // instead, the scope still waits for the sampler, and that exception is the one that leaves.
    if (failure) std::rethrow_exception(failure);
  }
}

void IpApi::Impl::RunWithManagementController(power::OrvikPower& monitor, bool low_profile) {
  // Ten records make 360 bytes, or 560 for the low-profile board, both well below the limit of
  // 0x4000.
  const std::uint64_t result_bytes =
      (low_profile ? kLowProfileRecordBytes : kRev3RecordBytes) * kPowerSamples;
  if (result_bytes > kMailboxResultLimit) {
    throw std::invalid_argument("Expected result is over reserved BMC size");
  }
  PcieRegConnection& registers = manager_.Registers();
  for (std::size_t i = 0; i < code_.size(); ++i) {
    const int key = static_cast<int>(i);
    ProgramSubFunction(i);
    registers.Write32(kMailbox, kMailboxRequest);
    ProgramParameters();
    // This limit spans all repetitions for one sub-function, while each RunIpOnce has its own. It
    // is tested only between runs, so the wait can last longer by one run.
    const auto deadline = Clock::now() + manager_.WaitLimit();
    // The sub-function runs again and again until the controller has its samples.
    for (;;) {
      RunIpOnce();
      const std::uint32_t mailbox = registers.Read32(kMailbox);
      if (mailbox == kMailboxReady) break;
      if (mailbox == kMailboxFailed) throw std::runtime_error("Can't get power measurement data");
      if (Clock::now() > deadline) {
        throw std::runtime_error(
            "The board's management controller gave no power measurement "
            "within " +
            std::to_string(manager_.WaitLimit().count()) + " ms: register 0x10020 reads " +
            Hex(mailbox));
      }
    }
    // The records are read once the mailbox reports ready and the last run has finished.
    const std::vector<std::uint8_t> records =
        manager_.Memory(DdrIndex{0})
            .ReadMemory(kMailboxResultOffset, static_cast<std::uint32_t>(result_bytes));
    if (low_profile) {
      monitor.AddO1LP(key, records.data());
    } else {
      monitor.AddRev3(key, records.data());
    }
  }
}

// Gives three entries in fixed order, whatever the mode. Rails that have not been measured have an
// empty list, and "Board" is filled only by mode 3.
std::vector<PowerMeasurementData> IpApi::Impl::GetPowerData() const {
  return {PowerMeasurementData{"ORVIK1", orvik1_power_}, PowerMeasurementData{"SoC", soc_power_},
          PowerMeasurementData{"Board", board_power_}};
}

}  // namespace nyra::axo
