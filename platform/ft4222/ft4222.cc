// The FT4222 stand-in: one fake bridge with a fake AD7291 behind its I2C master.
#include "platform/ft4222/ft4222.h"

#include <algorithm>
#include <cstring>

#include "platform/ft4222/fake_ft4222.h"

namespace nyra::platform::ft4222 {
namespace {

// Forwards the C calls of the library to one shared bridge object that a test steers through the
// same instance. A successful transfer needs an open handle, then a non-zero bus rate from Init; a
// read also needs this exact command written first, which arms the ADC. Refusals come back as
// status values, either the default failure or one the test set. Every public method that touches
// the state takes the one mutex, so calls may come from a monitor thread while the test changes
// settings.
constexpr std::array<std::uint8_t, 4> kAdcCommand = {0x00, 0xFF, 0x20, 0x01};

}  // namespace

FakeFt4222& FakeFt4222::Instance() {
  static FakeFt4222 bridge;
  return bridge;
}

FakeFt4222::FakeFt4222() { Reset(); }

// Sets the fields directly instead of through the setters, which would lock the same non-recursive
// mutex again.
void FakeFt4222::Reset() {
  const std::lock_guard lock(mutex_);
  connected_ = true;
  open_ = false;
  adc_armed_ = false;
  kbps_ = 0;
  status_.fill(0);
  // Channel 3, for example, starts as 0x3000.
  for (std::uint16_t c = 0; c < 8; ++c) words_[c] = static_cast<std::uint16_t>(c << 12);
  failing_reads_.clear();
  failing_writes_.clear();
  reads_ = 0;
  writes_count_ = 0;
  opens_ = 0;
  closes_ = 0;
  writes_.clear();
}

void FakeFt4222::SetConnected(bool connected) {
  const std::lock_guard lock(mutex_);
  connected_ = connected;
}

void FakeFt4222::SetStatus(Call call, std::uint32_t status) {
  const std::lock_guard lock(mutex_);
  status_[static_cast<std::size_t>(call)] = status;
}

void FakeFt4222::SetAdcWords(const std::array<std::uint16_t, 8>& words) {
  const std::lock_guard lock(mutex_);
  words_ = words;
}

// Builds the words without holding the lock, because SetAdcWords takes it.
void FakeFt4222::SetAdcCodes(const std::array<std::uint16_t, 8>& codes) {
  std::array<std::uint16_t, 8> words{};
  for (std::uint16_t c = 0; c < 8; ++c) {
    // The mask keeps an oversized code out of the channel bits: code 0x1ABC on channel 2 becomes
    // 0x2ABC.
    words[c] = static_cast<std::uint16_t>(c << 12 | (codes[c] & 0xFFF));
  }
  SetAdcWords(words);
}

// Numbers add up in a set, so several reads can be made to fail. A number that has already passed
// has no effect until Reset, which also empties the set.
void FakeFt4222::FailRead(int nth) {
  const std::lock_guard lock(mutex_);
  failing_reads_.insert(nth);
}

void FakeFt4222::FailWrite(int nth) {
  const std::lock_guard lock(mutex_);
  failing_writes_.insert(nth);
}

int FakeFt4222::Reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

int FakeFt4222::Opens() const {
  const std::lock_guard lock(mutex_);
  return opens_;
}

int FakeFt4222::Closes() const {
  const std::lock_guard lock(mutex_);
  return closes_;
}

bool FakeFt4222::IsOpen() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

std::uint32_t FakeFt4222::Kbps() const {
  const std::lock_guard lock(mutex_);
  return kbps_;
}

std::vector<std::vector<std::uint8_t>> FakeFt4222::Writes() const {
  const std::lock_guard lock(mutex_);
  return writes_;
}

// The caller must hold mutex_. The only valid handle is the address of handle_tag_, and only while
// the bridge is open.
bool FakeFt4222::Valid(FT_HANDLE handle) const { return open_ && handle == &handle_tag_; }

// The caller must hold mutex_. The enum value is the index, so Call and the six entries of status_
// have to grow together.
std::uint32_t FakeFt4222::StatusOf(Call call) const {
  return status_[static_cast<std::size_t>(call)];
}

FT_STATUS FakeFt4222::Open(int device, FT_HANDLE* handle) {
  const std::lock_guard lock(mutex_);
  if (handle == nullptr) return kFailedStatus;
  // A status set by the test comes before the connection check and leaves the bridge closed and
  // the open uncounted.
  if (const std::uint32_t status = StatusOf(Call::kOpen); status != 0) return status;
  // Only device 0 exists, and only while connected; a second open of it is refused.
  if (!connected_ || device != 0 || open_) return kFailedStatus;
  open_ = true;
  // Each open starts with the ADC unarmed, so the command must be sent again after reopening.
  adc_armed_ = false;
  ++opens_;
  *handle = &handle_tag_;
  return FT_OK;
}

FT_STATUS FakeFt4222::Close(FT_HANDLE handle) {
  const std::lock_guard lock(mutex_);
  if (!Valid(handle)) return kFailedStatus;
  open_ = false;
  ++closes_;
  // The bridge is already closed and counted here, even when the test makes this call report a
  // failure.
  return StatusOf(Call::kClose);
}

// Serves calls that only report a status. Nothing in the bridge changes, so uninitializing keeps
// the handle open and the rate set.
FT4222_STATUS FakeFt4222::Simple(Call call, FT_HANDLE handle) {
  const std::lock_guard lock(mutex_);
  if (!Valid(handle)) return kFailedStatus;
  return StatusOf(call);
}

// The rate is stored only on success. A rate of 0 is accepted here, but reads and writes are then
// refused.
FT4222_STATUS FakeFt4222::Init(FT_HANDLE handle, std::uint32_t kbps) {
  const std::lock_guard lock(mutex_);
  if (!Valid(handle)) return kFailedStatus;
  if (const std::uint32_t status = StatusOf(Call::kInit); status != 0) return status;
  kbps_ = kbps;
  return FT4222_OK;
}

FT4222_STATUS FakeFt4222::Read(FT_HANDLE handle, std::uint16_t address, std::uint8_t* buffer,
                               std::uint16_t size, std::uint16_t* transferred) {
  const std::lock_guard lock(mutex_);
  if (!Valid(handle) || kbps_ == 0 || buffer == nullptr) return kFailedStatus;
  // Counted before the checks below, so a read at a wrong address or with an unarmed ADC uses up a
  // number for FailRead. Calls refused above are not counted and leave `transferred` untouched.
  ++reads_;
  // Nobody answers at another address, and a failed read delivers nothing.
  if (address != kAd7291Address || !adc_armed_ || failing_reads_.count(reads_) != 0) {
    if (transferred != nullptr) *transferred = 0;
    return kFailedStatus;
  }
  for (std::uint16_t i = 0; i < size; ++i) {
    // Words go out high byte first: 0x1ABC is sent as 0x1A, 0xBC. A read longer than 16 bytes
    // starts again at word 0.
    const std::uint16_t word = words_[(i / 2) % 8];
    buffer[i] = static_cast<std::uint8_t>(i % 2 == 0 ? word >> 8 : word & 0xFF);
  }
  if (transferred != nullptr) *transferred = size;
  return FT4222_OK;
}

FT4222_STATUS FakeFt4222::Write(FT_HANDLE handle, std::uint16_t address, const std::uint8_t* buffer,
                                std::uint16_t size, std::uint16_t* transferred) {
  const std::lock_guard lock(mutex_);
  if (!Valid(handle) || kbps_ == 0 || buffer == nullptr) return kFailedStatus;
  // Refused writes count towards FailWrite's numbering but do not appear in Writes().
  ++writes_count_;
  if (address != kAd7291Address || failing_writes_.count(writes_count_) != 0) {
    if (transferred != nullptr) *transferred = 0;
    return kFailedStatus;
  }
  writes_.emplace_back(buffer, buffer + size);
  // Any other accepted write disarms the ADC, while a failed one leaves it as it was. The size is
  // compared first, so std::equal never runs past the four command bytes.
  adc_armed_ = size == kAdcCommand.size() && std::equal(buffer, buffer + size, kAdcCommand.begin());
  if (transferred != nullptr) *transferred = size;
  return FT4222_OK;
}

}  // namespace nyra::platform::ft4222

using nyra::platform::ft4222::Call;
using nyra::platform::ft4222::FakeFt4222;

extern "C" {

FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle) {
  return FakeFt4222::Instance().Open(deviceNumber, pHandle);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) { return FakeFt4222::Instance().Close(ftHandle); }

FT4222_STATUS FT4222_GetVersion(FT_HANDLE ftHandle, FT4222_Version* pVersion) {
  const FT4222_STATUS status = FakeFt4222::Instance().Simple(Call::kGetVersion, ftHandle);
  // The version is filled in only on success; a failed call leaves the caller's struct unchanged.
  if (status == FT4222_OK && pVersion != nullptr) *pVersion = FT4222_Version{0x42220200, 0x1040};
  return status;
}

FT4222_STATUS FT4222_UnInitialize(FT_HANDLE ftHandle) {
  return FakeFt4222::Instance().Simple(Call::kUnInitialize, ftHandle);
}

FT4222_STATUS FT4222_I2CMaster_Init(FT_HANDLE ftHandle, uint32_t kbps) {
  return FakeFt4222::Instance().Init(ftHandle, kbps);
}

FT4222_STATUS FT4222_I2CMaster_Read(FT_HANDLE ftHandle, uint16_t deviceAddress, uint8_t* buffer,
                                    uint16_t bufferSize, uint16_t* sizeTransferred) {
  return FakeFt4222::Instance().Read(ftHandle, deviceAddress, buffer, bufferSize, sizeTransferred);
}

FT4222_STATUS FT4222_I2CMaster_Write(FT_HANDLE ftHandle, uint16_t deviceAddress, uint8_t* buffer,
                                     uint16_t bufferSize, uint16_t* sizeTransferred) {
  return FakeFt4222::Instance().Write(ftHandle, deviceAddress, buffer, bufferSize, sizeTransferred);
}

// Like the version call, writes its fixed answer only on success and accepts a null pointer. It
// does not reflect earlier failed transfers.
FT4222_STATUS FT4222_I2CMaster_GetStatus(FT_HANDLE ftHandle, uint8_t* controllerStatus) {
  const FT4222_STATUS status = FakeFt4222::Instance().Simple(Call::kGetStatus, ftHandle);
  if (status == FT4222_OK && controllerStatus != nullptr) *controllerStatus = 0x20;
  return status;
}

}  // extern "C"
