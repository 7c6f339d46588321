// Option framework: registration, YAML parsing with the unsupported-entry check, and
// the indented listing of a configuration map.
#include "config/config_map.h"

#include <vector>

#include <yaml-cpp/yaml.h>

namespace nyra {

namespace config_internal {

template <typename T>
std::optional<T> EntryValue(const YAML::Node& node, const std::string& key, const char* kind) {
  const YAML::Node entry = node[key];
  if (!entry) return std::nullopt;
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      // Unlike yaml-cpp's own string conversion, a null value (which yaml-cpp would turn into
      // the text "null") is not text and fails too.
      if (!entry.IsScalar()) throw YAML::TypedBadConversion<std::string>(entry.Mark());
      return entry.Scalar();
    } else {
      return entry.as<T>();
    }
  } catch (const YAML::BadConversion&) {
    const std::string text = entry.IsScalar() ? "'" + entry.Scalar() + "'"
                             : entry.IsNull() ? std::string("no value")
                                              : "'" + YAML::Dump(entry) + "'";
    throw std::invalid_argument("Config option '" + key + "' takes " + kind + ", not " + text);
  }
}

template std::optional<bool> EntryValue(const YAML::Node&, const std::string&, const char*);
template std::optional<int> EntryValue(const YAML::Node&, const std::string&, const char*);
template std::optional<unsigned int> EntryValue(const YAML::Node&, const std::string&, const char*);
template std::optional<std::string> EntryValue(const YAML::Node&, const std::string&, const char*);

void RemoveEntry(YAML::Node& node, const std::string& key) { node.remove(key); }

}  // namespace config_internal

namespace {

// Appends to `consumed` the keys of `map` that `view` no longer holds. `view` started as a
// copy of `map` and only lost entries, and yaml-cpp keeps the order of the rest, so one
// walk over both in step finds them.
void CollectRemovedKeys(const YAML::Node& map, const YAML::Node& view,
                        std::vector<YAML::Node>& consumed) {
  auto kept = view.begin();
  for (const auto& entry : map) {
    if (kept != view.end() && kept->first.is(entry.first)) {
      ++kept;
      continue;
    }
    consumed.push_back(entry.first);
  }
}

// One leftover entry as YAML text: "key: value" for a scalar value.
std::string EntryText(const YAML::const_iterator::value_type& entry) {
  YAML::Emitter out;
  if (entry.IsDefined()) {
    out << entry;  // an element of a sequence
  } else {
    out << YAML::BeginMap << YAML::Key << entry.first << YAML::Value << entry.second
        << YAML::EndMap;
  }
  return out.c_str();
}

}  // namespace

ConfigMap::ConfigMap(std::string name, ConfigMap* parent)
    : name_(std::move(name)), parent_(parent) {
  if (parent_ != nullptr) parent_->sub_maps_.emplace(name_, this);
}

ConfigMap& ConfigMap::operator=(const ConfigMap& other) {
  name_ = other.name_;
  return *this;
}

void ConfigMap::RegisterConfigOption(const std::string& name, ConfigOptionBase* option) {
  options_.emplace(name, option);
}

void ConfigMap::ParseYaml(YAML::Node& node) {
  if (node.IsMap()) {
    // Several options may read one YAML key, so options read a view of the map (the same
    // key and value nodes) and every entry consumed by some option is removed once all
    // options have read. The view is rebuilt only after an option consumed from it, which
    // keeps parsing linear in the number of entries.
    const auto full_view = [&node] {
      YAML::Node view(YAML::NodeType::Map);
      for (const auto& entry : node) view.force_insert(entry.first, entry.second);
      return view;
    };
    std::vector<YAML::Node> consumed;
    YAML::Node view = full_view();
    for (const auto& [name, option] : options_) {
      option->ParseYaml(view);
      if (view.size() == node.size()) continue;
      CollectRemovedKeys(node, view, consumed);
      view = full_view();
    }
    for (const YAML::Node& key : consumed) node.remove(key);
  } else {
    // Not a map: a null value has no entries and a scalar makes the first lookup throw.
    for (const auto& [name, option] : options_) option->ParseYaml(node);
  }

  for (const auto& [name, sub_map] : sub_maps_) {
    const YAML::Node& lookup = node;
    YAML::Node value = lookup[name];
    if (!value) continue;
    sub_map->ParseYaml(value);
    node.remove(name);
  }

  if (node.size() == 0) return;
  std::string message = "the following entries are not supported in ccfg yaml: ";
  for (const auto& entry : std::as_const(node)) {
    message += ' ';
    message += EntryText(entry);
  }
  throw std::runtime_error(message);
}

std::string ConfigMap::ToString(int indent) const {
  std::string text = std::string(indent, ' ') + name_ + " {\n";
  for (const auto& [name, option] : options_) text += option->ToString(indent + 2);
  for (const auto& [name, sub_map] : sub_maps_) text += sub_map->ToString(indent + 2);
  text += std::string(indent, ' ') + "}\n";
  return text;
}

}  // namespace nyra
