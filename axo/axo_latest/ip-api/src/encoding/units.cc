// Text forms of the generic IP's units, memories, semaphores and address lists, as the
// instruction printers, the performance trace and the simulator's reports write them.
#include "axo/axo_latest/ip-api/src/encoding/units.h"

#include "axo/shared/encoding/unit_text.h"

namespace nyra::axo {
inline namespace latest {

std::ostream& operator<<(std::ostream& os, Mod mod) { return encoding::PrintMod(os, mod); }

std::ostream& operator<<(std::ostream& os, const Unit& unit) {
  return encoding::PrintUnit(os, unit);
}

std::ostream& operator<<(std::ostream& os, Mem mem) { return encoding::PrintMem(os, mem); }

std::ostream& operator<<(std::ostream& os, const Sema& sema) {
  return encoding::PrintSema(os, sema);
}

std::ostream& operator<<(std::ostream& os, const SemaMap& map) {
  return encoding::PrintSemaMap(os, map);
}

std::ostream& operator<<(std::ostream& os, const AddressList& list) {
  return encoding::PrintAddressList(os, list);
}

}  // namespace latest
}  // namespace nyra::axo
