// Ports: the typed, contract-checked ends through which a Node exchanges messages.
//
// A port knows no transport: it holds at most one binding (transport.hpp) and calls it on the
// caller's thread. Input callbacks and request handlers run on the binding's threads through the
// dispatcher the Node handed the port. Every payload that crosses a port is checked against its
// payload contract: what a Node sends must not carry undeclared fields, what it receives may.
//
// Thread safety. Ports are owned by shared_ptr (bind needs it: receivers hold the port weakly).
// Any operation may be called from any thread. The binding is taken under a small lock and called
// outside it; unbinding forgets the binding at once and waits, before closing it, for publishes,
// polls and dropped_count reads already in flight on other threads, so none of them touches a
// closed binding (a request is not waited for: closing its binding is what ends a blocked request).
// Call bind/unbind without holding a lock that a binding call may need (for the Python face: the
// GIL). Concurrent publishers on one port are serialised so that each accepted message gets its
// own sequence number.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vorn/contract.hpp"
#include "vorn/error.hpp"
#include "vorn/message.hpp"
#include "vorn/transport.hpp"

namespace vorn {

// Misuse of a port's state; base of the two below.
class PortError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// An operation that needs a binding was called on an unbound port.
class PortNotBoundError : public PortError {
 public:
  using PortError::PortError;
};

// A payload breaks its contract.
class PayloadValidationError : public PortError {
 public:
  using PortError::PortError;
};

// The application's callback of a callback input port.
using InputCallback = std::function<void(const ReceivedMessage& message)>;
// Runs an input callback for one message (the Node's own takes its callback execution lock).
using CallbackDispatcher = std::function<void(const InputCallback& callback, const ReceivedMessage& message)>;
// The application's handler of a request server port: a request in, its reply out.
using RequestHandler = std::function<PayloadPtr(const PayloadPtr& request)>;
// Runs a request handler for one request and returns its reply.
using RequestDispatcher = std::function<PayloadPtr(const RequestHandler& handler, const PayloadPtr& request)>;

// ---- payload checks: pure, stateless, safe on any thread; each throws PayloadValidationError ----

// Whether `value` is of `kind`: scalar is an integer or float but not a bool (a foreign integer
// counts), bool only a bool, string text, tensor/image/audio their records. Never throws.
bool matches_kind(ValueKind kind, const Value& value) noexcept;
// Required fields present (all missing ones reported at once, sorted by code point), then each
// present declared field of its kind, tensors with the exact dtype and a matching shape. Reads only
// names, kinds, dtypes and shapes; allocates only to report a failure.
void validate_declared_payload(const PayloadContract& contract, const Payload& payload);
// For what a Node receives: the declared check; undeclared fields are accepted.
void validate_consumed_payload(const PayloadContract& contract, const Payload& payload);
// For what a Node sends: the declared check, then no undeclared fields.
void validate_produced_payload(const PayloadContract& contract, const Payload& payload);

using ReceivedMessagePtr = std::shared_ptr<const ReceivedMessage>;

// Base of the five kinds: a validated name, the current contract and at most one binding. A plain
// Port accepts a binding of any kind and only ever closes it.
class Port : public std::enable_shared_from_this<Port> {
 public:
  // ValueError "port_name must use lowercase snake case"; TypeError when `contract` is null. The
  // contract is stored as given.
  Port(std::string name, PortContractPtr contract);
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const std::string& name() const noexcept { return name_; }
  PortContractPtr contract() const;
  // The interface this port uses its binding as; `any` for a plain Port.
  virtual BindingKind binding_kind() const noexcept { return BindingKind::any; }

  // PortError "port 'x' is already bound" while bound (the given binding is neither stored,
  // started nor closed); TypeError for a null binding or one of another kind. Input and
  // request-server kinds then start the binding; when that start throws anything, the port forgets
  // the binding, closes it and rethrows (a failing close throws in its place).
  virtual void bind(PortBindingPtr binding);
  // Forgets the binding, waits for calls in flight (see the header), then closes it; a close error
  // reaches the caller with the port already unbound. Does nothing while unbound.
  void unbind();
  bool is_bound() const;
  // The current binding, or null.
  PortBindingPtr binding() const;
  // PortError "cannot change contract while port 'x' is bound"; TypeError for null. Not compared
  // with the old contract; the kinds' own payload contracts stay as they are.
  void set_contract(PortContractPtr contract);

 protected:
  struct Slot;

  // One call's hold on the binding: keeps it alive, and when counted makes unbind wait for it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    explicit operator bool() const noexcept { return slot_ != nullptr; }
    PortBinding& binding() const noexcept;

   private:
    friend class Port;
    const Port* port_ = nullptr;
    std::shared_ptr<Slot> slot_;
    bool counted_ = false;
  };

  Lease lease(bool counted) const;
  // Replaces the contract while unbound, with `apply` run under the same lock (to keep a kind's
  // own contracts in step). PortError while bound.
  void replace_contract(PortContractPtr contract, const std::function<void()>& apply);
  // Calls `start` on the binding just stored; on any exception rolls back as bind describes.
  void start_or_roll_back(const std::function<void(PortBinding&)>& start);
  // Guards the kinds' own contract fields.
  std::mutex& state_mutex() const noexcept { return mutex_; }
  // A "<what> port 'name' is not bound" error.
  [[noreturn]] void throw_not_bound(const char* what) const;

 private:
  void drain(std::unique_lock<std::mutex>& lock, Slot& slot);
  void release(Slot& slot) const;

  const std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable drained_;
  PortContractPtr contract_;
  std::shared_ptr<Slot> slot_;
};

using PortPtr = std::shared_ptr<Port>;

// What the two stream input kinds share: the receive policy handed to the binding's start and the
// payload contract that incoming messages are checked against.
class StreamInputPort : public Port {
 public:
  // Replaces the payload contract (and the port contract's payload, nothing else re-checked) while
  // unbound; PortError while bound, TypeError for null.
  virtual void set_payload_contract(PayloadContractPtr payload_contract);
  PayloadContractPtr payload_contract() const;
  const ReceiveBufferPolicy& receive_policy() const noexcept { return policy_; }
  std::int64_t capacity() const noexcept { return policy_.capacity(); }
  OverflowPolicy overflow() const noexcept { return policy_.overflow(); }
  // 0 while unbound, else the binding's count.
  std::uint64_t dropped_count() const;
  // Checks the payload (consumed rule), then stamps received_at_ns from the monotonic clock; the
  // payload is shared, not copied.
  ReceivedMessage to_received(const Message& message) const;

 protected:
  // Throws, in this order: the stream contract's ContractError, the name's ValueError, the
  // policy's ValueError.
  StreamInputPort(std::string name, PayloadContractPtr payload_contract, std::int64_t capacity,
                  std::optional<OverflowPolicy> overflow, TransportMode transport = TransportMode::auto_);

 private:
  ReceiveBufferPolicy policy_;
  PayloadContractPtr payload_;
};

class PolledInputPort final : public StreamInputPort {
 public:
  PolledInputPort(std::string name, PayloadContractPtr payload_contract, std::int64_t capacity,
                  std::optional<OverflowPolicy> overflow, TransportMode transport = TransportMode::auto_)
      : StreamInputPort(std::move(name), std::move(payload_contract), capacity, overflow, transport) {}

  BindingKind binding_kind() const noexcept override { return BindingKind::polled_input; }
  // Starts the binding with the receive policy.
  void bind(PortBindingPtr binding) override;
  // Also forgets the last received message.
  void set_payload_contract(PayloadContractPtr payload_contract) override;
  // The last message a poll returned, or null; kept across unbind and bind.
  ReceivedMessagePtr latest() const;
  // PortNotBoundError "input port 'x' is not bound"; else one try_receive: null when nothing is
  // queued, else the checked message, which becomes latest (a message that fails the check is lost
  // and latest keeps its value).
  ReceivedMessagePtr poll_next();
  // poll_next until it gives nothing, then latest(); a failure ends the drain and is thrown.
  ReceivedMessagePtr poll_latest();

 private:
  mutable std::mutex latest_mutex_;
  ReceivedMessagePtr latest_;
};

class CallbackInputPort final : public StreamInputPort {
 public:
  // As StreamInputPort, then TypeError when `callback` or `dispatcher` is empty.
  CallbackInputPort(std::string name, PayloadContractPtr payload_contract, std::int64_t capacity,
                    std::optional<OverflowPolicy> overflow, TransportMode transport, InputCallback callback,
                    CallbackDispatcher dispatcher);

  BindingKind binding_kind() const noexcept override { return BindingKind::callback_input; }
  // Starts the binding with receiver() and the receive policy.
  void bind(PortBindingPtr binding) override;
  // Converts the message (to_received) and runs the callback through the dispatcher; every
  // failure reaches the caller (the binding's delivery thread).
  void accept(const Message& message) const;
  // accept() of this port, holding it weakly (messages for a port that is gone are dropped).
  MessageReceiver receiver();

 private:
  InputCallback callback_;
  CallbackDispatcher dispatcher_;
};

class StreamOutputPort final : public Port {
 public:
  // Throws the stream contract's ContractError, then the name's ValueError.
  StreamOutputPort(std::string name, PayloadContractPtr payload_contract,
                   TransportMode transport = TransportMode::auto_);

  BindingKind binding_kind() const noexcept override { return BindingKind::stream_output; }
  void set_payload_contract(PayloadContractPtr payload_contract);
  PayloadContractPtr payload_contract() const;

  // PortNotBoundError "output port 'x' is not bound" (the payload is not looked at); the produced
  // check; then the message (timestamp unchanged, the next sequence number, the payload) is handed
  // to the binding, and the sequence advances only when the binding accepted it. Returns the
  // message handed to the binding. A PayloadPtr is immutable, so the message shares it; the Payload
  // overload takes its own copy of the caller's map.
  Message publish(std::int64_t timestamp_ns, PayloadPtr payload);
  Message publish(std::int64_t timestamp_ns, Payload payload);
  // PortNotBoundError "output port 'x' is not bound" while unbound: publish's first check.
  void check_bound() const;
  // A buffer of `size` bytes from the binding (StreamOutputBinding::loan_buffer), to fill and then
  // publish as the data of a media value; PortNotBoundError as publish while unbound.
  LoanedBuffer loan_buffer(std::size_t size) const;
  // The number the next accepted message will carry; starts at 0, never reset.
  std::uint64_t next_sequence() const noexcept { return next_sequence_.load(std::memory_order_relaxed); }

 private:
  std::mutex publish_mutex_;
  std::atomic<std::uint64_t> next_sequence_{0};
  bool sequence_exhausted_ = false;
  std::atomic<std::thread::id> publishing_thread_{};
  PayloadContractPtr payload_;
};

class RequestClientPort final : public Port {
 public:
  // Throws the request/reply contract's ContractError, then the name's ValueError.
  RequestClientPort(std::string name, PayloadContractPtr request, PayloadContractPtr response,
                    TransportMode request_transport = TransportMode::auto_,
                    TransportMode response_transport = TransportMode::auto_);

  BindingKind binding_kind() const noexcept override { return BindingKind::request_client; }
  void set_request_contract(PayloadContractPtr request);
  void set_response_contract(PayloadContractPtr response);
  PayloadContractPtr request_contract() const;
  PayloadContractPtr response_contract() const;

  // In this order: PortNotBoundError "request client port 'x' is not bound"; ValueError "request
  // timeout must be positive" for a time-out that is not above 0 (NaN included); the produced check
  // of the request; the binding's request (its errors unchanged); the consumed check of the reply.
  // Returns the binding's reply. Several threads may request at once.
  PayloadPtr request(const PayloadPtr& payload, std::optional<double> timeout_s = std::nullopt);
  // The two checks that request() makes before it calls the binding.
  void check_request(std::optional<double> timeout_s) const;

 private:
  PayloadContractPtr request_;
  PayloadContractPtr response_;
};

class RequestServerPort final : public Port {
 public:
  // As RequestClientPort, then TypeError when `handler` or `dispatcher` is empty.
  RequestServerPort(std::string name, PayloadContractPtr request, PayloadContractPtr response,
                    RequestHandler handler, RequestDispatcher dispatcher,
                    TransportMode request_transport = TransportMode::auto_,
                    TransportMode response_transport = TransportMode::auto_);

  BindingKind binding_kind() const noexcept override { return BindingKind::request_server; }
  // Starts the binding with receiver().
  void bind(PortBindingPtr binding) override;
  void set_request_contract(PayloadContractPtr request);
  void set_response_contract(PayloadContractPtr response);
  PayloadContractPtr request_contract() const;
  PayloadContractPtr response_contract() const;

  // The consumed check of the request, the handler through the dispatcher, the produced check of
  // its reply; returns the reply. Every failure reaches the caller (the binding's serving thread).
  PayloadPtr accept(const PayloadPtr& request) const;
  // accept() of this port, holding it weakly (RuntimeError once the port is gone).
  RequestReceiver receiver();

 private:
  RequestHandler handler_;
  RequestDispatcher dispatcher_;
  PayloadContractPtr request_;
  PayloadContractPtr response_;
};

}  // namespace vorn
