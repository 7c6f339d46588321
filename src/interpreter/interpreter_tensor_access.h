// The host reads an interpreter's tensors through a public interface; the interpreter executor
// and the quantizer implement it.
#pragma once

#include "nyra/interpreter_tensor_access.h"
