// The contract between the Verilator runner and the hardware model libraries: the model instance
// with its operations in slot order, and the type of the libraries' unmangled factory
// "CreateInstance". Both the runner and every model library compile against these declarations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nyra::sim {

// One model instance, as the model library's CreateInstance makes it. The slot order is the
// model libraries' contract. The type is visible across libraries, so that the runner and a
// model library built with hidden symbols share its type information (and that of the
// factory's type).
class __attribute__((visibility("default"))) VerilatorInstance {
 public:
  virtual void ResizeData(std::uint64_t bytes) = 0;
  virtual std::uint8_t* Data() = 0;
  virtual void ResizeWeights(std::uint64_t bytes) = 0;
  virtual std::uint8_t* Weights() = 0;
  virtual void ResizeInstructions(std::uint64_t bytes) = 0;
  virtual std::uint8_t* Instructions() = 0;
  virtual std::uint64_t Cycles() = 0;
  virtual void Simulate() = 0;

 protected:
  ~VerilatorInstance() = default;
};

// The model library's factory, taking the instance's three texts; null when it cannot create
// an instance. A library defines it as
//   extern "C" std::shared_ptr<nyra::sim::VerilatorInstance> CreateInstance(
//       const std::string&, const std::string&, const std::string&);
using CreateVerilatorInstanceFn = std::shared_ptr<VerilatorInstance> (*)(const std::string&,
                                                                         const std::string&,
                                                                         const std::string&);

}  // namespace nyra::sim
