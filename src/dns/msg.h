// The DNS message model (RFC 1035, EDNS0 of RFC 6891) and its codec.
//
// Names are kept in uncompressed wire form (length-prefixed labels, root label included), which is
// what packing and comparing need; the presentation form is made on demand. Record data is kept
// as uncompressed RDATA bytes: names inside the RDATA of the well-known types are decompressed on
// unpack, so a repacked message never carries a stale pointer. Typed access to A, AAAA, SOA and
// OPT is given by the helpers below.
#pragma once

#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::dns {

using base::Error;
using base::Result;

// Type numbers the code names; every other assigned type is in the mnemonic table.
enum Type : std::uint16_t {
  TypeNone = 0,
  TypeA = 1,
  TypeNS = 2,
  TypeMD = 3,
  TypeMF = 4,
  TypeCNAME = 5,
  TypeSOA = 6,
  TypeMB = 7,
  TypeMG = 8,
  TypeMR = 9,
  TypeNULL = 10,
  TypePTR = 12,
  TypeHINFO = 13,
  TypeMINFO = 14,
  TypeMX = 15,
  TypeTXT = 16,
  TypeRP = 17,
  TypeAFSDB = 18,
  TypeRT = 21,
  TypePX = 26,
  TypeAAAA = 28,
  TypeSRV = 33,
  TypeNAPTR = 35,
  TypeKX = 36,
  TypeDNAME = 39,
  TypeOPT = 41,
  TypeSVCB = 64,
  TypeHTTPS = 65,
  TypeTSIG = 250,
  TypeANY = 255,
  TypeCAA = 257,
};

enum Class : std::uint16_t { ClassINET = 1, ClassCHAOS = 3, ClassHESIOD = 4, ClassNONE = 254, ClassANY = 255 };

enum Rcode : std::uint8_t {
  RcodeSuccess = 0,
  RcodeFormatError = 1,
  RcodeServerFailure = 2,
  RcodeNameError = 3,
  RcodeNotImplemented = 4,
  RcodeRefused = 5,
};

enum Opcode : std::uint8_t { OpcodeQuery = 0, OpcodeIQuery = 1, OpcodeStatus = 2, OpcodeNotify = 4, OpcodeUpdate = 5 };

constexpr std::size_t kMinMsgSize = 512;  // the classic UDP limit
constexpr std::size_t kMaxMsgSize = 65535;

namespace detail {

// Bytes kept inside the object up to N, on the heap beyond: the storage of Bytes and of Name. A
// heap block large enough is reused by the next assignment.
template <typename T, std::size_t N, typename Size>
class SmallBuf {
 public:
  SmallBuf() = default;
  SmallBuf(const SmallBuf& o) { assign(o.data(), o.size()); }
  SmallBuf(SmallBuf&& o) noexcept { moveFrom(o); }
  SmallBuf& operator=(const SmallBuf& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  SmallBuf& operator=(SmallBuf&& o) noexcept {
    if (this != &o) {
      release();
      moveFrom(o);
    }
    return *this;
  }
  ~SmallBuf() { release(); }

  void assign(const T* p, std::size_t n) {
    T* dst = inline_;
    if (n > N) {
      if (!heap_ || cap_ < n) {
        release();
        heap_ = new T[n];
        cap_ = static_cast<Size>(n);
      }
      dst = heap_;
    } else {
      release();
    }
    if (n) std::memcpy(dst, p, n);
    size_ = static_cast<Size>(n);
  }
  void clear() { size_ = 0; }
  const T* data() const { return heap_ ? heap_ : inline_; }
  T* data() { return heap_ ? heap_ : inline_; }
  std::size_t size() const { return size_; }

 private:
  void release() {
    delete[] heap_;
    heap_ = nullptr;
    cap_ = 0;
  }
  void moveFrom(SmallBuf& o) {
    size_ = o.size_;
    if (o.heap_) {
      heap_ = o.heap_;
      cap_ = o.cap_;
      o.heap_ = nullptr;
      o.cap_ = 0;
    } else if (size_) {
      std::memcpy(inline_, o.inline_, size_);
    }
    o.size_ = 0;
  }
  T* heap_ = nullptr;
  Size size_ = 0;
  Size cap_ = 0;
  T inline_[N];
};

}  // namespace detail

// Byte storage with room for 16 bytes inline, so A and AAAA data cost no allocation.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::span<const std::uint8_t> b) { assign(b); }

  void assign(std::span<const std::uint8_t> b) { b_.assign(b.data(), b.size()); }
  void clear() { b_.clear(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::uint8_t* data() { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.size() == 0; }
  std::span<const std::uint8_t> span() const { return {b_.data(), b_.size()}; }
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  detail::SmallBuf<std::uint8_t, 16, std::uint32_t> b_;
};

// Bytes that a name's presentation form writes with a plain backslash in front; every other byte
// outside the printable range gets the \DDD form. Inline: the matchers format names per query.
inline bool NeedsEscape(std::uint8_t c) {
  switch (c) {
    case '"':
    case '(':
    case ')':
    case '.':
    case ';':
    case '\\':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

// A domain name in uncompressed wire form. The default value is the root name.
class Name {
 public:
  Name() { wire_.assign("", 1); }
  Name(const Name&) = default;
  Name& operator=(const Name&) = default;
  // A moved-from name is the root, still a valid name.
  Name(Name&& o) noexcept : wire_(std::move(o.wire_)) { o.wire_.assign("", 1); }
  Name& operator=(Name&& o) noexcept {
    if (this != &o) {
      wire_ = std::move(o.wire_);
      o.wire_.assign("", 1);
    }
    return *this;
  }

  // Parses a presentation-form name ("a.test." or "a.test", escapes \. and \DDD allowed); the
  // result is always fully qualified.
  static Result<Name> FromText(std::string_view text);
  // Takes wire bytes as they are; the caller guarantees they form one valid uncompressed name.
  static Name FromWireUnchecked(std::string_view wire) { return Name(wire); }
  // The same in place: one copy, where assigning a new name would make three.
  void AssignWireUnchecked(std::string_view wire) { wire_.assign(wire.data(), wire.size()); }

  // Presentation form, fully qualified ("." for the root), with special characters escaped.
  std::string String() const;
  void AppendString(std::string& out) const;
  std::string_view Wire() const { return {wire_.data(), wire_.size()}; }
  std::size_t WireLen() const { return wire_.size(); }
  bool IsRoot() const { return wire_.size() == 1; }
  // Number of labels, the root label not counted.
  int LabelCount() const;

  // Exact comparison (letter case counts); EqualFold ignores ASCII case.
  friend bool operator==(const Name& a, const Name& b) { return a.Wire() == b.Wire(); }
  bool EqualFold(const Name& o) const;

 private:
  explicit Name(std::string_view wire) { wire_.assign(wire.data(), wire.size()); }
  const char* data() const { return wire_.data(); }
  // Most names fit inline, so a message's names cost no allocation (a name is at most 255 bytes);
  // the Name is then 56 bytes, with no padding.
  detail::SmallBuf<char, 44, std::uint16_t> wire_;
};

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = ClassINET;
  friend bool operator==(const Question&, const Question&) = default;
};

// One resource record. For OPT the class carries the UDP payload size and the TTL the extended
// rcode, version and flags.
struct RR {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = ClassINET;
  std::uint32_t ttl = 0;
  Bytes rdata;  // uncompressed RDATA
  friend bool operator==(const RR&, const RR&) = default;
};

struct Header {
  std::uint16_t id = 0;
  bool response = false;  // QR
  std::uint8_t opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  std::uint8_t rcode = RcodeSuccess;  // the 4 header bits; the upper bits live in OPT
  friend bool operator==(const Header&, const Header&) = default;
};

// The EDNS0 settings of a message's OPT record, read without decoding its records.
struct EdnsInfo {
  std::uint16_t udp_size = 0;
  std::uint8_t extended_rcode = 0;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
};

// A record as it lies in a message's bytes: its RDATA may hold compression pointers into them.
struct WireRR {
  int section = 0;  // 0 answer, 1 authority, 2 additional
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::span<const std::uint8_t> rdata;
};

// A message read from the wire keeps its bytes: the header and the questions are decoded at once,
// the records only when something asks for them. While nothing has changed them, the message is
// written out by copying those bytes with the header (id, flags) written afresh, and TTLs are
// changed in place in them; so a forwarded answer or a cache hit is never decoded record by record.
// Records are reached through Answer(), Ns() and Extra(): the const forms decode and keep the bytes,
// the others decode and hand the records over (the bytes are dropped, the records then are the
// message). A message is used by one thread at a time; its const forms are not safe to call from
// two threads at once on one message.
class Msg {
 public:
  Header hdr;
  bool compress = true;  // pack with name compression
  // Nearly every message has exactly one question: it is kept inside the message.
  boost::container::small_vector<Question, 1> question;

  Msg() = default;
  Msg(const Msg&) = default;
  Msg& operator=(const Msg&) = default;
  // A moved-from message is empty, with no bytes behind it.
  Msg(Msg&& o) noexcept { *this = std::move(o); }
  Msg& operator=(Msg&& o) noexcept;

  // Header, questions and records are compared, however each message holds them (the packing
  // preference is not part of the message).
  friend bool operator==(const Msg& a, const Msg& b);

  std::vector<RR>& Answer() { return takeSection(0); }
  std::vector<RR>& Ns() { return takeSection(1); }
  std::vector<RR>& Extra() { return takeSection(2); }
  const std::vector<RR>& Answer() const { return readSection(0); }
  const std::vector<RR>& Ns() const { return readSection(1); }
  const std::vector<RR>& Extra() const { return readSection(2); }
  // Record counts, read without decoding.
  std::size_t AnswerCount() const { return count(0); }
  std::size_t NsCount() const { return count(1); }
  std::size_t ExtraCount() const { return count(2); }

  // True while the records are the bytes the message was read from.
  bool RecordsOnWire() const { return onWire_; }
  // Calls f(WireRR&, std::uint8_t* ttl) for every record on the wire, in section order; the TTL
  // may be rewritten through the pointer (4 bytes, network order). Only while RecordsOnWire().
  template <typename F>
  void ForEachWireRR(F&& f);
  template <typename F>
  void ForEachWireRR(F&& f) const;
  // After TTLs were rewritten on the wire: decoded copies of the records are dropped.
  void WireChanged();

  // The EDNS0 settings of the last OPT record of the additional section, if any.
  std::optional<EdnsInfo> Edns0Info() const;

  // 1. Unpack. Malformed input (a pointer that does not lead strictly backwards, a name over 255
  // bytes, a reserved label type, counts or lengths that overrun the bytes, RDATA of A, AAAA, OPT
  // or a name-bearing type that does not parse, more than one OPT record) gives an error starting
  // with "dns: ": the whole message is checked at once even though its records are decoded later.
  // Bytes after the last record are ignored. Empty RDATA is accepted for every type (dynamic
  // updates use it). The message keeps a copy of the bytes (see above) and shares none with them.
  // UnpackFrom replaces *this and leaves it partly filled on error.
  static Result<Msg> Unpack(std::span<const std::uint8_t> wire);
  Error UnpackFrom(std::span<const std::uint8_t> wire);
  // The same for bytes this process packed or checked itself (its memory cache): the records are
  // not checked again, only walked to find their end (bytes that do not walk are checked whole).
  Error UnpackTrusted(std::span<const std::uint8_t> wire);

  // 2. Pack into buf when it is large enough, else into spill; the returned bytes lie in one of
  // the two. Names are compressed when `compress` is set (the default), only against
  // byte-identical earlier names, so letter case survives. A message still holding the bytes it was
  // read from, with its questions unchanged, is those bytes with its header written afresh.
  // Packing into a large enough buf allocates nothing. A message over 65535 bytes gives "dns:
  // message too large to pack".
  Result<std::span<const std::uint8_t>> PackTo(std::span<std::uint8_t> buf, std::vector<std::uint8_t>& spill) const;
  Result<std::vector<std::uint8_t>> Pack() const;
  // The packed length.
  std::size_t Len() const;

  // 3. Copy: Msg is a value type, so copying deep-copies every record.
  Msg Copy() const { return *this; }

  // 4. The last OPT record of the additional section, or null.
  RR* IsEdns0();
  const RR* IsEdns0() const;

  // 5. Truncate to a UDP size (at least 512) as a UDP answer must be: a message that fits is left
  // as it is; otherwise `compress` is set, records are kept in section order while the compressed
  // message (OPT included) fits and the rest dropped; TC is set only when answer or authority
  // records were dropped, and a cut additional RRset goes whole. Messages with TSIG are left alone.
  void Truncate(std::size_t size);

  // 6. Make this message a reply header for q: id, QR, opcode (RD and CD for QUERY), first question.
  Msg& SetReply(const Msg& q);
  Msg& SetRcode(const Msg& q, std::uint8_t rcode) {
    SetReply(q);
    hdr.rcode = rcode;
    return *this;
  }

  // A query for one name and type with RD set, as clients send it.
  static Msg NewQuery(const Name& name, std::uint16_t qtype, std::uint16_t id = 0);

 private:
  std::vector<RR>& takeSection(int s) {
    if (onWire_) dropWire();
    return sections_[s];
  }
  const std::vector<RR>& readSection(int s) const {
    if (onWire_ && !decoded_) decodeRecords();
    return sections_[s];
  }
  std::size_t count(int s) const { return onWire_ ? counts_[s] : sections_[s].size(); }
  Error unpackFrom(std::span<const std::uint8_t> wire, bool trusted);
  static std::size_t endOfRecords(std::span<const std::uint8_t> wire, std::size_t off, std::size_t records);
  void decodeRecords() const;
  void dropWire();
  bool packsFromWire() const;
  static std::size_t skipWireName(const std::uint8_t* m, std::size_t off);

  // The bytes read, up to the end of the last record, while onWire_. Queries fit inline.
  detail::SmallBuf<std::uint8_t, 96, std::uint32_t> wire_;
  std::uint32_t recordsOff_ = 0;  // where the answer section starts in wire_
  std::array<std::uint16_t, 3> counts_{};
  bool onWire_ = false;
  bool questionsInPlace_ = false;  // the question names in wire_ hold no pointer
  mutable bool decoded_ = false;   // sections_ mirror wire_ (only while onWire_)
  mutable std::array<std::vector<RR>, 3> sections_;
};

template <typename F>
void Msg::ForEachWireRR(F&& f) {
  if (!onWire_) return;
  std::uint8_t* m = wire_.data();
  std::size_t off = recordsOff_;
  for (int s = 0; s < 3; ++s) {
    for (std::size_t i = 0; i < counts_[s]; ++i) {
      off = skipWireName(m, off);
      WireRR rr;
      rr.section = s;
      rr.type = static_cast<std::uint16_t>((m[off] << 8) | m[off + 1]);
      rr.klass = static_cast<std::uint16_t>((m[off + 2] << 8) | m[off + 3]);
      rr.ttl = (std::uint32_t{m[off + 4]} << 24) | (std::uint32_t{m[off + 5]} << 16) |
               (std::uint32_t{m[off + 6]} << 8) | m[off + 7];
      const std::size_t rdlen = static_cast<std::size_t>((m[off + 8] << 8) | m[off + 9]);
      rr.rdata = {m + off + 10, rdlen};
      f(rr, m + off + 4);
      off += 10 + rdlen;
    }
  }
}

template <typename F>
void Msg::ForEachWireRR(F&& f) const {
  const_cast<Msg*>(this)->ForEachWireRR([&](const WireRR& rr, std::uint8_t*) { f(rr); });
}

using MsgPtr = std::shared_ptr<Msg>;

// 7. Mnemonics ("A", "AAAA", "IN", ...), or null when the number has none.
const char* TypeToString(std::uint16_t t);
const char* ClassToString(std::uint16_t c);
const char* RcodeToString(std::uint16_t r);
std::optional<std::uint16_t> StringToType(std::string_view s);

// Typed access to A and AAAA.
std::optional<std::array<std::uint8_t, 4>> AAddr(const RR& rr);
std::optional<std::array<std::uint8_t, 16>> AAAAAddr(const RR& rr);
RR NewA(const Name& owner, std::uint32_t ttl, const std::array<std::uint8_t, 4>& addr);
RR NewAAAA(const Name& owner, std::uint32_t ttl, const std::array<std::uint8_t, 16>& addr);

// Typed access to SOA.
struct SOA {
  Name ns;
  Name mbox;
  std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
  friend bool operator==(const SOA&, const SOA&) = default;
};
Result<SOA> ParseSOA(const RR& rr);
RR NewSOA(const Name& owner, std::uint32_t ttl, const SOA& soa);

// Typed access to OPT.
struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};
inline std::uint16_t OptUDPSize(const RR& opt) { return opt.klass; }
inline std::uint8_t OptExtendedRcode(const RR& opt) { return static_cast<std::uint8_t>(opt.ttl >> 24); }
inline std::uint8_t OptVersion(const RR& opt) { return static_cast<std::uint8_t>(opt.ttl >> 16); }
inline bool OptDo(const RR& opt) { return (opt.ttl & 0x8000u) != 0; }
Result<std::vector<EdnsOption>> OptOptions(const RR& opt);
RR NewOPT(std::uint16_t udp_size, std::span<const EdnsOption> options = {}, bool dnssec_ok = false);

}  // namespace tarnwick::dns
