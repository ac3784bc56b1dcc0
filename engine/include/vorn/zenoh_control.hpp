// The Zenoh control plane of a Node: its status publisher, its registration client and its control
// server, which serves the Node's control endpoints on one queryable and hands state-changing
// operations to a cooperative control queue.
//
// Everything reaches Zenoh through the engine's own interface on a session that the owner opened
// and lends; nothing here closes it. Call these classes holding no lock that a Zenoh call may need
// (for the Python face: release the interpreter lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/control.hpp"
#include "vorn/control_queue.hpp"
#include "vorn/runtime.hpp"
#include "vorn/thread.hpp"
#include "vorn/zenoh.hpp"

namespace vorn {

// ValueError "Node key prefix must be non-empty and must not end with '/'": the control server's and
// client's first check.
void validate_node_key_prefix(std::string_view node_key_prefix);

// "Publishes the latest NodeStatus immediately and at a fixed heartbeat period." One daemon thread
// "node-status-publisher"; notify never waits for a publication. An error while reading, encoding or
// putting the status ends the thread silently; close still joins it and releases the publisher.
class ZenohNodeStatusPublisher {
 public:
  // ValueError "Node Status period must be positive" (before anything is declared), then the
  // library's errors of declaring the publisher (congestion control drop).
  ZenohNodeStatusPublisher(zenoh::SessionPtr session, const std::string& key_expr, NodeRuntimePtr runtime,
                           double period_s);
  ~ZenohNodeStatusPublisher();
  // ValueError "Node Status period must be positive": the constructor's first check, for a host that
  // must refuse the period before it converts the other arguments.
  static void validate_period(double period_s);
  // RuntimeError "Node Status publisher is closed", "Node Status publisher is already started".
  void start();
  // Asks for a publication as soon as possible; nothing after close.
  void notify();
  // Stops and joins the thread, then undeclares the publisher; idempotent.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The Node side of registration over one query client on "<prefix>/register". Every query failure
// becomes ControlTransportError with the query error's text and the query error as its cause.
// Nothing is retried or logged here.
class ZenohNodeRegistrationClient {
 public:
  ZenohNodeRegistrationClient(zenoh::SessionPtr session, const std::string& registration_key_prefix);
  const std::string& key_expr() const noexcept { return key_expr_; }
  // Waits for the endpoint and sends one request within `timeout_s` in all; returns once accepted.
  // ControlTransportError ("Node registration timed out before the request was sent" among them),
  // RemoteControlOperationError for a refusal, ControlPlaneProtocolError for a malformed reply;
  // ValueError "Zenoh Query matching timeout must be positive" unconverted.
  void register_node(const std::string& node_id, const std::string& node_key_prefix, const NodeStatus& status,
                     double timeout_s);
  bool is_available();
  void close();

 private:
  std::string key_expr_;
  ZenohQueryClient client_;
};

// "Creates concrete Zenoh bindings requested for one Node run." Checks a Start request's
// binding specs against the Node's ports and their contracts (NodeConfigurationError, before anything
// is built), then builds one binding per spec on the one session; a failed build closes the
// bindings built so far, last first. Starts nothing; keeps nothing it built. Logs one line per port
// on "vorn_node.zenoh_control". Its fields never change: any thread may use it.
class ZenohDataPlaneBindingFactory {
 public:
  // ValueError "Data Plane Request capacity must be at least 1".
  ZenohDataPlaneBindingFactory(zenoh::SessionPtr session, NodePtr node, std::int64_t request_capacity);

  BindingMap operator()(const control::PortBindingSpecs& specs) const;

  // The common prefix of the request-server endpoints, or nullopt when no request server has one.
  std::optional<std::string> request_server_prefix(const control::PortBindingSpecs& specs) const;
  PortBindingPtr create_binding(const std::string& name, const Port& port, const control::PortBindingSpec& spec,
                                const std::shared_ptr<ZenohRequestServerDispatcher>& request_dispatcher) const;
  // The fault "input_dispatch_failed" with "<type>: <text>" of `error`; the Node's refusal passes.
  void report_input_failure(const std::exception_ptr& error) const;

 private:
  zenoh::SessionPtr session_;
  std::weak_ptr<Node> node_;  // the Node owns the runtime that owns this factory
  std::int64_t request_capacity_;

  NodePtr node() const;
};

// One-shot event: once set it stays set.
class Event {
 public:
  void set();
  bool is_set() const;
  // Waits up to `timeout_s` (no limit when absent) and says whether the event is set.
  bool wait(std::optional<double> timeout_s = std::nullopt) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable condition_;
  bool set_ = false;
};

// The Node's own answer to a shared-memory check: (peer key prefix, pool size, time-out) to the
// availability; may throw, which is answered as an error reply.
using SharedMemoryCheck =
    std::function<control::SharedMemoryAvailability(const std::string& peer_key_prefix, std::int64_t pool_size_bytes,
                                                     double timeout_s)>;

// Seconds after its query arrived within which a state-changing control operation must start: a
// requester that sets no time-out of its own gives up after Zenoh's default of 10 s, and the last
// second is left for the operation and its reply.
inline constexpr double kControlOperationDeadlineS = 9.0;

// "Exposes one NodeRuntime through lifecycle-independent Zenoh endpoints." Eight endpoints on
// "<prefix>/control/*" with one serving thread; the status publisher on "<prefix>/status". The owner
// serialises start, start_status_publishing and close.
//
// A state-changing operation (configure, start, stop, report fault, reset fault, shutdown) that has
// not started within `control_operation_deadline_s` of its query's arrival never runs: its requester
// can no longer be waiting for the answer, so it must not change the Node. It is answered
// "internal_error" "Node Control operation expired before it was processed", and the serving thread
// moves on to the next query.
class ZenohNodeControlServer {
 public:
  struct Options {
    std::int64_t control_request_capacity = 16;
    std::int64_t data_request_capacity = 16;
    double status_period_s = 0.25;
    double control_operation_deadline_s = kControlOperationDeadlineS;  // an infinity: no deadline
    std::shared_ptr<CooperativeControlQueue> control_queue;  // null: operations run at once
    control::PortBindingFactory binding_factory;              // the Start request's bindings
    SharedMemoryCheck check_shared_memory;                    // empty: checks answer with an error
    std::function<void()> start_probe;                        // the probe's own serving, if any
    std::function<void()> close_probe;
  };

  // ValueError "Node key prefix must be non-empty and must not end with '/'" before anything else,
  // then "Control operation deadline must be positive", then the dispatcher's and the status
  // publisher's errors.
  ZenohNodeControlServer(zenoh::SessionPtr session, const std::string& node_key_prefix, NodeRuntimePtr runtime,
                         Options options);
  ~ZenohNodeControlServer();

  // RuntimeError "Node Control Server is closed", then "Node Control Server is already started". A
  // failed endpoint or publisher start closes what was started, the probe and the publisher.
  void start(bool publish_status = true);
  // "Node Control Server is closed", "Node Control Server is not started", then the publisher's
  // "Node Status publisher is already started".
  void start_status_publishing();
  bool wait_for_shutdown_response(std::optional<double> timeout_s = std::nullopt) const;
  // Sets the shutdown-response event and closes endpoints (last first), probe and publisher.
  void close();

  ZenohNodeStatusPublisher& status_publisher() noexcept { return *status_; }

 private:
  struct Endpoint {
    std::shared_ptr<ZenohQueryableBinding> binding;
    TimedWireRequestReceiver receiver;
    WireReplyCompleted completed;
  };

  std::shared_ptr<ZenohQueryableDispatcher> dispatcher_;
  std::shared_ptr<ZenohNodeStatusPublisher> status_;
  NodeRuntimePtr runtime_;
  Options options_;
  std::shared_ptr<Event> shutdown_response_;
  std::vector<Endpoint> endpoints_;
  bool started_ = false;
  bool closed_ = false;
};

// ---- the Orchestrator side ----

// Drives one Node through its eight control endpoints "<prefix>/control/<name>", one query each.
// Every query failure becomes ControlTransportError (the query error as its cause); the decoders'
// refusals and protocol errors pass unchanged. No lock, no thread; any thread may call.
class ZenohNodeControlClient {
 public:
  static constexpr std::string_view kCheckSharedMemoryEndpoint = "check_shared_memory";

  // ValueError "Node key prefix must be non-empty and must not end with '/'".
  ZenohNodeControlClient(zenoh::SessionPtr session, const std::string& node_key_prefix);

  // One request to `endpoint` (one of the eight names); the reply bytes.
  ByteView request(std::string_view endpoint, const ByteView& payload, std::optional<double> timeout_s);

  NodeDescription describe(std::optional<double> timeout_s = std::nullopt);
  NodeDescription configure(const JsonObject& config, std::optional<double> timeout_s = std::nullopt);
  void start(const control::PortBindingSpecs& bindings, std::optional<double> timeout_s = std::nullopt);
  void stop(std::optional<double> timeout_s = std::nullopt);
  void report_fault(std::string_view code, std::string_view message, std::optional<double> timeout_s = std::nullopt);
  void reset_fault(std::optional<double> timeout_s = std::nullopt);
  void shutdown(std::optional<double> timeout_s = std::nullopt);
  // The request's bytes for a check towards `peer_node_id` (ValueError for a bad identifier); the
  // query waits `timeout_s` plus one second.
  static std::string encode_check_shared_memory(std::string_view peer_node_id, std::uint64_t pool_size_bytes,
                                                double timeout_s);
  void close();

 private:
  std::vector<std::pair<std::string, std::shared_ptr<ZenohQueryClient>>> clients_;
};

struct RegistrationFailures;

// Answers Nodes' registrations on "<prefix>/register" with the receiver's decision; a request that
// does not decode is refused "invalid_registration" without calling the receiver.
class ZenohNodeRegistrationServer {
 public:
  using Receiver = std::function<std::optional<control::RegistrationRejection>(const control::NodeRegistration&)>;
  // The dispatcher's value errors.
  ZenohNodeRegistrationServer(zenoh::SessionPtr session, const std::string& registration_key_prefix,
                              Receiver receiver, std::int64_t capacity);
  // ZenohBindingError "Zenoh Queryable binding is already started".
  void start();
  void close();
  // Request bytes in, reply bytes out; the receiver's errors pass (answered as an error reply), each
  // distinct one logged once with its traceback on "vorn_node.zenoh_control".
  std::string register_request(std::string_view payload) const;

 private:
  std::shared_ptr<ZenohQueryableDispatcher> dispatcher_;
  std::shared_ptr<ZenohQueryableBinding> binding_;
  Receiver receiver_;
  std::shared_ptr<RegistrationFailures> failures_;
};

// Decodes the status publications on one key expression and hands each to a receiver, on one
// delivery thread; the first failure ends delivery.
class ZenohNodeStatusSubscriber {
 public:
  using Receiver = std::function<void(const NodeStatus& status)>;
  ZenohNodeStatusSubscriber(zenoh::SessionPtr session, std::string key_expr);
  // The callback subscriber's errors ("already started", capacity below 1).
  void start(Receiver receiver, std::int64_t capacity = 1, DispatchFailureReporter failure_reporter = raise_dispatch_failure);
  void close();

 private:
  ZenohCallbackSubscriber subscriber_;
};

}  // namespace vorn
