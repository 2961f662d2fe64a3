// A sender's key and the address and port it was made of: one from the
// other, both ways, at the edges of both fields.
#include "platform/endpoint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

using platform::Endpoint;

TEST(EndpointKey, a_key_gives_back_the_address_and_port_it_was_made_of_and_no_two_share_one) {
  const Endpoint cases[] = {
      {0, 0},
      {0, 1},
      {1, 0},
      {0x7F000001u, 65535},
      {0x7F000002u, 1},
      {0xFFFFFFFFu, 0},
      {0xFFFFFFFFu, 65535},
      {0x0000FFFFu, 0xFFFF},
  };
  std::set<std::uint64_t> keys;
  for (const Endpoint& e : cases) {
    SCOPED_TRACE(testing::Message() << e.address << ":" << e.port);
    EXPECT_EQ(platform::EndpointOfKey(platform::EndpointKey(e)), e);
    EXPECT_TRUE(keys.insert(platform::EndpointKey(e)).second) << "another endpoint has this key";
  }
}

}  // namespace
