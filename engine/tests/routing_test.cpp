/*
 * Checks which strings count as identifiers, the keys built from them, and which bad argument is
 * reported first.
 */
#include "vorn/routing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn/error.hpp"

namespace {

using namespace vorn::routing;

TEST(Routing, IdentifierRule) {
  for (const char* ok : {"a", "node_1", "camera2", "x_", "a__b"}) EXPECT_TRUE(is_identifier(ok)) << ok;
  EXPECT_TRUE(is_identifier(std::string(10000, 'a')));
  for (const char* bad : {"", "1node", "_node", "Node", "nodeA", "node-1", "node.1", "node/1", "node 1",
                          "node ", "node\n", "n\xc3\xa9"})
    EXPECT_FALSE(is_identifier(bad)) << bad;
  // The explicit length keeps the NUL inside the view; built from a plain C string it would end at
  // "a" and pass.
  EXPECT_FALSE(is_identifier(std::string_view("a\0b", 3)));
}

TEST(Routing, KeysValidateBeforeForming) {
  EXPECT_EQ(node_key_prefix("camera_1"), "vorn/nodes/camera_1");
  EXPECT_EQ(data_key("camera_1", "image"), "vorn/data/camera_1/image");
  try {
    // Both arguments are bad, so the message shows that node_id is checked first.
    data_key("Bad", "Bad");
    FAIL();
  } catch (const vorn::ValueError& e) {
    EXPECT_STREQ(e.what(), "node_id must use lowercase snake case");
  }
  EXPECT_THROW(data_key("ok", "Bad"), vorn::ValueError);
  EXPECT_THROW(node_key_prefix(""), vorn::ValueError);
}

}  // namespace
