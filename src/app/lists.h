// Domain lists named in the options: every entry names a rule file ("ext:" is put in front).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "matcher/domain.h"

namespace tarnwick::app {

using DomainSet = matcher::domain::MixMatcher<matcher::domain::NoValue>;

// Each entry with "ext:" in front.
std::vector<std::string> addFilePrefix(std::span<const std::string> entries);

// A name set loaded from rule files and geosite categories; a load error is returned unchanged.
base::Result<std::shared_ptr<DomainSet>> loadDomainMatcher(std::span<const std::string> files);

}  // namespace tarnwick::app
