// Queries for tests: a message by value, or shared as the chain and the server pass it on.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "dns/msg.h"

namespace tarnwick::testsupport {

// A query for name (which must parse).
inline dns::Msg Query(std::string_view name, std::uint16_t qtype = dns::TypeA, std::uint16_t id = 0x1234) {
  return dns::Msg::NewQuery(*dns::Name::FromText(name), qtype, id);
}

// A shared query for name; a name that does not parse fails the test and asks for the root.
inline dns::MsgPtr SharedQuery(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0) {
  auto n = dns::Name::FromText(name);
  EXPECT_TRUE(n) << name;
  return std::make_shared<dns::Msg>(dns::Msg::NewQuery(n ? *n : dns::Name(), qtype, id));
}

}  // namespace tarnwick::testsupport
