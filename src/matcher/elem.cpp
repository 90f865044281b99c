/*
 * Wraps integer collections in shared, immutable sets; repeated values collapse, and empty input
 * matches nothing.
 */
#include "matcher/elem.h"

namespace tarnwick::matcher::elem {

IntMatcherPtr NewIntMatcher(std::span<const int> elems) { return std::make_shared<const IntMatcher>(elems); }
IntMatcherPtr NewIntMatcher(std::initializer_list<int> elems) { return std::make_shared<const IntMatcher>(elems); }

}  // namespace tarnwick::matcher::elem
