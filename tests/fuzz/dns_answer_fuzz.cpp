// Mutated answers to one recorded query go through the check every upstream applies before it
// takes an answer. What is taken must be, by its own header bytes and question, a response to that
// query: QR set, the query's opcode and id, one question whose name equals the query's ignoring
// ASCII case, with the query's type and class. The verdict must not change when the letters of the
// answer's question names change case; without the id compared it may change only where the id
// made it. A message that unpacks never holds two OPT records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "dns/answer_check.h"
#include "dns/msg.h"

using tarnwick::dns::AnswerMismatch;
using tarnwick::dns::IdCheck;
using tarnwick::dns::Msg;
using tarnwick::dns::Name;
using tarnwick::dns::TypeOPT;

namespace {

[[noreturn]] void fail(const char* what, const char* detail = "") {
  std::fprintf(stderr, "dns_answer_fuzz: %s %s\n", what, detail ? detail : "(taken)");
  std::abort();
}

// The recorded query (id 0x2b1d, RD, www.example.test. A IN, OPT with payload 1232), as
// make_dns_answer_corpus.py sends it.
constexpr std::uint8_t kQuery[] = {
    0x2b, 0x1d, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // header
    0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',   //
    0x04, 't',  'e',  's',  't',  0x00, 0x00, 0x01, 0x00, 0x01,              // question
    0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // OPT
};

const Msg& query() {
  static const Msg q = [] {
    auto m = Msg::Unpack(kQuery);
    if (!m) fail("the recorded query does not unpack:", m.error().Message().c_str());
    return *m;
  }();
  return q;
}

std::string lowerWire(std::string_view w) {
  std::string s(w);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Swaps the case of every ASCII letter in the question names (label lengths are below 64, so
// never letters).
void swapCase(Msg& m) {
  for (auto& q : m.question) {
    std::string w(q.name.Wire());
    for (char& c : w) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    q.name.AssignWireUnchecked(w);
  }
}

bool sameVerdict(const char* a, const char* b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Msg& q = query();
  auto a = Msg::Unpack(std::span<const std::uint8_t>(data, size));
  if (!a) {
    if (a.error().Message().empty()) fail("unpack failed without a message");
    return 0;  // refused before any check: never taken
  }
  int opts = 0;
  for (const auto& rr : a->Extra()) opts += rr.type == TypeOPT;
  if (opts > 1) fail("a message with two OPT records unpacked");

  const char* verdict = AnswerMismatch(q, *a);

  // The verdict from the answer's own bytes and the recorded query.
  const bool qr = (data[2] & 0x80) != 0;
  const int opcode = (data[2] >> 3) & 0x0F;
  const std::uint16_t id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const bool sameQuestion =
      a->question.size() == 1 && lowerWire(a->question[0].name.Wire()) == lowerWire(q.question[0].name.Wire()) &&
      a->question[0].qtype == q.question[0].qtype && a->question[0].qclass == q.question[0].qclass;
  const bool idMatches = id == q.hdr.id;
  const bool wantTaken = qr && opcode == q.hdr.opcode && idMatches && sameQuestion;
  if ((verdict == nullptr) != wantTaken)
    fail(wantTaken ? "a matching answer was refused:" : "a mismatch was taken", verdict);

  const char* noId = AnswerMismatch(q, *a, IdCheck::Skip);
  const bool wantTakenNoId = qr && opcode == q.hdr.opcode && sameQuestion;
  if ((noId == nullptr) != wantTakenNoId) fail("without the id compared:", noId);
  if (verdict && noId && std::strcmp(verdict, "id differs") != 0 && !sameVerdict(verdict, noId)) {
    fail("the reason changed without the id compared:", noId);
  }

  Msg swapped = *a;
  swapCase(swapped);
  if (!sameVerdict(verdict, AnswerMismatch(q, swapped)))
    fail("the letter case of the question changed the verdict", verdict);
  return 0;
}
