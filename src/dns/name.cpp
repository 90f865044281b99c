// Domain names: presentation form <-> uncompressed wire form.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dns/msg.h"

namespace tarnwick::dns {

namespace {

constexpr std::size_t kMaxNameWire = 255;
// The error texts in FromText and closeLabel spell out 63 and 255, so they have to change along
// with these constants.
constexpr std::size_t kMaxLabel = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint8_t lower(std::uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c + 32) : c; }

}  // namespace

// Builds the wire form in one pass: each label starts with a placeholder length byte, its bytes
// are appended, and closeLabel fills in the length once the label ends. "ab.c" and "ab.c." both
// give 2 'a' 'b' 1 'c' 0.
Result<Name> Name::FromText(std::string_view text) {
  if (text.empty()) return base::Fail(Error::New("dns: empty domain name"));
  // The loop would reject a lone dot as an empty label, so the root is handled first.
  if (text == ".") return Name();

  auto badEscape = [&] { return base::Fail(base::Errorf("dns: bad escape in domain name \"{}\"", text)); };
  std::string wire;
  // Each separating dot turns into a length byte, and escapes only shrink; the two extra bytes are
  // the first length byte and the closing zero.
  wire.reserve(text.size() + 2);
  std::size_t label_start = 0;  // index in wire of the current label's length byte
  std::size_t label_len = 0;
  wire.push_back('\0');

  auto closeLabel = [&]() -> Error {
    // Catches a leading dot and two dots in a row, as in "a..b".
    if (label_len == 0) return base::Errorf("dns: empty label in domain name \"{}\"", text);
    if (label_len > kMaxLabel) return base::Errorf("dns: label longer than 63 bytes in domain name \"{}\"", text);
    wire[label_start] = static_cast<char>(label_len);
    return {};
  };

  bool qualified = false;  // the text ended in an unescaped dot
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '.') {
      if (auto err = closeLabel()) return base::Fail(err);
      // A final dot must not open another label, or the closeLabel after the loop would find it
      // empty.
      if (++i == n) {
        qualified = true;
        break;
      }
      label_start = wire.size();
      label_len = 0;
      wire.push_back('\0');
      continue;
    }
    std::uint8_t b = static_cast<std::uint8_t>(c);
    if (c == '\\') {
      if (i + 1 >= n) return badEscape();
      if (isDigit(text[i + 1])) {
        if (i + 3 >= n || !isDigit(text[i + 2]) || !isDigit(text[i + 3])) return badEscape();
        // Exactly three decimal digits make one byte: \065 gives 65, while \256 is refused by the
        // range check.
        int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return badEscape();
        b = static_cast<std::uint8_t>(v);
        i += 4;
      } else {
        // An escaped dot lands here as label data, because the separator test above sees only the
        // backslash.
        b = static_cast<std::uint8_t>(text[i + 1]);
        i += 2;
      }
    } else {
      ++i;
    }
    wire.push_back(static_cast<char>(b));
    ++label_len;
    // The extra one leaves room for the closing zero, so at most 254 bytes may stand here.
    if (wire.size() + 1 > kMaxNameWire) {
      return base::Fail(base::Errorf("dns: domain name \"{}\" longer than 255 bytes", text));
    }
  }
  if (!qualified) {
    if (auto err = closeLabel()) return base::Fail(err);
  }
  wire.push_back('\0');
  if (wire.size() > kMaxNameWire) {
    return base::Fail(base::Errorf("dns: domain name \"{}\" longer than 255 bytes", text));
  }
  return Name(std::string_view(wire));
}

void Name::AppendString(std::string& out) const {
  // The loop below writes nothing for the root, which still needs its single dot.
  if (IsRoot()) {
    out.push_back('.');
    return;
  }
  const auto* w = reinterpret_cast<const std::uint8_t*>(data());
  std::size_t n = WireLen();
  std::size_t i = 0;
  while (i < n && w[i] != 0) {
    std::size_t len = w[i];
    std::size_t end = i + 1 + len;
    if (end > n) end = n;  // cannot happen for a valid name; stay in bounds regardless
    for (std::size_t j = i + 1; j < end; ++j) {
      std::uint8_t c = w[j];
      if (NeedsEscape(c)) {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        // Three digits are written even for small values, since FromText accepts no fewer: a space
        // becomes \032.
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + (c / 10) % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    i = end;
  }
}

std::string Name::String() const {
  std::string s;
  s.reserve(WireLen() + 1);
  AppendString(s);
  return s;
}

int Name::LabelCount() const {
  int count = 0;
  std::size_t i = 0;
  while (i < WireLen() && data()[i] != 0) {
    ++count;
    i += 1 + static_cast<std::uint8_t>(data()[i]);
  }
  return count;
}

bool Name::EqualFold(const Name& o) const {
  if (WireLen() != o.WireLen()) return false;
  // Most names compared are the same bytes (an answer's question echoes the query's).
  if (std::memcmp(data(), o.data(), WireLen()) == 0) return true;
  // Length bytes go through lower() too. That is harmless, as they are at most 63 and 'A' is 65.
  for (std::size_t i = 0; i < WireLen(); ++i) {
    if (lower(static_cast<std::uint8_t>(data()[i])) != lower(static_cast<std::uint8_t>(o.data()[i]))) return false;
  }
  return true;
}

}  // namespace tarnwick::dns
