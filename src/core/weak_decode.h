// A weakly typed decoder from YAML settings maps onto settings records.
//
// A record lists its fields once, by YAML key:
//
//   struct Args {
//     std::uint32_t MaximumTTL = 0;
//     static const core::FieldTable<Args>& Fields() {
//       static const core::FieldTable<Args> t{{"maximum_ttl", &Args::MaximumTTL}};
//       return t;
//     }
//   };
//   base::Error err = core::WeakDecode(node, args);
//
// Scalars convert into one another where the value allows ("5" -> 5, 1 -> true, true -> "1"), a
// single value is accepted where a list is expected, and records, lists and maps nest. A key that
// names no field is an error. Other field types take part by declaring, in their own namespace,
// `base::Error WeakConvert(const YAML::Node&, T&)`.
#pragma once

#include <yaml-cpp/yaml.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::core {

template <typename T>
class FieldTable;

// A settings record: a type that lists its fields in a FieldTable.
template <typename T>
concept Record = requires {
  { T::Fields() } -> std::same_as<const FieldTable<T>&>;
};

// The name used for a node's kind in error texts ("text", "list", "mapping", "null").
std::string_view KindName(const YAML::Node& n);

// Scalar conversions. A null node leaves the target as it is.
base::Error WeakConvert(const YAML::Node& n, std::string& out);
base::Error WeakConvert(const YAML::Node& n, bool& out);
base::Error WeakConvert(const YAML::Node& n, double& out);
base::Error WeakConvert(const YAML::Node& n, YAML::Node& out);

namespace weak_detail {
base::Error ConvertSigned(const YAML::Node& n, std::int64_t min, std::int64_t max, std::int64_t& out);
base::Error ConvertUnsigned(const YAML::Node& n, std::uint64_t max, std::uint64_t& out);
}  // namespace weak_detail

template <std::integral I>
requires(!std::same_as<I, bool>) base::Error WeakConvert(const YAML::Node& n, I& out) {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    if (auto err = weak_detail::ConvertSigned(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), v))
      return err;
    if (n.IsDefined() && !n.IsNull()) out = static_cast<I>(v);
  } else {
    std::uint64_t v = 0;
    if (auto err = weak_detail::ConvertUnsigned(n, std::numeric_limits<I>::max(), v)) return err;
    if (n.IsDefined() && !n.IsNull()) out = static_cast<I>(v);
  }
  return {};
}

template <typename V>
base::Error WeakConvert(const YAML::Node& n, std::vector<V>& out);
template <typename V>
base::Error WeakConvert(const YAML::Node& n, std::map<std::string, V>& out);
template <typename V>
base::Error WeakConvert(const YAML::Node& n, std::optional<V>& out);
template <Record R>
base::Error WeakConvert(const YAML::Node& n, R& out);

// The fields of a settings record, by YAML key.
template <typename T>
class FieldTable {
 public:
  struct Entry {
    template <typename V>
    Entry(std::string_view k, V T::*member)
        : key(k), set([member](const YAML::Node& n, T& t) { return WeakConvert(n, t.*member); }) {}
    std::string_view key;
    std::function<base::Error(const YAML::Node&, T&)> set;
  };

  FieldTable(std::initializer_list<Entry> entries) : entries_(entries) {}

  base::Error Decode(const YAML::Node& settings, T& target) const {
    if (!settings.IsDefined() || settings.IsNull()) return {};
    if (!settings.IsMap()) return base::Errorf("settings should be a mapping, got {}", KindName(settings));
    // Unknown keys are reported before anything is converted, all of them at once.
    std::string unknown;
    for (const auto& kv : settings) {
      if (!kv.first.IsScalar() || !find(kv.first.Scalar())) {
        if (!unknown.empty()) unknown.append(", ");
        unknown.append(kv.first.IsScalar() ? kv.first.Scalar() : std::string(KindName(kv.first)));
      }
    }
    if (!unknown.empty()) return base::Errorf("invalid keys: {}", unknown);
    for (const auto& kv : settings) {
      const std::string& key = kv.first.Scalar();
      if (auto err = find(key)->set(kv.second, target)) return base::Wrapf(err, "'{}': ", key);
    }
    return {};
  }

 private:
  const Entry* find(std::string_view key) const {
    for (const auto& e : entries_) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
  std::vector<Entry> entries_;
};

// Decodes the settings map onto target; fields whose keys are absent keep their values.
template <Record T>
base::Error WeakDecode(const YAML::Node& settings, T& target) {
  return T::Fields().Decode(settings, target);
}

template <typename V>
base::Error WeakConvert(const YAML::Node& n, std::vector<V>& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  std::vector<V> items;
  if (n.IsSequence()) {
    items.reserve(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
      V v{};
      if (auto err = WeakConvert(n[i], v)) return base::Wrapf(err, "[{}]: ", i);
      items.push_back(std::move(v));
    }
  } else {
    // A single value where a list is expected is a list of one.
    V v{};
    if (auto err = WeakConvert(n, v)) return err;
    items.push_back(std::move(v));
  }
  out = std::move(items);
  return {};
}

template <typename V>
base::Error WeakConvert(const YAML::Node& n, std::map<std::string, V>& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsMap()) return base::Errorf("expected a mapping, got {}", KindName(n));
  std::map<std::string, V> items;
  for (const auto& kv : n) {
    std::string key;
    if (auto err = WeakConvert(kv.first, key)) return base::Wrapf(err, "key: ");
    V v{};
    if (auto err = WeakConvert(kv.second, v)) return base::Wrapf(err, "'{}': ", key);
    items.insert_or_assign(std::move(key), std::move(v));
  }
  out = std::move(items);
  return {};
}

template <typename V>
base::Error WeakConvert(const YAML::Node& n, std::optional<V>& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  V v{};
  if (auto err = WeakConvert(n, v)) return err;
  out = std::move(v);
  return {};
}

template <Record R>
base::Error WeakConvert(const YAML::Node& n, R& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsMap()) return base::Errorf("expected a mapping, got {}", KindName(n));
  return WeakDecode(n, out);
}

}  // namespace tarnwick::core
