// Which graph inputs take the small-channel scheme: inputs with fewer channels than the IP's
// lanes whose readers are all plain convolutions, so that the input can be duplicated to put
// neighbouring pixels side by side in one data row.
#pragma once

#include <set>
#include <string>

namespace nyra {
class Arch;
}  // namespace nyra

namespace nyra::ir {
struct Conv2d;
struct InternalModule;
struct QuantizedConv2d;
struct Upsampling;
struct UpsamplingFp;
}  // namespace nyra::ir

namespace nyra::compile {
class Relations;
}  // namespace nyra::compile

namespace nyra::small_ch {

// Walks back from tensor `id` through UpT and Cast nodes to a graph input and holds when
// that input has a channel axis with fewer channels than `channels` and no more than
// `data_row_merge`, and everything that reads it is a ConvT with groups 1 and dilations
// (1, 1), possibly behind one UpT, one Cast, or a Cast and then a UpT. An id missing from
// the relation index throws std::out_of_range.
template <typename UpT, typename ConvT>
bool InputCanBeDuplicated(const compile::Relations& relations, const Arch& arch,
                          const std::string& id);

extern template bool InputCanBeDuplicated<ir::Upsampling, ir::QuantizedConv2d>(
    const compile::Relations&, const Arch&, const std::string&);
extern template bool InputCanBeDuplicated<ir::UpsamplingFp, ir::Conv2d>(const compile::Relations&,
                                                                        const Arch&,
                                                                        const std::string&);

// The int8 test, then the float test.
bool IsSmallChannelsNode(const compile::Relations& relations, const Arch& arch,
                         const std::string& id);

}  // namespace nyra::small_ch

namespace nyra {

// The ids of every function's nodes that IsSmallChannelsNode accepts: the qualifying graph
// inputs and the upsampling and cast nodes on their way to the convolutions. Exported for
// callers outside the library.
std::set<std::string> GetSmallChannelsOptNodes(const ir::InternalModule& module, const Arch& arch);

}  // namespace nyra
