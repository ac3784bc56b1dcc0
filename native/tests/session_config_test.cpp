// A Node's session built from its connection settings over the kit's own Zenoh: the application's
// settings (a file or text) combined with the settings the kit fixes, and ZENOH_CONFIG never read.
// Every session listens and connects on loopback only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "../../engine/tests/support.hpp"
#include "loopback.hpp"
#include "vorn/host.hpp"
#include "vorn/json.hpp"
#include "vorn/node.hpp"
#include "vorn/zenoh_native.hpp"

namespace {

namespace z = vorn::zenoh;
namespace native = vorn::zenoh::native;
using vorn::NodeConnectionConfig;
using vorn::test::error_text;
using vorn::test::free_port;

std::string loopback(int port, const char* host = "127.0.0.1") {
  return "tcp/" + std::string(host) + ":" + std::to_string(port);
}

// Whether a session reaches `endpoint`: a client gives up at once when it cannot connect.
bool reachable(const std::string& endpoint) {
  try {
    native::open_session("{mode: 'client', connect: {endpoints: ['" + endpoint +
                         "']}, scouting: {multicast: {enabled: false}, gossip: {enabled: false}}}")
        ->close();
    return true;
  } catch (const z::ZError&) {
    return false;
  }
}

// A folder of files for one test, removed with it.
class Files {
 public:
  Files() {
    char pattern[] = "/tmp/vorn-session-config-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~Files() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

 private:
  std::string dir_;
};

// Sets ZENOH_CONFIG (or unsets it) for one test, and puts back what was there.
class ZenohConfigEnv {
 public:
  explicit ZenohConfigEnv(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("ZENOH_CONFIG")) old_ = old;
    if (value)
      ::setenv("ZENOH_CONFIG", value->c_str(), 1);
    else
      ::unsetenv("ZENOH_CONFIG");
  }
  ~ZenohConfigEnv() {
    if (old_)
      ::setenv("ZENOH_CONFIG", old_->c_str(), 1);
    else
      ::unsetenv("ZENOH_CONFIG");
  }

 private:
  std::optional<std::string> old_;
};

native::NativeSessionPtr open_node_session(const NodeConnectionConfig& connection) {
  return native::open_session(vorn::node_session_config(connection));
}

std::string listening_on(int port, const char* host = "127.0.0.1") {
  return "{listen: {endpoints: ['" + loopback(port, host) + "']}}";
}

// The Vorn instance's end: a session listening on a loopback port, which the Node sessions connect to
// (a peer whose connect endpoint does not answer takes a while to open).
class NodeSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_endpoint_ = new std::string(loopback(free_port()));
    vorn_ = new native::NativeSessionPtr(native::open_session(
        "{mode: 'peer', listen: {endpoints: ['" + *vorn_endpoint_ + "']}, scouting: {multicast: {enabled: false}}}"));
  }
  static void TearDownTestSuite() {
    (*vorn_)->close();
    delete vorn_;
    delete vorn_endpoint_;
  }
  static const std::string& endpoint() { return *vorn_endpoint_; }
  static const native::NativeSessionPtr& vorn() { return *vorn_; }

  static native::NativeSessionPtr* vorn_;
  static std::string* vorn_endpoint_;
};
native::NativeSessionPtr* NodeSession::vorn_ = nullptr;
std::string* NodeSession::vorn_endpoint_ = nullptr;

// The configuration a Node's session opens from, as JSON.
vorn::JsonValue resolved(const NodeConnectionConfig& connection) {
  return vorn::json::read(native::resolved_config_json(vorn::node_session_config(connection)));
}

const vorn::JsonValue& at(const vorn::JsonValue& whole, const std::string& path) {
  const vorn::JsonValue* value = &whole;
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const auto& object = std::get<vorn::JsonObject>(value->value);
    value = object.find(path.substr(start, end - start));
    if (value == nullptr) throw std::out_of_range(path);
    start = end + 1;
  }
  return *value;
}

TEST_F(NodeSession, WithoutTheApplicationsSettingsTheSessionHasExactlyTheFiveSettings) {
  z::SessionConfig five;
  five.base = z::SessionConfig::Base::json5;
  five.source = vorn::connect_config_json(endpoint());
  EXPECT_EQ(resolved(NodeConnectionConfig::make(endpoint())),
            vorn::json::read(native::resolved_config_json(five)));
}

TEST_F(NodeSession, TheApplicationsTopologySettingsWinAndTheKitKeepsTheRest) {
  const std::string router = loopback(free_port());
  struct Case {
    std::string settings;
    std::string mode, connect, gossip;  // JSON as Zenoh writes it
  };
  const std::string vorn_connect = "[\"" + endpoint() + "\"]";
  // Each also asks for multicast scouting and the transport optimisation, and gets neither.
  const std::string others = "transport: {shared_memory: {transport_optimization: {enabled: true}}}, ";
  const Case cases[] = {
      {"{scouting: {multicast: {enabled: true}}}", "\"peer\"", vorn_connect, "true"},
      // A client of the Vorn endpoint, which it takes as its router.
      {"{mode: 'client', scouting: {multicast: {enabled: true}}}", "\"client\"", vorn_connect, "true"},
      {"{mode: 'client', connect: {endpoints: ['" + router + "']}, scouting: {multicast: {enabled: true}}}",
       "\"client\"", "[\"" + router + "\"]", "true"},
      // Peers that learn of no one else and only route through the endpoint they connect to.
      {"{scouting: {gossip: {enabled: false}, multicast: {enabled: true}}}", "\"peer\"", vorn_connect, "false"},
      {"{connect: {endpoints: {peer: ['" + router + "']}}, scouting: {multicast: {enabled: true}}}", "\"peer\"",
       "{\"peer\":[\"" + router + "\"]}", "true"},
  };
  for (const Case& c : cases) {
    const std::string settings = "{" + others + c.settings.substr(1);
    const vorn::JsonValue config = resolved(NodeConnectionConfig::make(endpoint(), 250, 16, 16, std::nullopt, settings));
    EXPECT_EQ(at(config, "mode"), vorn::json::read(c.mode)) << settings;
    EXPECT_EQ(at(config, "connect/endpoints"), vorn::json::read(c.connect)) << settings;
    EXPECT_EQ(at(config, "scouting/gossip/enabled"), vorn::json::read(c.gossip)) << settings;
    EXPECT_EQ(at(config, "scouting/multicast/enabled"), vorn::json::read("false")) << settings;
    EXPECT_EQ(at(config, "transport/shared_memory/transport_optimization/enabled"), vorn::json::read("false"))
        << settings;
  }
  // Settings the kit has none of, autoconnect among them, reach the session as given.
  const vorn::JsonValue config = resolved(NodeConnectionConfig::make(
      endpoint(), 250, 16, 16, std::nullopt, "{scouting: {gossip: {autoconnect: {peer: ['router']}}}}"));
  EXPECT_EQ(at(config, "scouting/gossip/autoconnect/peer"), vorn::json::read("[\"router\"]"));
  EXPECT_EQ(at(config, "scouting/gossip/enabled"), vorn::json::read("true"));
}

TEST_F(NodeSession, AClientReachesTheVornInstanceThroughItsEndpoint) {
  auto session = open_node_session(NodeConnectionConfig::make(endpoint(), 250, 16, 16, std::nullopt, "{mode: 'client'}"));
  auto ring = vorn()->declare_subscriber("vorn/test/session_config", z::RingChannel{4});
  auto publisher = session->declare_publisher("vorn/test/session_config");
  bool arrived = false;
  EXPECT_TRUE(vorn::test::eventually([&] {
    if (!arrived) {
      publisher->put(std::string("x"));
      arrived = ring->handler()->try_recv() != nullptr;
    }
    return arrived;
  }));
  ring->undeclare();
  session->close();
}

TEST_F(NodeSession, ZenohConfigIsNeverRead) {
  Files files;
  const int from_env = free_port();
  const int given = free_port();
  for (const std::string& env_file : {files.write("env.json5", listening_on(from_env)),
                                      files.write("unused.json5", "{}") + ".missing.json5"}) {
    ZenohConfigEnv env(env_file);
    for (const NodeConnectionConfig& connection :
         {NodeConnectionConfig::make(endpoint()),
          NodeConnectionConfig::make(endpoint(), 250, 16, 16, std::nullopt, listening_on(given)),
          NodeConnectionConfig::make(endpoint(), 250, 16, 16, files.write("given.json5", listening_on(given)))}) {
      auto session = open_node_session(connection);  // a missing file there is no error
      EXPECT_FALSE(reachable(loopback(from_env)));
      session->close();
    }
  }
}

TEST_F(NodeSession, ALoopbackOnlyListenSettingTakesEffect) {
  Files files;
  const int port = free_port();
  const std::string path = files.write("node.json5", "// loopback only\n" + listening_on(port));
  auto session = open_node_session(NodeConnectionConfig::make(endpoint(), 250, 16, 16, path));
  EXPECT_TRUE(reachable(loopback(port)));
  EXPECT_FALSE(reachable(loopback(port, "127.0.0.2")));  // another loopback address: not bound
  session->close();
}

TEST_F(NodeSession, SettingsThatCannotBeUsedFailNamingWhereTheyCameFrom) {
  Files files;
  const std::string missing = files.write("unused.json5", "{}") + ".missing.json5";
  const std::string bad_file = files.write("bad.json5", "{listen: ");
  struct Case {
    NodeConnectionConfig connection;
    std::string prefix;  // of the error's text
    std::string whole;   // or its whole text, when the text is not Zenoh's own
  };
  const Case cases[] = {
      {NodeConnectionConfig::make(endpoint(), 250, 16, 16, missing), "",
       "zenoh_config_file '" + missing + "': No such file or directory (os error 2)"},
      {NodeConnectionConfig::make(endpoint(), 250, 16, 16, bad_file),
       "zenoh_config_file '" + bad_file + "': ", ""},
      {NodeConnectionConfig::make(endpoint(), 250, 16, 16, std::nullopt, "{listen: "), "zenoh_config: ", ""},
      {NodeConnectionConfig::make(endpoint(), 250, 16, 16, std::nullopt, "{no_such_setting: 1}"),
       "zenoh_config: ", ""},
      {NodeConnectionConfig::make(endpoint(), 250, 16, 16, std::nullopt, "{listen: {endpoints: ['nowhere']}}"),
       "zenoh_config: ", ""},
  };
  for (const Case& c : cases) {
    const std::string text = error_text<z::ZError>([&] { open_node_session(c.connection); });
    if (!c.whole.empty()) {
      EXPECT_EQ(text, c.whole);
    } else {
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
      EXPECT_GT(text.size(), c.prefix.size()) << text;
    }
  }
}

// The host opens its session from the whole configuration when it is given an opener for it, and
// an error there fails start before anything else is made.
class AnyConfig final : public vorn::ConfigSchema {
 public:
  vorn::ConfigValue validate(const vorn::RawConfig&) const override { return std::make_shared<const int>(0); }
  vorn::JsonObject json_schema() const override { return {}; }
};

TEST_F(NodeSession, TheHostOpensItsSessionFromItsConnectionSettings) {
  vorn::Node::Options options;
  options.config_schema = std::make_shared<AnyConfig>();
  auto runtime = std::make_shared<vorn::NodeRuntime>(vorn::Node::create(std::move(options)));
  const std::string missing = "/nonexistent/vorn/node.json5";
  const auto connection = NodeConnectionConfig::make(endpoint(), 250, 16, 16, missing);
  std::optional<z::SessionConfig> asked;
  vorn::NodeHost::Hooks hooks;
  hooks.open_session = [](const std::string&) -> z::SessionPtr { throw std::logic_error("not this opener"); };
  hooks.open_configured_session = [&](const z::SessionConfig& config) -> z::SessionPtr {
    asked = config;
    return native::open_session(config);
  };
  auto host = std::make_shared<vorn::NodeHost>("node_a", connection, runtime, std::move(hooks));
  EXPECT_EQ(error_text<z::ZError>([&] { host->start(); }),
            "zenoh_config_file '" + missing + "': No such file or directory (os error 2)");
  EXPECT_EQ(asked, vorn::node_session_config(connection));
  EXPECT_FALSE(host->is_running());
}

}  // namespace
