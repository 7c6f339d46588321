// The translator entry of the generic IP plug-in: CreateTranslator and the encoder it makes.
// The encoder keeps nothing: every call parses the architecture text, translates the
// sub-function and encodes the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip_translate/plugin_factories.h"
#include "ip_translate/road_encoder.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {
inline namespace latest {

// Parses `arch` with the main library's parser (std::runtime_error when it rejects it),
// translates, and returns per compiler unit one record per IP instruction in program order
// (sim_serdes.h).
SimRoad EncodeSimRecords;
// Parses `arch` with the main library's parser, then with the plug-in's (std::runtime_error
// when either rejects it), translates and encodes.
ImageRoad EncodeImage;

using TranslatorEncoderLatest = RoadEncoder<&EncodeSimRecords, &EncodeImage>;

}  // namespace latest
}  // namespace nyra::compile

// The plug-in's CreateTranslator (plugin_factories.h) makes a new TranslatorEncoderLatest; the
// text is not read (a bad one fails the later calls).
