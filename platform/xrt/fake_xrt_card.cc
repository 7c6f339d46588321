// The stand-in XRT classes on the fake card.
#include "platform/xrt/fake_xrt_card.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace xrt {

// The memory of one buffer object, shared by its sub-buffers.
struct Storage {
  // Both copies start zeroed and equally long, so one offset names the same byte in each; data
  // crosses between them only in bo::sync.
  explicit Storage(std::size_t size) : host(size), device(size) {}
  // Runs once, when the last buffer or sub-buffer sharing the storage goes, matching the single
  // CreateBuffer call made for the root buffer.
  ~Storage() { nyra::platform::xrt::FakeXrtCard::Get().ReleaseBuffer(); }
  std::vector<std::uint8_t> host;
  std::vector<std::uint8_t> device;
};

struct bo::impl {
  std::shared_ptr<Storage> storage;
  // Counted from the start of the storage, not from the parent buffer.
  std::size_t offset = 0;
  std::size_t size = 0;
};

}  // namespace xrt

namespace nyra::platform::xrt {

FakeXrtCard::FakeXrtCard() { Reset(); }

FakeXrtCard& FakeXrtCard::Get() {
  static FakeXrtCard card;
  return card;
}

// Leaves live_buffers_ alone, since buffers that outlive the reset still release themselves later.
// The default model returns true, so a start completes at once.
void FakeXrtCard::Reset() {
  model_ = [](FakeXrtCard&, const Arguments&) { return true; };
  running_ = false;
  ClearLogs();
}

void FakeXrtCard::ClearLogs() {
  devices_opened_.clear();
  images_loaded_.clear();
  kernels_opened_.clear();
  buffers_created_.clear();
  syncs_.clear();
  starts_.clear();
}

std::uint8_t* FakeXrtCard::DeviceBytes(const ::xrt::bo& buffer) {
  const auto& impl = buffer.handle();
  if (impl == nullptr) return nullptr;
  return impl->storage->device.data() + impl->offset;
}

// The argument holds no ownership: once the buffer and its handle are gone, lock() yields null and
// so does this.
std::uint8_t* FakeXrtCard::DeviceBytes(const BufferArgument& argument) {
  const std::shared_ptr<::xrt::bo::impl> impl = argument.buffer.lock();
  if (impl == nullptr) return nullptr;
  return impl->storage->device.data() + impl->offset;
}

void FakeXrtCard::LoadImage(const std::string& path) {
  // Logged before the check, so failed loads appear too.
  images_loaded_.push_back(path);
  std::ifstream image(path, std::ios::binary);
  // Opening a directory as a stream can succeed on Linux, hence the separate test.
  if (!image || std::filesystem::is_directory(path)) {
    throw std::runtime_error("load_xclbin: cannot read the image file " + path);
  }
}

void FakeXrtCard::CreateBuffer(const BufferCreation& creation) {
  buffers_created_.push_back(creation);
  ++live_buffers_;
}

// Logs a copy of the arguments before the model runs. A model returning false leaves the run
// unfinished, and later waits time out until another Start or a Reset.
void FakeXrtCard::Start() {
  starts_.push_back(arguments_);
  running_ = !model_(*this, arguments_);
}

ert_cmd_state FakeXrtCard::Wait(std::chrono::milliseconds timeout) const {
  if (!running_) return ERT_CMD_STATE_COMPLETED;
  // Sleeps the whole timeout, as a real wait on a hung kernel would.
  std::this_thread::sleep_for(timeout);
  return ERT_CMD_STATE_TIMEOUT;
}

}  // namespace nyra::platform::xrt

namespace xrt {

using nyra::platform::xrt::FakeXrtCard;

// The int is a dummy whose address serves as a non-null device handle.
device::device(unsigned int index) : handle_(std::make_shared<int>(0)) {
  FakeXrtCard::Get().OpenDevice(index);
}

uuid device::load_xclbin(const std::string& path) {
  FakeXrtCard::Get().LoadImage(path);
  return uuid(path);
}

device::operator xclDeviceHandle() const { return handle_.get(); }

bo::bo(xclDeviceHandle, std::size_t size, flags flags, memory_group group)
    : impl_(std::make_shared<impl>()) {
  FakeXrtCard::Get().CreateBuffer({size, static_cast<std::uint32_t>(flags), group});
  impl_->storage = std::make_shared<Storage>(size);
  impl_->size = size;
}

bo::bo(const bo& parent, std::size_t size, std::size_t offset) : impl_(std::make_shared<impl>()) {
  // With a 4096-byte parent, 96 bytes at 4000 fit exactly, while 100 would end at 4100 and throw.
  if (parent.impl_ == nullptr || offset + size > parent.impl_->size) {
    throw std::runtime_error("sub-buffer of " + std::to_string(size) + " bytes at " +
                             std::to_string(offset) + " lies outside its parent");
  }
  impl_->storage = parent.impl_->storage;
  // Offsets add up through nesting: 256 inside a sub-buffer at 1024 gives 1280.
  impl_->offset = parent.impl_->offset + offset;
  impl_->size = size;
}

std::uint8_t* bo::map_bytes() { return impl_->storage->host.data() + impl_->offset; }

// Changes the host copy only; the card's copy keeps its old bytes until a sync.
void bo::write(const void* source, std::size_t size, std::size_t seek) {
  if (seek + size > impl_->size) throw std::runtime_error("bo::write past the buffer's end");
  if (size != 0) std::memcpy(map_bytes() + seek, source, size);
}

void bo::sync(xclBOSyncDirection direction, std::size_t size, std::size_t offset) {
  if (offset + size > impl_->size) throw std::runtime_error("bo::sync past the buffer's end");
  const std::size_t at = impl_->offset + offset;
  std::uint8_t* host = impl_->storage->host.data() + at;
  std::uint8_t* card = impl_->storage->device.data() + at;
  if (size != 0) {
    // Direction 0 copies host to card, any other value card to host.
    if (direction == 0) {
      std::memcpy(card, host, size);
    } else {
      std::memcpy(host, card, size);
    }
  }
  // Empty syncs are recorded as well. The pointer is this buffer's host start, without the sync
  // offset added.
  FakeXrtCard::Get().RecordSync({static_cast<int>(direction), size, offset, map_bytes()});
}

std::size_t bo::size() const { return impl_ == nullptr ? 0 : impl_->size; }

kernel::kernel(const device&, const uuid&, const std::string& name, cu_access_mode mode) {
  FakeXrtCard::Get().OpenKernel(name, static_cast<int>(mode));
}

int kernel::group_id(int index) const { return FakeXrtCard::GroupOf(index); }

run::run(const kernel&) {}

// Arguments live in the card, not in the run, so all run objects share one set.
void run::set_arg(int index, const bo& buffer) {
  FakeXrtCard::Get().SetArgument(index,
                                 FakeXrtCard::BufferArgument{buffer.handle(), buffer.size()});
}

void run::set_arg(int index, std::int32_t value) { FakeXrtCard::Get().SetArgument(index, value); }

void run::start() { FakeXrtCard::Get().Start(); }

ert_cmd_state run::wait(const std::chrono::milliseconds& timeout) const {
  return FakeXrtCard::Get().Wait(timeout);
}

}  // namespace xrt
