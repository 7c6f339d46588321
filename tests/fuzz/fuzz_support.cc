// Scratch files of the fuzzing harnesses.
#include "fuzz/fuzz_support.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <glog/logging.h>

#include "compile/nv_compile.h"

namespace nyra::fuzz {

namespace {

// A folder of the process's own under the temporary directory, removed at exit.
std::filesystem::path MakeScratchFolder() {
  // mkdtemp replaces the six X characters in place, so afterwards the string holds the name of the
  // created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "nyra-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a scratch folder from '" + pattern + "'");
  }
  return pattern;
}

struct Scratch {
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from folder.
  std::filesystem::path folder = MakeScratchFolder();
  std::string path = (folder / "input.bin").string();
  ~Scratch() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

}  // namespace

const std::string& ScratchPath() {
  // Created on the first call and destroyed at normal exit; std::abort skips that destructor and
  // leaves the folder behind.
  static const Scratch scratch;
  return scratch.path;
}

const std::string& WriteScratch(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScratchPath();
  // Truncation keeps the tail of a longer earlier input out of this one. The stream closes on
  // return, so the caller reads a complete file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

void QuietLogs() {
  static const bool done = [] {
    nyra::InitLoggingConfig();
    FLAGS_minloglevel = google::GLOG_ERROR;
    return true;
  }();
  (void)done;
}

void KeepPluginsLoaded() {
  static const bool done = [] {
    for (const char* name :
         {"libaxo-ip-tr.so", "libaxo-ip-tr-orvik1.so", "libaxo-ip-tr-orvik2c.so"}) {
      // RTLD_NODELETE keeps the library mapped, so the handle need not be stored.
      static_cast<void>(dlopen(name, RTLD_LAZY | RTLD_NODELETE));
    }
    return true;
  }();
  (void)done;
}

void WorkInScratchFolder() {
  static const bool done = [] {
    std::filesystem::current_path(std::filesystem::path(ScratchPath()).parent_path());
    return true;
  }();
  (void)done;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace nyra::fuzz
