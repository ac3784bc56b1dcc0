/*
 * Tests a node as the owner of its ports, locks and fault reporter, then the lock type and the
 * JSON values it relies on. The node tests build a bare node through a stub config schema, declare
 * ports on it or dispatch handlers through it, and read the result back from the node. Callbacks
 * and requests run under separate execution locks, and the tests look at those locks from inside a
 * running handler. Errors are compared as text through error_text, which yields an empty string
 * when nothing is thrown.
 */
#include "vorn/node.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace {

using vorn::test::error_text;

using namespace vorn;

// Gives a node a fixed JSON schema to describe. Validation ignores its input and returns null, so
// a test built on this stub says nothing about config checking.
class SchemaOf final : public ConfigSchema {
 public:
  explicit SchemaOf(JsonObject schema) : schema_(std::move(schema)) {}
  ConfigValue validate(const RawConfig&) const override { return nullptr; }
  JsonObject json_schema() const override { return schema_; }

 private:
  JsonObject schema_;
};

NodePtr make_node(JsonObject schema = {}) {
  Node::Options options;
  options.config_schema = std::make_shared<SchemaOf>(std::move(schema));
  return Node::create(std::move(options));
}

// One required scalar field with neither dtype nor shape, the smallest contract these tests need
// for a port.
PayloadContractPtr payload() { return make_payload_contract({{"x", FieldContract{ValueKind::scalar, true, std::nullopt, std::nullopt}}}); }

TEST(Node, DeclaresPortsInOrderAndRefusesTakenNames) {
  auto node = make_node();
  node->declare_stream_output("camera", payload());
  node->declare_polled_input("depth", payload(), 2, OverflowPolicy::drop_oldest);
  node->declare_request_client("ask", payload(), payload());
  node->declare_request_server("serve", payload(), payload(), [](const PayloadPtr& p) { return p; });
  node->declare_callback_input("feed", payload(), 1, OverflowPolicy::drop_oldest, TransportMode::auto_,
                               [](const ReceivedMessage&) {});

  // Taken across kinds; the first port stays.
  EXPECT_EQ(error_text<ValueError>([&] { node->declare_polled_input("camera", payload(), 1, OverflowPolicy::drop_oldest); }),
            "duplicate port name: 'camera'");
  // A broken port rule wins over a taken name.
  EXPECT_EQ(error_text<ValueError>([&] { node->declare_polled_input("camera", payload(), 0, OverflowPolicy::drop_oldest); }),
            "input buffer capacity must be at least 1");
  // The five names in declaration order also show that the two refused declarations above left no
  // entry behind.
  std::vector<std::string> names;
  for (const auto& port : node->ports()) names.push_back(port->name());
  EXPECT_EQ(names, (std::vector<std::string>{"camera", "depth", "ask", "serve", "feed"}));
  EXPECT_EQ(node->find_port("camera")->contract()->direction, PortDirection::output);
}

TEST(Node, DescribesSchemaAndCurrentContracts) {
  auto node = make_node(JsonObject{{{"type", std::string("object")}}});
  auto out = node->declare_stream_output("out", payload());
  NodeDescription before = node->describe();
  EXPECT_EQ(before.config_schema, (JsonObject{{{"type", std::string("object")}}}));
  ASSERT_EQ(before.port_contracts.size(), 1u);

  auto wider = make_payload_contract({{"x", FieldContract{ValueKind::scalar, true, std::nullopt, std::nullopt}}, {"y", FieldContract{ValueKind::bool_, true, std::nullopt, std::nullopt}}});
  // The node and the test share this port, so the new contract must show up in the next
  // describe(). The earlier description is a snapshot and has to stay unequal to the later one.
  out->set_payload_contract(wider);
  NodeDescription after = node->describe();
  EXPECT_EQ(*after.port_contracts[0].second->payload, *wider);
  EXPECT_FALSE(before == after);
}

TEST(Node, FaultReporterIsInstalledOnce) {
  auto node = make_node();
  EXPECT_EQ(error_text<RuntimeError>([&] { node->report_fault("c", "m"); }), "Node is not attached to a Node Runtime");
  // An empty text means no error: a node without a reporter passes this check, and the failed
  // report_fault above did not change that.
  EXPECT_EQ(error_text<RuntimeError>([&] { node->require_unattached(); }), "");
  std::vector<std::string> seen;
  node->attach_fault_reporter([&](const std::string& c, const std::string& m) { seen.push_back(c + "/" + m); });
  EXPECT_EQ(error_text<RuntimeError>([&] { node->require_unattached(); }), "Node is already attached to a Node Runtime");
  EXPECT_EQ(error_text<RuntimeError>([&] { node->attach_fault_reporter([](const std::string&, const std::string&) {}); }),
            "Node is already attached to a Node Runtime");
  // The fault reaches the first reporter, so the refused second attach did not replace it.
  node->report_fault("code", "message");
  EXPECT_EQ(seen, std::vector<std::string>{"code/message"});
}

TEST(Node, DispatchHoldsTheLockOfItsKindOnly) {
  auto node = make_node();
  // Each flag starts at the opposite of its expected value, so a callback that never runs fails
  // the test too.
  bool callback_lock_held = false;
  bool request_lock_held = true;
  bool marked = false;
  node->dispatch_callback(
      [&](const ReceivedMessage&) {
        callback_lock_held = node->callback_execution_lock().locked();
        request_lock_held = node->request_execution_lock().locked();
        marked = node->dispatching_on_this_thread();
      },
      ReceivedMessage{});
  EXPECT_TRUE(callback_lock_held);
  EXPECT_FALSE(request_lock_held);
  EXPECT_TRUE(marked);
  // The mark covers the handler's run only and is gone once dispatch_callback returns.
  EXPECT_FALSE(node->dispatching_on_this_thread());

  // A failing handler releases the lock; the reply of a good one comes back as it is.
  EXPECT_THROW(node->dispatch_request([](const PayloadPtr&) -> PayloadPtr { throw ValueError("no"); }, nullptr),
               ValueError);
  EXPECT_FALSE(node->request_execution_lock().locked());
  // Shared pointers compare by address, so the next check proves that the same reply object comes
  // back and not an equal copy.
  auto reply = std::make_shared<const Payload>();
  EXPECT_EQ(node->dispatch_request([&](const PayloadPtr&) { return reply; }, nullptr), reply);
}

TEST(Node, CallbacksOfOneNodeNeverOverlap) {
  auto node = make_node();
  auto dispatch = node->callback_dispatcher();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto callback = [&](const ReceivedMessage&) {
    // fetch_add returns the count before the increment, so anything but 0 means another thread is
    // still inside the callback. The yield below widens the window in which an overlap among the 4
    // x 500 dispatches could show.
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) dispatch(callback, ReceivedMessage{});
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(PlainLock, ReleasedByAnyThreadAndRefusesAnUnlockedRelease) {
  PlainLock lock;
  EXPECT_EQ(error_text<RuntimeError>([&] { lock.unlock(); }), "release unlocked lock");
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_for(std::chrono::nanoseconds(1)));
  // The release comes from a thread that never took the lock, which std::mutex would not permit.
  std::thread([&] { lock.unlock(); }).join();
  // The lock is free, so this returns at once. The largest limit is used because adding it to the
  // current time would overflow a nanosecond count.
  EXPECT_TRUE(lock.try_lock_for(std::chrono::nanoseconds::max()));
  EXPECT_TRUE(lock.locked());
  lock.unlock();
}

TEST(PlainLock, AcquireTakesTheHostsArguments) {
  struct Case {
    bool blocking;
    double timeout;
    const char* refusal;  // nullptr: accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A timeout of -1 stands for no timeout and is the one value a non-blocking call accepts. That
  // check comes first: {false, -2.0} is refused for having a timeout at all, while {true, -0.5} is
  // refused for its value.
  const Case cases[] = {
      {false, 0.0, "can't specify a timeout for a non-blocking call"},
      {false, nan, "can't specify a timeout for a non-blocking call"},
      {false, -2.0, "can't specify a timeout for a non-blocking call"},
      {true, -0.5, "timeout value must be a non-negative number"},
      {true, -inf, "timeout value must be a non-negative number"},
      {true, nan, "timeout value must be a non-negative number"},
      {false, -1.0, nullptr},
      {true, -1.0, nullptr},
      {true, 0.0, nullptr},
      {true, 1e300, nullptr},
      {true, inf, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blocking << " " << c.timeout);
    PlainLock lock;
    if (c.refusal) {
      EXPECT_EQ(error_text<ValueError>([&] { lock.acquire(c.blocking, c.timeout); }), c.refusal);
      EXPECT_FALSE(lock.locked());
    } else {
      EXPECT_TRUE(lock.acquire(c.blocking, c.timeout));
      // Held now: only a wait with a limit gives up.
      if (!c.blocking || c.timeout == 0.0) {
        // Blocking cases with -1, 1e300 or infinity are left out, since a second acquire on a held
        // lock would hang the test.
        EXPECT_FALSE(lock.acquire(c.blocking, c.timeout));
      }
      lock.unlock();
    }
  }
  // 1e300 seconds is far beyond the roughly 9.2e9 seconds that 64-bit nanoseconds can hold, so the
  // limit is clamped to the maximum. An ordinary 0.25 becomes 250 ms, and -1 leaves the limit
  // empty.
  const LockWait huge = LockWait::of(true, 1e300);
  ASSERT_TRUE(huge.limit);
  EXPECT_EQ(*huge.limit, std::chrono::nanoseconds::max());
  EXPECT_EQ(*LockWait::of(true, 0.25).limit, std::chrono::milliseconds(250));
  EXPECT_FALSE(LockWait::of(true, -1.0).limit);
}

TEST(Json, NumbersCompareByValueAndObjectsInAnyOrder) {
  // Integer 1 and double 1.0 are the same number, but true is not equal to 1 even though C++ would
  // convert it.
  EXPECT_EQ(JsonValue(std::int64_t{1}), JsonValue(1.0));
  EXPECT_FALSE(JsonValue(true) == JsonValue(std::int64_t{1}));
  JsonObject a{{{"a", std::int64_t{1}}, {"b", JsonArray{std::string("x"), nullptr}}}};
  JsonObject b{{{"b", JsonArray{std::string("x"), nullptr}}, {"a", std::int64_t{1}}}};
  EXPECT_EQ(a, b);
  // 24 digits do not fit in 64 bits, so such a number has its own type.
  EXPECT_EQ(JsonValue(JsonBigInt{"123456789012345678901234"}), JsonValue(JsonBigInt{"123456789012345678901234"}));
}

}  // namespace
