// The architecture bounds that every parameter blob computation relies on.
#pragma once

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::compile::parameter {

// Parameter blobs are rows of `channels` bytes sized from `w_width` / 8, and coordinate
// tables are padded to multiples of `channels` / 8: both agree only for w_width 8 and at
// least 8 channels. Throws std::invalid_argument naming the field otherwise.
void CheckParameterArch(const Arch& arch);

}  // namespace nyra::compile::parameter
