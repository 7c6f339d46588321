// The Xilinx card's XRT objects: the one source that calls XRT.
#include "ip-api-xilinx/xrt_manager.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/xrt/xrt.h"

namespace nyra::axo {
namespace {

// Values as the card's image expects them.
constexpr auto kBufferFlags = static_cast<xrt::bo::flags>(0x1000000);
constexpr auto kAccessMode = static_cast<xrt::kernel::cu_access_mode>(0);
constexpr auto kToDevice = static_cast<xclBOSyncDirection>(0);
constexpr auto kFromDevice = static_cast<xclBOSyncDirection>(1);

}  // namespace

// Defined here so that the header needs no XRT types.
struct XrtBuffer::Bo {
  xrt::bo bo;
};

// In this order, so that the run goes first, then the device, then the kernel.
struct XrtManager::Objects {
  xrt::kernel kernel;
  xrt::device device;
  xrt::run run;
};

// The special members are defaulted in this source because unique_ptr needs the complete Bo to
// destroy it. A default-built or moved-from buffer holds no object and must be assigned before any
// other use.
XrtBuffer::XrtBuffer() = default;
XrtBuffer::XrtBuffer(std::unique_ptr<Bo> bo) : bo_(std::move(bo)) {}
XrtBuffer::~XrtBuffer() = default;
XrtBuffer::XrtBuffer(XrtBuffer&& other) noexcept = default;
XrtBuffer& XrtBuffer::operator=(XrtBuffer&& other) noexcept = default;

XrtBuffer XrtBuffer::Sub(std::size_t size, std::size_t offset) const {
  return XrtBuffer(std::make_unique<Bo>(Bo{xrt::bo(bo_->bo, size, offset)}));
}

std::uint8_t* XrtBuffer::Map() { return bo_->bo.map<std::uint8_t*>(); }

// Writes from the start of the host side only; the card sees the data after SyncToDevice.
void XrtBuffer::Write(const void* source, std::size_t size) { bo_->bo.write(source, size, 0); }

// Uses this object's own size, so a sub-buffer copies just its part of the parent.
void XrtBuffer::SyncToDevice() { bo_->bo.sync(kToDevice, bo_->bo.size(), 0); }

void XrtBuffer::SyncFromDevice() { bo_->bo.sync(kFromDevice, bo_->bo.size(), 0); }

// The language makes the first creation of a local static thread-safe; use of the shared run
// afterwards is not locked here.
XrtManager& XrtManager::Instance() {
  static XrtManager manager;
  return manager;
}

std::string XrtManager::ImagePath() {
  const char* dir = std::getenv("NV_PLATFORM_DIR");
  // With NV_PLATFORM_DIR set to "/data" the result is "/data/axo.xclbin"; the default applies only
  // when the variable is unset.
  return std::string(dir == nullptr ? "/opt/norvale" : dir) + "/axo.xclbin";
}

// Each step needs the one before: the loaded image yields the id that the kernel is opened with,
// and the run is made from the kernel. The parts are locals until all exist, so a throw midway
// releases them.
XrtManager::XrtManager() {
  xrt::device device(0);
  const xrt::uuid image = device.load_xclbin(ImagePath());
  xrt::kernel kernel(device, image, "convolutor_axo", kAccessMode);
  xrt::run run(kernel);
  xrt_ = std::make_unique<Objects>(Objects{std::move(kernel), std::move(device), std::move(run)});
}

XrtManager::~XrtManager() = default;

XrtBuffer XrtManager::MakeBuffer(std::size_t size, int argument) {
  // The kernel reaches each argument through a certain memory group, so a buffer should be passed
  // only as an argument of the group it was made for.
  const auto group = static_cast<xrt::memory_group>(xrt_->kernel.group_id(argument));
  return XrtBuffer(std::make_unique<XrtBuffer::Bo>(XrtBuffer::Bo{
      xrt::bo(static_cast<xclDeviceHandle>(xrt_->device), size, kBufferFlags, group)}));
}

// Arguments stay on the one shared run until they are overwritten, also across starts.
void XrtManager::SetArgument(int index, std::int32_t value) { xrt_->run.set_arg(index, value); }

void XrtManager::SetArgument(int index, const XrtBuffer& buffer) {
  xrt_->run.set_arg(index, buffer.bo().bo);
}

void XrtManager::StartAndWait() {
  xrt_->run.start();
  // The wait returns the command's state, and every state other than completed throws, not only
  // one left by a timeout.
  if (xrt_->run.wait(deadline_) != ERT_CMD_STATE_COMPLETED) {
    throw std::runtime_error("The IP kernel did not finish before the deadline");
  }
}

}  // namespace nyra::axo
