// File names made from outside names.
#include "base/safe_file_name.h"

namespace nyra {

std::string SafeFileName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.rfind("..", 0) == 0) name.replace(0, 2, "__");
  return name;
}

}  // namespace nyra
