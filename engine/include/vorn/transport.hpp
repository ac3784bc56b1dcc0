// The seam between ports and the transports that carry their messages.
//
// Each port kind reaches its transport through one binding interface: an abstract class here,
// implemented by the in-memory bindings, the Zenoh bindings, the unconnected bindings below and the
// Python face's adapters over duck-typed host objects. A binding serves one port for one active run:
// the port starts it (input and request-server kinds) right after storing it, uses it on the
// caller's thread and closes it when unbound; it is never started again after close.
//
// Every implementation keeps these promises, which the ports rely on:
//   - `close` works on a binding that was never started, and a second call does nothing and throws
//     nothing (a failed start is rolled back with close, and the runtime's clean-up may close again);
//   - a `start` that throws leaves nothing that `close` cannot release;
//   - receivers are called on the transport's threads, never on the thread that called `start`;
//   - `dropped_count` may be read on any thread while the binding's own threads count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn/contract.hpp"
#include "vorn/message.hpp"

namespace vorn {

// What a stream input does when a message arrives at a full buffer.
enum class OverflowPolicy { drop_oldest };

// "drop_oldest".
std::string_view to_string(OverflowPolicy value) noexcept;

// Capacity and overflow of a stream input binding's receive buffer. Immutable once built.
class ReceiveBufferPolicy {
 public:
  // ValueError "input buffer capacity must be at least 1" when `capacity` is below 1, else ValueError
  // "stream input only supports DROP_OLDEST overflow" when `overflow` is not drop_oldest (nullopt
  // stands for a host value that is no member of the enumeration).
  ReceiveBufferPolicy(std::int64_t capacity, std::optional<OverflowPolicy> overflow);

  // At least 1.
  std::int64_t capacity() const noexcept { return capacity_; }
  OverflowPolicy overflow() const noexcept { return overflow_; }

  friend bool operator==(const ReceiveBufferPolicy&, const ReceiveBufferPolicy&) = default;

 private:
  std::int64_t capacity_;
  OverflowPolicy overflow_;
};

// The operation a callback stream input binding hands each delivered message to. It may throw (a
// payload that breaks the input contract, a failing application callback); what the binding does
// then is its own rule.
using MessageReceiver = std::function<void(const Message& message)>;

// The operation a request-server binding hands each request payload to; returns the reply payload
// or throws, which the binding answers as a failure by its own rule.
using RequestReceiver = std::function<PayloadPtr(const PayloadPtr& request)>;

// Which of the five interfaces a binding implements; `any` only for a host object whose shape is not
// known (a binding handed to a plain Port).
enum class BindingKind { polled_input, callback_input, stream_output, request_client, request_server, any };

// Any binding. Closing releases what it holds and stops its deliveries; see the promises above.
class PortBinding {
 public:
  virtual ~PortBinding() = default;
  virtual BindingKind kind() const noexcept = 0;
  virtual void close() = 0;
};

using PortBindingPtr = std::shared_ptr<PortBinding>;

class PolledStreamInputBinding : public PortBinding {
 public:
  BindingKind kind() const noexcept final { return BindingKind::polled_input; }
  // From now on buffer the input's messages in arrival order, at most policy.capacity() of them,
  // discarding the oldest when a new one arrives at a full buffer.
  virtual void start(const ReceiveBufferPolicy& policy) = 0;
  // Never blocks: the oldest buffered message, removed from the buffer, or nullopt.
  virtual std::optional<Message> try_receive() = 0;
  // Messages lost instead of delivered; 0 before any loss, never decreasing.
  virtual std::uint64_t dropped_count() const = 0;
};

class CallbackStreamInputBinding : public PortBinding {
 public:
  BindingKind kind() const noexcept final { return BindingKind::callback_input; }
  // Buffers as a polled binding does and hands each message, oldest first and one at a time, to
  // `receiver` on a thread of the transport. No receiver error reaches the caller of start.
  virtual void start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) = 0;
  virtual std::uint64_t dropped_count() const = 0;
};

class StreamOutputBinding : public PortBinding {
 public:
  BindingKind kind() const noexcept final { return BindingKind::stream_output; }
  // Hands one message to the transport on the caller's thread. Returning means accepted; throwing
  // means not accepted (the port then keeps its sequence number for the next message).
  virtual void publish(const Message& message) = 0;
  // A buffer of `size` bytes to publish through this binding: where the transport can send it
  // without a copy (its shared memory), else in ordinary memory.
  virtual LoanedBuffer loan_buffer(std::size_t size) { return loan_in_memory(size); }
};

class RequestClientBinding : public PortBinding {
 public:
  BindingKind kind() const noexcept final { return BindingKind::request_client; }
  // Sends one request and blocks the caller until its reply arrives. `timeout_s` is nullopt for no
  // limit, else positive (possibly infinite, which means no limit either). Several threads may call
  // at once; a time-out, transport failure or server failure is thrown as the transport's error.
  virtual PayloadPtr request(const PayloadPtr& payload, std::optional<double> timeout_s) = 0;
};

class RequestServerBinding : public PortBinding {
 public:
  BindingKind kind() const noexcept final { return BindingKind::request_server; }
  // From now on call `receiver` on a thread of the transport for every request and send back what
  // it returns (or its failure, by the transport's rule).
  virtual void start(RequestReceiver receiver) = 0;
};

// The output binding of a provider that no consumer is connected to: discards every message, never
// fails, also after close. Stateless and safe from any thread.
class UnconnectedStreamOutputBinding final : public StreamOutputBinding {
 public:
  void publish(const Message&) override {}
  void close() override {}
};

// The request-server binding of a provider that no consumer is connected to: no request ever
// arrives, so the receiver is never called; start may be called again. Stateless.
class UnconnectedRequestServerBinding final : public RequestServerBinding {
 public:
  void start(RequestReceiver) override {}
  void close() override {}
};

// A new unconnected binding for a provider direction: output or request_server. Any other direction
// throws ValueError "Port direction 'input' is not a Provider" (the direction's text value quoted).
PortBindingPtr unconnected_provider_binding(PortDirection direction);
// Throws that ValueError for a direction shown as `quoted_value` (a value of the host's own).
[[noreturn]] void refuse_provider(std::string_view quoted_value);

}  // namespace vorn
