// Text forms of the address lists and semaphore maps that every instruction record carries.
#include "axo/axo_orvik2c/ip-api/src/encoding/record_fields.h"

namespace nyra::axo {
inline namespace orvik2c {

std::ostream& operator<<(std::ostream& os, const AddressList& list) {
  os << "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) os << ", ";
    os << list[i];
  }
  return os << "]";
}

std::ostream& operator<<(std::ostream& os, const SemaMap& map) {
  os << "(";
  for (const auto& [sema, on] : map) {
    if (on) os << sema << ", ";
  }
  return os << ")";
}

}  // namespace orvik2c
}  // namespace nyra::axo
