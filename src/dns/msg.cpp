// Unpacking, packing, truncation and reply headers of DNS messages.
#include "dns/msg.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Reads the possibly compressed name at `off`, whose in-place labels must end before `end`, into
// nb in uncompressed form, and moves `off` past it. A pointer must lead strictly before the start
// of the labels it follows, so every jump goes further back and the walk always ends.
Error readName(std::span<const std::uint8_t> msg, std::size_t& off, std::size_t end, NameBuf& nb, const char* what) {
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
      off = p;
      nb.p = m + pos;
      nb.n = p - pos;
      return {};
    }
    std::memcpy(nb.b + n, m + pos, p - pos);
    n += p - pos;
    if (c == 0) {
      nb.p = nb.b;
      nb.n = n;
      return {};
    }
    if ((c & 0xC0) != 0xC0) return base::Errorf("dns: reserved label type 0x{:02x} in {}", c & 0xC0, what);
    if (p + 2 > lim) return overflow(what);
    const std::size_t target = get16(m + p) & 0x3FFF;
    if (target >= seg_start) return base::Errorf("dns: bad compression pointer in {}", what);
    if (!jumped) off = p + 2;
    jumped = true;
    seg_start = target;
    pos = target;
    lim = msg.size();
  }
}

// Validates (and, for name-bearing types, expands) the RDATA at [off, off+rdlen) into rr.rdata.
Error readRdata(std::span<const std::uint8_t> msg, std::size_t off, std::size_t rdlen, RR& rr) {
  const std::size_t end = off + rdlen;
  const std::uint8_t* raw = msg.data() + off;
  // Empty RDATA stands for "delete" in dynamic updates; it is kept as it is for every type.
  if (rdlen == 0) {
    rr.rdata.clear();
    return {};
  }
  switch (rr.type) {
    case TypeA:
      if (rdlen != 4) return base::Errorf("dns: bad rdata length {} for A record", rdlen);
      rr.rdata.assign({raw, rdlen});
      return {};
    case TypeAAAA:
      if (rdlen != 16) return base::Errorf("dns: bad rdata length {} for AAAA record", rdlen);
      rr.rdata.assign({raw, rdlen});
      return {};
    case TypeOPT: {
      std::size_t p = 0;
      while (p < rdlen) {
        if (p + 4 > rdlen) return overflow("EDNS0 option");
        std::size_t olen = get16(raw + p + 2);
        if (p + 4 + olen > rdlen) return overflow("EDNS0 option");
        p += 4 + olen;
      }
      rr.rdata.assign({raw, rdlen});
      return {};
    }
    default:
      break;
  }
  auto layout = layoutOf(rr.type);
  if (!layout) {
    rr.rdata.assign({raw, rdlen});
    return {};
  }
  std::uint8_t out[kMaxExpandedRdata];
  std::size_t n = 0;
  std::size_t p = off;
  if (rdlen < layout->prefix) return overflow("rdata");
  std::memcpy(out, raw, layout->prefix);
  n += layout->prefix;
  p += layout->prefix;
  for (int i = 0; i < layout->strings; ++i) {
    if (p >= end || p + 1 + msg[p] > end) return overflow("rdata");
    std::size_t slen = 1 + msg[p];
    std::memcpy(out + n, msg.data() + p, slen);
    n += slen;
    p += slen;
  }
  NameBuf nb;
  for (int i = 0; i < layout->names; ++i) {
    if (auto err = readName(msg, p, end, nb, "rdata")) return err;
    std::memcpy(out + n, nb.p, nb.n);
    n += nb.n;
  }
  if (end - p != layout->suffix) return base::Errorf("dns: bad rdata length {} for type {}", rdlen, rr.type);
  std::memcpy(out + n, msg.data() + p, layout->suffix);
  n += layout->suffix;
  rr.rdata.assign({out, n});
  return {};
}

Error readRRs(std::span<const std::uint8_t> msg, std::size_t& off, std::size_t count, std::vector<RR>& out) {
  out.clear();
  out.reserve(count);
  NameBuf nb;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto err = readName(msg, off, msg.size(), nb, "record owner")) return err;
    if (off + 10 > msg.size()) return overflow("record header");
    const std::uint8_t* h = msg.data() + off;
    RR& rr = out.emplace_back();
    rr.name.AssignWireUnchecked(nb.view());
    rr.type = get16(h);
    rr.klass = get16(h + 2);
    rr.ttl = get32(h + 4);
    std::size_t rdlen = get16(h + 8);
    off += 10;
    if (off + rdlen > msg.size()) return overflow("rdata");
    if (auto err = readRdata(msg, off, rdlen, rr)) return err;
    off += rdlen;
  }
  return {};
}

// ---- packing ----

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
    Put16(f);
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
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.ns.size() > 0xFFFF || m.extra.size() > 0xFFFF) {
    err = Error::New("dns: too many records in a section to pack");
    return PackStatus::kError;
  }
  Packer p(out, cap, m.compress);
  p.PutHeader(m.hdr, m.question.size(), m.answer.size(), m.ns.size(), m.extra.size());
  for (const auto& q : m.question) p.PutQuestion(q);
  for (const auto& rr : m.answer) p.PutRR(rr);
  for (const auto& rr : m.ns) p.PutRR(rr);
  for (const auto& rr : m.extra) p.PutRR(rr);
  if (p.Short()) return PackStatus::kShort;
  len = p.Off();
  return PackStatus::kOk;
}

std::size_t uncompressedLen(const Msg& m) {
  std::size_t n = kHeaderLen;
  for (const auto& q : m.question) n += q.name.WireLen() + 4;
  for (const auto* sec : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *sec) n += rr.name.WireLen() + 10 + rr.rdata.size();
  }
  return n;
}

bool hasTSIG(const Msg& m) {
  for (const auto* sec : {&m.answer, &m.ns, &m.extra}) {
    for (const auto& rr : *sec) {
      if (rr.type == TypeTSIG) return true;
    }
  }
  return false;
}

}  // namespace

Error Msg::UnpackFrom(std::span<const std::uint8_t> wire) {
  question.clear();
  answer.clear();
  ns.clear();
  extra.clear();
  compress = false;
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
  for (std::size_t i = 0; i < qd; ++i) {
    if (auto err = readName(wire, off, wire.size(), nb, "question")) return err;
    if (off + 4 > wire.size()) return overflow("question");
    Question& q = question.emplace_back();
    q.name.AssignWireUnchecked(nb.view());
    q.qtype = get16(wire.data() + off);
    q.qclass = get16(wire.data() + off + 2);
    off += 4;
  }
  if (auto err = readRRs(wire, off, an, answer)) return err;
  if (auto err = readRRs(wire, off, nsc, ns)) return err;
  if (auto err = readRRs(wire, off, ar, extra)) return err;
  // A second OPT record makes the message malformed (RFC 6891 section 6.1.1): which one holds its
  // EDNS0 settings is anyone's guess, and clients reading it relayed fail on it.
  if (std::count_if(extra.begin(), extra.end(), [](const RR& rr) { return rr.type == TypeOPT; }) > 1) {
    return Error::New("dns: more than one OPT record");
  }
  // Bytes after the last record are ignored, as most implementations do.
  return {};
}

Result<Msg> Msg::Unpack(std::span<const std::uint8_t> wire) {
  Msg m;
  if (auto err = m.UnpackFrom(wire)) return base::Fail(std::move(err));
  return m;
}

Result<std::span<const std::uint8_t>> Msg::PackTo(std::span<std::uint8_t> buf, std::vector<std::uint8_t>& spill) const {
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
  std::vector<std::uint8_t> out(std::min(uncompressedLen(*this), kMaxMsgSize));
  std::vector<std::uint8_t> spill;
  auto r = PackTo(out, spill);
  if (!r) return base::Fail(r.error());
  out.resize(r->size());
  return out;
}

std::size_t Msg::Len() const {
  std::size_t plain = uncompressedLen(*this);
  if (!compress) return plain;
  std::array<std::uint8_t, kMaxMsgSize> buf;
  std::size_t len = 0;
  Error err;
  if (packInto(*this, buf.data(), buf.size(), len, err) == PackStatus::kOk) return len;
  return plain;
}

RR* Msg::IsEdns0() {
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (it->type == TypeOPT) return &*it;
  }
  return nullptr;
}

const RR* Msg::IsEdns0() const { return const_cast<Msg*>(this)->IsEdns0(); }

void Msg::Truncate(std::size_t size) {
  if (hasTSIG(*this)) return;
  if (size < kMinMsgSize) size = kMinMsgSize;
  if (size > kMaxMsgSize) size = kMaxMsgSize;
  if (uncompressedLen(*this) <= size) {
    compress = false;
    return;
  }
  compress = true;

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
