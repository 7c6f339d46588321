// The interface of the post-processing blocks that the host creates, evaluates and saves.
#pragma once

#include <cstdint>
#include <vector>

namespace nyra::blocks {

class NyraBlock {
 public:
  virtual ~NyraBlock() = default;
  // The block's parameters as bytes that LoadParams reads back.
  virtual std::vector<std::uint8_t> SaveParams() const = 0;
  // Replaces every parameter from bytes that SaveParams wrote.
  virtual void LoadParams(const std::vector<std::uint8_t>& params) = 0;
  // Reads the input buffers and writes the output buffer; which is which is the block's own.
  virtual void Evaluate(const std::vector<void*>& buffers) const = 0;
};

}  // namespace nyra::blocks
