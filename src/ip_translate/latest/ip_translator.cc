// The image form of the translator, compiled once into the plug-in.
#include "ip_translate/latest/ip_translator.h"

namespace nyra::compile {
inline namespace latest {

template class Translator<axo::LatestIpInstruction>;

}  // namespace latest
}  // namespace nyra::compile

// The shared frame's instances for this generation's records.
namespace nyra::compile {

template class TranslatorFrame<latest::LatestRecordSet, axo::LatestIpInstruction>;

}  // namespace nyra::compile
