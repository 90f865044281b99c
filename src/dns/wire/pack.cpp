#include "dns/wire/pack.h"

namespace tarnwick::dns {

base::Result<Packed> PackBuffer(const Msg& m) {
  Packed p;
  p.buf = pool::GetBuf(4096);
  auto r = m.PackTo(p.buf->AllBytes(), p.spill);
  if (!r) return base::Fail(std::move(r.error()));  // p.buf goes back to the pool here
  p.bytes = *r;
  return p;
}

}  // namespace tarnwick::dns
