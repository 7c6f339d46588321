// OperatorIdToStr: the short names of the node rows, keyed by each type's variant index.
#include "ir/short_names.h"

#include <map>

#include "ir/node_traits.h"
#include "ir/node_variant.h"

namespace nyra::ir {
namespace {

template <typename... Ts>
std::map<std::int32_t, std::string> NamesByIndex(nop::Variant<Ts...>*) {
  std::map<std::int32_t, std::string> names;
  (names.emplace(kInternalIndexOf<Ts>, NodeTraits<Ts>::kShortName), ...);
  return names;
}

}  // namespace

std::string OperatorIdToStr(std::int32_t index) {
  // Built once, under the thread-safe initialisation of a function-local static, and only
  // read afterwards.
  static const std::map<std::int32_t, std::string> kNames =
      NamesByIndex(static_cast<InternalNodeVariant*>(nullptr));
  return kNames.at(index);
}

}  // namespace nyra::ir
