// The quantizer in the host's interface: a float32 network compiled for the Quantizer target is
// calibrated sample by sample through the float32 interpreter and transformed into the bytes
// of a quantized module, which LoadNyraQuantizedModule turns back into an IR module.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nyra/interpreter_tensor_access.h"
#include "nyra/ir/graph.h"

namespace nyra::quantizer {

// A quantizer collects statistics in the order of its samples: it serves one thread at a time.
class Quantizer : public nyra::interpreter::Interpreter_ {
 public:
  ~Quantizer() override = default;

  // Clears the statistics of every observer; the last transform's result stays.
  virtual void Reset() = 0;
  // One calibration sample: one float32 buffer per graph input (in the order of the graph's
  // Var nodes), then one per graph output, which receives the result. Rank-4 buffers are NHWC.
  // A vector of another length throws std::invalid_argument naming both counts, before any
  // buffer is read.
  virtual void RunCalibrationImage(const std::vector<void*>& ptrs) = 0;
  // The listing of the last QuantizeTransform's derived parameters: "{", a newline, one
  // line per tensor in id order ("\"<id>\" : [[<scale>, <zero point>], ...]", separated by
  // "," and a newline), a newline, "}". Before the first transform it throws
  // std::runtime_error.
  virtual std::string CalculateQParams() = 0;
  // Computes the parameters from the observers' statistics of this moment, rewrites the
  // observed graph into quantized operators and returns the quantized module's bytes. May run
  // any number of times; each run replaces the result CalculateQParams lists. NaN and infinite
  // sample values are never measured. Throws std::runtime_error when no calibration sample ran
  // since construction or the last Reset, and naming the tensor when one held no finite value
  // in any sample or gets a scale that is not a finite positive number.
  virtual std::vector<unsigned char> QuantizeTransform() = 0;
};

// The quantizer of a Quantizer artifact (what Compile returns for that target). Throws
// std::runtime_error for bytes that do not hold one, an artifact of another target, a set
// compatibility flag, a module without exactly one function, and a configuration or
// architecture text that does not parse.
std::unique_ptr<Quantizer> CreateQuantizer(const std::vector<unsigned char>& artifact);

// A module holding the graph at the start of `bytes` under `name`, used as given; the name
// counter is 0 and bytes after the graph are not read. Only the current two-member form is
// accepted. Throws std::runtime_error "Error: Deserialization: " with libnop's message for
// bytes that do not hold a whole graph (also for the older one-member form, a node index
// outside the external variant and lengths beyond the bytes left).
ir::Module LoadNyraQuantizedModule(const std::vector<unsigned char>& bytes,
                                   const std::string& name);

}  // namespace nyra::quantizer
