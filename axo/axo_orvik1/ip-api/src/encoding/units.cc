// Text forms of the first-generation IP's units, memories, semaphores and address lists, as
// the instruction printers and the simulator's reports write them.
#include "axo/axo_orvik1/ip-api/src/encoding/units.h"

#include "axo/shared/encoding/unit_text.h"

namespace nyra::axo::orvik1 {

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

}  // namespace nyra::axo::orvik1
