// The small-channel test: a walk back from a tensor to its graph input and a check of the
// input's channels and of everything that reads it.
#include "ir/small_channel_inputs.h"

#include <algorithm>
#include <string>
#include <type_traits>

#include "config/arch.h"
#include "ir/graph.h"
#include "ir/nodes.h"
#include "ir/relations.h"

namespace nyra::small_ch {
namespace {

template <typename UpT, typename ConvT>
class DuplicationTest {
 public:
  explicit DuplicationTest(const compile::Relations& relations) : relations_(relations) {}

  // The node `x` is an ungrouped, undilated convolution.
  bool PlainConv(const std::string& x) const {
    const ir::InternalNodeVariant& node = relations_.ops.at(x);
    if (!node.is<ConvT>()) return false;
    const ConvT& conv = *node.template get<ConvT>();
    return conv.groups == 1 && conv.dilations.h == 1 && conv.dilations.w == 1;
  }

  // A reader behind a Cast: a plain convolution, or an upsampling read only by them.
  bool InnerOk(const std::string& x) const {
    const auto& readers = relations_.consumers.at(x);
    if (PlainConv(x)) return true;
    return relations_.ops.at(x).is<UpT>() && AllOf(readers, &DuplicationTest::PlainConv);
  }

  // A reader of the graph input: a plain convolution, an upsampling read only by them, or
  // a Cast read only by InnerOk nodes.
  bool ConsumerOk(const std::string& x) const {
    const auto& readers = relations_.consumers.at(x);
    if (PlainConv(x)) return true;
    const ir::InternalNodeVariant& node = relations_.ops.at(x);
    if (node.is<UpT>()) return AllOf(readers, &DuplicationTest::PlainConv);
    if (node.is<ir::Cast>()) return AllOf(readers, &DuplicationTest::InnerOk);
    return false;
  }

  bool AllOf(const compile::Relations::NodeIds& ids,
             bool (DuplicationTest::*test)(const std::string&) const) const {
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return (this->*test)(id); });
  }

 private:
  const compile::Relations& relations_;
};

}  // namespace

template <typename UpT, typename ConvT>
bool InputCanBeDuplicated(const compile::Relations& relations, const Arch& arch,
                          const std::string& id) {
  std::string source = id;
  const ir::Var* input = nullptr;
  while (input == nullptr) {
    const ir::InternalNodeVariant& node = relations.ops.at(source);
    if (node.is<ir::Var>()) {
      input = node.get<ir::Var>();
    } else if (node.is<UpT>()) {
      source = node.get<UpT>()->input.id;
    } else if (node.is<ir::Cast>()) {
      source = node.get<ir::Cast>()->input.id;
    } else {
      return false;
    }
  }

  const DuplicationTest<UpT, ConvT> test(relations);
  const bool readers_ok =
      test.AllOf(relations.consumers.at(source), &DuplicationTest<UpT, ConvT>::ConsumerOk);

  const ir::Shape& shape = input->output.shape;
  const auto& letters = shape.layout.letters;
  if (std::find(letters.begin(), letters.end(), 'C') == letters.end()) return false;
  const int in_channels = shape.DimOf('C');
  // A merged row holds data_row_merge bytes: float inputs reach data memory as bf16.
  const int element_bytes = std::is_same_v<ConvT, ir::Conv2d> ? 2 : 1;
  return readers_ok && arch.channels > in_channels &&
         arch.data_row_merge >= in_channels * element_bytes;
}

template bool InputCanBeDuplicated<ir::Upsampling, ir::QuantizedConv2d>(const compile::Relations&,
                                                                        const Arch&,
                                                                        const std::string&);
template bool InputCanBeDuplicated<ir::UpsamplingFp, ir::Conv2d>(const compile::Relations&,
                                                                 const Arch&, const std::string&);

bool IsSmallChannelsNode(const compile::Relations& relations, const Arch& arch,
                         const std::string& id) {
  return InputCanBeDuplicated<ir::Upsampling, ir::QuantizedConv2d>(relations, arch, id) ||
         InputCanBeDuplicated<ir::UpsamplingFp, ir::Conv2d>(relations, arch, id);
}

}  // namespace nyra::small_ch

namespace nyra {

std::set<std::string> GetSmallChannelsOptNodes(const ir::InternalModule& module, const Arch& arch) {
  std::set<std::string> ids;
  for (const auto& [name, graph] : module.functions) {
    const compile::Relations relations(graph);
    for (const std::string& id : relations.op_ids) {
      if (small_ch::IsSmallChannelsNode(relations, arch, id)) ids.insert(id);
    }
  }
  return ids;
}

}  // namespace nyra
