/*
 * Carries a Node's control plane over Zenoh and turns port binding specs into data-plane bindings.
 * The Node side registers itself, publishes its status from a heartbeat thread and answers control
 * queries; the Orchestrator side has the matching clients, registration server and status
 * subscriber. A state-changing query gets a handler of its own, which is given the runtime, the
 * binding factory, a callback that wakes the heartbeat and an executor bound to the query's
 * deadline. The control server is started once, and closing it is final.
 */
#include "vorn/zenoh_control.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <mutex>
#include <set>
#include <utility>

#include "vorn/error.hpp"
#include "vorn/error_info.hpp"
#include "vorn/log.hpp"
#include "vorn/node.hpp"
#include "vorn/port.hpp"
#include "vorn/routing.hpp"
#include "vorn/zenoh_probe.hpp"

namespace vorn {

namespace wire = control::wire;

namespace {

// Converts fractional seconds, cutting off below a nanosecond: 0.25 becomes 250,000,000. A 64-bit
// count ends near 9.2e9 seconds and converting a larger double is undefined, which is why long
// waits are capped at 9e9.
std::chrono::nanoseconds seconds_to_ns(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- status publisher ----

struct ZenohNodeStatusPublisher::State {
  // Guards the flags and the thread pointer. The runtime, period and publisher are set before the
  // thread exists and are read without it.
  std::mutex mutex;
  std::condition_variable condition;
  bool publish_requested = true;  // the first cycle publishes at once
  bool closed = false;
  bool publisher_closed = false;
  // Null until start() succeeds, which is also how a second start() is recognized.
  std::shared_ptr<Thread> thread;
  NodeRuntimePtr runtime;
  double period_s = 0.25;
  std::unique_ptr<ZenohStreamPublisher> publisher;

  // The heartbeat loop publishes when asked or when the period has passed, whichever comes first.
  // Requests made during a publication merge into a single further one.
  void run() {
    try {
      for (;;) {
        {
          std::unique_lock lock(mutex);
          // A close that came during the last publication ends the thread without another wait.
          condition.wait_for(lock, seconds_to_ns(period_s), [this] { return publish_requested || closed; });
          if (closed) return;
          // Cleared before the status is read, not after: a change notified while the snapshot is
          // being taken sets the flag again and gets its own publication.
          publish_requested = false;
        }
        // Reading and publishing happen without the mutex, so notify() and close() are not held up
        // by a slow runtime or network.
        const std::string bytes = control::encode_status(runtime->status());
        publisher->publish(own_bytes(bytes));
      }
    } catch (...) {  // a failed publication ends the heartbeat; nobody is told
    }
  }
};

// Written as a negated comparison so that NaN is refused along with zero and negative periods.
// Infinity passes and is capped by the constructor.
void ZenohNodeStatusPublisher::validate_period(double period_s) {
  if (!(period_s > 0)) throw ValueError("Node Status period must be positive");
}

ZenohNodeStatusPublisher::ZenohNodeStatusPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                                                   NodeRuntimePtr runtime, double period_s)
    : state_(std::make_shared<State>()) {
  // Both checks come before the publisher is created, so a bad argument leaves nothing declared on
  // the session.
  validate_period(period_s);
  if (!runtime) throw TypeError("Node Status publisher needs a runtime");
  state_->runtime = std::move(runtime);
  // A period too long for the clock waits as long as the clock can count.
  state_->period_s = std::isfinite(period_s) && period_s < 9e9 ? period_s : 9e9;
  // Dropped rather than waited for, as data is, but at the control plane's priority.
  state_->publisher = std::make_unique<ZenohStreamPublisher>(std::move(session), key_expr, zenoh::CongestionControl::drop,
                                                             kControlPriority, true);
}

// An exception leaving a destructor would terminate the process, so a failing close() is swallowed
// here; call close() directly to see its errors.
ZenohNodeStatusPublisher::~ZenohNodeStatusPublisher() {
  try {
    close();
  } catch (...) {
  }
}

// Starts the heartbeat at most once. If the thread cannot be created the pointer stays null, so
// start() may be tried again.
void ZenohNodeStatusPublisher::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) throw RuntimeError("Node Status publisher is closed");
  if (state_->thread) throw RuntimeError("Node Status publisher is already started");
  // The thread holds the shared state and not this, so the mutex and publisher it uses outlive the
  // publisher object if need be.
  auto state = state_;
  state_->thread = thread_factory()->start({"node-status-publisher", Daemon::kYes}, [state] { state->run(); });
}

// Asks for a publication ahead of the period. Before start() it has no further effect, since the
// flag begins as true; after close() it is ignored.
void ZenohNodeStatusPublisher::notify() {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->publish_requested = true;
  state_->condition.notify_one();
}

// Closing takes three steps in order: set the flag, wait for the thread, close the publisher. That
// way the heartbeat is not left publishing through a closed publisher.
void ZenohNodeStatusPublisher::close() {
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    // Copied out so that the join happens without the mutex, which the loop needs to see the
    // closed flag.
    thread = state_->thread;
  }
  state_->condition.notify_all();
  // A thread cannot join itself, so a close() made from the heartbeat thread skips the wait.
  if (thread && !thread->is_current()) thread->join();
  state_->publisher->close();
}

// ---- registration client ----

ZenohNodeRegistrationClient::ZenohNodeRegistrationClient(zenoh::SessionPtr session,
                                                         const std::string& registration_key_prefix)
    : key_expr_(registration_key_prefix + "/" + std::string(control::kRegisterEndpoint)),
      client_(std::move(session), key_expr_, kControlPriority, true) {}

// Waits for a registration server to appear, then sends the request and checks the answer. Query
// errors come out as ControlTransportError with the original as cause.
void ZenohNodeRegistrationClient::register_node(const std::string& node_id, const std::string& node_key_prefix,
                                                const NodeStatus& status, double timeout_s) {
  using Clock = std::chrono::steady_clock;
  ByteView reply;
  try {
    // One deadline covers both steps: with a timeout of 5 seconds and 2 spent waiting for a match,
    // the request gets the remaining 3.
    const auto deadline = Clock::now() + seconds_to_ns(std::isfinite(timeout_s) ? timeout_s : 9e9);
    client_.wait_for_matching(timeout_s);
    const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
    // Raised inside the try block, so running out of time here is also translated to a transport
    // error.
    if (remaining <= 0) throw ZenohQueryError("Node registration timed out before the request was sent");
    reply = client_.request(own_bytes(control::encode_register_request(node_id, node_key_prefix, status)), remaining);
  } catch (const ZenohQueryError& e) {
    throw control::ControlTransportError(e.message(), std::current_exception());
  }
  // Decoded outside the try block, so a malformed or refusing answer is not reported as a
  // transport failure.
  control::decode_register_response(reply.chars());
}

// Only asks whether a server currently matches the key; nothing is sent to it and no registration
// takes place.
bool ZenohNodeRegistrationClient::is_available() {
  try {
    return client_.is_matching();
  } catch (const ZenohQueryError& e) {
    throw control::ControlTransportError(e.message(), std::current_exception());
  }
}

void ZenohNodeRegistrationClient::close() { client_.close(); }

// ---- data-plane binding factory ----

namespace {

// Takes the names by value, so sorting leaves the caller's list alone. The names b and a give
// ['a', 'b'], and an empty list gives [].
std::string quoted_list(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// The kinds that must have a spec before a Node can start; outputs and request servers may be left
// unbound.
bool is_consumer(BindingKind kind) {
  return kind == BindingKind::polled_input || kind == BindingKind::callback_input ||
         kind == BindingKind::request_client;
}

bool is_request(BindingKind kind) {
  return kind == BindingKind::request_client || kind == BindingKind::request_server;
}

// A member as it renders by itself: "TransportMode.ZENOH_NETWORK"; "None" when absent.
std::string member_text(const std::optional<TransportMode>& mode) {
  if (!mode) return "None";
  std::string value(to_string(*mode));
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "TransportMode." + value;
}

// No size stays no size, which is different from a refused one. A value of 2^63 or more becomes
// -1, where a plain cast would give an arbitrary-looking negative number.
std::optional<std::int64_t> pool_size(const std::optional<std::uint64_t>& size) {
  if (!size) return std::nullopt;
  // Beyond 64 signed bits no pool can exist; the pool refuses it as it refuses 0.
  return *size > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(*size);
}

// Returns a pointer into the caller's specs, valid only while they are unchanged, or null when the
// name is absent. With duplicate names the first one wins.
const control::PortBindingSpec* find_spec(const control::PortBindingSpecs& specs, const std::string& name) {
  for (const auto& [key, spec] : specs)
    if (key == name) return &spec;
  return nullptr;
}

}  // namespace

// The session is held by shared pointer but the Node only weakly, so a factory stored for later
// use does not keep its Node alive.
ZenohDataPlaneBindingFactory::ZenohDataPlaneBindingFactory(zenoh::SessionPtr session, NodePtr node,
                                                           std::int64_t request_capacity)
    : session_(std::move(session)), node_(node), request_capacity_(request_capacity) {
  if (request_capacity < 1) throw ValueError("Data Plane Request capacity must be at least 1");
  if (!node) throw TypeError("Data Plane binding factory needs a Node");
}

// Turns the weak reference into a strong one for the caller's use, and throws once the Node is
// gone.
NodePtr ZenohDataPlaneBindingFactory::node() const {
  NodePtr node = node_.lock();
  if (!node) throw RuntimeError("Node is no longer available");
  return node;
}

// Checks all specs against the Node's ports before creating the first binding, so a configuration
// error found there needs no roll-back. The strong owner pointer keeps the Node alive for the
// whole call.
BindingMap ZenohDataPlaneBindingFactory::operator()(const control::PortBindingSpecs& specs) const {
  const NodePtr owner = node();
  const std::vector<PortPtr> ports = owner->ports();
  auto port_named = [&](const std::string& name) -> PortPtr {
    for (const auto& port : ports)
      if (port->name() == name) return port;
    return nullptr;
  };
  // Both kinds of mismatch are collected before throwing, so one error names everything that is
  // wrong with the set of ports.
  std::vector<std::string> unknown, missing;
  for (const auto& [name, spec] : specs)
    if (!port_named(name)) unknown.push_back(name);
  for (const auto& port : ports)
    if (is_consumer(port->binding_kind()) && !find_spec(specs, port->name())) missing.push_back(port->name());
  if (!unknown.empty() || !missing.empty())
    throw NodeConfigurationError("port binding mismatch: missing_consumers=" + quoted_list(missing) +
                                 ", unknown=" + quoted_list(unknown));

  for (const auto& [name, spec] : specs) {
    const PortPtr port = port_named(name);
    const PortContractPtr contract = port->contract();
    // Each pair is the transport the port declares and the one the spec chose. A stream port has
    // one pair; a request port adds a second for its response.
    std::vector<std::pair<TransportMode, TransportMode>> pairs{{contract->transport, spec.transport}};
    if (is_request(port->binding_kind())) {
      if (!spec.response_transport)
        throw NodeConfigurationError("Port '" + name + "' requires a response transport");
      pairs.emplace_back(contract->response_transport, *spec.response_transport);
    } else if (spec.response_transport) {
      throw NodeConfigurationError("Stream Port '" + name + "' cannot have a response transport");
    }
    for (const auto& [declared, resolved] : pairs) {
      const auto& supported = contract->supported_transports;
      // The chosen transport must be among the supported ones and must equal the declared one,
      // unless the port declares auto_. A port declared zenoh_network therefore refuses any other
      // choice, even a supported one.
      const bool allowed = std::find(supported.begin(), supported.end(), resolved) != supported.end() &&
                           (declared == TransportMode::auto_ || declared == resolved);
      if (!allowed)
        throw NodeConfigurationError("Port '" + name + "' does not allow '" + std::string(to_string(resolved)) + "'");
    }
  }

  std::shared_ptr<ZenohRequestServerDispatcher> dispatcher;
  // All request servers share one dispatcher, and with it one capacity. It is not created when no
  // request server is bound.
  if (auto prefix = request_server_prefix(specs))
    dispatcher = std::make_shared<ZenohRequestServerDispatcher>(session_, *prefix, request_capacity_);

  BindingMap result;
  try {
    for (const auto& [name, spec] : specs) result.emplace_back(name, create_binding(name, *port_named(name), spec, dispatcher));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Errors that are not ordinary go on at once, without closing anything on the way.
    if (!describe_error(error).ordinary) throw;
    // Bindings already made are closed newest first, then the saved error is rethrown, so the
    // caller gets either the full map or none.
    for (auto it = result.rbegin(); it != result.rend(); ++it) it->second->close();
    std::rethrow_exception(error);
  }
  return result;
}

// Finds the key prefix that the bound request servers have in common, or nothing when there are
// none. For a port named plan, the endpoint robot/arm/plan gives robot/arm.
std::optional<std::string> ZenohDataPlaneBindingFactory::request_server_prefix(
    const control::PortBindingSpecs& specs) const {
  std::vector<std::string> prefixes;
  for (const auto& port : node()->ports()) {
    if (port->binding_kind() != BindingKind::request_server) continue;
    const control::PortBindingSpec* spec = find_spec(specs, port->name());
    // A request server without a spec is left unbound and has no say in the prefix.
    if (!spec) continue;
    const std::string& endpoint = spec->endpoint;
    const std::size_t slash = endpoint.rfind('/');
    // Refuses an endpoint with no slash, with nothing before its last slash, or with a last part
    // other than the port name. The dispatcher is given only prefix and name, so the endpoint must
    // be exactly those two joined.
    if (slash == std::string::npos || slash == 0 || endpoint.substr(slash + 1) != port->name())
      throw NodeConfigurationError("Request Server Port '" + port->name() + "' endpoint must end with '/" +
                                   port->name() + "': '" + endpoint + "'");
    std::string prefix = endpoint.substr(0, slash);
    // Equal prefixes are kept once, so more than one entry means a real conflict between ports.
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
  }
  if (prefixes.size() > 1) throw NodeConfigurationError("all Request Server Ports must share one Zenoh key prefix");
  if (prefixes.empty()) return std::nullopt;
  return prefixes.front();
}

// Builds one binding by port kind. Stream kinds return from the switch; the request kinds leave it
// for the shared response check below.
PortBindingPtr ZenohDataPlaneBindingFactory::create_binding(
    const std::string& name, const Port& port, const control::PortBindingSpec& spec,
    const std::shared_ptr<ZenohRequestServerDispatcher>& request_dispatcher) const {
  Logger("vorn_node.zenoh_control")
      .info("Port %s: transport=%s response=%s reason=%s response_reason=%s", name,
            std::string(to_string(spec.transport)), member_text(spec.response_transport), spec.selection_reason,
            spec.response_selection_reason);
  const auto pool = pool_size(spec.shared_memory_pool_size_bytes);
  switch (port.binding_kind()) {
    case BindingKind::stream_output:
      return std::make_shared<ZenohStreamOutputBinding>(session_, spec.endpoint, spec.transport, pool);
    case BindingKind::polled_input:
      return std::make_shared<ZenohPolledInputBinding>(session_, spec.endpoint, spec.transport);
    case BindingKind::callback_input: {
      std::weak_ptr<Node> node = node_;
      // The reporter owns a copy of the factory, so it still works after the original is gone, and
      // through the copy it refers to the Node only weakly.
      auto reporter = [factory = *this](const std::exception_ptr& error) { factory.report_input_failure(error); };
      return std::make_shared<ZenohCallbackInputBinding>(session_, spec.endpoint, reporter, spec.transport);
    }
    default:
      break;
  }
  // Repeats the caller's check because the optional is dereferenced just below, where an empty one
  // would be undefined behavior.
  if (!spec.response_transport) throw NodeConfigurationError("Request Port '" + name + "' requires a response transport");
  if (port.binding_kind() == BindingKind::request_client)
    return std::make_shared<ZenohRequestClientBinding>(session_, spec.endpoint, spec.transport,
                                                       *spec.response_transport, pool);
  if (port.binding_kind() == BindingKind::request_server) {
    if (!request_dispatcher) throw NodeConfigurationError("Request Server binding requires a dispatcher");
    return request_dispatcher->binding(name, spec.transport, *spec.response_transport, pool);
  }
  throw NodeConfigurationError("Port '" + name + "' has unsupported type Port");
}

// Turns a failed input callback into a fault on the Node, with the error's type and text in the
// message. If the Node is already gone, node() throws instead.
void ZenohDataPlaneBindingFactory::report_input_failure(const std::exception_ptr& error) const {
  const ErrorInfo info = describe_error(error);
  node()->report_fault("input_dispatch_failed", info.type_name + ": " + info.text);
}

// ---- event ----

void Event::set() {
  {
    // Set under the mutex, since a waiter that has just found the flag false could otherwise miss
    // the notification and sleep on.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  condition_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

// Returns whether the event is set by the end of the wait. Without a timeout it waits as long as
// it takes and so returns true.
bool Event::wait(std::optional<double> timeout_s) const {
  std::unique_lock lock(mutex_);
  if (!timeout_s) {
    condition_.wait(lock, [this] { return set_; });
    return true;
  }
  // Zero, negative and NaN timeouts only look at the flag and do not block.
  if (!(*timeout_s > 0)) return set_;
  const double limited = std::isfinite(*timeout_s) && *timeout_s < 9e9 ? *timeout_s : 9e9;
  // The predicate covers both spurious wake-ups and an event set before the wait began; on a
  // timeout its last value is the result.
  return condition_.wait_for(lock, seconds_to_ns(limited), [this] { return set_; });
}

// Suffixes such as /control and /status are appended to this prefix, so a trailing slash would
// give an empty key part, as in node//control.
void validate_node_key_prefix(std::string_view node_key_prefix) {
  if (node_key_prefix.empty() || node_key_prefix.back() == '/')
    throw ValueError("Node key prefix must be non-empty and must not end with '/'");
}

// ---- control server ----

ZenohNodeControlServer::ZenohNodeControlServer(zenoh::SessionPtr session, const std::string& node_key_prefix,
                                               NodeRuntimePtr runtime, Options options)
    : options_(std::move(options)), shutdown_response_(std::make_shared<Event>()) {
  // Arguments are checked before the dispatcher and the status publisher are made, so a refused
  // call declares nothing.
  validate_node_key_prefix(node_key_prefix);
  if (!runtime) throw TypeError("Node Control Server needs a runtime");
  if (!(options_.control_operation_deadline_s > 0)) throw ValueError("Control operation deadline must be positive");
  dispatcher_ =
      ZenohQueryableDispatcher::make(session, node_key_prefix + "/control", options_.control_request_capacity);
  status_ = std::make_shared<ZenohNodeStatusPublisher>(session, node_key_prefix + "/status", runtime,
                                                       options_.status_period_s);
  runtime_ = runtime;

  // Each state-changing query gets an executor that runs its operation only until its deadline.
  using Clock = CooperativeControlQueue::Clock;
  // A deadline that is infinite, or 1e9 seconds and more, is treated as none, which keeps the
  // clock arithmetic below within range.
  const double deadline_s = options_.control_operation_deadline_s;
  const std::optional<Clock::duration> allowed =
      std::isfinite(deadline_s) && deadline_s < 1e9
          ? std::optional<Clock::duration>(std::chrono::duration_cast<Clock::duration>(seconds_to_ns(deadline_s)))
          : std::nullopt;
  // Makes the executor for one query. Time is counted from the query's arrival, so waiting in a
  // queue uses it up: with 10 seconds allowed, a query that arrived at 100 may begin at 109 but
  // not at 110.
  auto executor_for = [queue = options_.control_queue, allowed](QueryArrival arrived) -> control::ControlOperationExecutor {
    std::optional<Clock::time_point> deadline;
    if (allowed) deadline = arrived + *allowed;
    if (queue) {
      // With a control queue the operation is handed over together with its deadline; without one
      // it runs directly in the thread that answers the query.
      return [queue, deadline](control::ControlOperation operation) { queue->submit(std::move(operation), {}, deadline); };
    }
    return [deadline](control::ControlOperation operation) {
      // Checked only before the operation begins; one that has started is not interrupted when the
      // deadline passes.
      if (deadline && Clock::now() >= *deadline) throw ControlOperationExpiredError();
      operation();
    };
  };
  control::PortBindingFactory factory = options_.binding_factory;
  // A factory given in the options takes precedence. The default one is built once and shared by
  // the handlers made for later queries.
  if (!factory) {
    factory = [built = std::make_shared<ZenohDataPlaneBindingFactory>(session, runtime->node(),
                                                                      options_.data_request_capacity)](
                  const control::PortBindingSpecs& specs) { return (*built)(specs); };
  }
  // The publisher outlives neither the handler nor the server: both hold it.
  std::weak_ptr<ZenohNodeStatusPublisher> publisher = status_;
  // Does nothing once the publisher is gone, so a late state change is harmless to the handler
  // that reports it.
  control::StatusChanged notify = [publisher] {
    if (auto p = publisher.lock()) p->notify();
  };
  // This shared handler only describes the Node, so it gets no executor and its queries carry no
  // deadline.
  auto describer = std::make_shared<control::NodeControlHandler>(runtime, factory, notify);

  using Method = std::string (control::NodeControlHandler::*)(std::string_view);
  // The handler holds no state: one made for each query carries that query's deadline.
  auto wrap = [runtime, factory, notify, executor_for](Method method) -> TimedWireRequestReceiver {
    // The closure holds its own copies of what a handler needs and not this, so it does not depend
    // on the server object.
    return [runtime, factory, notify, executor_for, method](const ByteView& request, QueryArrival arrived) {
      control::NodeControlHandler handler(runtime, factory, notify, executor_for(arrived));
      return own_bytes((handler.*method)(request.chars()));
    };
  };
  // The check and its start and close hooks are replaced together, since all three must refer to
  // the same probe. A check supplied by the caller keeps whatever hooks came with it.
  if (!options_.check_shared_memory) {
    auto probe = std::make_shared<ZenohSharedMemoryProbe>(session, node_key_prefix);
    options_.check_shared_memory = [probe](const std::string& peer, std::int64_t size, double timeout) {
      return probe->check(peer, size, timeout);
    };
    options_.start_probe = [probe] { probe->start(); };
    options_.close_probe = [probe] { probe->close(); };
  }
  SharedMemoryCheck check = options_.check_shared_memory;
  // Decodes the request, runs the check and sends back availability with its reason. An
  // unavailable result is a normal reply, not an error.
  TimedWireRequestReceiver check_receiver = [check](const ByteView& request, QueryArrival) {
    wire::CheckSharedMemoryRequest message;
    control::parse_message(message, request.chars(), "CheckSharedMemoryRequest");
    if (!check) throw RuntimeError("Zenoh shared-memory probe is not available");
    // A pool size beyond 64 bits cannot be allocated; the probe refuses it as it refuses 0.
    const std::uint64_t size = message.pool_size_bytes();
    const auto result = check(message.peer_key_prefix(),
                              size > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(size),
                              message.timeout_seconds());
    wire::CheckSharedMemoryResponse response;
    response.set_available(result.available);
    response.set_reason(result.reason);
    return own_bytes(control::serialize(response));
  };
  std::weak_ptr<Event> event = shutdown_response_;
  NodeRuntimePtr weak_runtime = runtime;
  // Runs when the shutdown reply is completed. The event is set only if the runtime is finalized
  // by then, so a shutdown request that did not finalize it leaves the waiters waiting.
  WireReplyCompleted complete_shutdown = [event, weak_runtime] {
    if (weak_runtime->status().lifecycle == LifecycleState::finalized) {
      if (auto e = event.lock()) e->set();
    }
  };
  using H = control::NodeControlHandler;
  // Pairs each endpoint name with its receiver. The client keeps its own list of these names, so
  // an endpoint added here has to be added there too.
  const std::pair<std::string_view, TimedWireRequestReceiver> table[] = {
      {"check_shared_memory", check_receiver},
      {control::kDescribeEndpoint,
       [describer](const ByteView& request, QueryArrival) { return own_bytes(describer->describe(request.chars())); }},
      {control::kConfigureEndpoint, wrap(&H::configure)},
      {control::kStartEndpoint, wrap(&H::start)},
      {control::kStopEndpoint, wrap(&H::stop)},
      {control::kReportFaultEndpoint, wrap(&H::report_fault)},
      {control::kResetFaultEndpoint, wrap(&H::reset_fault)},
      {control::kShutdownEndpoint, wrap(&H::shutdown)},
  };
  // Creates the bindings without starting them; start() does that. Only the shutdown endpoint gets
  // a completion callback that does something.
  for (const auto& [name, receiver] : table) {
    endpoints_.push_back({dispatcher_->binding(std::string(name)), receiver,
                          name == control::kShutdownEndpoint ? complete_shutdown : WireReplyCompleted{}});
  }
}

// As in the status publisher, a failing close() must not escape a destructor.
ZenohNodeControlServer::~ZenohNodeControlServer() {
  try {
    close();
  } catch (...) {
  }
}

// Starts the probe, then the endpoints in table order, then the heartbeat if wanted. It may
// succeed only once, and not after close().
void ZenohNodeControlServer::start(bool publish_status) {
  if (closed_) throw RuntimeError("Node Control Server is closed");
  if (started_) throw RuntimeError("Node Control Server is already started");
  if (options_.start_probe) options_.start_probe();
  std::vector<std::shared_ptr<ZenohQueryableBinding>> started;
  try {
    for (auto& endpoint : endpoints_) {
      endpoint.binding->start_timed(endpoint.receiver, endpoint.completed);
      // Recorded only after its start succeeded, so the roll-back does not touch endpoints that
      // were not reached.
      started.push_back(endpoint.binding);
    }
    if (publish_status) status_->start();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!describe_error(error).ordinary) throw;  // an interruption passes without roll-back
    // Undoes the start in reverse: endpoints newest first, then the probe, then the status
    // publisher. The original error is rethrown at the end.
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->close();
    if (options_.close_probe) options_.close_probe();
    status_->close();
    std::rethrow_exception(error);
  }
  started_ = true;
}

// For a server started with publish_status false, so that the endpoints can answer before the
// first status goes out. The publisher itself refuses a second start.
void ZenohNodeControlServer::start_status_publishing() {
  if (closed_) throw RuntimeError("Node Control Server is closed");
  if (!started_) throw RuntimeError("Node Control Server is not started");
  status_->start();
}

// True means the shutdown reply was completed or the server was closed, since close() sets the
// same event; false means the time ran out.
bool ZenohNodeControlServer::wait_for_shutdown_response(std::optional<double> timeout_s) const {
  return shutdown_response_->wait(timeout_s);
}

// Safe to repeat, as later calls return at once. The event is set first, so a thread waiting for
// the shutdown response is released before the endpoints are closed.
void ZenohNodeControlServer::close() {
  if (closed_) return;
  closed_ = true;
  shutdown_response_->set();
  // Endpoints are closed only if start() succeeded; a failed start has already closed the ones it
  // had begun.
  if (started_) {
    for (auto it = endpoints_.rbegin(); it != endpoints_.rend(); ++it) it->binding->close();
  }
  if (options_.close_probe) options_.close_probe();
  status_->close();
  started_ = false;
}

// ---- Orchestrator control client ----

ZenohNodeControlClient::ZenohNodeControlClient(zenoh::SessionPtr session, const std::string& node_key_prefix) {
  validate_node_key_prefix(node_key_prefix);
  const std::string control_prefix = node_key_prefix + "/control";
  // One query client is made per endpoint up front, and request() can reach only the names listed
  // here.
  for (std::string_view name :
       {kCheckSharedMemoryEndpoint, control::kDescribeEndpoint, control::kConfigureEndpoint, control::kStartEndpoint,
        control::kStopEndpoint, control::kReportFaultEndpoint, control::kResetFaultEndpoint, control::kShutdownEndpoint}) {
    clients_.emplace_back(std::string(name),
                          std::make_shared<ZenohQueryClient>(session, control_prefix + "/" + std::string(name),
                                                             kControlPriority, true));
  }
}

// Looks up the client by name and translates query errors to ControlTransportError. An unknown
// name is a caller's mistake and raises ValueError without sending anything.
ByteView ZenohNodeControlClient::request(std::string_view endpoint, const ByteView& payload,
                                         std::optional<double> timeout_s) {
  for (auto& [name, client] : clients_) {
    if (name != endpoint) continue;
    try {
      return client->request(payload, timeout_s);
    } catch (const ZenohQueryError& e) {
      throw control::ControlTransportError(e.message(), std::current_exception());
    }
  }
  throw ValueError("unknown Node control endpoint: " + std::string(endpoint));
}

// The reply is decoded outside request(), so a bad answer keeps the decoder's own error type and
// is not taken for a transport failure.
NodeDescription ZenohNodeControlClient::describe(std::optional<double> timeout_s) {
  const ByteView reply = request(control::kDescribeEndpoint, own_bytes(control::encode_describe_request()), timeout_s);
  return control::decode_describe_response(reply.chars());
}

NodeDescription ZenohNodeControlClient::configure(const JsonObject& config, std::optional<double> timeout_s) {
  const ByteView reply =
      request(control::kConfigureEndpoint, own_bytes(control::encode_configure_request(config)), timeout_s);
  return control::decode_configure_response(reply.chars());
}

void ZenohNodeControlClient::start(const control::PortBindingSpecs& bindings, std::optional<double> timeout_s) {
  const ByteView reply = request(control::kStartEndpoint, own_bytes(control::encode_start_request(bindings)), timeout_s);
  // Nothing is returned from it: the object gives the decoder its message type, and the call
  // matters for the errors it raises. The other operations without a result work the same way.
  wire::StartResponse response;
  control::decode_operation_response(response, reply.chars(), "StartResponse");
}

void ZenohNodeControlClient::stop(std::optional<double> timeout_s) {
  const ByteView reply =
      request(control::kStopEndpoint, own_bytes(control::encode_empty_request(wire::StopRequest())), timeout_s);
  wire::StopResponse response;
  control::decode_operation_response(response, reply.chars(), "StopResponse");
}

void ZenohNodeControlClient::report_fault(std::string_view code, std::string_view message,
                                          std::optional<double> timeout_s) {
  const ByteView reply =
      request(control::kReportFaultEndpoint, own_bytes(control::encode_report_fault_request(code, message)), timeout_s);
  wire::ReportFaultResponse response;
  control::decode_operation_response(response, reply.chars(), "ReportFaultResponse");
}

void ZenohNodeControlClient::reset_fault(std::optional<double> timeout_s) {
  const ByteView reply = request(control::kResetFaultEndpoint,
                                 own_bytes(control::encode_empty_request(wire::ResetFaultRequest())), timeout_s);
  wire::ResetFaultResponse response;
  control::decode_operation_response(response, reply.chars(), "ResetFaultResponse");
}

void ZenohNodeControlClient::shutdown(std::optional<double> timeout_s) {
  const ByteView reply =
      request(control::kShutdownEndpoint, own_bytes(control::encode_empty_request(wire::ShutdownRequest())), timeout_s);
  wire::ShutdownResponse response;
  control::decode_operation_response(response, reply.chars(), "ShutdownResponse");
}

// Only builds the bytes; the caller sends them to the shared-memory endpoint with request(). The
// peer is named by Node id here but travels as a key prefix. The timeout inside the message is the
// one given to the check on the Node, separate from the query's own timeout.
std::string ZenohNodeControlClient::encode_check_shared_memory(std::string_view peer_node_id,
                                                               std::uint64_t pool_size_bytes, double timeout_s) {
  wire::CheckSharedMemoryRequest message;
  message.set_peer_key_prefix(routing::node_key_prefix(peer_node_id));
  message.set_pool_size_bytes(pool_size_bytes);
  message.set_timeout_seconds(timeout_s);
  return control::serialize(message);
}

void ZenohNodeControlClient::close() {
  for (auto& [name, client] : clients_) client->close();
}

// ---- registration server ----

// The receiver's failures, logged where they happen: once each, since a Node retries the same
// registration every quarter second.
struct RegistrationFailures {
  static constexpr std::size_t kRemembered = 64;

  // Logs a failure the first time its type and text are seen. The Node id is not part of the key,
  // so two Nodes hitting the same failure produce one entry, naming the first.
  void report(const std::string& node_id, const std::exception_ptr& error) {
    const ErrorInfo info = describe_error(error);
    {
      std::lock_guard lock(mutex);
      // A failed insert means the text is already known, and nothing more is done.
      if (!seen.insert(info.type_name + ": " + info.text).second) return;
      // The 65th distinct failure clears the set down to itself, which bounds the memory; older
      // failures may then be logged once more.
      if (seen.size() > kRemembered) seen = {info.type_name + ": " + info.text};  // forget, not grow
    }
    // Logged after the lock is released, so slow logging does not hold up other reports.
    Logger("vorn_node.zenoh_control")
        .exception(error,
                   "Vorn registration receiver failed for Node %r: %s (the Node got an error reply and "
                   "retries; each distinct failure is logged once)",
                   node_id, error);
  }

  std::mutex mutex;
  std::set<std::string> seen;
};

namespace {

// A request that does not decode is refused without asking the receiver.
std::string answer_registration(const ZenohNodeRegistrationServer::Receiver& receiver,
                                RegistrationFailures& failures, std::string_view payload) {
  control::NodeRegistration registration;
  try {
    registration = control::decode_register_request(payload);
  } catch (const control::ControlPlaneProtocolError& e) {
    // A malformed request gets a proper rejection as its reply, so the Node learns the reason
    // rather than seeing a failed query.
    return control::encode_register_response(control::RegistrationRejection{"invalid_registration", e.detail()});
  }
  try {
    // The receiver returns a rejection or nothing. A missing receiver counts as nothing, so it
    // encodes the same answer as one that raises no objection.
    return control::encode_register_response(receiver ? receiver(registration) : std::nullopt);
  } catch (const HostShutdown&) {
    // A host shutdown is not a fault of the receiver, so it passes without being logged as one.
    throw;
  } catch (abi::__forced_unwind&) {
    // The GNU C++ runtime unwinds a cancelled thread with this exception. It must be rethrown, and
    // the handler stands before the general one so that a cancellation is not recorded as a
    // failure.
    throw;
  } catch (...) {
    failures.report(registration.node_id, std::current_exception());
    throw;  // answered as an error reply; the Node retries
  }
}

}  // namespace

ZenohNodeRegistrationServer::ZenohNodeRegistrationServer(zenoh::SessionPtr session,
                                                         const std::string& registration_key_prefix,
                                                         Receiver receiver, std::int64_t capacity)
    : dispatcher_(ZenohQueryableDispatcher::make(std::move(session), registration_key_prefix, capacity)),
      binding_(dispatcher_->binding(std::string(control::kRegisterEndpoint))),
      receiver_(std::move(receiver)),
      failures_(std::make_shared<RegistrationFailures>()) {}

// Answers a payload directly, through the same function and the same failure memory as the Zenoh
// endpoint.
std::string ZenohNodeRegistrationServer::register_request(std::string_view payload) const {
  return answer_registration(receiver_, *failures_, payload);
}

void ZenohNodeRegistrationServer::start() {
  // The endpoint holds the receiver, not the server.
  auto receiver = receiver_;
  // The failure memory is shared and not copied, so a failure already logged through
  // register_request() is not logged again here.
  binding_->start([receiver, failures = failures_](const ByteView& request) {
    return own_bytes(answer_registration(receiver, *failures, request.chars()));
  });
}

void ZenohNodeRegistrationServer::close() { binding_->close(); }

// ---- status subscriber ----

ZenohNodeStatusSubscriber::ZenohNodeStatusSubscriber(zenoh::SessionPtr session, std::string key_expr)
    : subscriber_(std::move(session), std::move(key_expr)) {}

// Decodes each status before looking at the receiver, so a malformed payload throws out of the
// callback even when no receiver is set; a valid one is then dropped.
void ZenohNodeStatusSubscriber::start(Receiver receiver, std::int64_t capacity,
                                      DispatchFailureReporter failure_reporter) {
  subscriber_.start(
      [receiver = std::move(receiver)](const ByteView& payload) {
        const NodeStatus status = control::decode_status(payload.chars());
        if (receiver) receiver(status);
      },
      capacity, std::move(failure_reporter));
}

void ZenohNodeStatusSubscriber::close() { subscriber_.close(); }

}  // namespace vorn
