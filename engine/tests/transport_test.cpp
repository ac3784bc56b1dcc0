/*
 * Checks the transport rules that need no connection: which receive buffer policies are refused,
 * which unconnected binding a port direction gets, and that such bindings put up with calls after
 * close. Refusals arrive as ValueError and their whole text is compared, so rewording a message
 * breaks these tests.
 */
#include "vorn/transport.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace vorn;

// Turns the outcome into a string so that one table can hold both kinds: the message of the
// ValueError, or "" when construction succeeds. Another type of exception escapes and fails the
// test.
std::string refusal(std::int64_t capacity, std::optional<OverflowPolicy> overflow) {
  try {
    ReceiveBufferPolicy policy(capacity, overflow);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// The last row proves the order: capacity 0 and a missing overflow are both wrong, and the
// capacity message wins.
TEST(ReceiveBufferPolicy, CapacityIsCheckedBeforeOverflow) {
  struct Case {
    std::int64_t capacity;
    std::optional<OverflowPolicy> overflow;
    const char* message;
  } const cases[] = {
      {1, OverflowPolicy::drop_oldest, ""},
      {0, OverflowPolicy::drop_oldest, "input buffer capacity must be at least 1"},
      {-3, OverflowPolicy::drop_oldest, "input buffer capacity must be at least 1"},
      {1, std::nullopt, "stream input only supports DROP_OLDEST overflow"},
      {0, std::nullopt, "input buffer capacity must be at least 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.capacity, c.overflow), c.message) << c.capacity;

  ReceiveBufferPolicy policy(1, OverflowPolicy::drop_oldest);
  EXPECT_EQ(policy.capacity(), 1);
  EXPECT_EQ(policy, ReceiveBufferPolicy(1, OverflowPolicy::drop_oldest));
  EXPECT_NE(policy, ReceiveBufferPolicy(2, OverflowPolicy::drop_oldest));
}

// Each call makes a new binding, which the pointer comparison shows. The dynamic_casts give null
// if the direction led to another type.
TEST(UnconnectedProviderBinding, ByDirection) {
  auto first = unconnected_provider_binding(PortDirection::output);
  auto second = unconnected_provider_binding(PortDirection::output);
  EXPECT_NE(first, second);
  EXPECT_NE(dynamic_cast<UnconnectedStreamOutputBinding*>(first.get()), nullptr);
  EXPECT_NE(dynamic_cast<UnconnectedRequestServerBinding*>(
                unconnected_provider_binding(PortDirection::request_server).get()),
            nullptr);

  for (auto [direction, text] : {std::pair{PortDirection::input, "Port direction 'input' is not a Provider"},
                                 std::pair{PortDirection::request_client,
                                           "Port direction 'request_client' is not a Provider"}}) {
    try {
      unconnected_provider_binding(direction);
      // Reached only if the call returned instead of throwing.
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // A value the host has and the engine does not: shown as the host quotes it.
  try {
    refuse_provider("'sideways'");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Port direction 'sideways' is not a Provider");
  }
}

// Passing means that nothing throws on a second close, a publish after close or a start after
// close; the receiver must stay uncalled through both starts.
TEST(UnconnectedBindings, AcceptEverythingInAnyOrder) {
  UnconnectedStreamOutputBinding output;
  Message message{1, 0, std::make_shared<const Payload>()};
  output.publish(message);
  output.close();
  output.close();
  output.publish(message);

  UnconnectedRequestServerBinding server;
  bool called = false;
  RequestReceiver receiver = [&](const PayloadPtr& p) {
    called = true;
    return p;
  };
  server.start(receiver);
  server.close();
  server.start(receiver);
  server.close();
  EXPECT_FALSE(called);
}

}  // namespace
