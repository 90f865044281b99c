// The HTTP/2 client session fed a fuzzed server byte stream: three requests are in flight, the
// input arrives in pieces as a network would deliver it, and one caller gives up halfway.
#include <cstdint>
#include <memory>
#include <vector>

#include "upstream/http/h2.h"

using namespace tarnwick::upstream::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = H2Session::New();
  if (!s) return 0;
  const Target t{"https", "doh.test", "/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlBHRlc3QAAAEAAQ"};
  Request req;
  req.headers.emplace_back("accept", "application/dns-message");
  std::vector<std::int32_t> ids;
  std::size_t done = 0;
  for (int i = 0; i < 3; ++i) {
    auto st = std::make_shared<H2Stream>();
    st->maxBody = 512;
    st->onDone = [&done](H2Stream& s) { done += s.resp.body.size() + static_cast<std::size_t>(s.resp.status); };
    if (auto id = (*s)->Submit(t, req, st)) ids.push_back(*id);
  }
  std::vector<std::uint8_t> out;
  (*s)->TakeOutput(out);
  // Pieces of a few sizes in turn, so that frames and headers get split at many places.
  static constexpr std::size_t kPieces[] = {300, 1, 7, 64, 2, 1000};
  std::size_t off = 0, piece = 0;
  bool cancelled = false;
  while (off < size) {
    const std::size_t n = std::min(size - off, kPieces[piece++ % std::size(kPieces)]);
    if ((*s)->Feed({data + off, n})) break;
    out.clear();
    if ((*s)->TakeOutput(out)) break;
    off += n;
    if (!cancelled && off > size / 2 && !ids.empty()) {
      (*s)->Cancel(ids.front());
      cancelled = true;
    }
  }
  (*s)->CanTakeRequest();
  (*s)->FailAll(tarnwick::base::Error::New("connection closed"));
  return static_cast<int>(done & 0);
}
