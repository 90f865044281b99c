/*
 * Decodes geosite and geoip lists in two passes over the same protobuf wire bytes. Decode moves
 * the bytes into the list, and Decoder::Top walks them once, running the record decoders with a
 * null output so that they only validate, and keeps a view and a record count per category.
 * ForEachDomain and ForEachCIDR later walk one category's view with the same decoders, this time
 * filling a record. They ignore errors because of the first pass, so both passes must apply the
 * same checks to the same fields. The encode functions write the same layout.
 */
#include "matcher/v2data.h"

namespace tarnwick::matcher::v2data {

using base::Error;

namespace {

// Next and skipGroup call each other once per nesting level, so this bounds the stack that nested
// group tags in the input can use. A group at depth 64 is still accepted, one at depth 65 is an
// error.
constexpr int kMaxGroupDepth = 64;

enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// One decoded field: its number and wire type, and its value (varint or length-delimited bytes).
struct Field {
  std::uint32_t number = 0;
  std::uint32_t wire = 0;
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// A cursor over one message. pos_ never passes s_.size(): Varint and Take check before they move
// it, and the subtraction in Take relies on that.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ >= s_.size(); }

  Error Varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= s_.size()) return Error::New("geo data: truncated varint");
      const auto b = static_cast<std::uint8_t>(s_[pos_++]);
      // Seven payload bits per byte, lowest group first: the bytes ac 02 give 0x2c | (2 << 7) =
      // 300. At the tenth byte the shift is 63, so only its lowest bit still fits.
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return {};
    }
    return Error::New("geo data: varint longer than 10 bytes");
  }

  Error Take(std::uint64_t n, std::string_view& out) {
    // Compares with the bytes left instead of computing pos_ + n, which could wrap around for a
    // huge n read from the input.
    if (n > s_.size() - pos_) return Error::New("geo data: field length overruns the message");
    out = s_.substr(pos_, n);
    pos_ += n;
    return {};
  }

  // The next field. Fixed-width and group fields are skipped over and reported with empty bytes.
  Error Next(Field& f, int depth = 0) {
    std::uint64_t tag = 0;
    if (auto err = Varint(tag)) return err;
    // A tag is the field number times 8 plus the wire type: 0x12 is field 2, length-delimited. The
    // 32-bit limit keeps field numbers below 2^29 and the casts below lossless.
    if (tag > 0xffffffffu) return Error::New("geo data: field tag out of range");
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wire = static_cast<std::uint32_t>(tag & 7);
    // forEachField reuses one Field for its whole walk, so the previous field's value has to be
    // cleared here.
    f.varint = 0;
    f.bytes = {};
    if (f.number == 0) return Error::New("geo data: invalid field number 0");
    switch (f.wire) {
      case kVarint:
        return Varint(f.varint);
      case kFixed64:
        // Consumed to keep the walk in step. The decoders below act on kVarint and kLen alone, so
        // these bytes go unread.
        return Take(8, f.bytes);
      case kFixed32:
        return Take(4, f.bytes);
      case kLen: {
        std::uint64_t n = 0;
        if (auto err = Varint(n)) return err;
        return Take(n, f.bytes);
      }
      case kStartGroup:
        return skipGroup(f.number, depth + 1);
      case kEndGroup:
        // skipGroup takes end tags itself before it calls Next, so one that arrives here has no
        // open group.
        return Error::New("geo data: unexpected end of group");
      default:
        return base::Errorf("geo data: invalid wire type {}", f.wire);
    }
  }

 private:
  // Consumes everything up to the end tag of the group whose start tag Next has just read. Fields
  // inside are parsed for their length and dropped; an inner group recurses through Next, which
  // adds one to depth.
  Error skipGroup(std::uint32_t number, int depth) {
    if (depth > kMaxGroupDepth) return Error::New("geo data: groups nested too deeply");
    for (;;) {
      if (Done()) return Error::New("geo data: unterminated group");
      const std::size_t start = pos_;
      std::uint64_t tag = 0;
      if (auto err = Varint(tag)) return err;
      if ((tag & 7) == kEndGroup) {
        if ((tag >> 3) != number) return Error::New("geo data: mismatched end of group");
        return {};
      }
      // Not an end tag: step back and let Next read the tag again with its own checks.
      pos_ = start;
      Field inner;
      if (auto err = Next(inner, depth)) return err;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Calls f for every field of msg; the first error (of the wire format or of f) ends the walk.
template <typename F>
Error forEachField(std::string_view msg, F&& f) {
  Reader r(msg);
  Field field;
  // An empty msg runs no iteration and counts as success. The Field is overwritten on each turn,
  // so f must copy what it wants to keep; the views in it point into msg.
  while (!r.Done()) {
    if (auto err = r.Next(field)) return err;
    if (auto err = f(field)) return err;
  }
  return {};
}

Error checkString(std::string_view s) {
  if (!ValidUTF8(s)) return Error::New("geo data: string field contains invalid UTF-8");
  return {};
}

// Fields with a known number but an unexpected wire type are treated like unknown fields.
Error decodeAttribute(std::string_view msg, Domain_Attribute* out) {
  // With a null out the same walk only validates, which is how the indexing pass runs it. A
  // repeated field overwrites the earlier one.
  return forEachField(msg, [&](const Field& f) -> Error {
    if (f.number == 1 && f.wire == kLen) {
      if (auto err = checkString(f.bytes)) return err;
      if (out) out->key = f.bytes;
    } else if (f.number == 2 && f.wire == kVarint) {
      if (out) {
        // Setting one kind of value clears the other: int 5 followed by bool 1 ends with
        // has_bool_value set and int_value back at 0.
        out->has_bool_value = true;
        out->bool_value = f.varint != 0;
        out->has_int_value = false;
        out->int_value = 0;
      }
    } else if (f.number == 3 && f.wire == kVarint) {
      if (out) {
        out->has_int_value = true;
        out->int_value = static_cast<std::int64_t>(f.varint);
        out->has_bool_value = false;
        out->bool_value = false;
      }
    }
    return {};
  });
}

Error decodeDomain(std::string_view msg, Domain* out) {
  return forEachField(msg, [&](const Field& f) -> Error {
    if (f.number == 1 && f.wire == kVarint) {
      // A negative number arrives as a ten-byte varint. Keeping the low 32 bits restores it:
      // 0xffffffffffffffff becomes -1.
      if (out) out->type = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.varint));
    } else if (f.number == 2 && f.wire == kLen) {
      if (auto err = checkString(f.bytes)) return err;
      if (out) out->value = f.bytes;
    } else if (f.number == 3 && f.wire == kLen) {
      if (out) {
        out->attribute.emplace_back();
        // The pointer into the vector is used at once, before another emplace_back can move the
        // elements.
        return decodeAttribute(f.bytes, &out->attribute.back());
      }
      // Attributes are walked even without an output, so that a malformed one already fails the
      // indexing pass.
      return decodeAttribute(f.bytes, nullptr);
    }
    return {};
  });
}

Error decodeCIDR(std::string_view msg, CIDR* out) {
  return forEachField(msg, [&](const Field& f) -> Error {
    if (f.number == 1 && f.wire == kLen) {
      // These are raw address bytes and not text, hence no UTF-8 check. Their length is not
      // checked here either.
      if (out) out->ip = f.bytes;
    } else if (f.number == 2 && f.wire == kVarint) {
      if (out) out->prefix = static_cast<std::uint32_t>(f.varint);
    }
    return {};
  });
}

}  // namespace

// Builds the indexes; a friend of the list and entry classes.
class Decoder {
 public:
  // Keeps the category's message as body_, and validates and counts its domain records without
  // storing them. The counting condition must stay the same as in ForEachDomain, because domain()
  // reserves from this count.
  static Error Site(std::string_view msg, GeoSite& out) {
    out.body_ = msg;
    return forEachField(msg, [&](const Field& f) -> Error {
      if (f.number == 1 && f.wire == kLen) {
        if (auto err = checkString(f.bytes)) return err;
        out.country_code_ = f.bytes;
      } else if (f.number == 2 && f.wire == kLen) {
        if (auto err = decodeDomain(f.bytes, nullptr)) return err;
        ++out.domain_count_;
      }
      return {};
    });
  }

  static Error IP(std::string_view msg, GeoIP& out) {
    out.body_ = msg;
    return forEachField(msg, [&](const Field& f) -> Error {
      if (f.number == 1 && f.wire == kLen) {
        if (auto err = checkString(f.bytes)) return err;
        out.country_code_ = f.bytes;
      } else if (f.number == 2 && f.wire == kLen) {
        if (auto err = decodeCIDR(f.bytes, nullptr)) return err;
        ++out.cidr_count_;
      }
      return {};
    });
  }

  template <typename List, typename Entry, typename DecodeEntry>
  static base::Result<std::shared_ptr<const List>> Top(std::string data, DecodeEntry decodeEntry) {
    auto list = std::make_shared<List>();
    // The bytes must reach their final place before the walk, because the entries hold views into
    // data_. Moving a short string can copy its characters to a new address, which would leave
    // earlier views dangling.
    list->data_ = std::move(data);
    Error err = forEachField(list->data_, [&](const Field& f) -> Error {
      if (f.number != 1 || f.wire != kLen) return {};
      Entry e;
      if (auto err = decodeEntry(f.bytes, e)) return err;
      list->entry_.push_back(e);
      return {};
    });
    // The partly filled list is released here together with its bytes, so the caller gets either a
    // complete index or an error.
    if (err) return base::Fail(err);
    list->entry_.shrink_to_fit();
    return std::shared_ptr<const List>(std::move(list));
  }
};

void GeoSite::ForEachDomain(const std::function<bool(const Domain&)>& f) const {
  bool more = true;
  Domain d;
  // The body was checked when the list was decoded, so no error can come up here.
  (void)forEachField(body_, [&](const Field& field) -> Error {
    // Once f has returned false, the walk still steps over the remaining fields but decodes no
    // record and does not call f again.
    if (!more || field.number != 2 || field.wire != kLen) return {};
    // Decoding sets only the fields that are present and appends attributes, so without this reset
    // a record would inherit from the one before. f sees the same object each time and must copy
    // it to keep it.
    d = Domain{};
    (void)decodeDomain(field.bytes, &d);
    more = f(d);
    return {};
  });
}

std::vector<Domain> GeoSite::domain() const {
  std::vector<Domain> out;
  out.reserve(domain_count_);
  ForEachDomain([&](const Domain& d) {
    out.push_back(d);
    return true;
  });
  return out;
}

void GeoIP::ForEachCIDR(const std::function<bool(const CIDR&)>& f) const {
  bool more = true;
  CIDR c;
  (void)forEachField(body_, [&](const Field& field) -> Error {
    if (!more || field.number != 2 || field.wire != kLen) return {};
    // A record without a prefix field has to read as 0, not as the previous record's prefix.
    c = CIDR{};
    (void)decodeCIDR(field.bytes, &c);
    more = f(c);
    return {};
  });
}

std::vector<CIDR> GeoIP::cidr() const {
  std::vector<CIDR> out;
  out.reserve(cidr_count_);
  ForEachCIDR([&](const CIDR& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

base::Result<std::shared_ptr<const GeoSiteList>> GeoSiteList::Decode(std::string data) {
  return Decoder::Top<GeoSiteList, GeoSite>(std::move(data), &Decoder::Site);
}

base::Result<std::shared_ptr<const GeoIPList>> GeoIPList::Decode(std::string data) {
  return Decoder::Top<GeoIPList, GeoIP>(std::move(data), &Decoder::IP);
}

// Assembles each sequence into cp and then range-checks it: e2 82 ac gives 2, then 130, then 8364,
// which is U+20AC. An empty view is valid.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (c0, c1) or beyond U+10FFFF (f5..ff)
    }
    // The sequence takes n + 1 bytes including the lead, which must be known before the loop reads
    // p[i].
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Two-byte forms need no test, since the smallest accepted lead, c2, already yields 0x80. e0
    // 80 80 gives 0 and fails here.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;  // overlong
    if (cp >= 0xd800 && cp <= 0xdfff) return false;                        // surrogate
    // The lead f4 does not settle the upper limit by itself: f4 90 80 80 gives 0x110000.
    if (cp > 0x10ffff) return false;
    p += n + 1;
  }
  return true;
}

namespace encode {

namespace {
// The low seven bits go first, with the top bit set while more bytes follow: 300 becomes ac 02.
// Zero still writes one byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
}  // namespace

std::string Bytes(std::uint32_t field, std::string_view payload) {
  std::string out;
  putVarint(out, (static_cast<std::uint64_t>(field) << 3) | kLen);
  putVarint(out, payload.size());
  out.append(payload);
  return out;
}

std::string Varint(std::uint32_t field, std::uint64_t v) {
  std::string out;
  putVarint(out, (static_cast<std::uint64_t>(field) << 3) | kVarint);
  putVarint(out, v);
  return out;
}

// Type 0 is not written, since a decoded record starts out as Domain_Plain. Each attribute key
// becomes a nested message with its bool value set to true.
std::string Domain(std::int32_t type, std::string_view value, const std::vector<std::string>& attribute_keys) {
  std::string out;
  // A negative enum number goes on the wire as its 64-bit two's complement.
  if (type != 0) out += Varint(1, static_cast<std::uint64_t>(static_cast<std::int64_t>(type)));
  out += Bytes(2, value);
  for (const auto& k : attribute_keys) out += Bytes(3, Bytes(1, k) + Varint(2, 1));
  return out;
}

// The elements of domains are already encoded records and are wrapped as they are.
std::string GeoSite(std::string_view country_code, const std::vector<std::string>& domains) {
  std::string out = Bytes(1, country_code);
  for (const auto& d : domains) out += Bytes(2, d);
  return out;
}

std::string GeoSiteList(const std::vector<std::string>& sites) {
  std::string out;
  for (const auto& s : sites) out += Bytes(1, s);
  return out;
}

std::string CIDR(std::string_view ip, std::uint32_t prefix) {
  std::string out = Bytes(1, ip);
  // Prefix 0 can be left out because a decoded CIDR starts from 0.
  if (prefix != 0) out += Varint(2, prefix);
  return out;
}

std::string GeoIP(std::string_view country_code, const std::vector<std::string>& cidrs) {
  return GeoSite(country_code, cidrs);  // the same layout: 1 = code, 2 = repeated records
}

std::string GeoIPList(const std::vector<std::string>& ips) { return GeoSiteList(ips); }

}  // namespace encode

}  // namespace tarnwick::matcher::v2data
