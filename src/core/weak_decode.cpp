#include "core/weak_decode.h"

#include <charconv>
#include <cmath>

namespace tarnwick::core {

namespace {

// YAML's boolean words, as YAML 1.2 reads them in plain scalars.
std::optional<bool> yamlBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The words a text setting may use for a boolean.
std::optional<bool> textBool(std::string_view s) {
  if (auto b = yamlBool(s)) return b;
  if (s == "1" || s == "t" || s == "T") return true;
  if (s == "0" || s == "f" || s == "F") return false;
  return std::nullopt;
}

bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

base::Error notScalar(const YAML::Node& n, std::string_view want) {
  return base::Errorf("expected {}, got {}", want, KindName(n));
}

// An integer literal: optional sign, then decimal or 0x / 0o / 0b digits.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Integer> parseInteger(std::string_view s) {
  Integer r;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    r.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r.magnitude, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return r;
}

std::optional<double> parseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

// Reads a scalar as a number for an integer field: integer literals, booleans, whole floats.
// The result is a sign and a magnitude so that the full unsigned 64-bit range survives.
base::Result<Integer> scalarInteger(const YAML::Node& n, std::string_view want) {
  if (!n.IsScalar()) return base::Fail(notScalar(n, want));
  const std::string& s = n.Scalar();
  if (s.empty()) return Integer{};
  if (auto b = yamlBool(s)) return Integer{false, *b ? 1u : 0u};
  if (auto i = parseInteger(s)) return *i;
  if (auto d = parseFloat(s); d && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 1.8446744073709552e19) {
    return Integer{*d < 0, static_cast<std::uint64_t>(std::fabs(*d))};
  }
  return base::Fail(base::Errorf("cannot parse \"{}\" as {}", s, want));
}

}  // namespace

std::string_view KindName(const YAML::Node& n) {
  if (!n.IsDefined()) return "undefined";
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Scalar:
      return "text";
    case YAML::NodeType::Sequence:
      return "list";
    case YAML::NodeType::Map:
      return "mapping";
    default:
      return "undefined";
  }
}

base::Error WeakConvert(const YAML::Node& n, std::string& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return notScalar(n, "a text");
  // A YAML boolean written into a text field reads as "1" or "0".
  if (isPlain(n)) {
    if (auto b = yamlBool(n.Scalar())) {
      // One character assigned, not a literal: g++ 12 -O3 flags the literal assignment with a
      // false -Wrestrict.
      out.assign(1, *b ? '1' : '0');
      return {};
    }
  }
  out = n.Scalar();
  return {};
}

base::Error WeakConvert(const YAML::Node& n, bool& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return notScalar(n, "a boolean");
  const std::string& s = n.Scalar();
  if (s.empty()) {
    out = false;
    return {};
  }
  if (auto b = textBool(s)) {
    out = *b;
    return {};
  }
  if (auto i = parseInteger(s)) {
    out = i->magnitude != 0;
    return {};
  }
  if (auto d = parseFloat(s)) {
    out = *d != 0;
    return {};
  }
  return base::Errorf("cannot parse \"{}\" as a boolean", s);
}

base::Error WeakConvert(const YAML::Node& n, double& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  if (!n.IsScalar()) return notScalar(n, "a number");
  const std::string& s = n.Scalar();
  if (s.empty()) {
    out = 0;
    return {};
  }
  if (auto b = yamlBool(s)) {
    out = *b ? 1 : 0;
    return {};
  }
  if (auto i = parseInteger(s)) {
    out = i->negative ? -static_cast<double>(i->magnitude) : static_cast<double>(i->magnitude);
    return {};
  }
  if (auto d = parseFloat(s)) {
    out = *d;
    return {};
  }
  return base::Errorf("cannot parse \"{}\" as a number", s);
}

base::Error WeakConvert(const YAML::Node& n, YAML::Node& out) {
  out = n;
  return {};
}

namespace weak_detail {

base::Error ConvertSigned(const YAML::Node& n, std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  auto i = scalarInteger(n, "an integer");
  if (!i) return i.error();
  // Compare magnitudes in unsigned arithmetic: -min does not fit an int64 for the int64 type.
  const std::uint64_t limit =
      i->negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  if (i->magnitude > limit) return base::Errorf("\"{}\" overflows the field (range {}..{})", n.Scalar(), min, max);
  out = i->negative ? static_cast<std::int64_t>(0 - i->magnitude) : static_cast<std::int64_t>(i->magnitude);
  return {};
}

base::Error ConvertUnsigned(const YAML::Node& n, std::uint64_t max, std::uint64_t& out) {
  if (!n.IsDefined() || n.IsNull()) return {};
  auto i = scalarInteger(n, "an unsigned integer");
  if (!i) return i.error();
  if (i->negative && i->magnitude != 0)
    return base::Errorf("\"{}\" is negative, expected an unsigned integer", n.Scalar());
  if (i->magnitude > max) return base::Errorf("\"{}\" overflows the field (at most {})", n.Scalar(), max);
  out = i->magnitude;
  return {};
}

}  // namespace weak_detail
}  // namespace tarnwick::core
