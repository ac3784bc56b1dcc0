/*
 * Checks a Node's connection settings, turns them into a Zenoh session configuration, and runs the
 * Node's control connection from start to close. NodeHost::start opens the session, the control
 * server and the registration client, then launches a worker that registers the Node and
 * re-registers it when the orchestrator returns after an absence. Control requests are run by
 * whoever calls process_control, which also hands on an error that ended the worker. close signals
 * the worker and shuts the server before joining, and lets go of the registration client and
 * session only after that.
 */
#include "vorn/host.hpp"

#include <utility>

#include "vorn/error.hpp"
#include "vorn/error_info.hpp"
#include "vorn/json.hpp"
#include "vorn/log.hpp"
#include "vorn/routing.hpp"
#include "vorn/text.hpp"
#include "vorn/thread.hpp"
#include "vorn/zenoh.hpp"
#include "vorn/zenoh_control.hpp"

namespace vorn {
namespace {

// White space as Python's str.isspace sees it.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of space characters from U+2000 to U+200A, kept as a range instead of eleven more
      // cases.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

void NodeConnectionConfig::refuse_endpoint() { throw ValueError("vorn_endpoint must be a non-empty string"); }

// Returns at the first character that is not white space, so only empty or all-blank text reaches
// the refusal. The form of the endpoint is not examined.
void NodeConnectionConfig::validate_endpoint(std::string_view endpoint) {
  for (std::size_t i = 0; i < endpoint.size();) {
    const Utf8Step step = decode_utf8(endpoint, i);
    if (!is_space(step.code)) return;
    i += step.size;
  }
  refuse_endpoint();
}

void NodeConnectionConfig::validate_positive_integer(std::string_view name, std::int64_t value) {
  if (value <= 0) throw ValueError(std::string(name) + " must be a positive integer");
}

// Checks in parameter order, so the first bad value is the one reported. The file and the inline
// configuration exclude each other; leaving out both is allowed.
NodeConnectionConfig NodeConnectionConfig::make(std::string vorn_endpoint, std::int64_t status_period_ms,
                                                std::int64_t control_request_capacity,
                                                std::int64_t data_request_capacity,
                                                std::optional<std::string> zenoh_config_file,
                                                std::optional<std::string> zenoh_config) {
  validate_endpoint(vorn_endpoint);
  validate_positive_integer("status_period_ms", status_period_ms);
  validate_positive_integer("control_request_capacity", control_request_capacity);
  validate_positive_integer("data_request_capacity", data_request_capacity);
  if (zenoh_config_file && zenoh_config) throw ValueError("zenoh_config_file and zenoh_config cannot both be given");
  return {std::move(vorn_endpoint), status_period_ms,        control_request_capacity,
          data_request_capacity,    std::move(zenoh_config_file), std::move(zenoh_config)};
}

// write_string adds the quotes and escapes, so an endpoint containing a quote still gives valid
// JSON.
std::string connect_config_json(std::string_view endpoint) {
  std::string endpoint_json;
  json::write_string(endpoint_json, endpoint);  // json.dumps writes a string the same way
  return "{\"mode\": \"peer\", "
         "\"transport\": {\"shared_memory\": {\"transport_optimization\": {\"enabled\": false}}}, "
         "\"connect\": {\"endpoints\": [" +
         endpoint_json +
         "]}, "
         "\"scouting\": {\"multicast\": {\"enabled\": false}, \"gossip\": {\"enabled\": true}}}";
}

// Holds the same settings as connect_config_json, as key paths with JSON values, which is why the
// mode carries its own quotes. A change to one function has to be made in the other.
std::vector<std::pair<std::string, std::string>> fixed_session_settings(std::string_view endpoint) {
  std::string endpoints = "[";
  json::write_string(endpoints, endpoint);
  endpoints += "]";
  return {{"mode", "\"peer\""},
          {"transport/shared_memory/transport_optimization/enabled", "false"},
          {"connect/endpoints", std::move(endpoints)},
          {"scouting/multicast/enabled", "false"},
          {"scouting/gossip/enabled", "true"}};
}

bool application_may_set(std::string_view key) {
  // What decides a deployment's topology: clients of routers, or peers that do not mesh.
  return key == "mode" || key == "connect/endpoints" || key == "scouting/gossip/enabled";
}

zenoh::SessionConfig node_session_config(const NodeConnectionConfig& connection) {
  using Base = zenoh::SessionConfig::Base;
  zenoh::SessionConfig config;
  // With neither source given, base, source and origin keep the values SessionConfig starts with.
  if (connection.zenoh_config_file) {
    config.base = Base::file;
    config.source = *connection.zenoh_config_file;
    config.origin = "zenoh_config_file " + quoted(config.source);
  } else if (connection.zenoh_config) {
    config.base = Base::json5;
    config.source = *connection.zenoh_config;
    config.origin = "zenoh_config";
  }
  // Splits the five settings: mode, endpoints and gossip go to defaults, which the application's
  // configuration may change, while shared memory and multicast go to overrides.
  for (auto& setting : fixed_session_settings(connection.vorn_endpoint))
    (application_may_set(setting.first) ? config.defaults : config.overrides).push_back(std::move(setting));
  return config;
}

// ---- the Node host ----

namespace {

// Called from the constructor's initializer list, so a bad id throws before any other member is
// built.
std::string checked_node_id(std::string node_id) {
  routing::validate_node_id(node_id);
  return node_id;
}

const Logger& host_logger() {
  static const Logger logger("vorn_node.host");
  return logger;
}

}  // namespace

NodeHost::NodeHost(std::string node_id, NodeConnectionConfig connection, NodeRuntimePtr runtime, Hooks hooks)
    : node_id_(checked_node_id(std::move(node_id))),
      connection_(std::move(connection)),
      runtime_(std::move(runtime)),
      hooks_(std::move(hooks)),
      queue_(std::make_shared<CooperativeControlQueue>()),
      registration_stop_(std::make_shared<Event>()),
      terminal_(std::make_shared<Event>()) {
  if (!runtime_) throw TypeError("Node host needs a runtime");
  // One opener is enough; start prefers the configured one when both are present.
  if (!hooks_.open_session && !hooks_.open_configured_session) throw TypeError("Node host needs a session opener");
}

NodeHost::~NodeHost() = default;

void NodeHost::start() {
  // Held for the whole start, so two threads cannot both get past the checks. started_ is set
  // last, and a failed start therefore leaves the host free to try again.
  std::lock_guard state(state_mutex_);
  if (closed_) throw RuntimeError("Node connection is closed");
  if (started_) throw RuntimeError("Node connection is already started");
  const std::string prefix = routing::node_key_prefix(node_id_);
  // Opened outside the try block: if opening fails, there is nothing yet to undo.
  zenoh::SessionPtr session = hooks_.open_configured_session
                                  ? hooks_.open_configured_session(node_session_config(connection_))
                                  : hooks_.open_session(connection_.vorn_endpoint);
  std::shared_ptr<ZenohNodeControlServer> server;
  std::shared_ptr<ZenohNodeRegistrationClient> registration;
  try {
    if (hooks_.make_server) {
      server = hooks_.make_server(session, prefix);
    } else {
      ZenohNodeControlServer::Options options;
      options.control_request_capacity = connection_.control_request_capacity;
      options.data_request_capacity = connection_.data_request_capacity;
      options.status_period_s = connection_.status_period_s();
      options.control_queue = queue_;
      server = std::make_shared<ZenohNodeControlServer>(session, prefix, runtime_, std::move(options));
    }
    registration = std::make_shared<ZenohNodeRegistrationClient>(session, std::string(routing::kRegistrationKeyPrefix));
    // The Node's status is not published from here; serve begins that once registration has
    // succeeded.
    server->start(false);
    session_ = session;
    server_ = server;
    registration_ = registration;
    // The worker holds a reference to the host until serve returns, so the host must itself be
    // owned by a shared_ptr. The thread starts last because serve uses the members set just above.
    auto self = shared_from_this();
    worker_ = thread_factory()->start({"vorn-node-host-" + node_id_, Daemon::kNo}, [self] { self->serve(); });
  } catch (...) {
    // The members are cleared first, then the local pointers are used to close things in reverse
    // order of creation, with the session last because the other two were built on it.
    worker_.reset();
    registration_.reset();
    server_.reset();
    session_.reset();
    if (registration) registration->close();
    if (server) server->close();
    if (hooks_.close_session) hooks_.close_session(session);
    throw;
  }
  started_ = true;
}

void NodeHost::require_started() const {
  std::lock_guard state(state_mutex_);
  if (!started_) throw RuntimeError("Node connection is not started");
}

bool NodeHost::started() const {
  std::lock_guard state(state_mutex_);
  return started_;
}

std::exception_ptr NodeHost::worker_error() const {
  // Guarded by its own mutex, so the worker can store its error without touching the state lock,
  // which start and other calls take.
  std::lock_guard lock(error_mutex_);
  return worker_error_;
}

bool NodeHost::process_control(double timeout_s, const CooperativeControlQueue::InterruptCheck& interrupt) {
  {
    // Called with the host's lock kept (a poll in the application's loop): never wait for it here.
    HoldFreeLock state(state_mutex_);
    if (!started_) throw RuntimeError("Node connection is not started");
  }
  // Brings the worker's failure to the calling thread. The error is kept, so later calls throw it
  // too and no further request is taken from the queue.
  if (auto error = worker_error()) std::rethrow_exception(error);
  return queue_->process_next(timeout_s, interrupt);
}

// Only asks the runtime to shut down; the connection stays up until close.
void NodeHost::shutdown() {
  require_started();
  runtime_->shutdown();
}

void NodeHost::close() {
  // Zenoh failing to let go of something never fails the close: the failures are written once, as a
  // warning, after the close lock is released.
  LettingGo letting_go("Node " + quoted(node_id_), &host_logger());
  // A second caller waits here until the first is done, then sees closed_ and returns. The state
  // lock is taken only briefly below, so started and is_running still answer during the join.
  std::lock_guard closing(close_mutex_);
  {
    std::lock_guard state(state_mutex_);
    if (closed_) return;
    if (!started_) throw RuntimeError("Node connection is not started");
  }
  // Set before anything is closed, so that the worker leaves its loops and does not take the
  // closing server for a fault to recover from.
  registration_stop_->set();
  queue_->close();
  {
    // Pairs with the same lock in serve, where the stop flag is checked before publishing starts.
    // Publishing therefore begins either before this close or not at all.
    std::lock_guard resource(resource_mutex_);
    require_server()->close();
  }
  // False when close is called on the worker thread itself, which cannot join itself. The members
  // are then kept, since serve may still use them after this call returns.
  const bool joined = !worker_ || !worker_->is_current();
  if (worker_ && joined) worker_->join();
  // Comes after the join because the worker calls this client in its loops.
  require_registration()->close();
  if (hooks_.close_session) let_go("the session", [&] { hooks_.close_session(require_session()); });
  if (joined) {
    // A closed session that is still held keeps Zenoh's resources (its shared-memory segment among
    // them) for as long as the host lives: let go of it and of what holds it.
    server_.reset();
    registration_.reset();
    session_.reset();
  }
  {
    std::lock_guard state(state_mutex_);
    closed_ = true;
  }
  // Sets the event even when the worker has already done so on leaving serve.
  terminal_->set();
}

bool NodeHost::is_running() const {
  HoldFreeLock state(state_mutex_);  // asked in the application's loop, the host's lock kept
  return started_ && !closed_ && !terminal_->is_set();
}

// Hands out a shared copy, so the caller's server stays alive even if the member is reset
// meanwhile.
std::shared_ptr<ZenohNodeControlServer> NodeHost::require_server() const {
  if (!server_) throw RuntimeError("Node control server is not available");
  return server_;
}

std::shared_ptr<ZenohNodeRegistrationClient> NodeHost::require_registration() const {
  if (!registration_) throw RuntimeError("Node registration client is not available");
  return registration_;
}

zenoh::SessionPtr NodeHost::require_session() const {
  if (!session_) throw RuntimeError("Node connection session is not available");
  return session_;
}

// Returns true once the Node counts as registered and false when a stop was asked for. Transport
// errors are retried without limit; other remote errors leave the function and end the worker.
bool NodeHost::register_until_available(bool allow_existing) {
  bool waiting_reported = false;
  const auto registration = require_registration();
  const std::string prefix = routing::node_key_prefix(node_id_);
  while (!registration_stop_->is_set()) {
    try {
      registration->register_node(node_id_, prefix, runtime_->status(), kRegistrationAttemptTimeoutS);
      if (waiting_reported) host_logger().info("Node %r registered after waiting for the Vorn Orchestrator", node_id_);
      return true;
    } catch (const control::ControlTransportError&) {
      // One warning covers the whole outage, however many attempts follow, and it is what makes
      // the later success worth logging.
      if (!waiting_reported) {
        host_logger().warning("Vorn Orchestrator is unavailable for Node %r; registration will keep retrying: %s",
                              node_id_, std::current_exception());
        waiting_reported = true;
      }
      // Waits on the stop event and does not sleep, so close need not sit out the delay.
      registration_stop_->wait(kRegistrationRetryDelayS);
    } catch (const control::RemoteControlOperationError& e) {
      // On a repeat registration the orchestrator may still know this Node from before, so a
      // duplicate means the goal is reached. On the first registration it means the id is taken
      // and is an error.
      if (allow_existing && e.code() == "duplicate_node") return true;
      throw;
    }
  }
  return false;
}

void NodeHost::serve() {
  try {
    // The lambda turns each early return into a normal end of the work, so the terminal event
    // below is set on every way out.
    [&] {
      if (!register_until_available(false)) return;
      {
        std::lock_guard resource(resource_mutex_);
        // A close may have come between registering and this point; under the shared lock the
        // server is then left alone.
        if (registration_stop_->is_set()) return;
        require_server()->start_status_publishing();
      }
      bool orchestrator_available = true;
      while (!registration_stop_->is_set()) {
        // Also paces the loop: when no shutdown response comes, the availability check runs about
        // once per monitor period.
        if (require_server()->wait_for_shutdown_response(kRegistrationMonitorPeriodS)) return;
        bool available = false;
        try {
          available = require_registration()->is_available();
        } catch (const control::ControlTransportError&) {
          available = false;
        }
        // For checks giving yes, no, no, yes, the first no logs the warning, the second is silent,
        // and the last yes registers again and logs the return.
        if (!available) {
          if (orchestrator_available)
            host_logger().warning("Vorn Orchestrator became unavailable for Node %r; waiting to re-register", node_id_);
          orchestrator_available = false;
          continue;
        }
        if (orchestrator_available) continue;
        if (!register_until_available(true)) return;
        host_logger().info("Node %r synchronized registration with the Vorn Orchestrator", node_id_);
        orchestrator_available = true;
      }
    }();
  } catch (...) {
    std::lock_guard lock(error_mutex_);
    // Kept for process_control, which rethrows it on the caller's thread; an exception leaving the
    // thread function would not reach the application.
    worker_error_ = std::current_exception();
  }
  terminal_->set();
}

}  // namespace vorn
