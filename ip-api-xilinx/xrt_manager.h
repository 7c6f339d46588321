// The Xilinx card's process-wide XRT objects: device 0 with the image "<platform dir>/axo.xclbin"
// loaded (the directory from NV_PLATFORM_DIR, default "/opt/norvale"), the IP's kernel
// "convolutor_axo" and the one run through which every start goes; and the buffer objects of
// the runtime objects. Every runtime object shares them, one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nyra::axo {

// One buffer object (or a sub-buffer of one) with host and card memory.
class XrtBuffer {
 public:
  struct Bo;

  XrtBuffer();
  explicit XrtBuffer(std::unique_ptr<Bo> bo);
  ~XrtBuffer();
  XrtBuffer(XrtBuffer&& other) noexcept;
  XrtBuffer& operator=(XrtBuffer&& other) noexcept;

  // `size` bytes from `offset` on, sharing this buffer's memory.
  XrtBuffer Sub(std::size_t size, std::size_t offset) const;
  // The host memory.
  std::uint8_t* Map();
  void Write(const void* source, std::size_t size);
  // The whole buffer from host to card, or back.
  void SyncToDevice();
  void SyncFromDevice();

  const Bo& bo() const { return *bo_; }

 private:
  std::unique_ptr<Bo> bo_;
};

class XrtManager {
 public:
  using Duration = std::chrono::milliseconds;

  // The manager of the process, created on first use; a failed creation throws XRT's error and
  // the next use tries again.
  static XrtManager& Instance();
  // The image file: the platform directory with "/axo.xclbin" appended unchanged.
  static std::string ImagePath();

  XrtManager();
  ~XrtManager();
  XrtManager(const XrtManager&) = delete;
  XrtManager& operator=(const XrtManager&) = delete;

  // A buffer in the memory group of kernel argument `argument`.
  XrtBuffer MakeBuffer(std::size_t size, int argument);
  void SetArgument(int index, std::int32_t value);
  void SetArgument(int index, const XrtBuffer& buffer);
  // Starts the kernel and waits for it; throws std::runtime_error when it has not finished by
  // the deadline (60 s).
  void StartAndWait();

  Duration deadline() const { return deadline_; }
  void set_deadline(Duration deadline) { deadline_ = deadline; }

 private:
  struct Objects;
  std::unique_ptr<Objects> xrt_;
  Duration deadline_ = std::chrono::seconds(60);
};

}  // namespace nyra::axo
