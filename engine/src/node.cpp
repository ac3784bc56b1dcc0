/*
 * Lets a node declare named ports, runs its callbacks one at a time and its request handlers one
 * at a time, and passes its faults to an attached reporter. The declare methods build a port and
 * store it through add_port. Callback inputs and request servers also receive a dispatcher, which
 * takes the matching execution lock and marks the thread as dispatching while the user's function
 * runs. PlainLock is the type of those locks, and LockWait turns a blocking flag and a timeout in
 * seconds into a wait.
 */
#include "vorn/node.hpp"
#include "vorn/thread.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vorn {

// ---- description ----

bool same_contracts(const PortContracts& a, const PortContracts& b) {
  // Order does not matter. With equal sizes and unique names, finding every entry of a in b is
  // enough.
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    const std::string& name = entry.first;
    const PortContractPtr& contract = entry.second;
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& other) { return other.first == name; });
    if (it == b.end()) return false;
    if (contract == it->second) continue;
    if (!contract || !it->second || !(*contract == *it->second)) return false;
  }
  return true;
}

// ---- PlainLock ----

void PlainLock::lock() {
  // The mutex guards only the held_ flag and is free while the lock is held, so a thread other
  // than the one that locked may unlock. A second lock from the holder's own thread waits like any
  // other.
  std::unique_lock guard(mutex_);
  released_.wait(guard, [this] { return !held_; });
  held_ = true;
}

bool PlainLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool PlainLock::try_lock_for(std::chrono::nanoseconds timeout) {
  std::unique_lock guard(mutex_);
  // A deadline past the clock's range waits without one.
  auto now = std::chrono::steady_clock::now();
  // The test subtracts instead of adding, because now + timeout could overflow.
  if (timeout >= std::chrono::steady_clock::time_point::max() - now) {
    released_.wait(guard, [this] { return !held_; });
  } else if (!released_.wait_until(guard, now + timeout, [this] { return !held_; })) {
    return false;
  }
  // wait_until reports the predicate's final value, so a release right at the deadline still gets
  // the lock.
  held_ = true;
  return true;
}

void PlainLock::unlock() {
  {
    std::lock_guard guard(mutex_);
    if (!held_) throw RuntimeError("release unlocked lock");
    held_ = false;
  }
  // The mutex is free again by now, so the woken thread does not run straight into it. One wake-up
  // is enough because only one waiter can take the lock.
  released_.notify_one();
}

bool PlainLock::locked() const {
  std::lock_guard guard(mutex_);
  return held_;
}

// The vorn:: prefix is needed because this member hides the free function of the same name.
bool PlainLock::acquire(bool blocking, double timeout) { return vorn::acquire(*this, LockWait::of(blocking, timeout)); }

// A timeout of -1 means no limit and is the only one accepted without blocking, so of(false, 0)
// throws. of(true, 2.5) gives a limit of 2500000000 ns.
LockWait LockWait::of(bool blocking, double timeout) {
  const bool unlimited = timeout == -1.0;
  if (!blocking && !unlimited) throw ValueError("can't specify a timeout for a non-blocking call");
  // NaN makes both comparisons false, so it needs its own test.
  if ((timeout < 0 && !unlimited) || std::isnan(timeout)) throw ValueError("timeout value must be a non-negative number");
  LockWait out;
  out.blocking = blocking;
  if (!blocking || unlimited) return out;
  // The range is tested in floating point before the cast, since casting a double that does not
  // fit is undefined.
  const std::chrono::duration<double> seconds(timeout);
  // Waits beyond the clock's range wait without a limit.
  out.limit = seconds >= std::chrono::duration<double>(std::chrono::nanoseconds::max())
                  ? std::chrono::nanoseconds::max()
                  : std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
  return out;
}

// ---- dispatch context ----

namespace {

// The execution locks of the Nodes whose dispatches run on this thread, innermost last.
thread_local std::vector<const void*> t_dispatching;

class Dispatching {
 public:
  // The pointer serves only as an identity. The destructor pops the last entry, so marks must end
  // in the reverse of the order they began, as nested scopes do even when an exception leaves
  // them.
  explicit Dispatching(const void* node) { t_dispatching.push_back(node); }
  ~Dispatching() { t_dispatching.pop_back(); }
  Dispatching(const Dispatching&) = delete;
  Dispatching& operator=(const Dispatching&) = delete;
};

template <class Fn>
auto run_locked(PlainLock& lock, const void* node, Fn&& fn) {
  // The mark is set after the lock is taken and removed before it is released, so a thread still
  // waiting here does not count as dispatching.
  HoldFreeLock guard(lock);
  Dispatching mark(node);
  return fn();
}

}  // namespace

// ---- Node ----

std::shared_ptr<Node> Node::create(Options options) {
  // describe uses the schema without a null check, so this must hold from the start.
  if (!options.config_schema) throw TypeError("config_schema must not be null");
  return std::shared_ptr<Node>(new Node(std::move(options)));
}

// The locks live apart from the node so that a port's dispatcher can still use them after the node
// is gone.
Node::Node(Options options) : options_(std::move(options)), locks_(std::make_shared<ExecutionLocks>()) {}

Metrics Node::status_metrics() const {
  if (!options_.status_metrics) return {};
  return options_.status_metrics();
}

template <class P>
std::shared_ptr<P> Node::registered(std::shared_ptr<P> port) {
  // A taken name throws here, so the caller never gets a port that the node does not hold.
  add_port(port);
  return port;
}

std::shared_ptr<PolledInputPort> Node::declare_polled_input(std::string name, PayloadContractPtr payload_contract,
                                                            std::int64_t capacity,
                                                            std::optional<OverflowPolicy> overflow,
                                                            TransportMode transport) {
  return registered(
      std::make_shared<PolledInputPort>(std::move(name), std::move(payload_contract), capacity, overflow, transport));
}

std::shared_ptr<CallbackInputPort> Node::declare_callback_input(std::string name, PayloadContractPtr payload_contract,
                                                                std::int64_t capacity,
                                                                std::optional<OverflowPolicy> overflow,
                                                                TransportMode transport, InputCallback callback) {
  return registered(std::make_shared<CallbackInputPort>(std::move(name), std::move(payload_contract), capacity,
                                                        overflow, transport, std::move(callback),
                                                        callback_dispatcher()));
}

std::shared_ptr<StreamOutputPort> Node::declare_stream_output(std::string name, PayloadContractPtr payload_contract,
                                                              TransportMode transport) {
  return registered(std::make_shared<StreamOutputPort>(std::move(name), std::move(payload_contract), transport));
}

std::shared_ptr<RequestClientPort> Node::declare_request_client(std::string name, PayloadContractPtr request,
                                                                PayloadContractPtr response,
                                                                TransportMode request_transport,
                                                                TransportMode response_transport) {
  return registered(std::make_shared<RequestClientPort>(std::move(name), std::move(request), std::move(response),
                                                        request_transport, response_transport));
}

std::shared_ptr<RequestServerPort> Node::declare_request_server(std::string name, PayloadContractPtr request,
                                                                PayloadContractPtr response, RequestHandler handler,
                                                                TransportMode request_transport,
                                                                TransportMode response_transport) {
  return registered(std::make_shared<RequestServerPort>(std::move(name), std::move(request), std::move(response),
                                                        std::move(handler), request_dispatcher(),
                                                        request_transport, response_transport));
}

void Node::add_port(PortPtr port) {
  if (!port) throw TypeError("port must not be null");
  // Checking and adding under one hold stops two threads from adding the same name.
  std::lock_guard guard(mutex_);
  for (const auto& existing : ports_)
    if (existing->name() == port->name()) throw ValueError("duplicate port name: '" + port->name() + "'");
  ports_.push_back(std::move(port));
}

std::vector<PortPtr> Node::ports() const {
  std::lock_guard guard(mutex_);
  return ports_;
}

PortPtr Node::find_port(std::string_view name) const {
  std::lock_guard guard(mutex_);
  for (const auto& port : ports_)
    if (port->name() == name) return port;
  return nullptr;
}

NodeDescription Node::describe() const {
  NodeDescription description;
  description.config_schema = options_.config_schema->json_schema();
  // ports() returns a copy, so each port's contract is read without the node's mutex_ held.
  for (const auto& port : ports()) description.port_contracts.emplace_back(port->name(), port->contract());
  return description;
}

// Callbacks share one lock and requests another, so one of each may run at the same time.
void Node::dispatch_callback(const InputCallback& callback, const ReceivedMessage& message) const {
  run_locked(locks_->callback, locks_.get(), [&] { callback(message); });
}

PayloadPtr Node::dispatch_request(const RequestHandler& handler, const PayloadPtr& payload) const {
  return run_locked(locks_->request, locks_.get(), [&] { return handler(payload); });
}

CallbackDispatcher Node::callback_dispatcher() const {
  return [locks = locks_](const InputCallback& callback, const ReceivedMessage& message) {
    run_locked(locks->callback, locks.get(), [&] { callback(message); });
  };
}

RequestDispatcher Node::request_dispatcher() const {
  return [locks = locks_](const RequestHandler& handler, const PayloadPtr& payload) {
    return run_locked(locks->request, locks.get(), [&] { return handler(payload); });
  };
}

bool Node::dispatching_on_this_thread() const noexcept {
  // The dispatch methods and the dispatchers all push locks_.get(), so the search also finds this
  // node beneath another node's nested dispatch.
  return std::find(t_dispatching.begin(), t_dispatching.end(), locks_.get()) != t_dispatching.end();
}

void Node::report_fault(const std::string& code, const std::string& message) const {
  // The reporter is called outside mutex_, so it may call back into the node; this local pointer
  // keeps it alive meanwhile.
  std::shared_ptr<const FaultReporter> reporter;
  {
    std::lock_guard guard(mutex_);
    reporter = reporter_;
  }
  if (!reporter) throw RuntimeError("Node is not attached to a Node Runtime");
  (*reporter)(code, message);
}

constexpr const char* kAlreadyAttached = "Node is already attached to a Node Runtime";

void Node::attach_fault_reporter(FaultReporter reporter) {
  if (!reporter) throw TypeError("fault reporter must not be empty");
  std::lock_guard guard(mutex_);
  if (reporter_) throw RuntimeError(kAlreadyAttached);
  reporter_ = std::make_shared<const FaultReporter>(std::move(reporter));
}

// A pass reserves nothing: another thread may attach right after it, which is why
// attach_fault_reporter tests again under its lock.
void Node::require_unattached() const {
  if (has_fault_reporter()) throw RuntimeError(kAlreadyAttached);
}

bool Node::has_fault_reporter() const {
  std::lock_guard guard(mutex_);
  return reporter_ != nullptr;
}

}  // namespace vorn
