#include "app/lists.h"

#include "matcher/domain_load.h"

namespace tarnwick::app {

std::vector<std::string> addFilePrefix(std::span<const std::string> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back("ext:" + e);
  return out;
}

base::Result<std::shared_ptr<DomainSet>> loadDomainMatcher(std::span<const std::string> files) {
  auto m = matcher::domain::NewMixMatcher<matcher::domain::NoValue>();
  const auto entries = addFilePrefix(files);
  if (auto err = matcher::domain::BatchLoad<matcher::domain::NoValue>(*m, entries)) return base::Fail(err);
  // Compile the regular expressions now, so the first query does not pay for it.
  m->Prepare();
  return m;
}

}  // namespace tarnwick::app
