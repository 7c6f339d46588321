// The card behind the stand-in XRT, for tests of the Xilinx runtime: an image file that must
// exist, buffer objects with a host and a device copy (a sub-buffer aliases its parent's), syncs
// that copy between them and are recorded, and a kernel whose start runs the IP model on the
// arguments set for it. A run that the model leaves unfinished makes every wait sleep its
// timeout and report a timeout. Driven from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/xrt/xrt.h"

namespace nyra::platform::xrt {

class FakeXrtCard {
 public:
  // A buffer object bound to an argument; the binding does not keep it alive.
  struct BufferArgument {
    std::weak_ptr<::xrt::bo::impl> buffer;
    std::size_t size = 0;
  };
  // An argument of a run: a buffer object or a 32-bit value.
  using Argument = std::variant<std::monostate, BufferArgument, std::int32_t>;
  using Arguments = std::map<int, Argument>;
  // Runs the IP once; false leaves it running for ever.
  using IpModel = std::function<bool(FakeXrtCard& card, const Arguments& arguments)>;

  struct BufferCreation {
    std::size_t size;
    std::uint32_t flags;
    std::uint32_t group;
  };
  struct Sync {
    int direction;
    std::size_t size;
    std::size_t offset;
    std::uint8_t* host;  // the buffer's host address, to tell buffers apart
  };

  static FakeXrtCard& Get();

  // Clears the logs and puts the default IP model (finishes at once, touching nothing) back.
  void Reset();
  void SetIpModel(IpModel model) { model_ = std::move(model); }

  // The device copy of a buffer object (from its own offset on), for the IP model and tests;
  // null for a released buffer.
  static std::uint8_t* DeviceBytes(const ::xrt::bo& buffer);
  static std::uint8_t* DeviceBytes(const BufferArgument& argument);
  // The memory group that kernel argument `index` reports.
  static int GroupOf(int index) { return 0x40 + index; }

  const std::vector<unsigned>& devices_opened() const { return devices_opened_; }
  const std::vector<std::string>& images_loaded() const { return images_loaded_; }
  // (name, access mode) of each kernel opened.
  const std::vector<std::pair<std::string, int>>& kernels_opened() const { return kernels_opened_; }
  const std::vector<BufferCreation>& buffers_created() const { return buffers_created_; }
  const std::vector<Sync>& syncs() const { return syncs_; }
  const std::vector<Arguments>& starts() const { return starts_; }
  // Buffer objects created and not yet released (sub-buffers not counted).
  int live_buffers() const { return live_buffers_; }
  void ClearLogs();

  // The stand-in's side.
  void OpenDevice(unsigned index) { devices_opened_.push_back(index); }
  void LoadImage(const std::string& path);
  void OpenKernel(const std::string& name, int mode) { kernels_opened_.emplace_back(name, mode); }
  void CreateBuffer(const BufferCreation& creation);
  void ReleaseBuffer() { --live_buffers_; }
  void RecordSync(const Sync& sync) { syncs_.push_back(sync); }
  void SetArgument(int index, Argument argument) { arguments_[index] = std::move(argument); }
  void Start();
  ert_cmd_state Wait(std::chrono::milliseconds timeout) const;

 private:
  FakeXrtCard();

  IpModel model_;
  Arguments arguments_;
  bool running_ = false;
  std::vector<unsigned> devices_opened_;
  std::vector<std::string> images_loaded_;
  std::vector<std::pair<std::string, int>> kernels_opened_;
  std::vector<BufferCreation> buffers_created_;
  std::vector<Sync> syncs_;
  std::vector<Arguments> starts_;
  int live_buffers_ = 0;
};

}  // namespace nyra::platform::xrt
