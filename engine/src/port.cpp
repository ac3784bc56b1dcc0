/*
 * Checks payloads against their contracts and moves messages and requests between user code and
 * transport bindings. A port holds its binding in a slot, and calls into the binding go through a
 * Lease on that slot. Unbinding removes the slot, waits for counted leases on other threads to
 * end, and then closes the binding. Input and server ports store the binding first and then start
 * it, undoing the bind if the start throws. Incoming data is validated before user code sees it,
 * and outgoing data before the binding does. Contracts can change only while the port is unbound.
 */
#include "vorn/port.hpp"
#include "vorn/thread.hpp"
#include "vorn/text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/routing.hpp"

namespace vorn {

// ---- payload checks ----

namespace {


// Serves both plain integer shapes and contract shapes with optional dimensions. An unset
// dimension prints as None, so the results look like (4,) or (None, 3).
template <class Dims>
std::string shape_text(const Dims& dims) {
  std::string out = "(";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    // The branch must be chosen at compile time, since dereferencing a plain integer in the other
    // one would not compile.
    if constexpr (std::is_integral_v<typename Dims::value_type>) {
      out += std::to_string(dims[i]);
    } else {
      out += dims[i] ? std::to_string(*dims[i]) : std::string("None");
    }
  }
  if (dims.size() == 1) out += ",";
  out += ")";
  return out;
}

// Sorting makes the error text the same whatever order the fields came in.
std::string sorted_names(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());  // char_traits<char> orders as unsigned bytes: code points
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Unsigned and signed dimensions compare by value: a negative one equals no contract dimension.
bool same_dimension(std::uint64_t expected, std::uint64_t actual) noexcept { return expected == actual; }
bool same_dimension(std::uint64_t expected, std::int64_t actual) noexcept {
  // The sign is tested before the cast, because -1 would turn into 18446744073709551615.
  return actual >= 0 && expected == static_cast<std::uint64_t>(actual);
}

template <class Dims>
bool tensor_fits(const FieldContract& field, const std::string& dtype, const Dims& shape) noexcept {
  // A contract without a dtype or a shape fits no tensor; refuse_tensor then names what is
  // lacking.
  if (!field.dtype || dtype != *field.dtype || !field.shape) return false;
  const auto& expected = *field.shape;
  if (expected.size() != shape.size()) return false;
  // An unset dimension accepts any size: a contract of (None, 3) fits (8, 3) but not (8, 4).
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] && !same_dimension(*expected[i], shape[i])) return false;
  return true;
}

// A tensor field's value that passed the kind check: an engine tensor, or a host tensor with a
// negative dimension.
bool tensor_fits(const FieldContract& field, const Value& value) noexcept {
  // The tensor pointers are dereferenced without a null test, so matches_kind must have passed for
  // this value first.
  if (const auto* foreign = std::get_if<ForeignValue>(&value))
    return tensor_fits(field, foreign->tensor->dtype, foreign->tensor->shape);
  const TensorValue& tensor = *std::get<TensorPtr>(value);
  return tensor_fits(field, tensor.dtype, tensor.shape);
}

template <class Dims>
[[noreturn]] void refuse_tensor(const std::string& name, const FieldContract& field, const std::string& dtype,
                                const Dims& shape) {
  // The tests run in the same order as in tensor_fits, so once dtype and missing shape are ruled
  // out, only a shape mismatch is left to report.
  if (!field.dtype || dtype != *field.dtype) {
    throw PayloadValidationError("payload tensor " + quoted(name) + " has dtype " + dtype + ", expected " +
                                 (field.dtype ? *field.dtype : std::string("None")));
  }
  if (!field.shape) throw PayloadValidationError("payload tensor " + quoted(name) + " contract is missing a shape");
  throw PayloadValidationError("payload tensor " + quoted(name) + " has shape " + shape_text(shape) +
                               ", expected " + shape_text(*field.shape));
}

// The first refusal of a field that failed its kind or tensor check.
[[noreturn]] void refuse_field(const std::string& name, const FieldContract& field, const Value& value) {
  // The caller knows only that a check failed, so the kind is tested again here to pick the right
  // message.
  if (!matches_kind(field.kind, value)) {
    throw PayloadValidationError("payload field " + quoted(name) + " does not match " +
                                 std::string(to_string(field.kind)));
  }
  if (const auto* foreign = std::get_if<ForeignValue>(&value))
    refuse_tensor(name, field, foreign->tensor->dtype, foreign->tensor->shape);
  const TensorValue& tensor = *std::get<TensorPtr>(value);
  refuse_tensor(name, field, tensor.dtype, tensor.shape);
}

// Finds fields by name, trying first the entry after the last one found: payloads are usually
// built in the contract's order, so each look-up is then one comparison.
class Cursor {
 public:
  explicit Cursor(const Payload& payload) : entries_(payload.entries()) {}
  const Value* find(const std::string& name) noexcept {
    // A miss leaves next_ alone, so a skipped optional field costs one scan and no more. With
    // contract a, b, c and payload a, c: a moves next_ to 1, b is not found, and c matches at once
    // at index 1.
    if (next_ < entries_.size() && entries_[next_].first == name) return &entries_[next_++].second;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == name) {
        next_ = i + 1;
        return &entries_[i].second;
      }
    }
    return nullptr;
  }

 private:
  // Only a reference is kept, so the payload must outlive the cursor and stay unchanged while it
  // is used.
  const std::vector<Payload::Entry>& entries_;
  std::size_t next_ = 0;
};

// The declared-field check; returns how many declared fields the payload holds.
std::size_t check_declared(const PayloadContract& contract, const Payload& payload) {
  Cursor cursor(payload);
  std::size_t present = 0;
  bool missing = false;
  // The first misfit in contract order is remembered rather than thrown, because a required field
  // missing further on takes precedence and the count must cover all fields.
  const std::pair<std::string, FieldContract>* bad = nullptr;
  const Value* bad_value = nullptr;
  for (const auto& entry : contract.fields) {
    const FieldContract& field = entry.second;
    const Value* value = cursor.find(entry.first);
    if (value == nullptr) {
      // An absent optional field is no error, but it does not count as present either.
      missing = missing || field.required;
      continue;
    }
    ++present;
    // The kind test must come first, since tensor_fits relies on a value of the tensor kind with a
    // pointer that is not null.
    if (bad == nullptr && (!matches_kind(field.kind, *value) ||
                           (field.kind == ValueKind::tensor && !tensor_fits(field, *value)))) {
      bad = &entry;
      bad_value = value;
    }
  }
  // Missing fields are reported before any field of the wrong kind.
  if (missing) {
    // The names are gathered in a second pass, so a valid payload does not pay for building the
    // list.
    std::vector<std::string_view> names;
    for (const auto& [name, field] : contract.fields)
      if (field.required && payload.find(name) == nullptr) names.push_back(name);
    throw PayloadValidationError("missing required payload fields: " + sorted_names(std::move(names)));
  }
  if (bad != nullptr) refuse_field(bad->first, bad->second, *bad_value);
  return present;
}

}  // namespace

// A null tensor, image or audio pointer matches no kind. A bool is not a scalar, because it is an
// alternative of its own in Value.
bool matches_kind(ValueKind kind, const Value& value) noexcept {
  switch (kind) {
    case ValueKind::scalar:
      // A foreign value counts as a scalar only if it is an integer.
      if (const auto* foreign = std::get_if<ForeignValue>(&value)) return foreign->is_integer;
      return std::holds_alternative<std::int64_t>(value) || std::holds_alternative<double>(value);
    case ValueKind::bool_:
      return std::holds_alternative<bool>(value);
    case ValueKind::string:
      return std::holds_alternative<std::string>(value);
    case ValueKind::tensor: {
      if (const auto* foreign = std::get_if<ForeignValue>(&value)) return foreign->tensor != nullptr;
      const auto* p = std::get_if<TensorPtr>(&value);
      return p != nullptr && *p != nullptr;
    }
    case ValueKind::image: {
      const auto* p = std::get_if<ImagePtr>(&value);
      return p != nullptr && *p != nullptr;
    }
    case ValueKind::audio: {
      if (const auto* foreign = std::get_if<ForeignValue>(&value)) return foreign->is_audio;
      const auto* p = std::get_if<AudioPtr>(&value);
      return p != nullptr && *p != nullptr;
    }
  }
  // Reached only when kind holds a number outside the listed enumerators.
  return false;
}

// The count from check_declared is dropped here and in validate_consumed_payload, so both let
// undeclared fields pass. Only validate_produced_payload refuses them.
void validate_declared_payload(const PayloadContract& contract, const Payload& payload) {
  check_declared(contract, payload);
}

void validate_consumed_payload(const PayloadContract& contract, const Payload& payload) {
  check_declared(contract, payload);
}

void validate_produced_payload(const PayloadContract& contract, const Payload& payload) {
  // Names are unique on both sides, so every key is declared when each one matched a field.
  if (check_declared(contract, payload) == payload.size()) return;
  // With only a declared, a payload of a and x has one declared field out of two entries, so the
  // error lists x.
  std::vector<std::string_view> names;
  for (const auto& entry : payload)
    if (contract.find(entry.first) == nullptr) names.push_back(entry.first);
  throw PayloadValidationError("payload contains undeclared fields: " + sorted_names(std::move(names)));
}

// ---- Port ----

struct Port::Slot {
  // Each bind makes a new slot, shared between the port and its leases, so a lease keeps the
  // binding object alive after the port has let go of it. The port's mutex_ guards users and
  // draining.
  explicit Slot(PortBindingPtr b) : binding(std::move(b)) {}
  PortBindingPtr binding;
  int users = 0;          // counted leases in flight
  bool draining = false;  // an unbind or rollback waits for users to leave
};

namespace {

// The slots this thread holds counted leases on, so that an unbind from inside a binding call
// (the same thread) does not wait for itself.
thread_local std::vector<const void*> t_leases;

// One thread may hold several leases on a slot, for example when a binding call leads back into
// the port, so entries are counted rather than just looked for.
int own_leases(const void* slot) {
  return static_cast<int>(std::count(t_leases.begin(), t_leases.end(), slot));
}

// The article is part of the text because bind builds sentences such as "needs a stream output
// binding, not a request client binding".
const char* kind_text(BindingKind kind) {
  switch (kind) {
    case BindingKind::polled_input: return "a polled stream input";
    case BindingKind::callback_input: return "a callback stream input";
    case BindingKind::stream_output: return "a stream output";
    case BindingKind::request_client: return "a request client";
    case BindingKind::request_server: return "a request server";
    case BindingKind::any: return "any";
  }
  return "any";
}

// The set_..._contract methods call this only for its null check and ignore the result.
PayloadContractPtr required_payload(PayloadContractPtr payload, const char* what) {
  if (!payload) throw TypeError(std::string(what) + " must be a PayloadContract");
  return payload;
}

// Steady clock readings compare only with each other, not with wall-clock times.
std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Port::Lease::Lease(Lease&& other) noexcept
    : port_(other.port_), slot_(std::move(other.slot_)), counted_(other.counted_) {
  // The moved-from lease must lose its count, or both destructors would release the same use and
  // users would drop twice.
  other.port_ = nullptr;
  other.counted_ = false;
}

Port::Lease::~Lease() {
  // Empty, moved-from and uncounted leases have nothing to give back.
  if (!slot_ || !counted_) return;
  // The list belongs to the current thread, so a counted lease must end on the thread that took
  // it. Otherwise its entry stays behind in the other thread's list and own_leases counts too many
  // there.
  auto it = std::find(t_leases.rbegin(), t_leases.rend(), static_cast<const void*>(slot_.get()));
  // it.base() points one element past the one that it names, so the step forward is needed to
  // erase the matching entry itself.
  if (it != t_leases.rend()) t_leases.erase(std::next(it).base());
  port_->release(*slot_);
}

// Valid only on a lease that holds a slot, so callers test the lease first.
PortBinding& Port::Lease::binding() const noexcept { return *slot_->binding; }

Port::Port(std::string name, PortContractPtr contract) : name_(std::move(name)) {
  routing::validate_port_name(name_);
  if (!contract) throw TypeError("contract must be a PortContract");
  contract_ = std::move(contract);
}

Port::~Port() = default;

PortContractPtr Port::contract() const {
  std::lock_guard lock(mutex_);
  return contract_;
}

bool Port::is_bound() const {
  std::lock_guard lock(mutex_);
  return slot_ != nullptr;
}

PortBindingPtr Port::binding() const {
  std::lock_guard lock(mutex_);
  return slot_ ? slot_->binding : nullptr;
}

// Only stores the binding. The input and server ports extend this with a start step that runs
// after it.
void Port::bind(PortBindingPtr binding) {
  std::lock_guard lock(mutex_);
  if (slot_) throw PortError("port " + quoted(name_) + " is already bound");
  if (!binding) throw TypeError("binding must not be null");
  const BindingKind wanted = binding_kind();
  // This check is what makes the later static_casts to a specific binding type valid.
  if (wanted != BindingKind::any && binding->kind() != wanted) {
    throw TypeError("port " + quoted(name_) + " needs " + kind_text(wanted) + " binding, not " +
                    kind_text(binding->kind()) + " binding");
  }
  slot_ = std::make_shared<Slot>(std::move(binding));
}

void Port::unbind() {
  std::shared_ptr<Slot> slot;
  {
    std::unique_lock lock(mutex_);
    // Taking the slot out before waiting means no new lease can start on it, so its user count can
    // only fall. A second unbind finds nothing and returns.
    slot = std::move(slot_);
    if (!slot) return;
    drain(lock, *slot);
  }
  // close runs only after the counted calls of other threads have ended, and without mutex_, so
  // the binding may call back into the port while it closes.
  slot->binding->close();
}

void Port::set_contract(PortContractPtr contract) { replace_contract(std::move(contract), {}); }

void Port::replace_contract(PortContractPtr contract, const std::function<void()>& apply) {
  std::lock_guard lock(mutex_);
  if (slot_) throw PortError("cannot change contract while port " + quoted(name_) + " is bound");
  if (!contract) throw TypeError("contract must be a PortContract");
  contract_ = std::move(contract);
  // apply runs under the same lock so that contract_ and the subclass's own copy change together.
  // It must not call anything that locks mutex_, which would deadlock.
  if (apply) apply();
}

Port::Lease Port::lease(bool counted) const {
  Lease lease;
  {
    // A plain lock, though a publish or poll gets here with the host's hold kept: no holder of
    // mutex_ waits for anything while it holds it (drain's wait lets go of it), so it is never held
    // by a thread that waits for the host's lock.
    std::lock_guard lock(mutex_);
    if (!slot_) return lease;
    lease.slot_ = slot_;
    // Counting under the same lock that read the slot leaves no gap: unbind either sees this use
    // and waits, or has already removed the slot and the lease comes back empty.
    if (counted) ++slot_->users;
  }
  // port_ and counted_ are set before push_back, so if that throws, the Lease destructor still
  // returns the count.
  lease.port_ = this;
  if (counted) {
    lease.counted_ = true;
    t_leases.push_back(lease.slot_.get());
  }
  return lease;
}

void Port::release(Slot& slot) const {
  std::lock_guard lock(mutex_);
  --slot.users;
  // Waiters for an old slot and for a newer one share drained_, so all are woken and each tests
  // its own slot.
  if (slot.draining) drained_.notify_all();
}

void Port::drain(std::unique_lock<std::mutex>& lock, Slot& slot) {
  // Leases of this thread cannot end while it waits here, so they are left out. With three users,
  // two of them on this thread, the wait ends once the third has left.
  const int own = own_leases(&slot);
  slot.draining = true;
  drained_.wait(lock, [&] { return slot.users <= own; });
}

void Port::start_or_roll_back(const std::function<void(PortBinding&)>& start) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    slot = slot_;
  }
  if (!slot) return;  // unbound meanwhile by another thread, which closed it
  try {
    // Runs without mutex_, because a binding may deliver as soon as it starts and delivery reads
    // the contract under that lock.
    start(*slot->binding);
  } catch (...) {
    {
      std::unique_lock lock(mutex_);
      // Another thread may have unbound this slot and bound a new one meanwhile; the newer binding
      // must stay.
      if (slot_ == slot) slot_.reset();
      // A message may already be on its way through the half-started binding, so the roll-back
      // waits as unbind does.
      drain(lock, *slot);
    }
    slot->binding->close();  // if this throws, its error replaces the start's
    throw;
  }
}

void Port::throw_not_bound(const char* what) const {
  throw PortNotBoundError(std::string(what) + " port " + quoted(name_) + " is not bound");
}

// ---- stream input ports ----

StreamInputPort::StreamInputPort(std::string name, PayloadContractPtr payload_contract, std::int64_t capacity,
                                 std::optional<OverflowPolicy> overflow, TransportMode transport)
    : Port(std::move(name), stream_contract(PortDirection::input, payload_contract, transport)),
      policy_(capacity, overflow),
      payload_(std::move(payload_contract)) {}

void StreamInputPort::set_payload_contract(PayloadContractPtr payload_contract) {
  required_payload(payload_contract, "payload_contract");
  // The change goes into a copy because contract() hands out shared pointers, and a contract that
  // someone already holds must not change under them. A bound port refuses the replacement and
  // nothing is altered.
  auto copy = std::make_shared<PortContract>(*contract());
  copy->payload = payload_contract;
  replace_contract(std::move(copy), [&] { payload_ = payload_contract; });
}

PayloadContractPtr StreamInputPort::payload_contract() const {
  std::lock_guard lock(state_mutex());
  return payload_;
}

// The number comes from the current binding, so an unbound port reports 0.
std::uint64_t StreamInputPort::dropped_count() const {
  Lease held = lease(true);
  if (!held) return 0;
  if (binding_kind() == BindingKind::polled_input)
    return static_cast<PolledStreamInputBinding&>(held.binding()).dropped_count();
  return static_cast<CallbackStreamInputBinding&>(held.binding()).dropped_count();
}

ReceivedMessage StreamInputPort::to_received(const Message& message) const {
  // Checked before the payload is dereferenced for validation.
  if (!message.payload) throw TypeError("payload must be a mapping");
  // Fields the contract does not declare are accepted here, so a sender may add fields without
  // breaking this receiver.
  validate_consumed_payload(*payload_contract(), *message.payload);
  return ReceivedMessage{message.timestamp_ns, message.sequence, message.payload, monotonic_ns()};
}

void PolledInputPort::bind(PortBindingPtr binding) {
  Port::bind(std::move(binding));
  // The policy is handed over at start, after Port::bind has confirmed the kind that the cast
  // relies on.
  start_or_roll_back([this](PortBinding& b) { static_cast<PolledStreamInputBinding&>(b).start(receive_policy()); });
}

void PolledInputPort::set_payload_contract(PayloadContractPtr payload_contract) {
  StreamInputPort::set_payload_contract(std::move(payload_contract));
  // The stored message was validated against the old contract, so it is dropped. If the port is
  // bound, the call above throws first and latest_ stays.
  std::lock_guard lock(latest_mutex_);
  latest_.reset();
}

ReceivedMessagePtr PolledInputPort::latest() const {
  std::lock_guard lock(latest_mutex_);
  return latest_;
}

// Null means that no message was waiting. A message that fails validation has already left the
// binding, and latest_ keeps its earlier value.
ReceivedMessagePtr PolledInputPort::poll_next() {
  // The counted lease keeps another thread's unbind from closing the binding in the middle of the
  // receive.
  Lease held = lease(true);
  if (!held) throw_not_bound("input");
  std::optional<Message> message = static_cast<PolledStreamInputBinding&>(held.binding()).try_receive();
  if (!message) return nullptr;
  auto received = std::make_shared<const ReceivedMessage>(to_received(*message));
  // Locked only for the store, so latest() does not wait for a receive or a validation.
  std::lock_guard lock(latest_mutex_);
  latest_ = received;
  return received;
}

// Reads until the binding has nothing left. If nothing new came, the result is the message kept
// from an earlier poll, or null if there has been none.
ReceivedMessagePtr PolledInputPort::poll_latest() {
  while (poll_next()) {
  }
  return latest();
}

CallbackInputPort::CallbackInputPort(std::string name, PayloadContractPtr payload_contract, std::int64_t capacity,
                                     std::optional<OverflowPolicy> overflow, TransportMode transport,
                                     InputCallback callback, CallbackDispatcher dispatcher)
    : StreamInputPort(std::move(name), std::move(payload_contract), capacity, overflow, transport),
      callback_(std::move(callback)),
      dispatcher_(std::move(dispatcher)) {
  // The members are tested because the parameters have already been moved from.
  if (!callback_) throw TypeError("callback must be callable");
  if (!dispatcher_) throw TypeError("dispatcher must be callable");
}

void CallbackInputPort::bind(PortBindingPtr binding) {
  // receiver() throws for a port that no shared_ptr owns, so it runs before Port::bind and such a
  // port stays unbound.
  MessageReceiver deliver = receiver();
  Port::bind(std::move(binding));
  start_or_roll_back([&](PortBinding& b) {
    static_cast<CallbackStreamInputBinding&>(b).start(std::move(deliver), receive_policy());
  });
}

// Validation errors and exceptions from the callback pass through to the binding that delivered
// the message.
void CallbackInputPort::accept(const Message& message) const {
  ReceivedMessage received = to_received(message);
  dispatcher_(callback_, received);
}

// The port owns its binding and the binding holds this receiver, so a strong pointer would form a
// cycle that keeps both alive.
MessageReceiver CallbackInputPort::receiver() {
  std::weak_ptr<Port> weak = weak_from_this();
  if (weak.expired()) throw RuntimeError("a port must be owned by a shared_ptr to be bound");
  return [weak = std::move(weak)](const Message& message) {
    // A message that arrives after the port is gone is dropped. The local pointer keeps the port
    // alive until accept returns.
    if (auto port = weak.lock()) static_cast<const CallbackInputPort&>(*port).accept(message);
  };
}

// ---- stream output port ----

StreamOutputPort::StreamOutputPort(std::string name, PayloadContractPtr payload_contract, TransportMode transport)
    : Port(std::move(name), stream_contract(PortDirection::output, payload_contract, transport)),
      payload_(std::move(payload_contract)) {}

void StreamOutputPort::set_payload_contract(PayloadContractPtr payload_contract) {
  required_payload(payload_contract, "payload_contract");
  auto copy = std::make_shared<PortContract>(*contract());
  copy->payload = payload_contract;
  replace_contract(std::move(copy), [&] { payload_ = payload_contract; });
}

PayloadContractPtr StreamOutputPort::payload_contract() const {
  std::lock_guard lock(state_mutex());
  return payload_;
}

// Tells only the state at this moment; publish takes its own lease and tests again.
void StreamOutputPort::check_bound() const {
  if (!is_bound()) throw_not_bound("output");
}

// The lease covers only the call itself and ends on return, so a loaned buffer does not hold up
// unbind.
LoanedBuffer StreamOutputPort::loan_buffer(std::size_t size) const {
  Lease held = lease(true);
  if (!held) throw_not_bound("output");
  return static_cast<StreamOutputBinding&>(held.binding()).loan_buffer(size);
}

Message StreamOutputPort::publish(std::int64_t timestamp_ns, Payload payload) {
  return publish(timestamp_ns, std::make_shared<const Payload>(std::move(payload)));
}

// Validation comes before the publish lock, so a slow check does not hold up other publishers. The
// returned message carries the sequence number it was sent with.
Message StreamOutputPort::publish(std::int64_t timestamp_ns, PayloadPtr payload) {
  Lease held = lease(true);
  if (!held) throw_not_bound("output");
  if (!payload) throw TypeError("payload must be a mapping");
  validate_produced_payload(*payload_contract(), *payload);
  // The 0 only fills the place until the real number is read under publish_mutex_.
  Message message{timestamp_ns, 0, std::move(payload)};

  const std::thread::id self = std::this_thread::get_id();
  // Relaxed order is enough: only this thread stores its own id here, so it can match only if this
  // thread is already inside publish.
  if (publishing_thread_.load(std::memory_order_relaxed) == self) {
    // A binding that publishes on its own port would wait for itself.
    throw RuntimeError("output port " + quoted(name()) + " is already publishing on this thread");
  }
  HoldFreeLock lock(publish_mutex_);  // another publisher: wait without the host's lock
  if (sequence_exhausted_) throw RuntimeError("output port " + quoted(name()) + " has no sequence numbers left");
  publishing_thread_.store(self, std::memory_order_relaxed);
  // Declared after the lock, so the id is cleared before the lock is released, also when the
  // binding throws. Clearing later could wipe out the next publisher's id.
  struct Clear {
    std::atomic<std::thread::id>& id;
    ~Clear() { id.store(std::thread::id{}, std::memory_order_relaxed); }
  } clear{publishing_thread_};
  message.sequence = next_sequence_.load(std::memory_order_relaxed);
  // If this throws, next_sequence_ has not moved and the next publish uses the same number.
  static_cast<StreamOutputBinding&>(held.binding()).publish(message);
  // Adding 1 to the largest value would wrap to 0 and repeat numbers. So 18446744073709551615 is
  // still sent once, and later publishes are refused.
  if (message.sequence == std::numeric_limits<std::uint64_t>::max())
    sequence_exhausted_ = true;
  else
    next_sequence_.store(message.sequence + 1, std::memory_order_relaxed);
  return message;
}

// ---- request ports ----

RequestClientPort::RequestClientPort(std::string name, PayloadContractPtr request, PayloadContractPtr response,
                                     TransportMode request_transport, TransportMode response_transport)
    : Port(std::move(name), ::vorn::request_contract(PortDirection::request_client, request, response,
                                                     request_transport, response_transport)),
      request_(std::move(request)),
      response_(std::move(response)) {}

void RequestClientPort::set_request_contract(PayloadContractPtr request) {
  // Tested before the port changes, so a null contract leaves both contract_ and request_ as they
  // were.
  required_payload(request, "request");
  auto copy = std::make_shared<PortContract>(*contract());
  copy->request = request;
  replace_contract(std::move(copy), [&] { request_ = request; });
}

void RequestClientPort::set_response_contract(PayloadContractPtr response) {
  required_payload(response, "response");
  // Copying the whole contract keeps the request side and the transport settings as they are.
  auto copy = std::make_shared<PortContract>(*contract());
  copy->response = response;
  replace_contract(std::move(copy), [&] { response_ = response; });
}

PayloadContractPtr RequestClientPort::request_contract() const {
  std::lock_guard lock(state_mutex());
  return request_;
}

PayloadContractPtr RequestClientPort::response_contract() const {
  std::lock_guard lock(state_mutex());
  return response_;
}

void RequestClientPort::check_request(std::optional<double> timeout_s) const {
  if (!is_bound()) throw_not_bound("request client");
  // Written as not greater than zero so that NaN is refused along with zero and negative values.
  if (timeout_s && !(*timeout_s > 0.0)) throw ValueError("request timeout must be positive");
}

PayloadPtr RequestClientPort::request(const PayloadPtr& payload, std::optional<double> timeout_s) {
  // Not counted: closing the binding is what ends a request that blocks, so unbind must not wait.
  Lease held = lease(false);
  if (!held) throw_not_bound("request client");
  if (timeout_s && !(*timeout_s > 0.0)) throw ValueError("request timeout must be positive");
  if (!payload) throw TypeError("payload must be a mapping");
  // Outgoing requests may not contain undeclared fields, while the reply below may.
  validate_produced_payload(*request_contract(), *payload);
  PayloadPtr reply = static_cast<RequestClientBinding&>(held.binding()).request(payload, timeout_s);
  // A binding that returns null is treated like a caller who passes null, before the reply is
  // dereferenced.
  if (!reply) throw TypeError("payload must be a mapping");
  validate_consumed_payload(*response_contract(), *reply);
  return reply;
}

RequestServerPort::RequestServerPort(std::string name, PayloadContractPtr request, PayloadContractPtr response,
                                     RequestHandler handler, RequestDispatcher dispatcher,
                                     TransportMode request_transport, TransportMode response_transport)
    : Port(std::move(name), ::vorn::request_contract(PortDirection::request_server, request, response,
                                                     request_transport, response_transport)),
      handler_(std::move(handler)),
      dispatcher_(std::move(dispatcher)),
      request_(std::move(request)),
      response_(std::move(response)) {
  if (!handler_) throw TypeError("handler must be callable");
  if (!dispatcher_) throw TypeError("dispatcher must be callable");
}

void RequestServerPort::bind(PortBindingPtr binding) {
  // Built before the bind for the same reason as in CallbackInputPort: a port without a shared
  // owner fails while still unbound.
  RequestReceiver serve = receiver();
  Port::bind(std::move(binding));
  // serve can be moved out because start_or_roll_back calls this function at most once.
  start_or_roll_back([&](PortBinding& b) { static_cast<RequestServerBinding&>(b).start(std::move(serve)); });
}

void RequestServerPort::set_request_contract(PayloadContractPtr request) {
  required_payload(request, "request");
  auto copy = std::make_shared<PortContract>(*contract());
  copy->request = request;
  replace_contract(std::move(copy), [&] { request_ = request; });
}

void RequestServerPort::set_response_contract(PayloadContractPtr response) {
  required_payload(response, "response");
  auto copy = std::make_shared<PortContract>(*contract());
  copy->response = response;
  replace_contract(std::move(copy), [&] { response_ = response; });
}

PayloadContractPtr RequestServerPort::request_contract() const {
  std::lock_guard lock(state_mutex());
  return request_;
}

PayloadContractPtr RequestServerPort::response_contract() const {
  std::lock_guard lock(state_mutex());
  return response_;
}

// Mirrors RequestClientPort::request: the incoming request may have extra fields, while the
// handler's reply must keep strictly to the response contract.
PayloadPtr RequestServerPort::accept(const PayloadPtr& request) const {
  if (!request) throw TypeError("payload must be a mapping");
  validate_consumed_payload(*request_contract(), *request);
  // For a port declared through a Node, the dispatcher runs the handler under the node's request
  // lock, so requests to that node wait for one another.
  PayloadPtr reply = dispatcher_(handler_, request);
  if (!reply) throw TypeError("payload must be a mapping");
  validate_produced_payload(*response_contract(), *reply);
  return reply;
}

RequestReceiver RequestServerPort::receiver() {
  std::weak_ptr<Port> weak = weak_from_this();
  if (weak.expired()) throw RuntimeError("a port must be owned by a shared_ptr to be bound");
  return [weak = std::move(weak)](const PayloadPtr& request) -> PayloadPtr {
    auto port = weak.lock();
    // A stream message can be dropped, but this caller expects a reply, so a port that is gone
    // must be an error.
    if (!port) throw RuntimeError("request server port no longer exists");
    return static_cast<const RequestServerPort&>(*port).accept(request);
  };
}

}  // namespace vorn
