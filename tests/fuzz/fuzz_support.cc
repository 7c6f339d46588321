// Scratch files of the fuzzing harnesses.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace nyra::fuzz {

namespace {

struct Scratch {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("nyra-fuzz-" + std::to_string(::getpid()) + ".bin"))
                         .string();
  ~Scratch() { std::remove(path.c_str()); }
};

}  // namespace

const std::string& ScratchPath() {
  static const Scratch scratch;
  return scratch.path;
}

const std::string& WriteScratch(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScratchPath();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace nyra::fuzz
