// The NodeRuntime: the transport-independent lifecycle engine of exactly one Node.
//
// It holds the Node's lifecycle state, its current fault and its status sequence; validates
// configurations against the Node's schema; runs the lifecycle callbacks; fixes the port contracts
// at Configure; binds the ports at Start to the bindings it is handed and unbinds them at Stop and
// Reset Fault. It knows no transport.
//
// Locks. The operation lock is held for a whole lifecycle operation (describe included), callbacks,
// binding factory, binds and unbinds included; operations of one runtime run one at a time, in any
// thread. The status lock guards state, fault and sequence and is held only for those few reads and
// writes: status and report_fault never wait for a running operation. Lock order: operation lock,
// then status lock. The operation lock is the one engine lock held while application code runs;
// callers must not hold the host's interpreter lock while they wait for it.
//
// Calls back into the runtime that would deadlock are refused with RuntimeError instead: an
// operation called on the thread that runs an operation of the same runtime (from a lifecycle
// callback, for example), an operation that an input callback or request handler of the Node waits
// for while the runtime unbinds the ports, and a status read from inside the Node's status metrics.
//
// Ordinary errors (describe_error(...).ordinary) of callbacks are wrapped as the operations say;
// interruptions and exit requests pass through every step unchanged, with no rollback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/lifecycle.hpp"
#include "vorn/node.hpp"
#include "vorn/transport.hpp"

namespace vorn {

// Port name to binding, in the order the caller gave them (the order bindings are closed in).
using BindingMap = std::vector<std::pair<std::string, PortBindingPtr>>;
// Builds the bindings of a start; called only after the start's checks have passed.
using BindingFactory = std::function<BindingMap()>;

inline constexpr const char* kPortCleanupFailed = "port_cleanup_failed";
inline constexpr const char* kPortBindingCleanupFailed = "port_binding_cleanup_failed";

// Whether ports of this direction must be given a binding at start: input and request_client.
bool is_consumer_direction(PortDirection direction) noexcept;

// The runtime's operation lock: a plain lock that also knows its holder, so that a call that would
// wait for itself, or for a thread it is about to wait for, is refused instead of hanging.
class OperationLock {
 public:
  // Takes the lock for an operation on `node`'s runtime. RuntimeError when the calling thread holds
  // it already, or when the caller is inside a dispatch of `node` while (or once) the holder
  // releases the ports.
  void acquire(const Node& node);
  // As a plain lock, for the host's view of it (re-entry still refused).
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::nanoseconds timeout);
  // RuntimeError "release unlocked lock" when not held.
  void unlock();
  bool locked() const;

  // Marks, while alive, that the holder unbinds ports or closes bindings.
  class Releasing {
   public:
    explicit Releasing(OperationLock& lock);
    ~Releasing();
    Releasing(const Releasing&) = delete;
    Releasing& operator=(const Releasing&) = delete;

   private:
    OperationLock& lock_;
  };

 private:
  bool take(std::unique_lock<std::mutex>& guard, const Node* node,
            std::optional<std::chrono::nanoseconds> timeout);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::thread::id holder_;
  bool releasing_ = false;
};

class NodeRuntime {
 public:
  // Attaches itself as `node`'s fault reporter, as its last step: RuntimeError "Node is already
  // attached to a Node Runtime" when the Node has one (the Node stays with its first runtime).
  // TypeError for a null Node. The reporter keeps only the runtime's status alive, not the runtime.
  explicit NodeRuntime(NodePtr node);
  ~NodeRuntime();
  NodeRuntime(const NodeRuntime&) = delete;
  NodeRuntime& operator=(const NodeRuntime&) = delete;

  const NodePtr& node() const noexcept { return node_; }

  // State, sequence, fault and a new copy of the Node's status metrics. Never waits for an
  // operation; the metrics' failure passes unchanged. RuntimeError when called from inside the
  // Node's status metrics on the same thread.
  NodeStatus status() const;

  // The Node's description, under the operation lock.
  NodeDescription describe();

  // IDLE or CONFIGURED to CONFIGURED: validates `raw`, runs the configure callback, checks that it
  // changed no port name or kind and keeps the port contracts. Returns the description after the
  // callback.
  NodeDescription configure(const RawConfig& raw);

  // CONFIGURED to ACTIVE with the given bindings (see start_with).
  void start(BindingMap bindings);
  // CONFIGURED to ACTIVE: checks the contracts against Configure's, then calls `factory` (only
  // then), binds every port, runs the start callback.
  void start_with(const BindingFactory& factory);
  // ACTIVE or CONFIGURED to IDLE.
  void stop();
  // FAULT to IDLE.
  void reset_fault();
  // Stop if active, reset if faulted, the shutdown callback, then FINALIZED; nothing in FINALIZED.
  void shutdown();

  // Any thread, never waits for an operation. ValueError "Node fault code must not be empty", then
  // "Node fault message must not be empty"; InvalidLifecycleTransitionError in FINALIZED; else
  // FAULT with this fault (replacing one) and one more sequence step. Binds and calls nothing.
  void report_fault(const std::string& code, const std::string& message);

  // ---- the steps of the operations; the operation lock is held by the caller ----
  // Exposed for the host's view of the runtime's members. Each is safe to call from any thread: the
  // status fields and the stored contracts have locks of their own.

  void run_start(const BindingFactory& factory);  // takes the operation lock itself
  ConfigValue validate_config(const RawConfig& raw) const;
  void stop_locked();
  void reset_fault_locked();
  void unbind_all_or_fault(std::string_view operation);
  // NodeOperationError of the unbind errors' texts joined by "; " when any port failed to unbind.
  void unbind_all();
  void bind_ports(const BindingMap& bindings);
  // Closes each (null ones skipped) and returns the ordinary errors in order.
  static std::vector<std::exception_ptr> close_bindings(const std::vector<PortBindingPtr>& bindings);
  void require_state(std::string_view operation, std::initializer_list<LifecycleState> states) const;
  void require_state(std::string_view operation, const std::vector<LifecycleState>& states) const;
  LifecycleState lifecycle_state() const;
  void set_state(LifecycleState state);
  std::optional<Fault> complete_transition(LifecycleState state);
  void set_fault(const std::string& code, const std::string& message);

  // ---- observation ----

  std::uint64_t status_sequence() const;
  std::optional<Fault> fault() const;
  std::optional<PortContracts> configured_contracts() const;
  OperationLock& operation_lock() noexcept { return operation_lock_; }
  PlainLock& status_lock() noexcept;

 private:
  struct Status;
  class Operation;

  void forget_contracts();
  void keep_contracts(PortContracts contracts);

  const NodePtr node_;
  const std::shared_ptr<Status> status_;
  OperationLock operation_lock_;
  mutable std::mutex contracts_mutex_;  // the stored contracts are also read by observers
  std::optional<PortContracts> configured_contracts_;
};

using NodeRuntimePtr = std::shared_ptr<NodeRuntime>;

}  // namespace vorn
