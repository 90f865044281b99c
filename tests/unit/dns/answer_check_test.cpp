/*
 * Checks which replies are accepted as the answer to a query, and that a message with two OPT
 * records is refused when unpacked. The table test builds a matching reply, changes one thing and
 * compares the reason returned, where null means that the reply is taken.
 */
#include "dns/answer_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace tarnwick::dns {
namespace {

using testutil::FromHex;
using testutil::N;

// A reply that matches q in all compared parts, so whatever a case reports comes from its own
// edit.
Msg reply(const Msg& q) {
  Msg r;
  r.SetReply(q);
  r.Answer().push_back(NewA(q.question[0].name, 300, {192, 0, 2, 1}));
  return r;
}

TEST(AnswerMismatch, Table) {
  // Mixed case on purpose: names must compare equal whatever the case of their letters.
  const Msg q = Msg::NewQuery(N("www.Example.test."), TypeA, 0x1234);
  struct Case {
    const char* name;
    std::function<void(Msg&)> edit;
    const char* want;  // null: taken
    // Cases that leave this out compare the ids. With Skip, a differing id is accepted but the
    // other checks still apply.
    IdCheck id = IdCheck::Compare;
  };
  const Case cases[] = {
      {"the reply", [](Msg&) {}, nullptr},
      {"name in another case", [](Msg& m) { m.question[0].name = N("WWW.example.TEST."); }, nullptr},
      {"rcode and flags are not compared", [](Msg& m) { m.hdr.rcode = RcodeNameError, m.hdr.truncated = true; },
       nullptr},
      {"another name", [](Msg& m) { m.question[0].name = N("evil.example."); }, "question name differs"},
      {"a name one label longer", [](Msg& m) { m.question[0].name = N("x.www.example.test."); },
       "question name differs"},
      {"another type", [](Msg& m) { m.question[0].qtype = TypeAAAA; }, "question type differs"},
      {"another class", [](Msg& m) { m.question[0].qclass = ClassCHAOS; }, "question class differs"},
      {"no question", [](Msg& m) { m.question.clear(); }, "question count differs"},
      {"a second question", [](Msg& m) { m.question.push_back(m.question[0]); }, "question count differs"},
      {"QR clear", [](Msg& m) { m.hdr.response = false; }, "not a response"},
      {"NOTIFY for a QUERY", [](Msg& m) { m.hdr.opcode = OpcodeNotify; }, "opcode differs"},
      {"another id", [](Msg& m) { m.hdr.id = 0x4321; }, "id differs"},
      {"another id, ids not compared", [](Msg& m) { m.hdr.id = 0x4321; }, nullptr, IdCheck::Skip},
      {"QR clear, ids not compared", [](Msg& m) { m.hdr.response = false; }, "not a response", IdCheck::Skip},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so that edits do not add up.
    Msg r = reply(q);
    c.edit(r);
    const char* got = AnswerMismatch(q, r, c.id);
    if (!c.want) {
      // The text is streamed only if the check fails, and then got is not null.
      EXPECT_EQ(got, nullptr) << c.name << ": " << got;
    } else {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_STREQ(got, c.want) << c.name;
    }
  }
}

// Two messages without a question agree in their count of zero, so the reply is taken; the opcode
// is still compared.
TEST(AnswerMismatch, QueriesWithoutQuestionOrOfAnotherOpcode) {
  Msg q;
  q.hdr.id = 7;
  q.hdr.opcode = OpcodeStatus;
  Msg r;
  r.hdr.id = 7;
  r.hdr.response = true;
  r.hdr.opcode = OpcodeStatus;
  EXPECT_EQ(AnswerMismatch(q, r), nullptr);
  r.hdr.opcode = OpcodeQuery;
  EXPECT_STREQ(AnswerMismatch(q, r), "opcode differs");
}

TEST(UnpackOPT, MoreThanOneOPTRecordIsMalformed) {
  // Header (one question, ARCOUNT as given), www.test A IN, then the OPT records (root owner,
  // payload 1232, no options).
  const auto header = [](int ar) {
    // The count fills the last hex digit of ARCOUNT, so it must stay below 10; a second digit
    // would shift the bytes that follow.
    return FromHex("abcd 8180 0001 0000 0000 000" + std::to_string(ar) + " 03777777 0474657374 00 0001 0001");
  };
  const auto opt = FromHex("00 0029 04d0 00000000 0000");
  const auto a = FromHex("00 0001 0001 0000012c 0004 c0000201");  // an A record, not an OPT
  // The A record shows that other additional records are harmless, and that two OPT records are
  // noticed even when they are not next to each other.
  for (const auto& [extra, ok] : std::vector<std::pair<std::vector<std::vector<std::uint8_t>>, bool>>{
           {{opt}, true}, {{opt, a}, true}, {{opt, opt}, false}, {{opt, a, opt}, false}}) {
    // The count in the header must equal the number of records appended below, or the message
    // would be malformed for another reason.
    auto wire = header(static_cast<int>(extra.size()));
    for (const auto& rr : extra) wire.insert(wire.end(), rr.begin(), rr.end());
    auto m = Msg::Unpack(wire);
    EXPECT_EQ(m.has_value(), ok) << testutil::ToHex(wire);
    // The error may be read only if unpacking failed; an unexpected success has already been
    // reported by the line above.
    if (!ok && !m) {
      EXPECT_NE(m.error().Message().find("more than one OPT"), std::string::npos) << m.error().Message();
    }
  }
}

}  // namespace
}  // namespace tarnwick::dns
