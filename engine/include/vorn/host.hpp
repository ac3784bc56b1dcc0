// The host of one Node process: its connection settings and the configuration of its Zenoh session.
//
// The settings are the only configuration of a Node's connection: passed in code, validated when
// built, immutable afterwards. Pure values; safe to share between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/control_queue.hpp"
#include "vorn/runtime.hpp"
#include "vorn/thread.hpp"
#include "vorn/zenoh_api.hpp"

namespace vorn {

// Settings that connect one Node process to one Vorn instance.
struct NodeConnectionConfig {
  std::string vorn_endpoint;  // Zenoh endpoint form; stored as given, white space included
  std::int64_t status_period_ms = 250;
  std::int64_t control_request_capacity = 16;
  std::int64_t data_request_capacity = 16;
  // Further settings of the Node's Zenoh session, combined with the ones the kit fixes (see
  // node_session_config): a file (JSON5 or YAML by its extension), or JSON5 text. At most one of
  // the two; neither is examined before start.
  std::optional<std::string> zenoh_config_file;
  std::optional<std::string> zenoh_config;

  // Validates in field order and throws the first failure: ValueError "vorn_endpoint must be a
  // non-empty string" for an endpoint that is blank after trimming (Unicode white space), then
  // "<field> must be a positive integer" for each integer below 1, then "zenoh_config_file and
  // zenoh_config cannot both be given".
  static NodeConnectionConfig make(std::string vorn_endpoint, std::int64_t status_period_ms = 250,
                                   std::int64_t control_request_capacity = 16,
                                   std::int64_t data_request_capacity = 16,
                                   std::optional<std::string> zenoh_config_file = std::nullopt,
                                   std::optional<std::string> zenoh_config = std::nullopt);

  // The status publisher's period in seconds (a real division: 1 ms is 0.001 s).
  double status_period_s() const noexcept { return static_cast<double>(status_period_ms) / 1000.0; }

  // ValueError "vorn_endpoint must be a non-empty string" when `endpoint` (UTF-8; surrogate code
  // points allowed) holds nothing but white space.
  static void validate_endpoint(std::string_view endpoint);
  [[noreturn]] static void refuse_endpoint();

  // ValueError "<name> must be a positive integer" unless value > 0.
  static void validate_positive_integer(std::string_view name, std::int64_t value);

  friend bool operator==(const NodeConnectionConfig&, const NodeConnectionConfig&) = default;
};

// The configuration of the Node's Zenoh session as JSON text for Zenoh's JSON5 reader: peer mode,
// shared-memory transport optimisation off, `endpoint` as the one connect endpoint, multicast
// scouting off, gossip scouting on; nothing else, so every other setting keeps Zenoh's default.
// Written as Python's json.dumps writes it by default (", " and ": " separators, every character
// outside printable ASCII escaped); the endpoint goes in unchanged.
std::string connect_config_json(std::string_view endpoint);

// The settings the kit fixes on a Node's session, as key paths with JSON values: the five of
// connect_config_json, `endpoint` the one connect endpoint.
std::vector<std::pair<std::string, std::string>> fixed_session_settings(std::string_view endpoint);

// Whether the application's own Zenoh settings win over the kit's value at `key`, one of the paths
// of fixed_session_settings: the mode, the connect endpoints and gossip do (so that a deployment can
// put its Nodes behind routers); the scouting and shared-memory settings do not.
bool application_may_set(std::string_view key);

// The configuration of the Node's session: the application's settings as the base (zenoh_config_file,
// else zenoh_config, else Zenoh's defaults); the fixed settings that application_may_set are filled
// in where the base leaves them unset, the others set over it. Without the application's settings
// this is exactly the fixed settings over Zenoh's defaults. Reads no file and no environment variable.
zenoh::SessionConfig node_session_config(const NodeConnectionConfig& connection);

// Seconds one registration attempt may take, between failed attempts, and between watch checks.
inline constexpr double kRegistrationAttemptTimeoutS = 1.0;
inline constexpr double kRegistrationRetryDelayS = 0.25;
inline constexpr double kRegistrationMonitorPeriodS = 0.25;

class ZenohNodeControlServer;
class ZenohNodeRegistrationClient;
class Event;

// "Internal transport host owned by one public Node." Opens the session, serves the control
// endpoints, registers in the background on a worker thread "vorn-node-host-<id>" (not a daemon) and
// moves queued control operations onto the thread that calls process_control.
//
// Thread-safe. Locks: the close lock before the state lock and before the resource lock; the state
// and resource locks are never held together; the worker takes only the resource lock.
class NodeHost : public std::enable_shared_from_this<NodeHost> {
 public:
  // What the host needs of its environment: opening and closing the session, and the parts of the
  // control server that live outside the engine (binding factory, shared-memory probe).
  struct Hooks {
    std::function<zenoh::SessionPtr(const std::string& endpoint)> open_session;
    // Opens the session from its whole configuration (node_session_config of the connection, made
    // when start runs); used in place of open_session when set. A failure fails start.
    std::function<zenoh::SessionPtr(const zenoh::SessionConfig& config)> open_configured_session;
    std::function<void(const zenoh::SessionPtr& session)> close_session;
    // Builds the control server on an open session; empty: a plain server over the engine.
    std::function<std::shared_ptr<ZenohNodeControlServer>(const zenoh::SessionPtr& session,
                                                          const std::string& node_key_prefix)>
        make_server;
  };

  // ValueError "node_id must use lowercase snake case"; TypeError for a null runtime.
  NodeHost(std::string node_id, NodeConnectionConfig connection, NodeRuntimePtr runtime, Hooks hooks);
  ~NodeHost();
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;

  const std::string& node_id() const noexcept { return node_id_; }
  const NodeConnectionConfig& connection() const noexcept { return connection_; }
  const NodeRuntimePtr& runtime() const noexcept { return runtime_; }
  const std::shared_ptr<CooperativeControlQueue>& control_queue() const noexcept { return queue_; }

  // RuntimeError "Node connection is closed", "Node connection is already started"; a failure after
  // the session opened closes registration client, server and session, in that order, and passes.
  void start();
  // "Node connection is not started"; the worker's stored error; then the queue's process_next.
  // Whether start has succeeded (closing afterwards does not change it).
  bool started() const;

  bool process_control(double timeout_s, const CooperativeControlQueue::InterruptCheck& interrupt = {});
  // "Node connection is not started"; then the runtime's shutdown on the calling thread.
  void shutdown();
  // Stop request, queue, server, worker join, registration client, session; idempotent once done.
  void close();
  bool is_running() const;
  NodeStatus status() const { return runtime_->status(); }
  // The error that ended the worker, or null.
  std::exception_ptr worker_error() const;

  std::shared_ptr<ZenohNodeControlServer> require_server() const;
  std::shared_ptr<ZenohNodeRegistrationClient> require_registration() const;
  zenoh::SessionPtr require_session() const;

 private:
  void require_started() const;
  void serve();
  bool register_until_available(bool allow_existing);

  const std::string node_id_;
  const NodeConnectionConfig connection_;
  const NodeRuntimePtr runtime_;
  const Hooks hooks_;
  const std::shared_ptr<CooperativeControlQueue> queue_;

  mutable std::mutex state_mutex_;
  std::mutex close_mutex_;
  std::mutex resource_mutex_;
  std::shared_ptr<Event> registration_stop_;
  std::shared_ptr<Event> terminal_;
  bool started_ = false;
  bool closed_ = false;

  mutable std::mutex error_mutex_;  // leaf lock: hands the worker's error over whole
  std::exception_ptr worker_error_;
  zenoh::SessionPtr session_;
  std::shared_ptr<ZenohNodeControlServer> server_;
  std::shared_ptr<ZenohNodeRegistrationClient> registration_;
  std::shared_ptr<Thread> worker_;
};

}  // namespace vorn
