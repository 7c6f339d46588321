// The stand-in MCDMA library's card: the C functions of the DMA manager on the fake card.
#include "platform/mcdma/fake_mcdma_card.h"

#include <algorithm>
#include <cstring>

#include "platform/mcdma/mcdma.h"

// Plays the device side of the DMA library inside the test process. The C functions at the end
// forward to one FakeMcdmaCard, which does the work during the call: starting a request copies its
// bytes between buffer and device memory and queues the request, and a later poll only hands its
// pointer back. Register writes go through PioWrite, which may run the IP model before it returns.
// Injected failures of a start or an allocation are looked at first, so that such a call leaves no
// entry in the logs.
struct ifc_qdma_device {
  int port = 0;
};
struct ifc_qdma_channel {
  int number = 0;
};

namespace nyra::platform::mcdma {
namespace {

// The get functions hand out pointers to these two objects, so repeated calls share them and a put
// has nothing to release.
ifc_qdma_device the_device;
ifc_qdma_channel the_channel;

// Counts down an injected failure: true for the call that is to fail.
bool Fires(std::optional<int>& after) {
  if (!after.has_value()) return false;
  // With 2, two calls pass and take the count to 1 and then 0, and the third one fires.
  if (*after > 0) {
    --*after;
    return false;
  }
  // Emptied so that the failure strikes once and later calls pass.
  after.reset();
  return true;
}

}  // namespace

// Reset also installs the default model. PioWrite calls model_ without testing it, and an empty
// std::function would throw there.
FakeMcdmaCard::FakeMcdmaCard() { Reset(); }

FakeMcdmaCard& FakeMcdmaCard::Get() {
  static FakeMcdmaCard card;
  return card;
}

// Pending requests, live_requests_ and the counts of stops and puts carry on, so a test that
// checks those has to compare them with earlier values.
void FakeMcdmaCard::Reset() {
  faults_ = Faults{};
  model_ = [](FakeMcdmaCard&) { return true; };
  pages_.clear();
  registers_.clear();
  armed_ = false;
  ClearLogs();
}

// Touches neither memory, registers nor faults, so a test can set the card up, clear the logs and
// then look at one step alone.
void FakeMcdmaCard::ClearLogs() {
  request_sizes_.clear();
  transfers_.clear();
  register_writes_.clear();
  polls_ = 0;
  ip_runs_ = 0;
}

void FakeMcdmaCard::Write(std::uint64_t address, const void* bytes, std::size_t size) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    const std::uint64_t page = address / kPageBytes;
    const std::uint64_t at = address % kPageBytes;
    // Cuts the copy at the page end: 0x20 bytes at 0x1FFF0 go as 0x10 bytes into page 1 and 0x10
    // bytes into page 2.
    const std::size_t n = std::min<std::uint64_t>(size, kPageBytes - at);
    std::vector<std::uint8_t>& data = pages_[page];
    // A new page starts out as zeros, so the bytes around a partial write still read as 0.
    if (data.empty()) data.resize(kPageBytes);
    std::memcpy(data.data() + at, in, n);
    in += n;
    address += n;
    size -= n;
  }
}

void FakeMcdmaCard::Read(std::uint64_t address, void* bytes, std::size_t size) const {
  auto* out = static_cast<std::uint8_t*>(bytes);
  while (size > 0) {
    const std::uint64_t page = address / kPageBytes;
    const std::uint64_t at = address % kPageBytes;
    const std::size_t n = std::min<std::uint64_t>(size, kPageBytes - at);
    const auto found = pages_.find(page);
    if (found == pages_.end()) {
      // Reading leaves the map alone; a page comes into being only when it is written.
      std::memset(out, 0, n);
    } else {
      std::memcpy(out, found->second.data() + at, n);
    }
    out += n;
    address += n;
    size -= n;
  }
}

std::vector<std::uint8_t> FakeMcdmaCard::Read(std::uint64_t address, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  Read(address, bytes.data(), size);
  return bytes;
}

std::uint64_t FakeMcdmaCard::Register(std::uint64_t offset) const {
  const auto found = registers_.find(offset);
  return found == registers_.end() ? 0 : found->second;
}

void FakeMcdmaCard::Start(const char* bdf, std::size_t request_size) {
  started_bdf_ = bdf;
  started_request_size_ = request_size;
  started_ = true;
  // The size also goes into the shared context, where callers of ifc_env_get find it.
  ifc_env_get()->req_buf_size = request_size;
}

void FakeMcdmaCard::Stop() {
  started_ = false;
  ++stops_;
}

int FakeMcdmaCard::DeviceGet(int queues, int flags) {
  // Noted before the fault is applied, so a refused call still shows its arguments.
  device_get_args_ = {queues, flags};
  return faults_.device_get_fails ? -1 : 0;
}

int FakeMcdmaCard::ChannelGet(int number, int dirs) {
  channel_get_args_ = {number, dirs};
  return faults_.channel_get_fails ? -1 : 0;
}

void* FakeMcdmaCard::RequestMalloc(std::size_t len) {
  // A refused allocation is neither logged in request_sizes_ nor counted as live.
  if (Fires(faults_.null_request_after)) return nullptr;
  auto* request = new ifc_qdma_request{};
  request->buf = new std::uint8_t[len];
  std::memset(request->buf, kRequestFill, len);
  request->len = static_cast<std::uint32_t>(len);
  request_sizes_.push_back(len);
  ++live_requests_;
  return request;
}

void FakeMcdmaCard::RequestFree(void* request) {
  if (request == nullptr) return;
  for (auto& [dir, queue] : pending_) {
    // A request freed before its completion was polled has to leave the queues as well, or
    // CompletionPoll would hand out a dangling pointer.
    queue.erase(std::remove(queue.begin(), queue.end(), request), queue.end());
  }
  auto* r = static_cast<ifc_qdma_request*>(request);
  delete[] static_cast<std::uint8_t*>(r->buf);
  delete r;
  --live_requests_;
}

int FakeMcdmaCard::RequestStart(int dir, void* request) {
  if (Fires(faults_.start_fails_after)) return -1;
  auto* r = static_cast<ifc_qdma_request*>(request);
  // The device address is in dest when the card is written and in src when it is read; the other
  // field is not looked at.
  const std::uint64_t device = dir == 1 ? r->dest : r->src;
  if (dir == 1) {
    Write(device, r->buf, r->len);
  } else {
    Read(device, r->buf, r->len);
  }
  transfers_.push_back(Transfer{dir, device, r->len});
  // The data has moved by now and only the completion is outstanding, so later changes to the
  // buffer do not reach the card.
  pending_[dir].push_back(request);
  return 0;
}

int FakeMcdmaCard::CompletionPoll(int dir, void** slots, int quota) {
  ++polls_;
  if (faults_.poll_fails) return -1;
  if (faults_.completions_stall) return 0;
  std::vector<void*>& queue = pending_[dir];
  // With 5 requests pending, a quota of 4 and 2 completions per poll, n is 2 and 3 requests stay
  // queued. Neither limit may be negative, because n also steps through the queue.
  const int n = std::min({static_cast<int>(queue.size()), quota, faults_.completions_per_poll});
  for (int i = 0; i < n; ++i) slots[i] = queue[i];
  queue.erase(queue.begin(), queue.begin() + n);
  return n;
}

void FakeMcdmaCard::PioWrite(std::uint64_t offset, std::uint64_t value) {
  register_writes_.emplace_back(offset, value);
  registers_[offset] = value;
  if (offset != kControl) return;
  if (value == 0) {
    armed_ = true;
    // Arming clears the finished bit, so that the end of the last run is not taken for the end of
    // the next.
    registers_[kStatus] &= ~std::uint64_t{1};
    return;
  }
  // A 1 counts only after a 0: writing 0, 1, 1 gives one run.
  if (value != 1 || !armed_) return;
  armed_ = false;
  ++ip_runs_;
  // The model runs inside the register write, so the very next status read already shows the
  // outcome.
  if (model_(*this)) registers_[kStatus] |= 1;
}

}  // namespace nyra::platform::mcdma

using nyra::platform::mcdma::FakeMcdmaCard;

extern "C" {

void ifc_app_start(const char* bdf, size_t request_size) {
  FakeMcdmaCard::Get().Start(bdf, request_size);
}
void ifc_app_stop(void) { FakeMcdmaCard::Get().Stop(); }
int ifc_mcdma_port_by_name(const char*) { return FakeMcdmaCard::Get().PortByName(); }

int ifc_qdma_device_get(int port, ifc_qdma_device** device, int queues, int flags) {
  const int result = FakeMcdmaCard::Get().DeviceGet(queues, flags);
  if (result != 0) return result;
  nyra::platform::mcdma::the_device.port = port;
  *device = &nyra::platform::mcdma::the_device;
  return 0;
}
void ifc_qdma_device_put(ifc_qdma_device*) { FakeMcdmaCard::Get().DevicePut(); }
int ifc_num_channels_get(ifc_qdma_device*) { return FakeMcdmaCard::Get().Channels(); }

int ifc_qdma_channel_get(ifc_qdma_device*, ifc_qdma_channel** channel, int number, int dirs) {
  const int result = FakeMcdmaCard::Get().ChannelGet(number, dirs);
  // Tests for below zero because a successful call returns the channel number and not a plain 0
  // for success.
  if (result < 0) return result;
  *channel = &nyra::platform::mcdma::the_channel;
  return nyra::platform::mcdma::the_channel.number;
}
void ifc_qdma_channel_put(ifc_qdma_channel*, int) { FakeMcdmaCard::Get().ChannelPut(); }

ifc_qdma_request* ifc_request_malloc(size_t len) {
  return static_cast<ifc_qdma_request*>(FakeMcdmaCard::Get().RequestMalloc(len));
}
void ifc_request_free(ifc_qdma_request* request) { FakeMcdmaCard::Get().RequestFree(request); }

int ifc_qdma_request_start(ifc_qdma_channel*, int dir, ifc_qdma_request* request) {
  return FakeMcdmaCard::Get().RequestStart(dir, request);
}
int ifc_qdma_completion_poll(ifc_qdma_channel*, int dir, void* slots, int quota) {
  return FakeMcdmaCard::Get().CompletionPoll(dir, static_cast<void**>(slots), quota);
}

uint64_t ifc_qdma_pio_read64(ifc_qdma_device*, uint64_t offset) {
  return FakeMcdmaCard::Get().PioRead(offset);
}
void ifc_qdma_pio_write64(ifc_qdma_device*, uint64_t offset, uint64_t value) {
  FakeMcdmaCard::Get().PioWrite(offset, value);
}

}  // extern "C"
