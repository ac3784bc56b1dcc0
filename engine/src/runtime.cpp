/*
 * Drives a node through configure, start, stop, fault reset and shutdown, binding and releasing
 * its ports on the way. An operation holds the operation lock from beginning to end, while state,
 * fault and sequence sit under a separate status lock so that a fault can be reported in the
 * middle of an operation. Steps therefore finish through a transition that refuses to overwrite a
 * fault. Start depends on the contracts stored by the last successful configure, and stop or a
 * fault reset discards them. Node callbacks and port calls run through a wrapper that collects
 * ordinary errors and lets interruptions pass.
 */
#include "vorn/runtime.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "vorn/error_info.hpp"
#include "vorn/text.hpp"
#include "vorn/thread.hpp"

namespace vorn {

namespace {

constexpr const char* kReentered = "Node Runtime operation called from inside an operation of the same runtime";
constexpr const char* kWaitWhileReleasing =
    "Node Runtime operation called from a port callback while the runtime releases the ports";
constexpr const char* kStatusFromMetrics = "Node status_metrics must not read the status of its Node Runtime";
constexpr const char* kContractsChanged = "Port contracts changed after Configure; configure and validate again";
constexpr const char* kNamesOrKinds = "Configure may change payload contracts, not Port names or kinds";
constexpr const char* kFaultWhileResetting = "Node reported a fault while resetting";

// The printed form of a list of texts: ['a', 'b'], [] when empty.
std::string text_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out + "]";
}

// Puts the separator only between entries: "a" and "b" give "a; b", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "; ";
    out += texts[i];
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<std::exception_ptr>& errors) {
  std::vector<std::string> out;
  out.reserve(errors.size());
  for (const auto& e : errors) out.push_back(describe_error(e).text);
  return out;
}

// An ordinary error caught by a step: the error itself and its text. Interruptions are rethrown by
// catch_ordinary before one is made.
struct Caught {
  std::exception_ptr error;
  std::string text;
};

// Inside a catch block: the current error when it is ordinary; rethrows it otherwise.
Caught catch_ordinary() {
  ErrorInfo info = describe_current_error();
  if (!info.ordinary) throw;
  return Caught{std::current_exception(), std::move(info.text)};
}

// Runs `fn`; an ordinary error comes back, an interruption passes.
template <class Fn>
std::optional<Caught> attempt(Fn&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (...) {
    return catch_ordinary();
  }
}

// The threads reading status metrics, and for which runtime.
thread_local std::vector<const void*> t_reading_metrics;

}  // namespace

// Consumer ports must be given a binding at start; bind_ports fills in an unconnected one for the
// others.
bool is_consumer_direction(PortDirection direction) noexcept {
  return direction == PortDirection::input || direction == PortDirection::request_client;
}

// ---- OperationLock ----

bool OperationLock::take(std::unique_lock<std::mutex>& guard, const Node* node,
                         std::optional<std::chrono::nanoseconds> timeout) {
  const auto self = std::this_thread::get_id();
  if (held_ && holder_ == self) throw RuntimeError(kReentered);
  // A port callback waiting here while the holder unbinds would wait for its own thread's end.
  const bool in_dispatch = node != nullptr && node->dispatching_on_this_thread();
  auto ready = [&] { return !held_ || (in_dispatch && releasing_); };
  if (!timeout) {
    changed_.wait(guard, ready);
  } else {
    auto now = std::chrono::steady_clock::now();
    // Adding a very long timeout to now would overflow the clock, so such a wait gets no deadline
    // at all.
    if (*timeout >= std::chrono::steady_clock::time_point::max() - now) {
      changed_.wait(guard, ready);
    } else if (!changed_.wait_until(guard, now + *timeout, ready)) {
      return false;
    }
  }
  // The wait can also end with the lock still held: that is the case of a port callback during
  // release, which must give up instead of taking it.
  if (held_) throw RuntimeError(kWaitWhileReleasing);
  held_ = true;
  holder_ = self;
  return true;
}

void OperationLock::acquire(const Node& node) {
  std::unique_lock guard(mutex_);
  take(guard, &node, std::nullopt);
}

void OperationLock::lock() {
  std::unique_lock guard(mutex_);
  take(guard, nullptr, std::nullopt);
}

// Returns false even when the calling thread is the holder, where lock would throw.
bool OperationLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  holder_ = std::this_thread::get_id();
  return true;
}

bool OperationLock::try_lock_for(std::chrono::nanoseconds timeout) {
  std::unique_lock guard(mutex_);
  // Checked here first because take would throw for the holding thread; a timed try answers false
  // instead.
  if (held_ && holder_ == std::this_thread::get_id()) return false;
  return take(guard, nullptr, timeout);
}

void OperationLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    if (!held_) throw RuntimeError("release unlocked lock");
    held_ = false;
    holder_ = std::thread::id();
    // Cleared together with the ownership so that the next holder does not start out marked as
    // releasing.
    releasing_ = false;
  }
  changed_.notify_all();
}

bool OperationLock::locked() const {
  std::lock_guard guard(mutex_);
  return held_;
}

// Marks the stretch in which the current holder unbinds ports or closes bindings. Only mutex_ is
// taken, briefly, so this works while the operation lock is held.
OperationLock::Releasing::Releasing(OperationLock& lock) : lock_(lock) {
  {
    std::lock_guard guard(lock_.mutex_);
    lock_.releasing_ = true;
  }
  // Port callbacks already asleep in take must test their condition again, or the holder could go
  // on waiting for their threads. Other waiters wake, find the lock held and sleep on.
  lock_.changed_.notify_all();
}

// No notification is needed: clearing the flag cannot make any waiter ready.
OperationLock::Releasing::~Releasing() {
  std::lock_guard guard(lock_.mutex_);
  lock_.releasing_ = false;
}

// ---- status ----

// The status fields; shared with the Node's fault reporter, which outlives no one it needs.
struct NodeRuntime::Status {
  mutable PlainLock lock;
  LifecycleState state = LifecycleState::idle;
  std::uint64_t sequence = 0;
  std::optional<Fault> fault;

  // One more step; the sequence never wraps (2^64 writes are out of reach, but never go back).
  void step() {
    if (sequence != UINT64_MAX) ++sequence;
  }

  // Takes the status lock but not the operation lock, so a node may report from inside its own
  // callbacks. A later fault replaces an earlier one and moves the sequence on. Once finalized,
  // reports are refused with an exception and the state stays as it is.
  void report(const std::string& code, const std::string& message) {
    if (code.empty()) throw ValueError("Node fault code must not be empty");
    if (message.empty()) throw ValueError("Node fault message must not be empty");
    std::lock_guard guard(lock);
    if (state == LifecycleState::finalized)
      throw InvalidLifecycleTransitionError("report fault", LifecycleState::finalized);
    state = LifecycleState::fault;
    fault = Fault{code, message};
    step();
  }
};

// Holds the operation lock for one operation.
class NodeRuntime::Operation {
 public:
  // If acquire throws, the object was never constructed and the destructor does not run, so a lock
  // held by someone else is not released.
  explicit Operation(NodeRuntime& runtime) : lock_(runtime.operation_lock_) { lock_.acquire(*runtime.node_); }
  ~Operation() { lock_.unlock(); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

 private:
  OperationLock& lock_;
};

NodeRuntime::NodeRuntime(NodePtr node) : node_(std::move(node)), status_(std::make_shared<Status>()) {
  if (!node_) throw TypeError("node must not be null");
  // The reporter captures the shared status and not the runtime, so a report that arrives after
  // the runtime is gone still writes to live memory.
  node_->attach_fault_reporter(
      [status = status_](const std::string& code, const std::string& message) { status->report(code, message); });
}

NodeRuntime::~NodeRuntime() = default;

PlainLock& NodeRuntime::status_lock() noexcept { return status_->lock; }

NodeStatus NodeRuntime::status() const {
  // The metrics are read before the status lock is taken: they may run host code, which must not
  // wait for the host's interpreter lock under an engine lock, and may report a fault.
  const void* self = this;
  // Only a nested read of the same runtime on this thread is refused, as it would recurse without
  // end. Metrics that read the status of another runtime are allowed, which is why the thread
  // keeps a list and not a single flag.
  if (std::find(t_reading_metrics.begin(), t_reading_metrics.end(), self) != t_reading_metrics.end())
    throw RuntimeError(kStatusFromMetrics);
  Metrics metrics;
  t_reading_metrics.push_back(self);
  try {
    metrics = node_->status_metrics();
  } catch (...) {
    t_reading_metrics.pop_back();
    throw;
  }
  // Reads nest strictly within a thread, so the last entry is the one pushed above; both the
  // normal and the throwing path remove it.
  t_reading_metrics.pop_back();
  // A host may keep its lock through a read of the status; an application thread may hold this one.
  HoldFreeLock guard(status_->lock);
  // State, sequence and fault are copied in one hold and agree with each other. A fault reported
  // by status_metrics itself already shows here, since the metrics ran first.
  return NodeStatus{status_->state, status_->sequence, status_->fault, std::move(metrics)};
}

NodeDescription NodeRuntime::describe() {
  Operation op(*this);
  return node_->describe();
}

void NodeRuntime::report_fault(const std::string& code, const std::string& message) {
  status_->report(code, message);
}

// ---- state operations ----

LifecycleState NodeRuntime::lifecycle_state() const {
  std::lock_guard guard(status_->lock);
  return status_->state;
}

std::uint64_t NodeRuntime::status_sequence() const {
  std::lock_guard guard(status_->lock);
  return status_->sequence;
}

std::optional<Fault> NodeRuntime::fault() const {
  std::lock_guard guard(status_->lock);
  return status_->fault;
}

void NodeRuntime::require_state(std::string_view operation, std::initializer_list<LifecycleState> states) const {
  require_state(operation, std::vector<LifecycleState>(states));
}

// The answer holds only for the moment of the check. The operation lock keeps other operations
// out, but a fault can still be reported right afterwards, so callers end their steps with
// complete_transition.
void NodeRuntime::require_state(std::string_view operation, const std::vector<LifecycleState>& states) const {
  LifecycleState state = lifecycle_state();
  if (std::find(states.begin(), states.end(), state) == states.end())
    throw InvalidLifecycleTransitionError(std::string(operation), state);
}

void NodeRuntime::set_state(LifecycleState state) {
  std::lock_guard guard(status_->lock);
  status_->state = state;
  status_->fault.reset();
  status_->step();
}

// Moves to the new state unless a fault is present; then it changes nothing and returns that
// fault, which callers turn into an exception. Test and write share one hold, so a fault reported
// just before is not lost.
std::optional<Fault> NodeRuntime::complete_transition(LifecycleState state) {
  std::lock_guard guard(status_->lock);
  if (status_->state == LifecycleState::fault) return status_->fault;
  status_->state = state;
  status_->fault.reset();
  status_->step();
  return std::nullopt;
}

void NodeRuntime::set_fault(const std::string& code, const std::string& message) {
  std::lock_guard guard(status_->lock);
  status_->state = LifecycleState::fault;
  status_->fault = Fault{code, message};
  status_->step();
}

// ---- stored contracts ----

std::optional<PortContracts> NodeRuntime::configured_contracts() const {
  std::lock_guard guard(contracts_mutex_);
  return configured_contracts_;
}

void NodeRuntime::forget_contracts() {
  std::lock_guard guard(contracts_mutex_);
  configured_contracts_.reset();
}

void NodeRuntime::keep_contracts(PortContracts contracts) {
  std::lock_guard guard(contracts_mutex_);
  configured_contracts_ = std::move(contracts);
}

// ---- configure ----

ConfigValue NodeRuntime::validate_config(const RawConfig& raw) const { return node_->config_schema().validate(raw); }

// Drops to idle and forgets the old contracts before anything is validated, so a failed
// reconfigure does not leave the former configuration startable. A successful run steps the
// sequence twice: from 0, idle makes it 1 and configured makes it 2.
NodeDescription NodeRuntime::configure(const RawConfig& raw) {
  Operation op(*this);
  require_state("configure", {LifecycleState::idle, LifecycleState::configured});
  forget_contracts();
  if (auto fault = complete_transition(LifecycleState::idle))
    throw NodeOperationError("configure failed: " + fault->message);
  ConfigValue config = validate_config(raw);
  // Taken before on_configure runs, as the baseline for the comparison below.
  NodeDescription description = node_->describe();
  if (const auto& callback = node_->callbacks().on_configure) {
    if (auto failed = attempt([&] { callback(config); }))
      throw NodeOperationError("configure failed: " + failed->text, failed->error);
  }
  NodeDescription configured = node_->describe();
  // Ports are matched by name, so their order may change. With equal sizes, each name must be
  // found with the same pattern and direction; a port renamed from "a" to "b" fails the lookup.
  // Other contract differences pass.
  bool same = configured.port_contracts.size() == description.port_contracts.size();
  for (std::size_t i = 0; same && i < configured.port_contracts.size(); ++i) {
    const std::string& name = configured.port_contracts[i].first;
    const PortContractPtr& after = configured.port_contracts[i].second;
    auto before = std::find_if(description.port_contracts.begin(), description.port_contracts.end(),
                               [&](const auto& entry) { return entry.first == name; });
    same = before != description.port_contracts.end() && before->second->pattern == after->pattern &&
           before->second->direction == after->direction;
  }
  if (!same) throw NodeConfigurationError(kNamesOrKinds);
  if (auto fault = complete_transition(LifecycleState::configured))
    throw NodeOperationError("configure failed: " + fault->message);
  // The description taken after the callback is the one kept, and start compares the node against
  // it. The operation lock is still held, so no start can see the configured state before this is
  // stored.
  keep_contracts(configured.port_contracts);
  return configured;
}

// ---- start ----

void NodeRuntime::start(BindingMap bindings) {
  // The lambda moves the map out, so it yields the bindings only once; run_start calls its factory
  // a single time.
  run_start([&bindings] { return std::move(bindings); });
}

void NodeRuntime::start_with(const BindingFactory& factory) { run_start(factory); }

// The factory runs under the operation lock and only after state and contracts have been checked,
// so no bindings are made for a start that is refused there. If the factory throws, the state is
// still configured and the contracts are kept.
void NodeRuntime::run_start(const BindingFactory& factory) {
  Operation op(*this);
  require_state("start", {LifecycleState::configured});
  std::optional<PortContracts> stored = configured_contracts();
  if (!stored || !same_contracts(node_->describe().port_contracts, *stored)) {
    complete_transition(LifecycleState::idle);
    forget_contracts();
    throw NodeConfigurationError(kContractsChanged);
  }
  bind_ports(factory());
  if (const auto& callback = node_->callbacks().on_start) {
    if (auto failed = attempt(callback)) {
      forget_contracts();
      // Ports are released before the state returns to idle. If releasing fails, that error is
      // thrown in place of the callback's and the runtime is left in fault.
      unbind_all_or_fault("start");
      // The result is ignored on purpose of the throw below: when on_start also reported a fault,
      // the state stays fault.
      complete_transition(LifecycleState::idle);
      throw NodeOperationError("start failed: " + failed->text, failed->error);
    }
  }
  // A fault reported while starting wins over active: the ports are released again and the fault
  // stays for reset_fault.
  if (auto fault = complete_transition(LifecycleState::active)) {
    unbind_all_or_fault("start");
    throw NodeOperationError("start failed: " + fault->message);
  }
}

// Null entries are skipped, and an ordinary failure does not keep the remaining bindings from
// being closed.
std::vector<std::exception_ptr> NodeRuntime::close_bindings(const std::vector<PortBindingPtr>& bindings) {
  std::vector<std::exception_ptr> errors;
  for (const auto& binding : bindings) {
    if (!binding) continue;
    if (auto failed = attempt([&] { binding->close(); })) errors.push_back(failed->error);
  }
  return errors;
}

// Binds all ports or none. The names are checked before the first bind; on a later failure, bound
// ports are unbound and the bindings not yet in use are closed. When that cleanup succeeds the
// state is not touched, so it stays configured.
void NodeRuntime::bind_ports(const BindingMap& bindings) {
  const std::vector<PortPtr> ports = node_->ports();
  std::vector<std::string> unknown;
  for (const auto& entry : bindings) {
    const std::string& name = entry.first;
    bool known = std::any_of(ports.begin(), ports.end(), [&](const PortPtr& p) { return p->name() == name; });
    if (!known) unknown.push_back(name);
  }
  std::vector<std::string> missing;
  for (const auto& port : ports) {
    bool given = std::any_of(bindings.begin(), bindings.end(), [&](const auto& e) { return e.first == port->name(); });
    if (!given && is_consumer_direction(port->contract()->direction)) missing.push_back(port->name());
  }
  std::sort(unknown.begin(), unknown.end());  // byte order of UTF-8 is code-point order
  std::sort(missing.begin(), missing.end());
  auto values = [&](auto keep) {
    std::vector<PortBindingPtr> out;
    for (const auto& [name, binding] : bindings)
      if (keep(name)) out.push_back(binding);
    return out;
  };
  if (!unknown.empty() || !missing.empty()) {
    {
      OperationLock::Releasing releasing(operation_lock_);
      // Nothing has been bound yet, so all given bindings are closed here. With a single input
      // port "in" and a single entry "x", the error then reads missing_consumers=['in'],
      // unknown=['x'].
      close_bindings(values([](const std::string&) { return true; }));
    }
    throw NodeConfigurationError("port binding mismatch: missing_consumers=" + text_list(missing) +
                                 ", unknown=" + text_list(unknown));
  }

  std::vector<PortPtr> bound;
  std::set<std::string, std::less<>> bound_names;
  std::optional<Caught> bind_error = attempt([&] {
    for (const auto& port : ports) {
      auto entry = std::find_if(bindings.begin(), bindings.end(), [&](const auto& e) { return e.first == port->name(); });
      PortBindingPtr binding =
          entry != bindings.end() ? entry->second : unconnected_provider_binding(port->contract()->direction);
      // The pointer moved in is a copy, as the map is const. The map's own pointer remains
      // available for closing the binding if bind throws.
      port->bind(std::move(binding));
      bound.push_back(port);
      bound_names.insert(port->name());
    }
  });
  if (!bind_error) return;

  std::vector<std::exception_ptr> cleanup;
  {
    OperationLock::Releasing releasing(operation_lock_);
    for (auto it = bound.rbegin(); it != bound.rend(); ++it)
      if (auto failed = attempt([&] { (*it)->unbind(); })) cleanup.push_back(failed->error);
    // With ports a, b and c and a failure in binding b, a is unbound above, and the bindings of b
    // and c are closed here.
    auto closed = close_bindings(values([&](const std::string& name) { return !bound_names.contains(name); }));
    cleanup.insert(cleanup.end(), closed.begin(), closed.end());
  }
  // With a complete cleanup the original error goes out with its own type. Otherwise some port may
  // still be in use, so the runtime enters fault and the message carries both causes.
  if (cleanup.empty()) std::rethrow_exception(bind_error->error);
  std::string message = "port binding failed: " + bind_error->text + "; cleanup failed: " + joined(texts_of(cleanup));
  set_fault(kPortBindingCleanupFailed, message);
  throw NodeOperationError(message, bind_error->error);
}

// ---- unbinding ----

void NodeRuntime::unbind_all() {
  const std::vector<PortPtr> ports = node_->ports();
  std::vector<std::string> errors;
  {
    OperationLock::Releasing releasing(operation_lock_);
    for (auto it = ports.rbegin(); it != ports.rend(); ++it)
      if (auto failed = attempt([&] { (*it)->unbind(); })) errors.push_back(std::move(failed->text));
  }
  if (!errors.empty()) throw NodeOperationError(joined(errors));
}

void NodeRuntime::unbind_all_or_fault(std::string_view operation) {
  try {
    unbind_all();
  } catch (...) {
    // An interruption leaves from here directly, without a fault being recorded.
    Caught failed = catch_ordinary();
    set_fault(kPortCleanupFailed, std::string(operation) + ": " + failed.text);
    throw;
  }
}

// ---- stop, reset fault, shutdown ----

void NodeRuntime::stop() {
  Operation op(*this);
  stop_locked();
}

// Needs the operation lock to be held already; shutdown calls it that way, because the public stop
// would take the lock again and throw.
void NodeRuntime::stop_locked() {
  require_state("stop", {LifecycleState::active, LifecycleState::configured});
  forget_contracts();
  // Ports are bound only by start, so a merely configured node goes to idle without on_stop or
  // unbinding.
  if (lifecycle_state() == LifecycleState::configured) {
    if (auto fault = complete_transition(LifecycleState::idle))
      throw NodeOperationError("stop failed: " + fault->message);
    return;
  }
  if (const auto& callback = node_->callbacks().on_stop) {
    // A failing on_stop leaves the ports bound and the state active, or fault if it reported one.
    // While active, stop can be called again.
    if (auto failed = attempt(callback)) throw NodeOperationError("stop failed: " + failed->text, failed->error);
  }
  unbind_all_or_fault("stop");
  if (auto fault = complete_transition(LifecycleState::idle))
    throw NodeOperationError("stop failed: " + fault->message);
}

void NodeRuntime::reset_fault() {
  Operation op(*this);
  reset_fault_locked();
}

void NodeRuntime::reset_fault_locked() {
  require_state("reset fault", {LifecycleState::fault});
  // Reading through status() runs status_metrics first, so a fault reported there is already part
  // of the noted number.
  const std::uint64_t noted = status().status_sequence;
  if (const auto& callback = node_->callbacks().on_reset_fault) {
    if (auto failed = attempt(callback))
      throw NodeOperationError("reset fault failed: " + failed->text, failed->error);
  }
  unbind_all_or_fault("reset fault");
  {
    // Compared and cleared in one hold, so a fault reported in between is never overwritten.
    std::lock_guard guard(status_->lock);
    // Reports, like state changes, raise the sequence. If 7 was noted and on_reset_fault reports a
    // new fault, the value is 8: the reset fails and the new fault stays in place.
    if (status_->sequence != noted) {
      std::string message = status_->fault ? status_->fault->message : kFaultWhileResetting;
      throw NodeOperationError("reset fault failed: " + message);
    }
    // Takes contracts_mutex_ while the status lock is held. Code that holds contracts_mutex_ must
    // not take the status lock, or the two orders could deadlock.
    forget_contracts();
    status_->state = LifecycleState::idle;
    status_->fault.reset();
    status_->step();
  }
}

// Brings the runtime to finalized from whichever state it is in; a repeated call returns at once.
// An active node is stopped first, so on_stop runs before on_shutdown. If one of the steps throws,
// the runtime is not finalized and shutdown may be called again.
void NodeRuntime::shutdown() {
  Operation op(*this);
  LifecycleState state = lifecycle_state();
  if (state == LifecycleState::finalized) return;
  if (state == LifecycleState::active) {
    stop_locked();
    // Read again because a fault may have been reported since stop_locked finished; it is then
    // reset below.
    state = lifecycle_state();
  }
  if (state == LifecycleState::fault) reset_fault_locked();
  require_state("shutdown", {LifecycleState::idle, LifecycleState::configured});
  if (const auto& callback = node_->callbacks().on_shutdown) {
    if (auto failed = attempt(callback))
      throw NodeOperationError("shutdown failed: " + failed->text, failed->error);
  }
  // After this the reporter refuses further faults, and the state checks of configure, start, stop
  // and reset fault reject the runtime.
  if (auto fault = complete_transition(LifecycleState::finalized))
    throw NodeOperationError("shutdown failed: " + fault->message);
}

}  // namespace vorn
