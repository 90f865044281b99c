/*
 * Feeds RESP2 texts through ReadReply and checks what ParseMasterAddr makes of each reply. The
 * result has two layers: the outer one tells a usable reply from an error, and the inner one is
 * empty when the reply is nil. A one-element array, an integer in place of the port string, an
 * empty host and the ports 0 and 70000 are errors.
 */
#include "cache/redis_sentinel.h"

#include <gtest/gtest.h>

#include "unit/cache/reply_text.h"

namespace tarnwick::cache {
namespace {

TEST(SentinelMasterAddr, Parse) {
  struct Case {
    std::string resp;
    bool ok;
    std::string host;  // empty with ok: nil, the name is unknown
    std::uint16_t port;
  };
  const Case cases[] = {
      {"*2\r\n$9\r\n127.0.0.1\r\n$4\r\n6380\r\n", true, "127.0.0.1", 6380},
      {"*2\r\n$3\r\n::1\r\n$5\r\n65535\r\n", true, "::1", 65535},
      {"*-1\r\n", true, "", 0},
      {"$-1\r\n", true, "", 0},
      {"-ERR unknown command\r\n", false, "", 0},
      {"*1\r\n$9\r\n127.0.0.1\r\n", false, "", 0},
      {"*2\r\n$9\r\n127.0.0.1\r\n:6380\r\n", false, "", 0},
      {"*2\r\n$9\r\n127.0.0.1\r\n$5\r\n70000\r\n", false, "", 0},
      {"*2\r\n$9\r\n127.0.0.1\r\n$1\r\n0\r\n", false, "", 0},
      {"*2\r\n$0\r\n\r\n$4\r\n6380\r\n", false, "", 0},
      {"+OK\r\n", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resp);
    auto r = ReadReply(c.resp);
    auto m = ParseMasterAddr(r.get());
    // Must stop the test on a mismatch, because the lines below dereference m.
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    if (c.host.empty()) {
      EXPECT_FALSE(m->has_value());
      continue;
    }
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->first, c.host);
    EXPECT_EQ((*m)->second, c.port);
  }
}

}  // namespace
}  // namespace tarnwick::cache
