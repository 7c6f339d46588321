// Collects the glog messages logged while it is alive, INFO included.
#pragma once

#include <glog/logging.h>

#include <cstddef>
#include <string>
#include <vector>

namespace nyra::test {

// Registers itself as a glog sink for its lifetime, so each message sent meanwhile lands in one
// vector in order.
struct LogCapture : google::LogSink {
  std::vector<std::string> messages;
  // Read before the constructor body lowers the flag, so the destructor can restore it.
  int saved_level = FLAGS_minloglevel;

  LogCapture() {
    FLAGS_minloglevel = google::GLOG_INFO;
    google::AddLogSink(this);
  }
  ~LogCapture() override {
    google::RemoveLogSink(this);
    FLAGS_minloglevel = saved_level;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    // The length bounds the copy, as glog doesn't promise a terminating null.
    messages.emplace_back(message, length);
  }
};

}  // namespace nyra::test
