// YOLOv5 detection-head decoding for the host: every anchor of the three heads becomes a
// record of box centre, box size, objectness and 80 class scores, or is dropped when its
// objectness is not above the confidence threshold. No sorting, no non-maximum suppression.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "blocks/nyra_block.h"

namespace nyra::blocks {

// The parameter bytes of a block (a libnop structure of its members in declaration order),
// and a block built from such bytes. LoadImpl throws std::runtime_error "Check failed:
// !status.has_error() Error deserializing: " and libnop's message for bytes it cannot read,
// and the constructor's std::invalid_argument for parameters the block rejects.
template <class Block>
std::vector<std::uint8_t> SaveImpl(const Block& block);
template <class Block>
Block LoadImpl(const std::vector<std::uint8_t>& params);

// Float heads. Buffers of Evaluate: heads of strides 8, 16 and 32 (float, channels last:
// per image, per grid cell, three anchors of 85 values), then the float output: per image,
// per head, 3 * GH * GW records of 85 floats, anchor-major. Box values are in pixels.
class Yolov5Post : public NyraBlock {
 public:
  // Only 80 classes are decoded (85 values per anchor); another count throws
  // std::invalid_argument.
  Yolov5Post(int batch, int num_classes, int height, int width);

  std::vector<std::uint8_t> SaveParams() const override;
  void LoadParams(const std::vector<std::uint8_t>& params) override;
  void Evaluate(const std::vector<void*>& buffers) const override;

  std::int32_t batch = 0;
  std::int32_t num_classes = 0;
  std::int32_t height = 0;
  std::int32_t width = 0;

 protected:
  void CheckParams() const;
};

// Int8 heads with one scale and zero point per head; box values are divided by the image
// width and height.
class Yolov5i8Post : public Yolov5Post {
 public:
  // Exactly three scales and three zero points (one per head); other lengths throw
  // std::invalid_argument.
  Yolov5i8Post(int batch, int num_classes, int height, int width, const std::vector<float>& scales,
               const std::vector<int>& zps);

  std::vector<std::uint8_t> SaveParams() const override;
  void LoadParams(const std::vector<std::uint8_t>& params) override;
  void Evaluate(const std::vector<void*>& buffers) const override;

  std::vector<float> scales;
  std::vector<std::int32_t> zps;

 protected:
  void CheckParams() const;
};

// "[YOLOv5Post: batch=.., num_classes=.., img_resolution=(HxW)]"
std::ostream& operator<<(std::ostream& os, const Yolov5Post& block);
// "[YOLOv5i8Post: img_resolution=(HxW), batch=.., scales=[..], zps=[..]]"
std::ostream& operator<<(std::ostream& os, const Yolov5i8Post& block);

// The logistic function 1 / (1 + e^-x) by the blocks' fast approximation (an exponent
// adjustment on the bit pattern and one division). Arguments are clamped to [-87, 87],
// where the approximation holds; NaN stays NaN.
float FastSigmoid(float x);

}  // namespace nyra::blocks
