// The quantized module as bytes: the quantizer's result leaves it as one external graph in
// the libnop layout of a saved IR graph (node list, then quantisation map), without the
// function name, and the host turns the bytes back into a module (LoadNyraQuantizedModule,
// nyra/quantizer.h).
#pragma once

#include <string>
#include <vector>

#include "ir/graph.h"
#include "nyra/quantizer.h"

namespace nyra::quantizer {

// The libnop encoding of the module's only graph; the same bytes a saved IR graph file of
// that graph holds. Throws std::runtime_error for a module without exactly one function
// ("Only 1 function allowed") and for a libnop write error ("Error serializing quantized
// graph").
std::vector<unsigned char> SerializeGraph(const ir::Module& ext_mod);

}  // namespace nyra::quantizer
