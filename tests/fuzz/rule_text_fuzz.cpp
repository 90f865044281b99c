// Text rule reader: any bytes load or fail with an error; a loaded matcher answers lookups.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matcher/domain_load.h"

using namespace tarnwick::matcher::domain;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MixMatcher<NoValue> m;
  tarnwick::base::Error err = LoadFromTextReader<NoValue>(m, text);
  if (err && err.Message().empty()) __builtin_trap();
  // The input's own lines, read back as names, must not trouble the lookups.
  std::string_view rest = text;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    const auto lf = rest.find('\n');
    (void)m.Match(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return 0;
}
