// In-memory bindings: the binding interfaces over in-process queues, so that Nodes running in one
// process exchange stream messages and requests without a network, an encoding or a copy.
//
// An InMemoryStream is one stream connection. Its output bindings publish into it, and each message
// goes to every input binding that is started and not closed at that moment (polled inputs in order
// of registration, then callback inputs in order of registration), as the same Message: its payload
// is shared, never copied or checked. Every input buffers at most its policy's capacity and drops its
// oldest message when a new one meets a full buffer, counting the loss, so a publisher never waits
// for a consumer. A polled input is drained with try_receive; a callback input delivers, oldest first
// and one at a time, on one daemon thread of its own named "in-memory-input-callback".
//
// An InMemoryRequest is one request channel: any number of client bindings, at most one started
// server binding. Each request runs the server's receiver on a daemon thread of its own named
// "in-memory-request" while the caller waits up to its time-out. A request that times out leaves its
// thread running until the server answers; to keep such threads from piling up, a channel runs at
// most kMaxWorkers requests at once, and a request beyond that waits for a free worker within its own
// time-out.
//
// Bindings serve one start of their port: a closed output or client binding stays closed, and an
// input binding that was started once refuses a second start (a server binding may start again after
// close).
//
// Thread safety: every operation may be called from any thread. No lock of this unit is held while a
// receiver runs, while a thread starts or is joined, or while a message or payload is released (a
// payload may own host objects, whose release may wait for the host's interpreter lock).
// Ownership: a stream holds an input binding while that binding is registered (from its start to its
// close), a channel its started server; output and client bindings hold the stream or channel they
// publish into, input and server bindings only refer back to theirs (weakly), so that no binding
// left unclosed keeps itself alive through its stream. An input or server binding whose stream or
// channel is gone can reach no publisher or client: it starts and closes as usual and receives
// nothing. Create streams and channels with std::make_shared; their makers need a shared owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vorn/error.hpp"
#include "vorn/message.hpp"
#include "vorn/thread.hpp"
#include "vorn/transport.hpp"

namespace vorn {

// A request that got no answer within its time-out: "in-memory request timed out".
class InMemoryRequestTimeoutError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

class InMemoryStream;
class InMemoryPolledInputBinding;
class InMemoryCallbackInputBinding;
class InMemoryStreamOutputBinding;
class InMemoryRequest;
class InMemoryRequestClientBinding;
class InMemoryRequestServerBinding;

// A first-in first-out ring of messages that grows by doubling and keeps its storage, so that a
// stream that buffers makes no allocation per message (a deque allocates and frees a block every few
// messages, on the publisher's thread and the taker's in turn).
class MessageRing {
 public:
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  void push_back(Message message);
  // The oldest message, removed. Only when not empty.
  Message pop_front() noexcept;
  void swap(MessageRing& other) noexcept;

 private:
  std::vector<Message> slots_;  // a power of two in size, or empty
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// Appends `message` to `buffer`, first removing the oldest message when the buffer already holds
// policy.capacity() messages or more. Returns the removed message, so that the caller can release it
// after leaving its lock.
std::optional<Message> append_with_policy(MessageRing& buffer, Message message, const ReceiveBufferPolicy& policy);

// The bounded, drop-oldest buffer that both input bindings fill. Its lock guards the buffer, the
// closed flag, the drop count and the policy, and is held only for constant-time work.
class InMemoryInputBuffer {
 public:
  // Ignored (not counted) once closed; RuntimeError "in-memory input binding is not started" while
  // no policy is stored. A message that meets a full buffer displaces the oldest and counts one drop.
  void enqueue(const Message& message);
  // Stores the policy; RuntimeError "in-memory input binding is already started" when one is stored
  // (also after close), changing nothing.
  void store_policy(const ReceiveBufferPolicy& policy);
  // RuntimeError "in-memory input binding is not started" while no policy is stored.
  ReceiveBufferPolicy require_policy() const;
  bool started() const;
  // Marks the buffer closed for good and wakes a waiting taker; buffered messages stay.
  void close();
  bool closed() const;
  // For a buffer that nothing will take from any more: ignores every later message (not counted) and
  // releases the buffered ones (after the lock). closed() does not change.
  void abandon();
  std::uint64_t dropped_count() const;
  std::size_t size() const;
  // The oldest message, removed; nullopt when empty. Never waits.
  std::optional<Message> try_take();
  // Waits without limit until a message is buffered or the buffer is closed; the oldest message,
  // removed, or nullopt once closed and empty.
  std::optional<Message> wait_take();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  MessageRing buffer_;
  std::optional<ReceiveBufferPolicy> policy_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::uint64_t dropped_ = 0;
};

// One stream connection inside one process.
class InMemoryStream final : public std::enable_shared_from_this<InMemoryStream> {
 public:
  InMemoryStream() = default;
  InMemoryStream(const InMemoryStream&) = delete;
  InMemoryStream& operator=(const InMemoryStream&) = delete;

  // A new binding on this stream at every call; input bindings register only when started.
  std::shared_ptr<InMemoryStreamOutputBinding> output_binding();
  std::shared_ptr<InMemoryPolledInputBinding> polled_input_binding();
  std::shared_ptr<InMemoryCallbackInputBinding> callback_input_binding();

  // Hands `message` to every registered input, polled ones first, each in order of registration,
  // on the calling thread; an input that a concurrent close removed after the snapshot ignores it.
  // An enqueue error leaves at once (the inputs after it miss the message). No input: dropped.
  void publish(const Message& message);

  // The registered inputs, in order of registration.
  std::vector<std::shared_ptr<InMemoryPolledInputBinding>> polled_inputs() const;
  std::vector<std::shared_ptr<InMemoryCallbackInputBinding>> callback_inputs() const;

  // Called by the input bindings' start and close. Registration appends without checking for a
  // binding already registered; removal takes out that very binding, if registered.
  void register_polled(std::shared_ptr<InMemoryPolledInputBinding> binding);
  void remove_polled(const InMemoryPolledInputBinding* binding);
  void register_callback(std::shared_ptr<InMemoryCallbackInputBinding> binding);
  void remove_callback(const InMemoryCallbackInputBinding* binding);

 private:
  struct Inputs {
    std::vector<std::shared_ptr<InMemoryPolledInputBinding>> polled;
    std::vector<std::shared_ptr<InMemoryCallbackInputBinding>> callbacks;
  };
  using InputsPtr = std::shared_ptr<const Inputs>;

  InputsPtr snapshot() const;
  // Replaces the registered set under the lock by `change` applied to a copy; the old set is
  // released after the lock (it may hold the last reference to a binding).
  template <class Change>
  void replace(Change&& change);

  mutable std::mutex mutex_;  // guards inputs_ only
  InputsPtr inputs_;          // replaced as a whole, never changed in place
};

// The output binding of an InMemoryStream.
class InMemoryStreamOutputBinding final : public StreamOutputBinding {
 public:
  // TypeError "expected an InMemoryStream" for null.
  explicit InMemoryStreamOutputBinding(std::shared_ptr<InMemoryStream> stream);

  // RuntimeError "in-memory output binding is closed" once closed; otherwise the stream's publish.
  // A publish overlapping a close of the same binding may still deliver.
  void publish(const Message& message) override;
  // Marks the binding closed for good; nothing else changes.
  void close() override;
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  const std::shared_ptr<InMemoryStream>& stream() const noexcept { return stream_; }

 private:
  const std::shared_ptr<InMemoryStream> stream_;
  std::atomic<bool> closed_{false};
};

// A polled input of an InMemoryStream.
class InMemoryPolledInputBinding final : public PolledStreamInputBinding,
                                         public std::enable_shared_from_this<InMemoryPolledInputBinding> {
 public:
  // TypeError "expected an InMemoryStream" for null. Own it with std::make_shared (start registers it).
  explicit InMemoryPolledInputBinding(std::shared_ptr<InMemoryStream> stream);

  // RuntimeError "in-memory input binding is already started" once started (also after close);
  // otherwise stores the policy and registers with the stream. Not looking at close: a binding closed
  // before its start registers but ignores every message.
  void start(const ReceiveBufferPolicy& policy) override;
  // The oldest buffered message, removed, or nullopt; in every state, after close included.
  std::optional<Message> try_receive() override;
  std::uint64_t dropped_count() const override { return buffer_.dropped_count(); }
  // Unregisters and marks closed; buffered messages can still be taken, the count stays.
  void close() override;

  // Called by the stream's publish.
  void enqueue(const Message& message) { buffer_.enqueue(message); }
  ReceiveBufferPolicy require_policy() const { return buffer_.require_policy(); }
  bool closed() const { return buffer_.closed(); }
  // The stream, or null once it is gone.
  std::shared_ptr<InMemoryStream> stream() const noexcept { return stream_.lock(); }

 private:
  const std::weak_ptr<InMemoryStream> stream_;
  InMemoryInputBuffer buffer_;
};

// A callback input of an InMemoryStream: its own delivery thread hands every buffered message to the
// receiver, oldest first, one call at a time.
class InMemoryCallbackInputBinding final : public CallbackStreamInputBinding,
                                           public std::enable_shared_from_this<InMemoryCallbackInputBinding> {
 public:
  // TypeError "expected an InMemoryStream" for null. Own it with std::make_shared.
  explicit InMemoryCallbackInputBinding(std::shared_ptr<InMemoryStream> stream);

  // RuntimeError "in-memory input binding is already started" once started (also after close), and
  // TypeError "receiver must be callable" for an empty receiver, changing nothing. Otherwise stores
  // the receiver and policy, registers with the stream, then starts the daemon delivery thread
  // "in-memory-input-callback" (a failure to start it passes on with the binding registered; close
  // releases it). A receiver error ends the delivery thread alone: it goes to the thread facility's
  // report of uncaught errors (the host's, else the standard error stream) and nowhere else; the
  // binding stays registered until its close, but takes no more messages (not counted as drops) and
  // lets go of those it had buffered, since nothing would deliver them.
  void start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) override;
  std::uint64_t dropped_count() const override { return buffer_.dropped_count(); }
  // Unregisters, marks closed, then waits without limit for the delivery thread, which first
  // delivers every message still buffered (unless a receiver error has ended it). Called on the
  // delivery thread itself (from within the receiver) it unregisters and closes, then throws
  // RuntimeError "cannot join current thread" instead of waiting for itself. Hold nothing while
  // calling it that a receiver still to run may wait for.
  void close() override;

  // Called by the stream's publish.
  void enqueue(const Message& message) { buffer_.enqueue(message); }
  ReceiveBufferPolicy require_policy() const { return buffer_.require_policy(); }
  bool closed() const { return buffer_.closed(); }
  // The stream, or null once it is gone.
  std::shared_ptr<InMemoryStream> stream() const noexcept { return stream_.lock(); }
  // Messages buffered and not yet handed to the receiver.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  void dispatch();

  const std::weak_ptr<InMemoryStream> stream_;
  InMemoryInputBuffer buffer_;
  MessageReceiver receiver_;  // written by start before the thread starts, then only read by it
  mutable std::mutex thread_mutex_;
  std::shared_ptr<Thread> thread_;
};

// One request and reply channel inside one process.
class InMemoryRequest final : public std::enable_shared_from_this<InMemoryRequest> {
 public:
  // Requests of one channel that run at once, each on its own thread; more wait for a free worker.
  static constexpr std::size_t kMaxWorkers = 64;

  InMemoryRequest() = default;
  InMemoryRequest(const InMemoryRequest&) = delete;
  InMemoryRequest& operator=(const InMemoryRequest&) = delete;

  // A new binding on this channel at every call; a server registers only when started.
  std::shared_ptr<InMemoryRequestClientBinding> client_binding();
  std::shared_ptr<InMemoryRequestServerBinding> server_binding();

  // RuntimeError "in-memory request server is already bound" while any server (this one too) is
  // registered, changing nothing.
  void register_server(std::shared_ptr<InMemoryRequestServerBinding> server);
  // Clears the registered server only if it is that very binding.
  void remove_server(const InMemoryRequestServerBinding* server);
  // The registered server, or null.
  std::shared_ptr<InMemoryRequestServerBinding> server() const;

  // On the calling thread: the registered server's receiver with `payload`, its reply unchanged;
  // RuntimeError "in-memory request server is not bound" when none is registered.
  PayloadPtr request(const PayloadPtr& payload);

  // Request workers running now (each one a thread, possibly one whose caller timed out).
  std::size_t running_workers() const;

 private:
  friend class InMemoryRequestClientBinding;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Takes a worker slot, waiting until `deadline` (none: without limit); false when none came free.
  bool acquire_worker(const Deadline& deadline);
  void release_worker();

  mutable std::mutex mutex_;  // guards server_ only
  std::shared_ptr<InMemoryRequestServerBinding> server_;
  mutable std::mutex workers_mutex_;
  std::condition_variable worker_freed_;
  std::size_t workers_ = 0;
};

// The server side of an InMemoryRequest. Not started until start; close makes it not started again,
// and it may then start anew.
class InMemoryRequestServerBinding final : public RequestServerBinding,
                                           public std::enable_shared_from_this<InMemoryRequestServerBinding> {
 public:
  // TypeError "expected an InMemoryRequest" for null. Own it with std::make_shared.
  explicit InMemoryRequestServerBinding(std::shared_ptr<InMemoryRequest> channel);

  // RuntimeError "in-memory request server is already started" while a receiver is stored, and
  // TypeError "receiver must be callable" for an empty one, changing nothing; otherwise stores the
  // receiver and registers with the channel, whose refusal passes on with the receiver kept (the
  // binding counts as started until its close).
  void start(RequestReceiver receiver) override;
  // Unregisters from the channel, then drops the receiver. A request already inside the receiver
  // runs to its end.
  void close() override;
  bool started() const;

  // The receiver with `payload` on the calling thread, holding no lock; its reply or error passes
  // through. RuntimeError "in-memory request server is not started" without a receiver.
  PayloadPtr request(const PayloadPtr& payload);
  // The channel, or null once it is gone.
  std::shared_ptr<InMemoryRequest> channel() const noexcept { return channel_.lock(); }

 private:
  const std::weak_ptr<InMemoryRequest> channel_;
  mutable std::mutex mutex_;  // guards receiver_
  std::shared_ptr<const RequestReceiver> receiver_;
};

// A client of an InMemoryRequest: open until its first close, then closed for good.
class InMemoryRequestClientBinding final : public RequestClientBinding {
 public:
  // TypeError "expected an InMemoryRequest" for null.
  explicit InMemoryRequestClientBinding(std::shared_ptr<InMemoryRequest> channel);

  // RuntimeError "in-memory request client is closed" once closed, before any thread starts.
  // Otherwise runs the channel's request on a new daemon thread "in-memory-request" and waits for it
  // for at most `timeout_s` seconds (nullopt or infinite: no limit; zero, negative or NaN: only what
  // has already finished), the wait for a free worker included. Then throws
  // InMemoryRequestTimeoutError "in-memory request timed out" when the request has not finished (it
  // runs on and its outcome is dropped), the very error the request ended with (the channel's or
  // server's refusal, the receiver's own error), or returns the reply. An interruption (an error the
  // host does not count as ordinary) ends the worker thread and reaches the thread facility's report;
  // the caller then gets RuntimeError "in-memory request was interrupted".
  PayloadPtr request(const PayloadPtr& payload, std::optional<double> timeout_s) override;
  // Marks the binding closed for good; requests in flight complete as usual.
  void close() override { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  const std::shared_ptr<InMemoryRequest>& channel() const noexcept { return channel_; }

 private:
  const std::shared_ptr<InMemoryRequest> channel_;
  std::atomic<bool> closed_{false};
};

}  // namespace vorn
