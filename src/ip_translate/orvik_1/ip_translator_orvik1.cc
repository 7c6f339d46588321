// The two forms of the first-generation translator, compiled once into the plug-in.
#include "ip_translate/orvik_1/ip_translator_orvik1.h"

namespace nyra::compile {

template class TranslatorFrame<Orvik1RecordSet, axo::orvik1::Orvik1Instruction>;
template class TranslatorFrame<Orvik1RecordSet, SerDesInstruction>;

}  // namespace nyra::compile
