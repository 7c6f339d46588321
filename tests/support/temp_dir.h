// A temporary folder of the running test: created fresh under the test temporary directory,
// removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace nyra::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace nyra::test
