// The part of XRT that the Xilinx card runtime uses: the device with its image, the IP's
// kernel, buffer objects with host and device memory, and one run of the kernel. A stand-in
// written from what the runtime expects, behind which an in-memory fake card works
// (fake_xrt_card.h); a build with NYRA_REAL_XRT uses the vendor's library instead. Failures are
// thrown as std::runtime_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using xclDeviceHandle = void*;

// Directions of bo::sync: 0 host to device, 1 device to host.
enum xclBOSyncDirection : int {};

// What a wait for a run found.
enum ert_cmd_state : int { ERT_CMD_STATE_COMPLETED, ERT_CMD_STATE_TIMEOUT };

namespace xrt {

using memory_group = std::uint32_t;

class uuid {
 public:
  uuid() = default;
  explicit uuid(std::string text) : text_(std::move(text)) {}
  const std::string& to_string() const { return text_; }

 private:
  std::string text_;
};

class device {
 public:
  explicit device(unsigned int index);
  // Loads the image file onto the card; throws when the file cannot be read.
  uuid load_xclbin(const std::string& path);
  operator xclDeviceHandle() const;

 private:
  std::shared_ptr<void> handle_;
};

class bo {
 public:
  enum class flags : std::uint32_t {};
  struct impl;

  bo() = default;
  // A buffer of `size` bytes in memory group `group`.
  bo(xclDeviceHandle device, std::size_t size, flags flags, memory_group group);
  // `size` bytes of `parent` from `offset` on, sharing its memory.
  bo(const bo& parent, std::size_t size, std::size_t offset);

  template <typename T>
  T map() {
    return reinterpret_cast<T>(map_bytes());
  }
  // Copies into the host memory at `seek`.
  void write(const void* source, std::size_t size, std::size_t seek);
  // Makes `size` bytes from `offset` agree between host and device memory in `direction`.
  void sync(xclBOSyncDirection direction, std::size_t size, std::size_t offset);
  std::size_t size() const;

  const std::shared_ptr<impl>& handle() const { return impl_; }

 private:
  std::uint8_t* map_bytes();

  std::shared_ptr<impl> impl_;
};

class kernel {
 public:
  enum class cu_access_mode : std::uint8_t {};

  kernel(const device& device, const uuid& image, const std::string& name, cu_access_mode mode);
  // The memory group of a buffer bound to argument `index`.
  int group_id(int index) const;
};

class run {
 public:
  explicit run(const kernel& kernel);

  void set_arg(int index, const bo& buffer);
  void set_arg(int index, std::int32_t value);
  // Starts the kernel on the arguments set so far.
  void start();
  // Waits for the started kernel at most `timeout` (0: no limit).
  ert_cmd_state wait(const std::chrono::milliseconds& timeout) const;
};

}  // namespace xrt
