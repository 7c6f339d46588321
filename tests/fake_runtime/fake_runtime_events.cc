// The test process's side of the fake device runtime's event hook.
#include "fake_runtime/fake_runtime_events.h"

#include <algorithm>
#include <map>

namespace nyra::testing {
namespace {

// Records each hook call in one process-wide event list and plays back preset output bytes held
// per index. Both stores are function-local statics, built at first use. Clearing empties both, so
// a test has to set its output bytes after clearing and before the run.
std::map<int, std::vector<std::uint8_t>>& OutputBytes() {
  static std::map<int, std::vector<std::uint8_t>> bytes;
  return bytes;
}

}  // namespace

std::vector<FakeRuntimeEvent>& FakeRuntimeEvents() {
  static std::vector<FakeRuntimeEvent> events;
  return events;
}

void ClearFakeRuntimeEvents() {
  FakeRuntimeEvents().clear();
  OutputBytes().clear();
}

std::vector<std::string> FakeRuntimeEventNames() {
  std::vector<std::string> names;
  for (const FakeRuntimeEvent& event : FakeRuntimeEvents()) names.push_back(event.what);
  return names;
}

std::vector<std::uint8_t>& FakeRuntimeOutputBytes(int idx) { return OutputBytes()[idx]; }

}  // namespace nyra::testing

void NyraFakeRuntimeEvent(const char* what, int idx, std::uint8_t* data, int size) {
  using nyra::testing::FakeRuntimeEvent;
  FakeRuntimeEvent event;
  event.what = what;
  event.idx = idx;
  if (data != nullptr) event.bytes.assign(data, data + size);
  const std::string name = what;
  if (name == "run-output" || name == "simulate") {
    const std::vector<std::uint8_t>& bytes = nyra::testing::FakeRuntimeOutputBytes(idx);
    // The shorter length wins: 4 preset bytes for an 18-byte buffer replace bytes 0 to 3 and leave
    // the other 14. With none set, nothing is copied.
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), size), data);
  }
  nyra::testing::FakeRuntimeEvents().push_back(std::move(event));
}
