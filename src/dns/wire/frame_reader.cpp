#include "dns/wire/frame_reader.h"

#include <cstring>
#include <utility>

#include "dns/wire/wire.h"

namespace tarnwick::dns {

FrameReader::FrameReader(Conn& c, std::size_t initialBufSize) : c_(c), buf_(pool::GetBuf(initialBufSize)) {}

std::optional<std::span<const std::uint8_t>> FrameReader::TryNext() {
  const auto b = buf_->AllBytes();
  const std::size_t have = end_ - start_;
  if (have < 2) return std::nullopt;
  const std::size_t l = static_cast<std::size_t>(b[start_] << 8 | b[start_ + 1]);
  if (l == 0 || have < 2 + l) return std::nullopt;
  const std::span<const std::uint8_t> payload(b.data() + start_ + 2, l);
  start_ += 2 + l;
  // Nothing left over: the next frame starts at the front, and needs no move.
  if (start_ == end_) start_ = end_ = 0;
  return payload;
}

asio::awaitable<Result<std::span<const std::uint8_t>>> FrameReader::Next() {
  for (;;) {
    if (auto payload = TryNext()) co_return *payload;
    auto b = buf_->AllBytes();
    const std::size_t have = end_ - start_;
    std::size_t need = 2;
    if (have >= 2) {
      const std::size_t l = static_cast<std::size_t>(b[start_] << 8 | b[start_ + 1]);
      if (l == 0) co_return base::Fail(ErrZeroLengthMsg());
      need = 2 + l;
    }
    // Room for the whole frame behind the bytes already read: move them to the front, or into a
    // larger buffer.
    if (need > b.size()) {
      pool::BufPtr bigger = pool::GetBuf(need);
      std::memcpy(bigger->AllBytes().data(), b.data() + start_, have);
      buf_ = std::move(bigger);
      start_ = 0;
      end_ = have;
      b = buf_->AllBytes();
    } else if (start_ + need > b.size()) {
      std::memmove(b.data(), b.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    auto r = co_await c_.Read(b.subspan(end_));
    if (!r || *r == 0) {
      const bool eof = r ? true : r.error().Is(ErrEOF());
      if (eof && have > 0) co_return base::Fail(ErrUnexpectedEOF());
      co_return base::Fail(r ? ErrEOF() : r.error());
    }
    end_ += *r;
  }
}

}  // namespace tarnwick::dns
