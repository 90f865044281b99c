/*
 * Covers the life of a query Context: its creation with a unique number and a snapshot of the
 * query, its text form for logs, and the three ways to pass its state on. Copy makes a new
 * context, CopyTo writes into an existing one and MoveFrom takes over another's contents. They
 * differ in what is cloned, what is shared and what happens to marks and responses, so the tests
 * compare both pointers and values. Query numbers come from one counter for the process, which is
 * why one test needs a process of its own.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/chain.h"

namespace tarnwick::core {
namespace {

using testsupport::SharedQuery;

RequestMetaPtr Meta(std::string_view ip, bool udp = true) {
  auto m = std::make_shared<RequestMeta>();
  // make_address throws on text that is not an address, so a mistyped literal fails the test at
  // once.
  m->ClientIP = boost::asio::ip::make_address(ip);
  m->FromUDP = udp;
  return m;
}

TEST(Context, FirstQueryNumberIsOne) {
  // Run in a fresh process so no other test has taken a number yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child and its result comes back only as an exit code: 0 if the two
  // numbers are 1 and 2, otherwise 3.
  EXPECT_EXIT(
      {
        auto c = Context::NewContext(SharedQuery("a.test.", dns::TypeA), nullptr);
        auto d = Context::NewContext(SharedQuery("a.test.", dns::TypeA), nullptr);
        std::exit(c->Id() == 1 && d->Id() == 2 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Context, NullQueryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must end with code 1, and the message is matched against what it wrote to stderr.
  EXPECT_EXIT(Context::NewContext(nullptr, nullptr), testing::ExitedWithCode(1), "handler: query msg is nil");
}

TEST(Context, ConcurrentQueryNumbersAreUnique) {
  constexpr int kThreads = 4, kEach = 5000;
  // The outer vector gets its full size before the threads start, and each thread appends only to
  // its own inner vector, so the test needs no lock.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::thread> ts;
  auto q = SharedQuery("a.test.", dns::TypeA);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(Context::NewContext(q, nullptr)->Id());
    });
  }
  for (auto& t : ts) t.join();
  std::vector<std::uint32_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a query number was handed out twice";
  // Without duplicates, the span equals the count only if there are no gaps: 20000 numbers must
  // cover exactly 20000 values. This holds as long as nothing else in the process creates a
  // context meanwhile.
  EXPECT_EQ(all.back() - all.front() + 1, all.size()) << "numbers are not consecutive";
}

TEST(Context, NewContextState) {
  auto q = SharedQuery("a.test.", dns::TypeA, 7);
  auto c = Context::NewContext(q, nullptr);
  EXPECT_EQ(c->Q(), q);  // the very object, not a copy
  ASSERT_TRUE(c->OriginalQuery());
  EXPECT_NE(c->OriginalQuery().get(), q.get());
  EXPECT_EQ(*c->OriginalQuery(), *q);
  EXPECT_EQ(c->Status(), ContextStatus::WaitingResponse);
  EXPECT_EQ(StatusString(c->Status()), "waiting response");
  EXPECT_EQ(c->R(), nullptr);
  EXPECT_FALSE(c->ReqMeta().ClientIP);
  EXPECT_FALSE(c->ReqMeta().FromUDP);
  // A null meta is replaced by the shared empty one, so ReqMeta() can be read without a null
  // check.
  EXPECT_EQ(c->ReqMetaPtr(), EmptyRequestMeta());
  EXPECT_FALSE(c->HasMark(0));
  EXPECT_LE(c->StartTime(), std::chrono::system_clock::now());

  // The original is a snapshot: later changes to the query do not reach it.
  q->hdr.id = 99;
  q->question[0].qtype = dns::TypeMX;
  EXPECT_EQ(c->OriginalQuery()->hdr.id, 7);
  EXPECT_EQ(c->OriginalQuery()->question[0].qtype, dns::TypeA);
}

TEST(Context, StatusText) {
  // Values without a name, such as 9 and 255, are printed as decimal numbers.
  const std::pair<int, const char*> cases[] = {
      {0, "waiting response"}, {1, "responded"}, {2, "server failed"}, {3, "dropped"},
      {4, "rejected"},         {9, "9"},         {255, "255"}};
  for (auto [v, text] : cases) EXPECT_EQ(StatusString(static_cast<ContextStatus>(v)), text) << v;
}

TEST(Context, StringForms) {
  struct Case {
    const char* name;
    std::uint16_t qtype, qclass, msgid;
    RequestMetaPtr meta;
    bool no_question;
    const char* want_prefix;  // the query number follows
    const char* want_suffix;
  };
  // The text reads name, class, type, message id, query number, client. Types and classes without
  // a name appear as numbers, an IPv4-mapped IPv6 address is shown as plain IPv4, and a query
  // without a question still gives its ids.
  const Case cases[] = {
      {"a.test.", dns::TypeA, dns::ClassINET, 4660, Meta("192.0.2.10"), false, "a.test. IN A 4660 ", " 192.0.2.10"},
      {"b.test.", dns::TypeAAAA, dns::ClassCHAOS, 1, Meta("2001:db8::1", false), false, "b.test. CH AAAA 1 ",
       " 2001:db8::1"},
      {"m.test.", dns::TypeA, dns::ClassINET, 9, Meta("::ffff:192.0.2.7"), false, "m.test. IN A 9 ", " 192.0.2.7"},
      {"c.test.", 65280, dns::ClassINET, 0, nullptr, false, "c.test. IN 65280 0 ", " unknown client"},
      {"d.test.", dns::TypeMX, 65280, 2, nullptr, false, "d.test. 65280 MX 2 ", " unknown client"},
      {"e.test.", dns::TypeA, dns::ClassINET, 3, nullptr, true, "empty question 3 ", " unknown client"},
  };
  for (const auto& tc : cases) {
    auto q = SharedQuery(tc.name, tc.qtype, tc.msgid);
    q->question[0].qclass = tc.qclass;
    if (tc.no_question) q->question.clear();
    auto c = Context::NewContext(q, tc.meta);
    // The query number depends on how many contexts the process has made before, so the expected
    // text is put together around the actual one.
    const std::string want = tc.want_prefix + std::to_string(c->Id()) + tc.want_suffix;
    EXPECT_EQ(c->String(), want);

    // The log field renders the same text, and only on demand.
    log::Field f = c->InfoField();
    EXPECT_EQ(f.key, "query");
    ASSERT_EQ(f.kind, log::Field::Kind::Stringer);
    std::string rendered;
    // The field carries a pointer to the object and a function; calling the function here does
    // what a logger would do when it writes the line.
    f.render(f.obj, rendered);
    EXPECT_EQ(rendered, want);
  }
}

TEST(Context, CopyIsDeepExceptOriginalAndMeta) {
  auto src = Context::NewContext(SharedQuery("a.test.", dns::TypeA, 5), Meta("192.0.2.1"));
  auto resp = std::make_shared<dns::Msg>(*src->Q());
  resp->hdr.response = true;
  src->SetResponse(resp, ContextStatus::Responded);
  src->AddMark(1);

  auto cp = src->Copy();
  EXPECT_EQ(cp->Id(), src->Id());
  EXPECT_EQ(cp->Status(), ContextStatus::Responded);
  EXPECT_EQ(cp->StartTime(), src->StartTime());
  // These are pointer comparisons: the original query and the meta are shared with the source. The
  // messages further down are compared by value.
  EXPECT_EQ(cp->OriginalQuery(), src->OriginalQuery());
  EXPECT_EQ(cp->ReqMetaPtr(), src->ReqMetaPtr());
  EXPECT_FALSE(cp->HasMark(1)) << "marks are never copied";
  ASSERT_TRUE(cp->Q() && cp->R());
  EXPECT_EQ(*cp->Q(), *src->Q());
  EXPECT_EQ(*cp->R(), *src->R());

  // Changes the copy in every part that could still be shared, then checks that the source has
  // kept its id, response, empty answer list and status.
  cp->Q()->hdr.id = 77;
  cp->R()->Answer().push_back(dns::NewA(dns::Name(), 60, {192, 0, 2, 2}));
  cp->SetResponse(nullptr, ContextStatus::Dropped);
  EXPECT_EQ(src->Q()->hdr.id, 5);
  EXPECT_EQ(src->R(), resp);
  EXPECT_TRUE(src->R()->Answer().empty());
  EXPECT_EQ(src->Status(), ContextStatus::Responded);
}

TEST(Context, CopyToKeepsDestinationResponseAndMarks) {
  auto src = Context::NewContext(SharedQuery("a.test.", dns::TypeA), nullptr);
  src->AddMark(1);
  auto dst = Context::NewContext(SharedQuery("other.test.", dns::TypeMX), nullptr);
  auto dst_resp = std::make_shared<dns::Msg>();
  dst->SetResponse(dst_resp, ContextStatus::Responded);
  dst->AddMark(2);

  Context& out = src->CopyTo(*dst);
  EXPECT_EQ(&out, dst.get());
  EXPECT_EQ(dst->R(), dst_resp) << "a source without a response leaves the destination's in place";
  // The status comes from the source even though the response stays, so the destination now holds
  // a response while its status says it is waiting for one.
  EXPECT_EQ(dst->Status(), ContextStatus::WaitingResponse);
  EXPECT_EQ(dst->Id(), src->Id());
  EXPECT_EQ(dst->Q()->question[0].qtype, dns::TypeA);
  EXPECT_TRUE(dst->HasMark(2));
  EXPECT_FALSE(dst->HasMark(1));

  // A source with a response replaces the destination's with a copy of its own.
  auto src_resp = std::make_shared<dns::Msg>();
  src_resp->hdr.rcode = dns::RcodeNameError;
  src->SetResponse(src_resp, ContextStatus::Responded);
  src->CopyTo(*dst);
  ASSERT_TRUE(dst->R());
  // A different object with the same rcode, so later changes to one response do not reach the
  // other.
  EXPECT_NE(dst->R(), src_resp);
  EXPECT_EQ(dst->R()->hdr.rcode, dns::RcodeNameError);
}

TEST(Context, MoveFromTakesEverythingIncludingMarks) {
  auto winner = Context::NewContext(SharedQuery("a.test.", dns::TypeA), Meta("192.0.2.3"));
  winner->SetResponse(std::make_shared<dns::Msg>(), ContextStatus::Responded);
  winner->AddMark(5);
  // Taken before the move, since winner must not be relied on afterwards. Equal pointers below
  // then show that the messages were handed over, not cloned.
  auto q = winner->Q();
  auto r = winner->R();
  const auto id = winner->Id();

  auto dst = Context::NewContext(SharedQuery("b.test.", dns::TypeMX), nullptr);
  dst->AddMark(6);
  dst->MoveFrom(std::move(*winner));
  EXPECT_EQ(dst->Q(), q);
  EXPECT_EQ(dst->R(), r);
  EXPECT_EQ(dst->Id(), id);
  EXPECT_EQ(dst->Status(), ContextStatus::Responded);
  EXPECT_TRUE(dst->HasMark(5));
  // Marks are replaced, not merged: the destination's own mark 6 is gone.
  EXPECT_FALSE(dst->HasMark(6));
  EXPECT_EQ(dst->ReqMeta().ClientIP->to_string(), "192.0.2.3");
}

}  // namespace
}  // namespace tarnwick::core
