// Fuzzing harness of the two exported C queries (QueryArchParameter_Py,
// ArchSupportsOperator_Py). Input: one byte of buffer size, then the architecture text, a
// NUL, and the key or operator name.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/nyax_arch.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t out_size = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string arch = rest.substr(0, nul);
  const std::string key = nul == std::string::npos ? "" : rest.substr(nul + 1);

  // A buffer of exactly the size the caller names, so that any write past it is caught.
  const std::unique_ptr<char[]> out(new char[out_size]);
  std::memset(out.get(), 0x5A, out_size);
  const int status = QueryArchParameter_Py(arch.c_str(), key.c_str(), out.get(), out_size);
  if (status != 0 && status != 1) std::abort();
  if (status == 1) {
    for (std::size_t i = 0; i < out_size; ++i) {
      if (out[i] != 0) std::abort();  // no answer leaves the buffer zeroed
    }
  }
  ArchSupportsOperator_Py(arch.c_str(), key.c_str());
  return 0;
}
