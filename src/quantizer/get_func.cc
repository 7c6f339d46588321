// The single function of a module.
#include "quantizer/get_func.h"

#include "base/user_error.h"

namespace nyra {

std::pair<std::string, ir::InternalGraph> GetFunc(const ir::InternalModule& mod) {
  // The module comes from host bytes, so a wrong count is the host's error.
  if (mod.functions.size() != 1) {
    FailCheck("mod.functions.size() == 1", "Received more than 1 IR functions in the module");
  }
  return *mod.functions.begin();
}

}  // namespace nyra
