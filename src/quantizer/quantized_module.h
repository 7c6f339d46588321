// The quantized module as bytes: the quantizer's result leaves it as one external graph in
// the libnop layout of a saved IR graph (node list, then quantisation map), without the
// function name, and the host turns the bytes back into a module.
#pragma once

#include <string>
#include <vector>

#include "ir/graph.h"

namespace nyra::quantizer {

// The libnop encoding of the module's only graph; the same bytes a saved IR graph file of
// that graph holds. Throws std::runtime_error for a module without exactly one function
// ("Only 1 function allowed") and for a libnop write error ("Error serializing quantized
// graph").
std::vector<unsigned char> SerializeGraph(const ir::Module& ext_mod);

// A module holding the graph at the start of `bytes` under `name`, used as given; the name
// counter is 0 and bytes after the graph are not read. Only the current two-member form is
// accepted. Throws std::runtime_error "Error: Deserialization: " with libnop's message for
// bytes that do not hold a whole graph (also for the older one-member form, a node index
// outside the external variant and lengths beyond the bytes left).
ir::Module LoadNyraQuantizedModule(const std::vector<unsigned char>& bytes,
                                   const std::string& name);

}  // namespace nyra::quantizer
