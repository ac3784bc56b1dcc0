// The Node: the application's side of one Node of the platform.
//
// A Node holds what the application supplies (its configuration schema, its five lifecycle callbacks,
// its status metrics), creates and owns its ports in declaration order, runs input callbacks and
// request handlers under its two execution locks, and passes faults to the runtime that drives it
// (runtime.hpp). It has no lifecycle of its own: the NodeRuntime decides when each callback runs.
//
// Thread safety: every operation may be called from any thread. Ports may be declared at any time;
// the runtime reads them as a snapshot. Callbacks, schema and metrics are called on whichever thread
// needs them (the thread running a lifecycle operation, a status reader), never under a lock of the
// Node's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/contract.hpp"
#include "vorn/error.hpp"
#include "vorn/execution.hpp"
#include "vorn/json.hpp"
#include "vorn/lifecycle.hpp"
#include "vorn/message.hpp"
#include "vorn/port.hpp"
#include "vorn/transport.hpp"

namespace vorn {

// ---- configuration ----

// A validated configuration as the schema made it; opaque to the engine, dropped on any thread.
using ConfigValue = std::shared_ptr<const void>;

// What configure is given: a JSON object (from the control plane) or a map owned by the host,
// handed to the schema unread.
struct RawConfig {
  std::variant<JsonObject, std::shared_ptr<const void>> value;
};

// The Node's configuration type. Called on the thread of a lifecycle operation or of describe.
class ConfigSchema {
 public:
  virtual ~ConfigSchema() = default;
  // Validates a plain copy of `raw`. A configuration that the type refuses throws
  // NodeConfigurationError whose text is the refusal as the type renders it and whose cause is the
  // type's own error; any other failure passes unchanged.
  virtual ConfigValue validate(const RawConfig& raw) const = 0;
  // The configuration type's JSON schema; its failures pass unchanged.
  virtual JsonObject json_schema() const = 0;
};

// ---- description ----

// Port name to the port's current contract, in declaration order.
using PortContracts = std::vector<std::pair<std::string, PortContractPtr>>;

// Map equality of two contract maps: the same names with equal contracts, in any order.
bool same_contracts(const PortContracts& a, const PortContracts& b);

struct NodeDescription {
  JsonObject config_schema;
  PortContracts port_contracts;

  friend bool operator==(const NodeDescription& a, const NodeDescription& b) {
    return a.config_schema == b.config_schema && same_contracts(a.port_contracts, b.port_contracts);
  }
};

// ---- application hooks ----

// The five lifecycle callbacks; an empty one is absent and skipped. Each may throw; the runtime
// wraps ordinary errors and lets interruptions pass.
struct NodeCallbacks {
  std::function<void(const ConfigValue& config)> on_configure;
  std::function<void()> on_start;
  std::function<void()> on_stop;
  std::function<void()> on_reset_fault;
  std::function<void()> on_shutdown;
};

// Reads the Node's status metrics for one status; called on the thread that asks for the status.
using StatusMetricsProvider = std::function<Metrics()>;

// ---- locks ----

// A plain lock: not re-entrant, and, as the host's plain locks, released by any thread. Waits hold
// nothing else; the caller must not hold the host's interpreter lock while it waits.
class PlainLock {
 public:
  PlainLock() = default;
  PlainLock(const PlainLock&) = delete;
  PlainLock& operator=(const PlainLock&) = delete;

  void lock();
  bool try_lock();
  // Waits at most `timeout` (any length).
  bool try_lock_for(std::chrono::nanoseconds timeout);
  // RuntimeError "release unlocked lock" when not held.
  void unlock();
  bool locked() const;
  // As the host's acquire(blocking, timeout): see LockWait::of.
  bool acquire(bool blocking, double timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

// How a host's lock call waits: blocking or not, and for how long (no limit: as long as it takes).
struct LockWait {
  bool blocking = true;
  std::optional<std::chrono::nanoseconds> limit;

  // The host's arguments: `timeout` in seconds, -1 for no limit; a limit beyond the clock's range waits
  // without one. ValueError "can't specify a timeout for a non-blocking call", "timeout value must be a
  // non-negative number" (also for NaN).
  static LockWait of(bool blocking, double timeout);
};

// Takes any lock with lock, try_lock and try_lock_for as `wait` says; true when taken.
template <class Lock>
bool acquire(Lock& lock, const LockWait& wait) {
  if (!wait.blocking) return lock.try_lock();
  if (!wait.limit) {
    lock.lock();
    return true;
  }
  return lock.try_lock_for(*wait.limit);
}

// ---- the Node ----

class Node : public std::enable_shared_from_this<Node> {
 public:
  struct Options {
    std::shared_ptr<const ConfigSchema> config_schema;  // required
    NodeCallbacks callbacks;
    StatusMetricsProvider status_metrics;  // empty: no metrics
  };

  // TypeError "config_schema must not be null" without a schema.
  static std::shared_ptr<Node> create(Options options);

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const ConfigSchema& config_schema() const noexcept { return *options_.config_schema; }
  const NodeCallbacks& callbacks() const noexcept { return options_.callbacks; }
  // A new map on every call; the provider's failure passes unchanged.
  Metrics status_metrics() const;

  // ---- ports ----

  // Each builds one port (its constructor's error passes unchanged and nothing is registered),
  // registers it through add_port and returns it. Callback inputs and request servers get this
  // Node's dispatchers.
  std::shared_ptr<PolledInputPort> declare_polled_input(std::string name, PayloadContractPtr payload_contract,
                                                        std::int64_t capacity, std::optional<OverflowPolicy> overflow,
                                                        TransportMode transport = TransportMode::auto_);
  std::shared_ptr<CallbackInputPort> declare_callback_input(std::string name, PayloadContractPtr payload_contract,
                                                            std::int64_t capacity,
                                                            std::optional<OverflowPolicy> overflow,
                                                            TransportMode transport, InputCallback callback);
  std::shared_ptr<StreamOutputPort> declare_stream_output(std::string name, PayloadContractPtr payload_contract,
                                                          TransportMode transport = TransportMode::auto_);
  std::shared_ptr<RequestClientPort> declare_request_client(std::string name, PayloadContractPtr request,
                                                            PayloadContractPtr response,
                                                            TransportMode request_transport = TransportMode::auto_,
                                                            TransportMode response_transport = TransportMode::auto_);
  std::shared_ptr<RequestServerPort> declare_request_server(std::string name, PayloadContractPtr request,
                                                            PayloadContractPtr response, RequestHandler handler,
                                                            TransportMode request_transport = TransportMode::auto_,
                                                            TransportMode response_transport = TransportMode::auto_);

  // Registers `port` after every earlier one. ValueError "duplicate port name: '<name>'" when the
  // name is taken (nothing changes); TypeError for null.
  void add_port(PortPtr port);
  // The ports in declaration order, as a snapshot.
  std::vector<PortPtr> ports() const;
  // The port of that name, or null.
  PortPtr find_port(std::string_view name) const;

  // The configuration schema, then each port's current contract in declaration order. A new
  // description on every call; the schema's failure passes unchanged.
  NodeDescription describe() const;

  // ---- execution of application code ----

  // Runs `callback` with `message` while holding the callback execution lock; its error passes.
  void dispatch_callback(const InputCallback& callback, const ReceivedMessage& message) const;
  // Runs `handler` with `payload` while holding the request execution lock; returns its reply.
  PayloadPtr dispatch_request(const RequestHandler& handler, const PayloadPtr& payload) const;
  // The two dispatchers, for ports built elsewhere; they hold the locks, not the Node.
  CallbackDispatcher callback_dispatcher() const;
  RequestDispatcher request_dispatcher() const;
  PlainLock& callback_execution_lock() const noexcept { return locks_->callback; }
  PlainLock& request_execution_lock() const noexcept { return locks_->request; }
  // Whether the calling thread is inside one of this Node's dispatches (running an input callback
  // or a request handler), where waiting for its runtime's operations can deadlock.
  bool dispatching_on_this_thread() const noexcept;

  // ---- faults ----

  // Calls the installed reporter with both texts unchanged; its error passes. RuntimeError "Node is
  // not attached to a Node Runtime" when none is installed. Takes no lock while the reporter runs.
  void report_fault(const std::string& code, const std::string& message) const;
  // Installs the reporter once for the Node's life. RuntimeError "Node is already attached to a
  // Node Runtime" when one is installed (it stays); TypeError for an empty one.
  void attach_fault_reporter(FaultReporter reporter);
  bool has_fault_reporter() const;
  // That RuntimeError when a reporter is installed: asked before a host is made for the Node.
  void require_unattached() const;

 private:
  struct ExecutionLocks {
    PlainLock callback;
    PlainLock request;
  };

  explicit Node(Options options);
  template <class P>
  std::shared_ptr<P> registered(std::shared_ptr<P> port);

  const Options options_;
  const std::shared_ptr<ExecutionLocks> locks_;
  mutable std::mutex mutex_;  // guards ports_ and reporter_
  std::vector<PortPtr> ports_;
  std::shared_ptr<const FaultReporter> reporter_;
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace vorn
