// glog's fatal checks as exceptions. The build force-includes this header into every C++
// source of the tree (the top-level CMakeLists.txt), so that a CHECK, CHECK_EQ and the other
// two-value checks, CHECK_STREQ, CHECK_NOTNULL and LOG(FATAL) that a host's module,
// configuration or artifact reaches throws std::logic_error instead of ending the host process.
// The text is the one glog would log, without its prefix of severity, time and place:
// "Check failed: <condition> <message>", with " (<a> vs. <b>)" after the condition of a
// two-value check; LOG(FATAL) throws its message alone.
//
// Where an exception cannot leave, a failing check still ends the process through
// std::terminate: in a noexcept function (every destructor is one), and inside an OpenMP
// parallel region, which must not be left by an exception. Code that checks host input there
// collects the failure and throws after the region.
#pragma once

#include <glog/logging.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace nyra::checks {

// Gathers the message of a failed check like glog's fatal message and throws it when the
// statement ends.
class CheckThrow {
 public:
  CheckThrow(const char* /*file*/, int /*line*/) {}
  // The two-value checks hand over glog's "<condition> (<a> vs. <b>)" text, which glog would
  // have leaked on its way to abort; here it is freed.
  CheckThrow(const char* /*file*/, int /*line*/, const google::CheckOpString& result) {
    stream_ << "Check failed: " << *result.str_ << " ";
    delete result.str_;
  }
  // The string checks (CHECK_STREQ and friends) give their text without that prefix.
  explicit CheckThrow(const google::CheckOpString& result) {
    stream_ << *result.str_;
    delete result.str_;
  }
  CheckThrow(const CheckThrow&) = delete;
  CheckThrow& operator=(const CheckThrow&) = delete;
  __attribute__((noreturn)) ~CheckThrow() noexcept(false) { throw std::logic_error(stream_.str()); }
  std::ostream& stream() { return stream_; }

 private:
  std::ostringstream stream_;
};

template <typename T>
T CheckNotNull(const char* names, T&& t) {
  if (t == nullptr) CheckThrow(__FILE__, __LINE__).stream() << "Check failed: " << names << " ";
  return std::forward<T>(t);
}

}  // namespace nyra::checks

#undef COMPACT_GOOGLE_LOG_FATAL
#define COMPACT_GOOGLE_LOG_FATAL ::nyra::checks::CheckThrow(__FILE__, __LINE__)
#undef CHECK_OP
#define CHECK_OP(name, op, val1, val2) \
  CHECK_OP_LOG(name, op, val1, val2, ::nyra::checks::CheckThrow)
#undef CHECK_STROP
#define CHECK_STROP(func, op, expected, s1, s2)                                    \
  while (google::CheckOpString _result =                                           \
             google::Check##func##expected##Impl((s1), (s2), #s1 " " #op " " #s2)) \
  ::nyra::checks::CheckThrow(_result).stream()
#undef CHECK_NOTNULL
#define CHECK_NOTNULL(val) ::nyra::checks::CheckNotNull("'" #val "' Must be non NULL", (val))
