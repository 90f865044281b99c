// Unpacking, packing, truncation and reply headers of DNS messages.
#include "dns/msg.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace tarnwick::dns {

namespace {

constexpr std::size_t kHeaderLen = 12;
constexpr std::size_t kMaxNameWire = 255;
// Room for the RDATA of any name-bearing type once its names are expanded: NAPTR is the largest
// (4 fixed bytes, three character strings of up to 256 bytes, one name).
constexpr std::size_t kMaxExpandedRdata = 4 + 3 * 256 + kMaxNameWire;

// Where the names sit inside the RDATA of the types whose names we decompress: `prefix` fixed
// bytes, `strings` character strings, `names` names, then exactly `suffix` fixed bytes.
struct RdataLayout {
  std::uint8_t prefix = 0;
  std::uint8_t strings = 0;
  std::uint8_t names = 0;
  std::uint8_t suffix = 0;
  bool compressible = false;  // names may be compressed on pack
};

std::optional<RdataLayout> layoutOf(std::uint16_t type) {
  switch (type) {
    case TypeNS:
    case TypeMD:
    case TypeMF:
    case TypeCNAME:
    case TypeMB:
    case TypeMG:
    case TypeMR:
    case TypePTR:
      return RdataLayout{0, 0, 1, 0, true};
    case TypeSOA:
      return RdataLayout{0, 0, 2, 20, true};
    case TypeMINFO:
      return RdataLayout{0, 0, 2, 0, true};
    case TypeMX:
      return RdataLayout{2, 0, 1, 0, true};
    case TypeDNAME:
      return RdataLayout{0, 0, 1, 0, false};
    case TypeRP:
      return RdataLayout{0, 0, 2, 0, false};
    case TypeAFSDB:
    case TypeRT:
    case TypeKX:
      return RdataLayout{2, 0, 1, 0, false};
    case TypePX:
      return RdataLayout{2, 0, 2, 0, false};
    case TypeSRV:
      return RdataLayout{6, 0, 1, 0, false};
    case TypeNAPTR:
      return RdataLayout{4, 3, 1, 0, false};
    default:
      return std::nullopt;
  }
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Error overflow(const char* what) { return base::Errorf("dns: overflow unpacking {}", what); }

// ---- unpacking ----

// A name read from a message: a view of the message itself when the name lies there in one piece
// (no compression pointer), else of the uncompressed copy in b.
struct NameBuf {
  std::uint8_t b[kMaxNameWire];
  const std::uint8_t* p = b;
  std::size_t n = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(p), n}; }
};

// Where a message's names are written in place (labels and the pointers ending them), in the
// order they were read. A message keeps its bytes only when every pointer in it leads to such bytes
// alone: one that leads into a TTL or the header would make a name change when those are rewritten
// in place. Past kMax runs the map gives up and counts the message unsafe (it is then decoded at
// once, which is always correct).
class NameMap {
 public:
  void mark(std::size_t from, std::size_t to) {
    if (n_ == kMax) {
      safe = false;
      return;
    }
    runs_[n_++] = {static_cast<std::uint16_t>(from), static_cast<std::uint16_t>(to)};
  }
  // Most pointers lead into the question, the first run.
  void check(std::size_t from, std::size_t to) {
    for (std::size_t i = 0; i < n_; ++i) {
      if (from >= runs_[i].from && from < runs_[i].to) {
        safe = safe && to <= runs_[i].to;
        return;
      }
    }
    safe = false;
  }
  bool safe = true;
  static constexpr std::size_t kMaxLen = 65536;  // offsets fit 16 bits

 private:
  static constexpr std::size_t kMax = 128;
  struct run {
    std::uint16_t from, to;
  };
  std::size_t n_ = 0;
  std::array<run, kMax> runs_;
};

// Reads the possibly compressed name at `off`, whose in-place labels must end before `end`, into
// nb in uncompressed form, and moves `off` past it. A pointer must lead strictly before the start
// of the labels it follows, so every jump goes further back and the walk always ends. With a map,
// the name's bytes in place are marked and those read through pointers checked.
Error readName(std::span<const std::uint8_t> msg, std::size_t& off, std::size_t end, NameBuf& nb, const char* what,
               NameMap* map = nullptr) {
  const std::uint8_t* const m = msg.data();
  std::size_t pos = off;
  std::size_t lim = end;
  std::size_t seg_start = off;
  bool jumped = false;
  std::size_t n = 0;  // bytes of the name before pos
  for (;;) {
    // Check the labels stored in place from pos, up to and including the root label or up to the
    // pointer that ends them; then copy them in one piece, or not at all when they are the name.
    std::size_t p = pos;
    std::uint8_t c = 0;
    for (;;) {
      if (p >= lim) return overflow(what);
      c = m[p];
      if (c & 0xC0) break;
      if (p + 1 + c > lim) return overflow(what);
      if (n + (p - pos) + 1 + c > kMaxNameWire) return base::Errorf("dns: name longer than 255 bytes in {}", what);
      p += 1 + c;
      if (c == 0) break;
    }
    if (c == 0 && !jumped) {
      if (map) map->mark(pos, p);
      off = p;
      nb.p = m + pos;
      nb.n = p - pos;
      return {};
    }
    std::memcpy(nb.b + n, m + pos, p - pos);
    n += p - pos;
    if (c == 0) {
      if (map) map->check(pos, p);
      nb.p = nb.b;
      nb.n = n;
      return {};
    }
    if ((c & 0xC0) != 0xC0) return base::Errorf("dns: reserved label type 0x{:02x} in {}", c & 0xC0, what);
    if (p + 2 > lim) return overflow(what);
    if (map) {
      if (jumped) {
        map->check(pos, p + 2);
      } else if (p > pos) {
        // A name that is only a pointer (most owners) is no run of its own: no encoder points at
        // a pointer, and one that does is taken as unsafe.
        map->mark(pos, p + 2);
      }
    }
    const std::size_t target = get16(m + p) & 0x3FFF;
    if (target >= seg_start) return base::Errorf("dns: bad compression pointer in {}", what);
    if (!jumped) off = p + 2;
    jumped = true;
    seg_start = target;
    pos = target;
    lim = msg.size();
  }
}

// Validates (and, for name-bearing types, expands) the RDATA at [off, off+rdlen) into out; with
// Store clear it only validates, and out is null.
template <bool Store>
Error readRdata(std::span<const std::uint8_t> msg, std::size_t off, std::size_t rdlen, std::uint16_t type, Bytes* out,
                NameMap* map) {
  const std::size_t end = off + rdlen;
  const std::uint8_t* raw = msg.data() + off;
  // Empty RDATA stands for "delete" in dynamic updates; it is kept as it is for every type.
  if (rdlen == 0) {
    if constexpr (Store) out->clear();
    return {};
  }
  switch (type) {
    case TypeA:
      if (rdlen != 4) return base::Errorf("dns: bad rdata length {} for A record", rdlen);
      if constexpr (Store) out->assign({raw, rdlen});
      return {};
    case TypeAAAA:
      if (rdlen != 16) return base::Errorf("dns: bad rdata length {} for AAAA record", rdlen);
      if constexpr (Store) out->assign({raw, rdlen});
      return {};
    case TypeOPT: {
      std::size_t p = 0;
      while (p < rdlen) {
        if (p + 4 > rdlen) return overflow("EDNS0 option");
        std::size_t olen = get16(raw + p + 2);
        if (p + 4 + olen > rdlen) return overflow("EDNS0 option");
        p += 4 + olen;
      }
      if constexpr (Store) out->assign({raw, rdlen});
      return {};
    }
    default:
      break;
  }
  auto layout = layoutOf(type);
  if (!layout) {
    if constexpr (Store) out->assign({raw, rdlen});
    return {};
  }
  std::uint8_t expanded[kMaxExpandedRdata];
  std::size_t n = 0;
  std::size_t p = off;
  if (rdlen < layout->prefix) return overflow("rdata");
  if constexpr (Store) std::memcpy(expanded, raw, layout->prefix);
  n += layout->prefix;
  p += layout->prefix;
  for (int i = 0; i < layout->strings; ++i) {
    if (p >= end || p + 1 + msg[p] > end) return overflow("rdata");
    std::size_t slen = 1 + msg[p];
    if constexpr (Store) std::memcpy(expanded + n, msg.data() + p, slen);
    n += slen;
    p += slen;
  }
  NameBuf nb;
  for (int i = 0; i < layout->names; ++i) {
    if (auto err = readName(msg, p, end, nb, "rdata", map)) return err;
    if constexpr (Store) std::memcpy(expanded + n, nb.p, nb.n);
    n += nb.n;
  }
  if (end - p != layout->suffix) return base::Errorf("dns: bad rdata length {} for type {}", rdlen, type);
  if constexpr (Store) std::memcpy(expanded + n, msg.data() + p, layout->suffix);
  n += layout->suffix;
  if constexpr (Store) out->assign({expanded, n});
  return {};
}

// Reads count records from off into out; with Store clear it only validates them (out is null).
// The OPT records among them are counted in opts.
template <bool Store>
Error readRRs(std::span<const std::uint8_t> msg, std::size_t& off, std::size_t count, std::vector<RR>* out,
              std::size_t& opts, NameMap* map = nullptr) {
  if constexpr (Store) {
    out->clear();
    out->reserve(count);
  }
  NameBuf nb;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto err = readName(msg, off, msg.size(), nb, "record owner", map)) return err;
    if (off + 10 > msg.size()) return overflow("record header");
    const std::uint8_t* h = msg.data() + off;
    const std::uint16_t type = get16(h);
    std::size_t rdlen = get16(h + 8);
    off += 10;
    if (off + rdlen > msg.size()) return overflow("rdata");
    if (type == TypeOPT) ++opts;
    if constexpr (Store) {
      RR& rr = out->emplace_back();
      rr.name.AssignWireUnchecked(nb.view());
      rr.type = type;
      rr.klass = get16(h + 2);
      rr.ttl = get32(h + 4);
      if (auto err = readRdata<true>(msg, off, rdlen, type, &rr.rdata, nullptr)) return err;
    } else {
      if (auto err = readRdata<false>(msg, off, rdlen, type, nullptr, map)) return err;
    }
    off += rdlen;
  }
  return {};
}

// ---- packing ----

// The flags word of a header (the second 16 bits).
std::uint16_t headerFlags(const Header& h) {
  std::uint16_t f = 0;
  if (h.response) f |= 1u << 15;
  f |= static_cast<std::uint16_t>((h.opcode & 0xF) << 11);
  if (h.authoritative) f |= 1u << 10;
  if (h.truncated) f |= 1u << 9;
  if (h.recursion_desired) f |= 1u << 8;
  if (h.recursion_available) f |= 1u << 7;
  if (h.zero) f |= 1u << 6;
  if (h.authenticated_data) f |= 1u << 5;
  if (h.checking_disabled) f |= 1u << 4;
  f |= h.rcode & 0xF;
  return f;
}

enum class PackStatus { kOk, kShort, kError };

// Writes a message into a fixed buffer. With compression on it remembers where names (and each
// of their suffixes) were written, in a fixed table, and points at a byte-identical earlier copy.
class Packer {
 public:
  Packer(std::uint8_t* out, std::size_t cap, bool compress)
      : out_(out), cap_(std::min(cap, kMaxMsgSize)), compress_(compress) {}

  std::size_t Off() const { return off_; }
  bool Short() const { return short_; }
  std::uint8_t* Out() { return out_; }

  void Put8(std::uint8_t v) {
    if (!room(1)) return;
    out_[off_++] = v;
  }
  void Put16(std::uint16_t v) {
    if (!room(2)) return;
    out_[off_++] = static_cast<std::uint8_t>(v >> 8);
    out_[off_++] = static_cast<std::uint8_t>(v);
  }
  void Put32(std::uint32_t v) {
    Put16(static_cast<std::uint16_t>(v >> 16));
    Put16(static_cast<std::uint16_t>(v));
  }
  void PutBytes(const void* p, std::size_t n) {
    if (!room(n)) return;
    if (n) std::memcpy(out_ + off_, p, n);
    off_ += n;
  }

  void PutHeader(const Header& h, std::size_t qd, std::size_t an, std::size_t ns, std::size_t ar) {
    Put16(h.id);
    Put16(headerFlags(h));
    Put16(static_cast<std::uint16_t>(qd));
    Put16(static_cast<std::uint16_t>(an));
    Put16(static_cast<std::uint16_t>(ns));
    Put16(static_cast<std::uint16_t>(ar));
  }

  void SetCount(int section, std::size_t n) {
    std::size_t at = 4 + 2 * static_cast<std::size_t>(section);
    out_[at] = static_cast<std::uint8_t>(n >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(n);
  }

  void PutQuestion(const Question& q) {
    PutName(q.name.Wire(), true);
    Put16(q.qtype);
    Put16(q.qclass);
  }

  void PutRR(const RR& rr) {
    PutName(rr.name.Wire(), true);
    Put16(rr.type);
    Put16(rr.klass);
    Put32(rr.ttl);
    std::size_t len_at = off_;
    Put16(0);
    std::size_t start = off_;
    auto span = rr.rdata.span();
    auto layout = compress_ ? layoutOf(rr.type) : std::nullopt;
    if (layout && layout->compressible && !span.empty()) {
      putCompressibleRdata(span, *layout);
    } else {
      PutBytes(span.data(), span.size());
    }
    if (short_) return;
    std::size_t rdlen = off_ - start;
    out_[len_at] = static_cast<std::uint8_t>(rdlen >> 8);
    out_[len_at + 1] = static_cast<std::uint8_t>(rdlen);
  }

  // Writes a name given in uncompressed wire form, pointing at an earlier copy of its longest
  // suffix when compression is on and `compressible` holds.
  void PutName(std::string_view wire, bool compressible) {
    const auto* w = reinterpret_cast<const std::uint8_t*>(wire.data());
    if (!compress_ || !compressible) {
      PutBytes(w, wire.size());
      return;
    }
    std::array<std::uint8_t, 128> labels;  // offsets of the labels in wire
    std::size_t nlabels = 0;
    std::size_t i = 0;
    while (i < wire.size() && w[i] != 0) {
      if (nlabels == labels.size() || w[i] > 63 || i + 1 + w[i] >= wire.size()) {
        PutBytes(w, wire.size());  // not a well-formed name: write it as it is
        return;
      }
      labels[nlabels++] = static_cast<std::uint8_t>(i);
      i += 1 + w[i];
    }
    if (i + 1 != wire.size()) {
      PutBytes(w, wire.size());
      return;
    }
    const std::size_t base = off_;
    for (std::size_t l = 0; l < nlabels; ++l) {
      int at = find(w + labels[l]);
      if (at >= 0) {
        PutBytes(w, labels[l]);
        if (short_) return;
        remember(base, labels.data(), l);
        Put16(static_cast<std::uint16_t>(0xC000 | at));
        return;
      }
    }
    PutBytes(w, wire.size());
    if (short_) return;
    remember(base, labels.data(), nlabels);
  }

 private:
  bool room(std::size_t n) {
    if (short_ || off_ + n > cap_) {
      short_ = true;
      return false;
    }
    return true;
  }

  void remember(std::size_t base, const std::uint8_t* labels, std::size_t n) {
    for (std::size_t l = 0; l < n && count_ < table_.size(); ++l) {
      std::size_t pos = base + labels[l];
      if (pos > 0x3FFF) return;
      table_[count_++] = static_cast<std::uint16_t>(pos);
    }
  }

  // The offset of an earlier name in the output that equals the uncompressed suffix s byte for
  // byte, or -1.
  int find(const std::uint8_t* s) const {
    for (std::size_t e = 0; e < count_; ++e) {
      if (equalAt(table_[e], s)) return table_[e];
    }
    return -1;
  }

  bool equalAt(std::size_t o, const std::uint8_t* s) const {
    std::size_t i = 0;
    for (int hops = 0; hops < 128;) {
      if (o >= off_) return false;
      std::uint8_t c = out_[o];
      if ((c & 0xC0) == 0xC0) {
        o = get16(out_ + o) & 0x3FFF;
        ++hops;
        continue;
      }
      if (c != s[i]) return false;
      if (c == 0) return true;
      if (std::memcmp(out_ + o + 1, s + i + 1, c) != 0) return false;
      o += 1 + c;
      i += 1 + c;
    }
    return false;
  }

  void putCompressibleRdata(std::span<const std::uint8_t> rd, const RdataLayout& layout) {
    // Names in stored RDATA are uncompressed; check the layout before trusting it.
    std::array<std::size_t, 2> name_at{};
    std::array<std::size_t, 2> name_len{};
    std::size_t p = layout.prefix;
    bool ok = rd.size() >= p;
    for (int n = 0; ok && n < layout.names; ++n) {
      std::size_t start = p;
      while (p < rd.size() && rd[p] != 0 && rd[p] <= 63) p += 1 + rd[p];
      if (p >= rd.size() || rd[p] != 0 || p + 1 - start > kMaxNameWire) {
        ok = false;
        break;
      }
      ++p;
      name_at[n] = start;
      name_len[n] = p - start;
    }
    if (!ok || rd.size() - p != layout.suffix) {
      PutBytes(rd.data(), rd.size());
      return;
    }
    PutBytes(rd.data(), layout.prefix);
    for (int n = 0; n < layout.names; ++n) {
      PutName({reinterpret_cast<const char*>(rd.data() + name_at[n]), name_len[n]}, true);
    }
    PutBytes(rd.data() + p, layout.suffix);
  }

  std::uint8_t* out_;
  std::size_t cap_;
  std::size_t off_ = 0;
  bool compress_;
  bool short_ = false;
  std::array<std::uint16_t, 128> table_;
  std::size_t count_ = 0;
};

Error tooLarge() { return Error::New("dns: message too large to pack"); }

PackStatus packInto(const Msg& m, std::uint8_t* out, std::size_t cap, std::size_t& len, Error& err) {
  const auto& an = m.Answer();
  const auto& ns = m.Ns();
  const auto& ar = m.Extra();
  if (m.question.size() > 0xFFFF || an.size() > 0xFFFF || ns.size() > 0xFFFF || ar.size() > 0xFFFF) {
    err = Error::New("dns: too many records in a section to pack");
    return PackStatus::kError;
  }
  Packer p(out, cap, m.compress);
  p.PutHeader(m.hdr, m.question.size(), an.size(), ns.size(), ar.size());
  for (const auto& q : m.question) p.PutQuestion(q);
  for (const auto& rr : an) p.PutRR(rr);
  for (const auto& rr : ns) p.PutRR(rr);
  for (const auto& rr : ar) p.PutRR(rr);
  if (p.Short()) return PackStatus::kShort;
  len = p.Off();
  return PackStatus::kOk;
}

std::size_t uncompressedLen(const Msg& m) {
  std::size_t n = kHeaderLen;
  for (const auto& q : m.question) n += q.name.WireLen() + 4;
  for (const auto* sec : {&m.Answer(), &m.Ns(), &m.Extra()}) {
    for (const auto& rr : *sec) n += rr.name.WireLen() + 10 + rr.rdata.size();
  }
  return n;
}

bool hasTSIG(const Msg& m) {
  bool found = false;
  if (m.RecordsOnWire()) {
    m.ForEachWireRR([&](const WireRR& rr) { found = found || rr.type == TypeTSIG; });
    return found;
  }
  for (const auto* sec : {&m.Answer(), &m.Ns(), &m.Extra()}) {
    for (const auto& rr : *sec) {
      if (rr.type == TypeTSIG) return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(const Msg& a, const Msg& b) {
  return a.hdr == b.hdr && a.question == b.question && a.Answer() == b.Answer() && a.Ns() == b.Ns() &&
         a.Extra() == b.Extra();
}

Msg& Msg::operator=(Msg&& o) noexcept {
  if (this == &o) return *this;
  hdr = o.hdr;
  compress = o.compress;
  question = std::move(o.question);
  wire_ = std::move(o.wire_);
  recordsOff_ = o.recordsOff_;
  counts_ = o.counts_;
  onWire_ = std::exchange(o.onWire_, false);
  questionsInPlace_ = o.questionsInPlace_;
  decoded_ = std::exchange(o.decoded_, false);
  sections_ = std::move(o.sections_);
  for (auto& sec : o.sections_) sec.clear();
  o.question.clear();
  return *this;
}

std::size_t Msg::skipWireName(const std::uint8_t* m, std::size_t off) {
  // The bytes were checked when they were read: labels end at a root label or at a pointer.
  for (;;) {
    const std::uint8_t c = m[off];
    if (c == 0) return off + 1;
    if ((c & 0xC0) == 0xC0) return off + 2;
    off += 1 + c;
  }
}

void Msg::decodeRecords() const {
  const std::span<const std::uint8_t> w(wire_.data(), wire_.size());
  std::size_t off = recordsOff_;
  std::size_t opts = 0;
  // The bytes passed every check when they were read, so decoding them cannot fail.
  for (int s = 0; s < 3; ++s) (void)readRRs<true>(w, off, counts_[s], &sections_[s], opts);
  decoded_ = true;
}

void Msg::dropWire() {
  if (!decoded_) decodeRecords();
  onWire_ = false;
  decoded_ = false;
  wire_.clear();
}

void Msg::WireChanged() {
  if (!decoded_) return;
  for (auto& sec : sections_) sec.clear();
  decoded_ = false;
}

bool Msg::packsFromWire() const {
  if (!onWire_ || !questionsInPlace_) return false;
  const std::uint8_t* w = wire_.data();
  if (question.size() != get16(w + 4)) return false;
  std::size_t off = kHeaderLen;
  for (const Question& q : question) {
    const std::string_view name = q.name.Wire();
    if (off + name.size() + 4 > recordsOff_ || std::memcmp(w + off, name.data(), name.size()) != 0) return false;
    off += name.size();
    if (get16(w + off) != q.qtype || get16(w + off + 2) != q.qclass) return false;
    off += 4;
  }
  return off == recordsOff_;
}

std::optional<EdnsInfo> Msg::Edns0Info() const {
  std::optional<EdnsInfo> info;
  auto fill = [&info](std::uint16_t klass, std::uint32_t ttl) {
    info.emplace();
    info->udp_size = klass;
    info->extended_rcode = static_cast<std::uint8_t>(ttl >> 24);
    info->version = static_cast<std::uint8_t>(ttl >> 16);
    info->dnssec_ok = (ttl & 0x8000u) != 0;
  };
  if (onWire_) {
    ForEachWireRR([&](const WireRR& rr) {
      if (rr.section == 2 && rr.type == TypeOPT) fill(rr.klass, rr.ttl);
    });
  } else if (const RR* opt = IsEdns0()) {
    fill(opt->klass, opt->ttl);
  }
  return info;
}

Error Msg::UnpackFrom(std::span<const std::uint8_t> wire) { return unpackFrom(wire, false); }

Error Msg::UnpackTrusted(std::span<const std::uint8_t> wire) { return unpackFrom(wire, true); }

// The end of the records from off, walked without checks beyond staying inside the bytes; 0 when
// they do not end inside them.
std::size_t Msg::endOfRecords(std::span<const std::uint8_t> wire, std::size_t off, std::size_t records) {
  const std::uint8_t* m = wire.data();
  for (std::size_t i = 0; i < records; ++i) {
    for (;;) {
      if (off >= wire.size()) return 0;
      const std::uint8_t c = m[off];
      if (c == 0) {
        ++off;
        break;
      }
      if ((c & 0xC0) == 0xC0) {
        off += 2;
        break;
      }
      off += 1 + c;
    }
    if (off + 10 > wire.size()) return 0;
    off += 10 + get16(m + off + 8);
    if (off > wire.size()) return 0;
  }
  return off;
}

Error Msg::unpackFrom(std::span<const std::uint8_t> wire, bool trusted) {
  question.clear();
  for (auto& sec : sections_) sec.clear();
  onWire_ = false;
  decoded_ = false;
  wire_.clear();
  compress = true;
  if (wire.size() < kHeaderLen) return overflow("header");
  const std::uint8_t* h = wire.data();
  hdr.id = get16(h);
  std::uint16_t f = get16(h + 2);
  hdr.response = f & (1u << 15);
  hdr.opcode = static_cast<std::uint8_t>((f >> 11) & 0xF);
  hdr.authoritative = f & (1u << 10);
  hdr.truncated = f & (1u << 9);
  hdr.recursion_desired = f & (1u << 8);
  hdr.recursion_available = f & (1u << 7);
  hdr.zero = f & (1u << 6);
  hdr.authenticated_data = f & (1u << 5);
  hdr.checking_disabled = f & (1u << 4);
  hdr.rcode = static_cast<std::uint8_t>(f & 0xF);
  std::size_t qd = get16(h + 4), an = get16(h + 6), nsc = get16(h + 8), ar = get16(h + 10);
  // Each question takes at least 5 bytes and each record 11; counts that promise more than the
  // message holds are refused before anything is reserved.
  if (qd * 5 + (an + nsc + ar) * 11 > wire.size() - kHeaderLen) {
    return Error::New("dns: overflow unpacking message: section counts exceed its length");
  }
  std::size_t off = kHeaderLen;
  question.reserve(qd);
  NameBuf nb;
  bool inPlace = true;
  // Past the largest message there is no map, and the message is decoded at once.
  NameMap map;
  NameMap* names = wire.size() < NameMap::kMaxLen ? &map : nullptr;
  for (std::size_t i = 0; i < qd; ++i) {
    if (auto err = readName(wire, off, wire.size(), nb, "question", names)) return err;
    if (off + 4 > wire.size()) return overflow("question");
    inPlace = inPlace && nb.p != nb.b;
    Question& q = question.emplace_back();
    q.name.AssignWireUnchecked(nb.view());
    q.qtype = get16(wire.data() + off);
    q.qclass = get16(wire.data() + off + 2);
    off += 4;
  }
  const std::size_t recordsOff = off;
  bool safe = true;
  if (trusted) {
    // Bytes this process checked before: only their end is needed. Anything else is checked whole.
    off = endOfRecords(wire, off, an + nsc + ar);
    if (off == 0) return unpackFrom(wire, false);
  } else {
    // Every record is checked now, so that a message that was accepted never fails later; they are
    // decoded only when asked for.
    // A second OPT record makes the message malformed (RFC 6891 section 6.1.1): which one holds its
    // EDNS0 settings is anyone's guess, and clients reading it relayed fail on it. Only those of
    // the additional section count; one elsewhere is an odd record, passed on.
    std::size_t elsewhere = 0, opts = 0;
    for (std::size_t count : {an, nsc}) {
      if (auto err = readRRs<false>(wire, off, count, nullptr, elsewhere, names)) return err;
    }
    if (auto err = readRRs<false>(wire, off, ar, nullptr, opts, names)) return err;
    if (opts > 1) return Error::New("dns: more than one OPT record");
    safe = names && names->safe;
  }
  // Bytes after the last record are ignored, as most implementations do.
  wire_.assign(wire.data(), off);
  recordsOff_ = static_cast<std::uint32_t>(recordsOff);
  counts_ = {static_cast<std::uint16_t>(an), static_cast<std::uint16_t>(nsc), static_cast<std::uint16_t>(ar)};
  questionsInPlace_ = inPlace;
  onWire_ = true;
  // Pointers into anything but names (legal, but no encoder makes them): the bytes cannot be
  // patched safely, so the records are decoded now and the message is written anew.
  if (!safe) dropWire();
  return {};
}

Result<Msg> Msg::Unpack(std::span<const std::uint8_t> wire) {
  Msg m;
  if (auto err = m.UnpackFrom(wire)) return base::Fail(std::move(err));
  return m;
}

Result<std::span<const std::uint8_t>> Msg::PackTo(std::span<std::uint8_t> buf, std::vector<std::uint8_t>& spill) const {
  if (packsFromWire()) {
    std::uint8_t* out = buf.data();
    if (buf.size() < wire_.size()) {
      spill.resize(wire_.size());
      out = spill.data();
    }
    std::memcpy(out, wire_.data(), wire_.size());
    const std::uint16_t f = headerFlags(hdr);
    out[0] = static_cast<std::uint8_t>(hdr.id >> 8);
    out[1] = static_cast<std::uint8_t>(hdr.id);
    out[2] = static_cast<std::uint8_t>(f >> 8);
    out[3] = static_cast<std::uint8_t>(f);
    return std::span<const std::uint8_t>(out, wire_.size());
  }
  std::size_t len = 0;
  Error err;
  switch (packInto(*this, buf.data(), buf.size(), len, err)) {
    case PackStatus::kOk:
      return std::span<const std::uint8_t>(buf.data(), len);
    case PackStatus::kError:
      return base::Fail(std::move(err));
    case PackStatus::kShort:
      break;
  }
  if (buf.size() >= kMaxMsgSize) return base::Fail(tooLarge());
  // Compression never makes a message longer, so the plain length is always enough room.
  spill.resize(std::min(uncompressedLen(*this), kMaxMsgSize));
  switch (packInto(*this, spill.data(), spill.size(), len, err)) {
    case PackStatus::kOk:
      spill.resize(len);
      return std::span<const std::uint8_t>(spill.data(), len);
    case PackStatus::kError:
      spill.clear();
      return base::Fail(std::move(err));
    case PackStatus::kShort:
      break;
  }
  spill.clear();
  return base::Fail(tooLarge());
}

Result<std::vector<std::uint8_t>> Msg::Pack() const {
  std::vector<std::uint8_t> out(packsFromWire() ? wire_.size() : std::min(uncompressedLen(*this), kMaxMsgSize));
  std::vector<std::uint8_t> spill;
  auto r = PackTo(out, spill);
  if (!r) return base::Fail(r.error());
  out.resize(r->size());
  return out;
}

std::size_t Msg::Len() const {
  if (packsFromWire()) return wire_.size();
  std::size_t plain = uncompressedLen(*this);
  if (!compress) return plain;
  std::array<std::uint8_t, kMaxMsgSize> buf;
  std::size_t len = 0;
  Error err;
  if (packInto(*this, buf.data(), buf.size(), len, err) == PackStatus::kOk) return len;
  return plain;
}

RR* Msg::IsEdns0() {
  (void)Extra();  // the records handed over: the OPT found is the message's own to change
  return const_cast<RR*>(std::as_const(*this).IsEdns0());
}

const RR* Msg::IsEdns0() const {
  const auto& extra = Extra();
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->type == TypeOPT) return &*it;
  }
  return nullptr;
}

void Msg::Truncate(std::size_t size) {
  if (size < kMinMsgSize) size = kMinMsgSize;
  if (size > kMaxMsgSize) size = kMaxMsgSize;
  // Bytes that fit go out as they are.
  if (packsFromWire() && wire_.size() <= size) return;
  if (hasTSIG(*this)) return;
  if (uncompressedLen(*this) <= size) {
    // Bytes that do not fit, of records that do once written anew.
    if (onWire_) dropWire();
    return;
  }
  compress = true;
  auto& answer = Answer();
  auto& ns = Ns();
  auto& extra = Extra();

  std::optional<RR> opt;
  if (RR* o = IsEdns0()) {
    auto it = extra.begin() + (o - extra.data());
    opt = std::move(*it);
    extra.erase(it);
    std::size_t opt_len = opt->name.WireLen() + 10 + opt->rdata.size();
    size = size > opt_len ? size - opt_len : 0;
  }

  // Pack header and questions, then records while they fit; what the packer holds at each step is
  // exactly what the final compressed pack will hold, so the lengths agree.
  std::array<std::uint8_t, kMaxMsgSize> buf;
  Packer p(buf.data(), buf.size(), true);
  p.PutHeader(hdr, 0, 0, 0, 0);
  for (const auto& q : question) p.PutQuestion(q);

  // One RRset: owner, type and class alike; signatures also by the type they cover.
  constexpr std::uint16_t typeRRSIG = 46;
  auto sameRRset = [](const RR& a, const RR& b) {
    if (a.type != b.type || a.klass != b.klass || !a.name.EqualFold(b.name)) return false;
    if (a.type != typeRRSIG) return true;
    return a.rdata.size() >= 2 && b.rdata.size() >= 2 && a.rdata.data()[0] == b.rdata.data()[0] &&
           a.rdata.data()[1] == b.rdata.data()[1];
  };

  bool dropped = false;
  for (auto* sec : {&answer, &ns, &extra}) {
    std::size_t keep = 0;
    if (!dropped) {
      for (; keep < sec->size(); ++keep) {
        p.PutRR((*sec)[keep]);
        if (p.Short() || p.Off() > size) break;
      }
    }
    if (keep == sec->size()) continue;
    if (sec == &extra) {
      // Additional records are extra help, not the answer (RFC 2181 section 9, RFC 4035 section
      // 3.1.1): leaving some out sets no TC, but the RRset cut in two goes whole, so no partial
      // RRset reaches a client that will trust it. Dropping trailing records never changes the
      // length of what stays before them.
      if (!dropped) {
        const RR& cut = (*sec)[keep];
        while (keep > 0 && sameRRset((*sec)[keep - 1], cut)) --keep;
      }
    } else {
      hdr.truncated = true;
    }
    dropped = true;
    sec->erase(sec->begin() + static_cast<std::ptrdiff_t>(keep), sec->end());
  }
  if (opt) extra.push_back(std::move(*opt));
}

Msg& Msg::SetReply(const Msg& q) {
  hdr.id = q.hdr.id;
  hdr.response = true;
  hdr.opcode = q.hdr.opcode;
  if (hdr.opcode == OpcodeQuery) {
    hdr.recursion_desired = q.hdr.recursion_desired;
    hdr.checking_disabled = q.hdr.checking_disabled;
  }
  hdr.rcode = RcodeSuccess;
  if (!q.question.empty()) question.assign(1, q.question.front());
  return *this;
}

Msg Msg::NewQuery(const Name& name, std::uint16_t qtype, std::uint16_t id) {
  Msg m;
  m.hdr.id = id;
  m.hdr.recursion_desired = true;
  m.question.push_back(Question{name, qtype, ClassINET});
  return m;
}

}  // namespace tarnwick::dns
