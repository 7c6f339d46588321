// The image form of the translator, compiled once into the plug-in.
#include "ip_translate/latest/ip_translator.h"

namespace nyra::compile {

template class TranslatorFrame<LatestRecordSet, axo::LatestIpInstruction>;
template class Translator<axo::LatestIpInstruction>;

}  // namespace nyra::compile
