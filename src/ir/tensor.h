// The IR's value types (element types, layouts, shapes, tensors, quantisation pairs and the
// attribute records) are part of the host's interface; the tree includes them from here.
#pragma once

#include "nyra/ir/tensor.h"
