#include "vorn/zenoh_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include "support.hpp"
#include "vorn/host.hpp"
#include "vorn/zenoh.hpp"
#include "vorn/thread.hpp"
#include "zenoh_fake.hpp"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
namespace z = vorn::zenoh;
namespace wire = vorn::control::wire;

class AnyConfig final : public ConfigSchema {
 public:
  ConfigValue validate(const RawConfig&) const override { return std::make_shared<const int>(0); }
  JsonObject json_schema() const override { return JsonObject{{{"type", std::string("object")}}}; }
};

// A Node whose configure callback counts its runs and may hold the thread that runs it.
struct ControlFixture : ::testing::Test {
  void SetUp() override {
    z::set_library(library);
    set_thread_factory(native_thread_factory());
    Node::Options options;
    options.config_schema = std::make_shared<AnyConfig>();
    options.callbacks.on_configure = [this](const ConfigValue&) {
      ++configured;
      if (hold_configure.count()) std::this_thread::sleep_for(hold_configure);
    };
    node = Node::create(std::move(options));
    runtime = std::make_shared<NodeRuntime>(node);
  }
  void TearDown() override {
    set_thread_factory(nullptr);
    z::set_library(nullptr);
  }

  std::unique_ptr<ZenohNodeControlServer> server(std::shared_ptr<CooperativeControlQueue> queue, double deadline_s) {
    ZenohNodeControlServer::Options options;
    options.control_request_capacity = 2;
    options.control_queue = std::move(queue);
    options.control_operation_deadline_s = deadline_s;
    options.binding_factory = [](const control::PortBindingSpecs&) { return BindingMap{}; };
    options.check_shared_memory = [](const std::string&, std::int64_t, double) {
      return control::SharedMemoryAvailability{};
    };
    auto made = std::make_unique<ZenohNodeControlServer>(session, "node", runtime, std::move(options));
    made->start(false);
    return made;
  }

  // A configure query as the Orchestrator sends it; its replies arrive in the returned channel.
  z::HandlerPtr<const z::Reply> send_configure() {
    wire::ConfigureRequest request;
    request.set_config_json("{}");
    z::GetOptions options;
    options.encoding = z::Encoding::application_protobuf();
    options.payload = z::IntoZBytes(control::serialize(request));
    options.timeout_s = 5.0;
    return session->get("node/control/configure", z::FifoChannel{1}, options);
  }

  static std::string error_reply(const z::ReplyPtr& reply) {
    if (!reply || !reply->err()) return "<no error reply>";
    return std::string(reply->err()->payload()->to_bytes().chars());
  }

  static wire::OperationResult operation_result(const z::ReplyPtr& reply) {
    wire::ConfigureResponse response;
    EXPECT_TRUE(reply && reply->ok());
    if (reply && reply->ok()) {
      EXPECT_TRUE(response.ParseFromString(std::string(reply->ok()->payload()->to_bytes().chars())));
    }
    return response.result();
  }

  std::shared_ptr<fake::FakeLibrary> library = std::make_shared<fake::FakeLibrary>();
  std::shared_ptr<fake::FakeSession> session = std::make_shared<fake::FakeSession>();
  NodePtr node;
  NodeRuntimePtr runtime;
  std::atomic<int> configured{0};
  std::chrono::milliseconds hold_configure{0};
};

TEST_F(ControlFixture, AStalledApplicationThreadNeitherBlocksZenohNorRunsOperationsItsRequestersGaveUp) {
  auto queue = std::make_shared<CooperativeControlQueue>();
  auto control = server(queue, 0.3);

  auto first = send_configure();  // the serving thread waits in the control queue with it
  for (int i = 0; i < 400 && queue->pending_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(queue->pending_count(), 1u);
  auto second = send_configure();
  auto third = send_configure();
  auto refused = send_configure();  // the queue of 2 is full: answered before get returns
  EXPECT_EQ(error_reply(refused->try_recv()), "Zenoh Queryable queue is full: node/control/configure");

  // Nobody processes: each operation is refused at its deadline and the serving thread moves on.
  for (auto* late : {&first, &second, &third}) {
    const auto result = operation_result((*late)->recv());
    EXPECT_FALSE(result.accepted());
    EXPECT_EQ(result.error().code(), "internal_error");
    EXPECT_EQ(result.error().message(), "Node Control operation expired before it was processed");
  }
  // The application thread comes back late: nothing is left to change the Node.
  EXPECT_FALSE(queue->process_next(0.0));
  EXPECT_EQ(configured, 0);
  EXPECT_EQ(runtime->status().lifecycle, LifecycleState::idle);

  // A query that finds the application thread in time runs as before.
  auto in_time = std::async(std::launch::async, [&] { return send_configure()->recv(); });
  EXPECT_TRUE(queue->process_next(5.0));
  EXPECT_TRUE(operation_result(in_time.get()).accepted());
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(runtime->status().lifecycle, LifecycleState::configured);
  control->close();
}

TEST_F(ControlFixture, WithoutAQueueAnOperationTakenAfterItsDeadlineIsRefusedToo) {
  auto control = server(nullptr, 0.2);
  hold_configure = 400ms;  // the serving thread runs the first operation itself
  auto first = send_configure();
  for (int i = 0; i < 400 && configured == 0; ++i) std::this_thread::sleep_for(5ms);
  auto second = send_configure();  // taken only once the first has run, past its deadline
  EXPECT_TRUE(operation_result(first->recv()).accepted());
  const auto result = operation_result(second->recv());
  EXPECT_EQ(result.error().code(), "internal_error");
  EXPECT_EQ(result.error().message(), "Node Control operation expired before it was processed");
  EXPECT_EQ(configured, 1);
  control->close();
}

TEST_F(ControlFixture, TheDeadlineMustBePositive) {
  for (double bad : {0.0, -1.0}) {
    try {
      server(nullptr, bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "Control operation deadline must be positive");
    }
  }
}

// A Node's close with Zenoh failing at every step of letting go (its publisher, its queryables, the
// registration's querier, and the session's own close timing out): close returns, the host holds
// nothing any more (the session is the test's alone again), and one warning says what failed.
TEST_F(ControlFixture, ANodesCloseReleasesEverythingWhenZenohFailsToLetGo) {
  vorn::test::Warnings warnings;
  int session_closes = 0;
  NodeHost::Hooks hooks;
  hooks.open_session = [this](const std::string&) -> z::SessionPtr { return session; };
  hooks.close_session = [&](const z::SessionPtr&) {
    ++session_closes;
    throw z::ZError("close operation timed out!");
  };
  auto host = std::make_shared<NodeHost>("arm_1", NodeConnectionConfig::make("tcp/127.0.0.1:7447"), runtime,
                                         std::move(hooks));
  host->start();
  ASSERT_TRUE(host->is_running());
  host->require_registration()->is_available();  // declares the registration's querier
  for (const char* entity : {"publisher", "queryable", "querier", "subscriber"}) session->failures->undeclare.insert(entity);
  EXPECT_NO_THROW(host->close());
  EXPECT_NO_THROW(host->close());
  session->failures->undeclare.clear();

  EXPECT_EQ(session_closes, 1);
  EXPECT_FALSE(host->is_running());
  EXPECT_EQ(session.use_count(), 1) << "the host, its server or its worker still hold the session";
  std::vector<std::string> failed;
  for (const std::string& line : warnings.taken())
    if (line.find("Zenoh failed") != std::string::npos) failed.push_back(line);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("vorn_node.host|Zenoh failed while closing Node 'arm_1'; everything else was released: ", 0), 0u)
      << failed[0];
  for (const char* step : {"the publisher on 'vorn/nodes/arm_1/status': undeclare failed",
                           "the queryable on 'vorn/nodes/arm_1/control/*': undeclare failed",
                           "the querier on 'vorn/orchestrator/register': undeclare failed",
                           "the session: close operation timed out!"})
    EXPECT_NE(failed[0].find(step), std::string::npos) << step << " in " << failed[0];
}

// Statuses are dropped under congestion as data is, but go ahead of the Node's data, unbatched, as
// control queries and their replies do; the Node's data keeps the library's default priority.
TEST_F(ControlFixture, ControlTrafficGoesAheadOfDataAndUnbatched) {
  ZenohNodeStatusPublisher status(session, "node/status", runtime, 1.0);
  ZenohStreamOutputBinding data(session, "node/data");
  ASSERT_EQ(session->publishers.size(), 2u);
  const z::PublisherOptions statuses = session->publishers[0]->options();
  EXPECT_EQ(statuses.congestion_control, z::CongestionControl::drop);
  EXPECT_EQ(statuses.priority, z::Priority::interactive_high);
  EXPECT_TRUE(statuses.express);
  const z::PublisherOptions messages = session->publishers[1]->options();
  EXPECT_EQ(messages.congestion_control, z::CongestionControl::drop);
  EXPECT_FALSE(messages.priority);
  EXPECT_FALSE(messages.express);
  status.close();
  data.close();

  // Control queries (and so their replies) go the same way; a data request does not.
  ZenohNodeControlClient control(session, "node");
  EXPECT_THROW(control.describe(0.05), control::ControlTransportError);
  ASSERT_TRUE(session->last_get);
  EXPECT_EQ(session->last_get->priority, z::Priority::interactive_high);
  EXPECT_TRUE(session->last_get->express);
  ZenohRequestClientBinding request(session, "node/srv/echo", TransportMode::zenoh_network, TransportMode::zenoh_network);
  EXPECT_THROW(request.request(nullptr, 0.05), ZenohRequestError);
  EXPECT_FALSE(session->last_get->priority);
  EXPECT_FALSE(session->last_get->express);
  control.close();
  request.close();
}

TEST(NodeKeyPrefix, MustBeNonEmptyAndNotEndWithASlash) {
  for (std::string_view bad : {"", "/", "vorn/nodes/a/"}) {
    try {
      validate_node_key_prefix(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "Node key prefix must be non-empty and must not end with '/'");
    }
  }
  for (std::string_view good : {"a", "vorn/nodes/a", "/a"}) EXPECT_NO_THROW(validate_node_key_prefix(good)) << good;
}

// The host asks this before it looks at the runtime; the constructor asks it first too.
TEST(NodeStatusPeriod, OnlyAPositivePeriodPasses) {
  for (double bad : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    try {
      ZenohNodeStatusPublisher::validate_period(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "Node Status period must be positive");
    }
  }
  for (double good : {std::numeric_limits<double>::denorm_min(), 0.5, std::numeric_limits<double>::infinity()})
    EXPECT_NO_THROW(ZenohNodeStatusPublisher::validate_period(good)) << good;
  try {
    ZenohNodeStatusPublisher(nullptr, "k", nullptr, 0.0);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Node Status period must be positive");
  }
}

}  // namespace
