// Regions of a cut whose data flow runs in a cycle through other regions, merged into one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ir/relations.h"

namespace nyra::compile {

// `node_region` maps node ids to region ids. A region that reads, through any chain of other
// regions, what it computes itself could never run before or after them: every set of regions
// that reach each other is merged into the one of its smallest id, so that the regions form a
// DAG. Consumers without a region (the graph output, inputs) are passed over. A cut without
// such cycles comes back unchanged.
std::map<std::string, std::int32_t> MergeCyclicRegions(
    const Relations& relations, std::map<std::string, std::int32_t> node_region);

}  // namespace nyra::compile
