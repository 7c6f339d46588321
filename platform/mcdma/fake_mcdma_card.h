// The card behind the stand-in MCDMA library, for tests of the Intel runtime: sparse device
// memory (0 until written), one device with one DMA channel whose requests copy when they are
// started and complete in order (a poll reports at most `completions_per_poll` of them), 64-bit
// registers (0 until written) where writing 0 and then 1 to 0xA00 runs the IP model and, when it
// finishes, sets bit 0 of 0xA08, and failures injected at each step. New request buffers are
// filled with 0xA5, so bytes a request moves without the caller writing them show. Driven from
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nyra::platform::mcdma {

inline constexpr std::uint64_t kControl = 0xA00;
inline constexpr std::uint64_t kStatus = 0xA08;
inline constexpr std::uint8_t kRequestFill = 0xA5;

class FakeMcdmaCard {
 public:
  // Runs the IP once on the programmed registers and the device memory; false leaves it
  // running for ever (bit 0 of 0xA08 stays clear).
  using IpModel = std::function<bool(FakeMcdmaCard& card)>;

  struct Faults {
    bool no_port = false;            // ifc_mcdma_port_by_name answers -1
    bool device_get_fails = false;   // ifc_qdma_device_get answers -1
    int channels = 1;                // what ifc_num_channels_get answers
    bool channel_get_fails = false;  // ifc_qdma_channel_get answers -1
    // Requests started (or allocated) successfully before the one that fails; none when empty.
    std::optional<int> start_fails_after;
    std::optional<int> null_request_after;
    bool poll_fails = false;         // ifc_qdma_completion_poll answers -1
    bool completions_stall = false;  // started requests never complete
    int completions_per_poll = std::numeric_limits<int>::max();
  };

  // One started request.
  struct Transfer {
    int dir;
    std::uint64_t device_address;
    std::uint32_t bytes;
    friend bool operator==(const Transfer&, const Transfer&) = default;
  };

  static FakeMcdmaCard& Get();

  // Clears memory, registers, logs and faults, and puts the default IP model (finishes at once,
  // touching nothing) back. The library's start state is kept.
  void Reset();

  Faults& faults() { return faults_; }
  void SetIpModel(IpModel model) { model_ = std::move(model); }

  // Device memory.
  void Write(std::uint64_t address, const void* bytes, std::size_t size);
  void Read(std::uint64_t address, void* bytes, std::size_t size) const;
  std::vector<std::uint8_t> Read(std::uint64_t address, std::size_t size) const;

  // Registers.
  std::uint64_t Register(std::uint64_t offset) const;
  void SetRegister(std::uint64_t offset, std::uint64_t value) { registers_[offset] = value; }

  // What the library was asked.
  const std::string& started_bdf() const { return started_bdf_; }
  std::size_t started_request_size() const { return started_request_size_; }
  bool started() const { return started_; }
  int stops() const { return stops_; }
  int device_puts() const { return device_puts_; }
  int channel_puts() const { return channel_puts_; }
  // (queues, flags) of the last device request and (number, dirs) of the last channel request.
  std::pair<int, int> device_get_args() const { return device_get_args_; }
  std::pair<int, int> channel_get_args() const { return channel_get_args_; }
  const std::vector<std::size_t>& request_sizes() const { return request_sizes_; }
  const std::vector<Transfer>& transfers() const { return transfers_; }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& register_writes() const {
    return register_writes_;
  }
  int polls() const { return polls_; }
  int ip_runs() const { return ip_runs_; }
  // Requests allocated and not yet freed.
  int live_requests() const { return live_requests_; }
  void ClearLogs();

  // The library's side, for the C functions.
  void Start(const char* bdf, std::size_t request_size);
  void Stop();
  int PortByName() const { return faults_.no_port ? -1 : 0; }
  int DeviceGet(int queues, int flags);
  void DevicePut() { ++device_puts_; }
  int Channels() const { return faults_.channels; }
  int ChannelGet(int number, int dirs);
  void ChannelPut() { ++channel_puts_; }
  void* RequestMalloc(std::size_t len);
  void RequestFree(void* request);
  int RequestStart(int dir, void* request);
  int CompletionPoll(int dir, void** slots, int quota);
  std::uint64_t PioRead(std::uint64_t offset) const { return Register(offset); }
  void PioWrite(std::uint64_t offset, std::uint64_t value);

 private:
  static constexpr std::uint64_t kPageBytes = 0x10000;

  FakeMcdmaCard();

  Faults faults_;
  IpModel model_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
  std::map<std::uint64_t, std::uint64_t> registers_;
  bool armed_ = false;
  std::map<int, std::vector<void*>> pending_;  // completions per direction, in start order
  std::string started_bdf_;
  std::size_t started_request_size_ = 0;
  bool started_ = false;
  int stops_ = 0;
  int device_puts_ = 0;
  int channel_puts_ = 0;
  std::pair<int, int> device_get_args_{};
  std::pair<int, int> channel_get_args_{};
  std::vector<std::size_t> request_sizes_;
  std::vector<Transfer> transfers_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> register_writes_;
  int polls_ = 0;
  int ip_runs_ = 0;
  int live_requests_ = 0;
};

}  // namespace nyra::platform::mcdma
