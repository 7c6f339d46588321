// The card behind the stand-in ACX SDK, for tests of the Achronix runtime: a PCIe link that can
// be switched off, recorded memory training and DMA start, sparse device memory (0 until
// written), descriptor lists that a list command (type 3, direction 0, data list 0) sends to the
// card and a data command (data list = the list's table address) then runs in its direction,
// waits that answer configurable statuses (a command copies only when its status is 5), and
// 32-bit registers where writing 0 and then 1 to 0x38 runs the IP model and, when it finishes,
// sets bit 0 of 0x3C. Driven from one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace nyra::platform::acxsdk {

inline constexpr std::uint64_t kControl = 0x38;
inline constexpr std::uint64_t kStatus = 0x3C;
inline constexpr int kCompleted = 5;

class FakeAcxCard {
 public:
  // Runs the IP once on the registers and device memory; false leaves it running for ever.
  using IpModel = std::function<bool(FakeAcxCard& card)>;

  struct Descriptor {
    std::uint64_t bytes;
    std::uint64_t source;
    std::uint64_t destination;
    friend bool operator==(const Descriptor&, const Descriptor&) = default;
  };
  struct Training {
    bool ddr4;
    int controller;
    bool verbose;
    bool full;
    friend bool operator==(const Training&, const Training&) = default;
  };
  struct DmaInit {
    int engines;
    int part;
    int core;
    friend bool operator==(const DmaInit&, const DmaInit&) = default;
  };

  static FakeAcxCard& Get();

  // Clears memory, registers, logs and statuses and puts the link up and the default IP model
  // (finishes at once, touching nothing) back.
  void Reset();
  void SetIpModel(IpModel model) { model_ = std::move(model); }
  void SetLinkUp(bool up) { link_up_ = up; }
  // The statuses that waits on list and data commands answer from now on (5: done).
  void SetStatuses(int list_status, int data_status) {
    list_status_ = list_status;
    data_status_ = data_status;
  }

  // Device memory.
  void Write(std::uint64_t address, const void* bytes, std::size_t size);
  void Read(std::uint64_t address, void* bytes, std::size_t size) const;
  std::vector<std::uint8_t> Read(std::uint64_t address, std::size_t size) const;
  std::uint32_t Register(std::uint64_t offset) const;

  const std::vector<int>& devices_opened() const { return devices_opened_; }
  const std::vector<Training>& trainings() const { return trainings_; }
  const std::vector<DmaInit>& dma_inits() const { return dma_inits_; }
  const std::vector<Descriptor>& descriptors_built() const { return descriptors_built_; }
  const std::vector<std::array<unsigned char, 56>>& commands() const { return commands_; }
  const std::vector<std::pair<std::uint64_t, std::uint32_t>>& register_writes() const {
    return register_writes_;
  }
  int halts() const { return halts_; }
  int ip_runs() const { return ip_runs_; }
  // Host buffers, descriptor lists and devices created and not yet destroyed.
  int live_host_buffers() const { return live_host_buffers_; }
  int live_lists() const { return live_lists_; }
  int live_devices() const { return live_devices_; }
  void ClearLogs();

  // The stand-in's side.
  void OpenDevice(int index);
  void CloseDevice() { --live_devices_; }
  bool LinkUp() const { return link_up_; }
  void Train(const Training& training) { trainings_.push_back(training); }
  void InitDma(const DmaInit& init) { dma_inits_.push_back(init); }
  std::uint64_t AddHostBuffer(void* host, std::size_t size);
  void RemoveHostBuffer(std::uint64_t bus);
  void AddList(std::uint64_t table_bus, const void* table, std::uint64_t bytes,
               std::uint64_t device);
  void RemoveList(std::uint64_t table_bus);
  void BuildDescriptor(const Descriptor& descriptor) { descriptors_built_.push_back(descriptor); }
  void Configure(const unsigned char* command);
  int Start(const unsigned char* command);
  int Wait(const unsigned char* command) const;
  void Halt() { ++halts_; }
  void WriteRegister(std::uint64_t offset, std::uint32_t value);

 private:
  static constexpr std::uint64_t kPageBytes = 0x10000;
  struct List {
    const void* table;
    std::uint64_t bytes;
    std::uint64_t device;
    bool sent = false;
  };
  struct HostBuffer {
    std::uint8_t* host;
    std::size_t size;
  };

  FakeAcxCard();
  std::uint8_t* Host(std::uint64_t bus, std::uint64_t bytes) const;

  IpModel model_;
  bool link_up_ = true;
  int list_status_ = kCompleted;
  int data_status_ = kCompleted;
  int pending_status_ = kCompleted;  // what the last started command answers
  std::map<std::uint64_t, std::vector<std::uint8_t>> pages_;
  std::map<std::uint64_t, std::uint32_t> registers_;
  bool armed_ = false;
  std::map<std::uint64_t, HostBuffer> host_buffers_;
  std::map<std::uint64_t, List> lists_;
  std::uint64_t next_bus_ = 0x7000000000;
  std::vector<int> devices_opened_;
  std::vector<Training> trainings_;
  std::vector<DmaInit> dma_inits_;
  std::vector<Descriptor> descriptors_built_;
  std::vector<std::array<unsigned char, 56>> commands_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> register_writes_;
  int halts_ = 0;
  int ip_runs_ = 0;
  int live_host_buffers_ = 0;
  int live_lists_ = 0;
  int live_devices_ = 0;
};

}  // namespace nyra::platform::acxsdk
