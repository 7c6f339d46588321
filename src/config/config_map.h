// Option framework: typed, named settings with defaults that register with a map,
// which parses them from a YAML map node and prints them as an indented listing.
#pragma once

#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <glog/logging.h>

namespace YAML {
class Node;
}  // namespace YAML

namespace nyra {

// An option or a nested map. Options and maps are always data members of the
// configuration that declares them and are never destroyed through this base.
class ConfigOptionBase {
 public:
  // Reads the option (or nested map) from the YAML map node of its own map and removes
  // the entries it consumed.
  virtual void ParseYaml(YAML::Node& node) = 0;
  virtual std::string ToString(int indent) const = 0;

 protected:
  ConfigOptionBase() = default;
  ConfigOptionBase(const ConfigOptionBase&) = default;
  ConfigOptionBase& operator=(const ConfigOptionBase&) = default;
  ~ConfigOptionBase() = default;
};

class ConfigOptionContainer : public ConfigOptionBase {
 public:
  virtual void RegisterConfigOption(const std::string& name, ConfigOptionBase* option) = 0;

 protected:
  ConfigOptionContainer() = default;
  ConfigOptionContainer(const ConfigOptionContainer&) = default;
  ConfigOptionContainer& operator=(const ConfigOptionContainer&) = default;
  ~ConfigOptionContainer() = default;
};

// A named set of options and nested maps. The registries hold non-owning pointers to
// members of the object that owns them.
//
// Copying: a map cannot be copy-constructed directly, because the copy's registries
// must list the copy's own members. A derived configuration copies by default-
// constructing itself (its members register with it) and then assigning the source
// member-wise; assignment of a map or an option copies its state but never its
// registration. Derived classes therefore write
//   X(const X& other) : X() { *this = other; }
//   X& operator=(const X&) = default;
class ConfigMap : public ConfigOptionContainer {
 public:
  explicit ConfigMap(std::string name, ConfigMap* parent = nullptr);
  ConfigMap(const ConfigMap&) = delete;
  ~ConfigMap() = default;

  void ParseYaml(YAML::Node& node) override;
  std::string ToString(int indent) const override;
  void RegisterConfigOption(const std::string& name, ConfigOptionBase* option) override;

 protected:
  // Copies the name only; registries and parent stay those of this object.
  ConfigMap& operator=(const ConfigMap& other);

 private:
  std::string name_;
  ConfigMap* parent_;
  std::map<std::string, ConfigOptionBase*> options_;
  std::map<std::string, ConfigMap*> sub_maps_;
};

namespace config_internal {

// The value of `key` in the map node `node` as T (bool, int, unsigned int or std::string, by
// yaml-cpp's typed conversions; a text must be a scalar, and a null value is not text), or none
// without an entry. Leaves the node as it was. A value of the wrong kind throws
// std::invalid_argument naming the key, the value and `kind`, what the key takes.
template <typename T>
std::optional<T> EntryValue(const YAML::Node& node, const std::string& key, const char* kind);
extern template std::optional<bool> EntryValue(const YAML::Node&, const std::string&, const char*);
extern template std::optional<int> EntryValue(const YAML::Node&, const std::string&, const char*);
extern template std::optional<unsigned int> EntryValue(const YAML::Node&, const std::string&,
                                                       const char*);
extern template std::optional<std::string> EntryValue(const YAML::Node&, const std::string&,
                                                      const char*);

// Removes the entry of `key` from the map node `node`.
void RemoveEntry(YAML::Node& node, const std::string& key);

}  // namespace config_internal

// What an option of type T takes, for the message that refuses another value.
template <typename T>
constexpr const char* ConfigValueKind() {
  if constexpr (std::is_same_v<T, bool>) {
    return "true or false";
  } else if constexpr (std::is_same_v<T, int>) {
    return "an integer";
  } else if constexpr (std::is_same_v<T, unsigned int>) {
    return "a non-negative integer";
  } else {
    return "a text";
  }
}

// The text of a value in a listing.
template <typename T>
std::string ConfigValueText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "'" + value + "'";
  } else if constexpr (std::is_enum_v<T>) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
  } else {
    return std::to_string(value);
  }
}

template <typename T>
class ConfigValueBase : public ConfigOptionBase {
 public:
  ConfigValueBase(ConfigOptionContainer* container, std::string name,
                  std::optional<T> default_value, std::string description = "",
                  bool mandatory = false, bool deprecated = false, const std::string& yaml_key = "")
      : container_(container),
        value_(default_value),
        changed_(false),
        name_(std::move(name)),
        yaml_key_(yaml_key.empty() ? name_ : yaml_key),
        description_(std::move(description)),
        default_(std::move(default_value)),
        mandatory_(mandatory),
        deprecated_(deprecated) {
    container_->RegisterConfigOption(name_, this);
  }

  // An option belongs to the map it registered with: it is copied only as part of its
  // configuration (see ConfigMap).
  ConfigValueBase(const ConfigValueBase&) = delete;

  // Copies the state of another option; this option keeps its own registration.
  ConfigValueBase& operator=(const ConfigValueBase& other) {
    value_ = other.value_;
    changed_ = other.changed_;
    name_ = other.name_;
    yaml_key_ = other.yaml_key_;
    description_ = other.description_;
    default_ = other.default_;
    mandatory_ = other.mandatory_;
    deprecated_ = other.deprecated_;
    return *this;
  }

  operator T() const {
    if (deprecated_) {
      LOG(WARNING) << "Config option '" << name_
                   << "' is deprecated and will be removed in future releases";
    }
    return value_.value();
  }

  void CheckMandatory() const {
    if (!changed_)
      throw std::runtime_error("Mandatory config option " + name_ + " has not been set.");
  }

 protected:
  ~ConfigValueBase() = default;

  // Looks up the option's key in its map node; without an entry the option keeps its
  // value. A value of the wrong kind throws std::invalid_argument naming the key, the value and
  // what the key takes (an enum's own reader names the valid words), and leaves the option as
  // it was.
  void ParseValue(YAML::Node& node) {
    std::optional<T> parsed;
    if constexpr (std::is_enum_v<T>) {
      const std::optional<std::string> text =
          config_internal::EntryValue<std::string>(node, yaml_key_, ConfigValueKind<T>());
      if (!text) return;
      std::istringstream stream(*text);
      T result{};
      stream >> result;
      parsed = result;
    } else {
      parsed = config_internal::EntryValue<T>(node, yaml_key_, ConfigValueKind<T>());
      if (!parsed) return;
    }
    value_ = std::move(parsed);
    changed_ = true;
    config_internal::RemoveEntry(node, yaml_key_);
  }

  std::string Line(int indent) const {
    return std::string(indent, ' ') + name_ + " = " + ConfigValueText(value_.value()) +
           (changed_ ? " *" : "") + "\n";
  }

 private:
  ConfigOptionContainer* container_;
  std::optional<T> value_;
  bool changed_;
  std::string name_;
  std::string yaml_key_;
  std::string description_;
  std::optional<T> default_;
  bool mandatory_;
  bool deprecated_;
};

// An option of type bool, int, unsigned int or std::string.
template <typename T>
class ConfigOption final : public ConfigValueBase<T> {
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> ||
                    std::is_same_v<T, unsigned int> || std::is_same_v<T, std::string>,
                "ConfigOption holds bool, int, unsigned int or std::string");

 public:
  using ConfigValueBase<T>::ConfigValueBase;
  ConfigOption& operator=(const ConfigOption&) = default;

  void ParseYaml(YAML::Node& node) override { this->ParseValue(node); }
  std::string ToString(int indent) const override { return this->Line(indent); }
};

// An option of an enum type with operator>> and operator<< in the enum's namespace.
template <typename E>
class ConfigOptionEnum final : public ConfigValueBase<E> {
  static_assert(std::is_enum_v<E>, "ConfigOptionEnum holds an enum");

 public:
  using ConfigValueBase<E>::ConfigValueBase;
  ConfigOptionEnum& operator=(const ConfigOptionEnum&) = default;

  void ParseYaml(YAML::Node& node) override { this->ParseValue(node); }
  std::string ToString(int indent) const override { return this->Line(indent); }
};

}  // namespace nyra
