/*
 * Tests DNS over HTTPS exchanges without a network, by giving the upstream an HTTP client that
 * records requests and returns scripted responses. A query goes out inside a GET URL; the test
 * client decodes it from there, builds a reply and hands it back, and the tests check the message
 * or error that reaches the caller. The two DoHURL tests call the URL builder directly. Others
 * cover broken, truncated or mismatched replies, a caller that stops waiting before the request
 * ends, and the order of steps when closing.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "support/io_threads.h"
#include "support/query.h"
#include "upstream/doh.h"
#include "upstream/http/h2.h"
#include "upstream/transport.h"

namespace tarnwick::upstream::doh {
namespace {

using namespace std::chrono_literals;
using testsupport::IOThreads;
using testsupport::Query;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An http::Client that records what it is asked and answers as the test says: with a response,
// with an error, or not at all until the request's context ends.
class recordingClient : public http::Client {
 public:
  // One recorded call. The context is kept along with its deadline so that a test can watch the
  // request after the caller has already returned.
  struct Seen {
    http::Request req;
    std::size_t maxBody = 0;
    std::optional<base::Clock::time_point> deadline;
    base::CancellationPtr ctx;
  };
  // Must be set before an exchange that reaches the client, unless hang is true: calling an empty
  // std::function throws.
  std::function<base::Result<http::Response>(const http::Request&)> answer;
  bool hang = false;

  asio::awaitable<base::Result<http::Response>> RoundTrip(const base::CancellationPtr& ctx, const http::Request& req,
                                                          std::size_t maxBody) override {
    {
      // The list is shared with the test thread through Requests(). The lock ends with this block,
      // before the coroutine can suspend in Wait().
      std::lock_guard lk(mu_);
      seen_.push_back({req, maxBody, ctx->Deadline(), ctx});
    }
    if (hang) {
      // Resumes when the request's own context ends, by cancel or by deadline, and passes on that
      // context's error.
      co_await ctx->Wait();
      co_return base::Fail(ctx->Err());
    }
    co_return answer(req);
  }
  void CloseIdleConnections() override { ++idleCloses; }
  void Close() override {}

  // Returns a copy made under the lock, so a test can go through it while requests are still being
  // recorded.
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::atomic<int> idleCloses{0};

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A 200 answer to q with one A record.
http::Response okFor(const dns::Msg& q) {
  dns::Msg r;
  // Fills in the reply from q, so a query decoded from the URL, whose id is 0, gives a reply that
  // matches it until a test edits it.
  r.SetReply(q);
  r.Answer().push_back(dns::NewA(q.question[0].name, 300, {192, 0, 2, 1}));
  http::Response resp;
  resp.status = 200;
  resp.body = *r.Pack();
  return resp;
}

// The query encoded in a request URL.
dns::Msg queryOf(const std::string& url) {
  // Skips the 4 characters of "dns=" and takes all that follows, so this parameter has to be the
  // last one in the URL.
  std::string b64 = url.substr(url.find("dns=") + 4);
  // Turns the two base64url letters back into the standard ones, since the lookup below uses the
  // standard alphabet.
  for (auto& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    // Each letter adds 6 bits at the low end, and bits counts those not yet written out. After two
    // letters there are 12: the upper 8 become a byte and 4 stay. Older bits remain in acc but are
    // cut off by the cast to 8 bits, or fall off the top of the unsigned value. "AAD-_w" gives 00
    // 00 fe ff this way, with 4 spare bits dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(alpha.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return *dns::Msg::Unpack(out);
}

class DoHUpstreamTest : public ::testing::Test {
 protected:
  IOThreads io;
  // Shared by the upstreams that make() builds, so a test can script and inspect the same client
  // that the upstream uses.
  std::shared_ptr<recordingClient> client = std::make_shared<recordingClient>();

  std::shared_ptr<Upstream> make(std::string endPoint = "https://doh.test/dns-query") {
    return std::make_shared<Upstream>(io.Ex(), std::move(endPoint), client);
  }

  base::Result<dns::MsgPtr> exchange(std::shared_ptr<Upstream> u, dns::Msg q, base::Clock::duration limit = 10s) {
    // The lambda captures nothing and takes its data as parameters by value. These are copied into
    // the coroutine frame and live until it ends, whereas captures would belong to the temporary
    // lambda object.
    return io.Run([](std::shared_ptr<Upstream> u, dns::Msg q,
                     base::Clock::duration limit) -> asio::awaitable<base::Result<dns::MsgPtr>> {
      auto ctx =
          base::Cancellation::WithTimeout(co_await asio::this_coro::executor, base::Cancellation::Background(), limit);
      auto r = co_await u->ExchangeContext(ctx, q);
      // Ends the context as soon as the result is in, instead of leaving it to run to its limit,
      // 10 s by default.
      ctx->Cancel();
      co_return r;
    }(std::move(u), std::move(q), limit));
  }
};

// The encoding of every length class and of the two letters base64url changes ('-', '_'). The two
// bytes in front stand for the id, which the URL carries as zero.
TEST(DoHURL, Base64URLWithoutPadding) {
  // The empty input still carries two id bytes: 16 zero bits fill three letters, "AAA", where
  // padded base64 would add one '='. With "f" there are 24 bits, exactly four letters, "AABm".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "AAA"},
      {"f", "AABm"},
      {"fo", "AABmbw"},
      {"foo", "AABmb28"},
      {"foob", "AABmb29i"},
      {"\xfe\xff", "AAD-_w"},
      {"\xfe\xff\xff", "AAD-__8"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(requestURL("https://doh.test/q", bytes("\x12\x34" + std::string(in))),
              "https://doh.test/q?dns=" + std::string(want))
        << in;
  }
}

TEST(DoHURL, QueryStringSeparatorAndZeroId) {
  const auto wire = *Query("www.example.test", dns::TypeA, 0x1234).Pack();
  const std::string q = "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlBHRlc3QAAAEAAQ";  // the same query with id 0
  EXPECT_EQ(requestURL("https://doh.test/dns-query", wire), "https://doh.test/dns-query?dns=" + q);
  // An endpoint that already has a query string gets '&' before the parameter instead of a second
  // '?'.
  EXPECT_EQ(requestURL("https://doh.test/q?ct=1", wire), "https://doh.test/q?ct=1&dns=" + q);
  EXPECT_EQ(wire[0], 0x12);  // the caller's bytes are left alone
}

TEST_F(DoHUpstreamTest, SameURLForQueriesThatDifferOnlyInIdAndEachGetsItsOwnId) {
  client->answer = [](const http::Request& r) { return okFor(queryOf(r.url)); };
  auto u = make();
  // Two different ids must lead to one URL, which lets HTTP caches share the answer. The reply
  // carries id 0, so the id checked below can only have been put back by the upstream.
  for (std::uint16_t id : {1, 0xbeef}) {
    auto r = exchange(u, Query("www.example.test", dns::TypeA, id));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->hdr.id, id);
    EXPECT_EQ((*r)->Answer().size(), 1u);
  }
  auto seen = client->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].req.url, seen[1].req.url);
  EXPECT_EQ(seen[0].req.method, "GET");
  // 65535 is the largest DNS message that a 16-bit length can describe, and here it caps the body
  // the client may read.
  EXPECT_EQ(seen[0].maxBody, 65535u);
  // Accept is the only header; in particular there is no User-Agent.
  ASSERT_EQ(seen[0].req.headers.size(), 1u);
  EXPECT_EQ(seen[0].req.headers[0].first, "accept");
  EXPECT_EQ(seen[0].req.headers[0].second, "application/dns-message");
}

TEST_F(DoHUpstreamTest, BodyAndStatusErrors) {
  const std::string long1500(1500, 'x');
  struct Case {
    const char* what;
    base::Result<http::Response> resp;
    std::string want;  // the whole error text, or its start when it ends in ": "
  };
  // Builds a response that reached the client in full as far as HTTP goes, so these rows fail on
  // the status code or the body, while the last two rows fail in the transport.
  auto status = [](int code, std::string_view body, bool truncated = false) {
    http::Response r;
    r.status = code;
    r.body = bytes(body);
    r.bodyTruncated = truncated;
    return base::Result<http::Response>(r);
  };
  const Case cases[] = {
      {"503, empty body", status(503, ""), "bad http status codes 503 with body []"},
      {"404 with a text", status(404, "no such path"), "bad http status codes 404 with body [no such path]"},
      {"500, long body cut to 1024", status(500, long1500),
       "bad http status codes 500 with body [" + std::string(1024, 'x') + "]"},
      {"200, not DNS", status(200, "this is not a dns message"), "failed to unpack http body: "},
      {"200, empty", status(200, ""), "failed to unpack http body: "},
      {"200, over 65535 bytes", status(200, "", true), "failed to unpack http body: "},
      {"transport failure", base::Fail(base::Error::New("connection refused")),
       "http request failed: connection refused"},
      {"body broken after the header", base::Fail(http::BodyError("stream reset")),
       "failed to read http body: stream reset: http: reading the body failed"},
  };
  for (const auto& c : cases) {
    client->answer = [&](const http::Request&) { return c.resp; };
    auto r = exchange(make(), Query("www.example.test"));
    ASSERT_FALSE(r) << c.what;
    const std::string& got = r.error().Message();
    // A want ending in ": " is compared as a prefix, because the decoder's own detail follows it.
    // The other rows must match to the last character, which also proves that 1500 bytes of body
    // are cut to 1024.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

// The answer must answer the query that was sent (whatever the HTTP version carrying it); the id
// is 0 on the wire and not compared, and the caller's id is put back.
TEST_F(DoHUpstreamTest, AnswersToAnotherQuestionFailTheExchange) {
  struct Case {
    const char* what;
    std::function<void(dns::Msg&)> edit;
    // True for edits that must not fail the exchange: a changed id, and a name that differs only
    // in letter case.
    bool taken = false;
  };
  const Case cases[] = {
      {"another name", [](dns::Msg& m) { m.question[0].name = *dns::Name::FromText("evil.test."); }},
      {"another type", [](dns::Msg& m) { m.question[0].qtype = dns::TypeAAAA; }},
      {"another class", [](dns::Msg& m) { m.question[0].qclass = dns::ClassCHAOS; }},
      {"no question", [](dns::Msg& m) { m.question.clear(); }},
      {"QR clear", [](dns::Msg& m) { m.hdr.response = false; }},
      {"NOTIFY", [](dns::Msg& m) { m.hdr.opcode = dns::OpcodeNotify; }},
      {"two OPT records",
       [](dns::Msg& m) {
         m.Extra() = {dns::NewOPT(1232), dns::NewOPT(1232)};
       }},
      {"another id", [](dns::Msg& m) { m.hdr.id = 0x7777; }, true},
      {"the name in another case", [](dns::Msg& m) { m.question[0].name = *dns::Name::FromText("WWW.example.TEST."); },
       true},
  };
  for (const auto& c : cases) {
    client->answer = [&](const http::Request& req) {
      dns::Msg r;
      r.SetReply(queryOf(req.url));
      r.Answer().push_back(dns::NewA(r.question[0].name, 300, {192, 0, 2, 1}));
      // The edit comes last, on a reply that would otherwise be accepted, so each row tests a
      // single deviation.
      c.edit(r);
      http::Response resp;
      resp.status = 200;
      resp.body = *r.Pack();
      return base::Result<http::Response>(resp);
    };
    auto r = exchange(make(), Query("www.example.test", dns::TypeA, 0x4242));
    if (c.taken) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
      EXPECT_EQ((*r)->hdr.id, 0x4242) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // This reply is turned down while it is being decoded, before its question can be compared, so
    // it gives the unpack error rather than the mismatch error.
    if (std::string_view(c.what) == "two OPT records") {
      EXPECT_TRUE(r.error().Message().starts_with("failed to unpack http body: ")) << r.error().Message();
    } else {
      EXPECT_TRUE(r.error().Is(ErrMismatchedAnswer())) << c.what << ": " << r.error().Message();
    }
  }
}

TEST_F(DoHUpstreamTest, TruncatedBodyFailsEvenWhenItsStartDecodes) {
  client->answer = [](const http::Request& r) {
    auto resp = okFor(queryOf(r.url));
    // The body is a complete, valid answer and only the flag differs, so the failure must come
    // from the flag and not from the decoder stumbling over missing bytes.
    resp.bodyTruncated = true;
    return base::Result<http::Response>(resp);
  };
  auto r = exchange(make(), Query("www.example.test"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to unpack http body: ")) << r.error().Message();
}

TEST_F(DoHUpstreamTest, BadEndpointCannotMakeARequest) {
  auto r = exchange(make("not a url"), Query("www.example.test"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("interal err: NewRequestWithContext: ")) << r.error().Message();
  // The endpoint fails while the request is being made, so the client is not called; that is also
  // why no answer is set in this test.
  EXPECT_TRUE(client->Requests().empty());
}

TEST_F(DoHUpstreamTest, CallerThatGivesUpReturnsAtOnceWhileTheRequestRunsOnForFiveSeconds) {
  client->hang = true;
  auto u = make();
  const auto start = base::Clock::now();
  auto r = exchange(u, Query("www.example.test"), 300ms);
  const auto took = base::Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().Message();
  // Far above the caller's 300 ms but well under the 5 s of the request, so a caller that waited
  // for the request would fail here.
  EXPECT_LT(took, 2s);
  auto seen = client->Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The request has a limit of its own, about 5 s from its start, and is still running.
  ASSERT_TRUE(seen[0].deadline);
  // start is taken just before the exchange, so the request's deadline should lie about 5000 ms
  // after it; 500 ms either way allows for scheduling.
  EXPECT_GT(*seen[0].deadline - start, 4500ms);
  EXPECT_LT(*seen[0].deadline - start, 5500ms);
  EXPECT_FALSE(seen[0].ctx->Done());
  while (!seen[0].ctx->Done() && base::Clock::now() - start < 7s) std::this_thread::sleep_for(50ms);
  // The loop above waits up to 7 s from start, past the 5 s limit. The error kind shows that the
  // request ran into its own deadline and was not cancelled when the caller left.
  EXPECT_TRUE(seen[0].ctx->Err().Is(base::ErrDeadlineExceeded()));
}

TEST_F(DoHUpstreamTest, CloseClosesIdleConnectionsThenTheAddOn) {
  bool addOnClosed = false;
  auto u = std::make_shared<Upstream>(io.Ex(), "https://doh.test/dns-query", client, [&] {
    // Runs inside Close(). A count of 1 at this moment proves that the idle connections were
    // closed first.
    EXPECT_EQ(client->idleCloses.load(), 1);
    addOnClosed = true;
  });
  EXPECT_FALSE(u->Close());
  // Without this flag the test would also pass if the add-on's callback were never called, as the
  // order check sits inside it.
  EXPECT_TRUE(addOnClosed);
}

}  // namespace
}  // namespace tarnwick::upstream::doh
