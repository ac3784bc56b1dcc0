/*
 * Carries message streams and request/reply calls inside one process, with no transport
 * underneath. A published message goes from an output binding to the stream, which takes a
 * snapshot of its registered inputs and copies the message into each one's bounded ring. A polled
 * input is drained by its owner's calls, a callback input by a thread of its own. A request runs
 * on a worker thread from a limited pool of places, so the caller can give up at its deadline
 * while the worker goes on. Inputs and servers must be started before messages or requests can
 * reach them.
 */
#include "vorn/testing.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "vorn/error_info.hpp"

namespace vorn {
namespace {

// Used in constructor initialisers, so a null parent is refused before the binding exists and the
// methods can use their parent pointer without repeating the check.
template <class T>
std::shared_ptr<T> required(std::shared_ptr<T> parent, const char* what) {
  if (!parent) throw TypeError(std::string("expected an ") + what);
  return parent;
}

using Clock = std::chrono::steady_clock;

// No deadline for no limit (absent, infinite or beyond the clock); now for a wait that must not wait.
std::optional<Clock::time_point> deadline_after(std::optional<double> timeout_s) {
  if (!timeout_s || (std::isinf(*timeout_s) && *timeout_s > 0)) return std::nullopt;
  const Clock::time_point now = Clock::now();
  // Written as a negation because every ordered comparison with NaN is false; a plain `<= 0` would
  // let NaN through to the integer cast below.
  if (!(*timeout_s > 0)) return now;  // zero, negative, NaN
  const double room_ns = static_cast<double>((Clock::time_point::max() - now).count());
  const double wait_ns = *timeout_s * 1e9;
  // Compared as doubles before the cast, since converting a double too large for int64 is
  // undefined. A timeout of 1e10 s is 1e19 ns, above the int64 maximum of about 9.22e18, so it
  // counts as no limit.
  if (wait_ns >= room_ns) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns)));
}

// What one request's worker leaves for its caller.
struct Call {
  std::mutex mutex;
  std::condition_variable done;
  bool completed = false;
  bool interrupted = false;
  PayloadPtr reply;
  std::exception_ptr error;
};

}  // namespace

// ---- message ring ----

void MessageRing::push_back(Message message) {
  // The slot count goes 16, 32, 64 and so on. It must stay a power of two, because `& (size - 1)`
  // is what wraps the indexes. A ring without slots also lands here, as 0 == 0.
  if (count_ == slots_.size()) {
    std::vector<Message> grown(std::max<std::size_t>(16, slots_.size() * 2));
    // Unrolls the ring while growing: with 16 full slots and head_ at 3, slots 3 to 15 move to 0
    // to 12 and slots 0 to 2 to 13 to 15, so the oldest message ends up at index 0.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(grown);
    head_ = 0;
  }
  slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(message);
  ++count_;
}

// The ring must not be empty: nothing is checked here, and count_ would be decremented past zero.
// The callers in this file test the size first, under their buffer's lock.
Message MessageRing::pop_front() noexcept {
  Message message = std::move(slots_[head_]);  // leaves no payload behind in the slot
  head_ = (head_ + 1) & (slots_.size() - 1);
  --count_;
  return message;
}

void MessageRing::swap(MessageRing& other) noexcept {
  slots_.swap(other.slots_);
  std::swap(head_, other.head_);
  std::swap(count_, other.count_);
}

// ---- drop-oldest buffer ----

std::optional<Message> append_with_policy(MessageRing& buffer, Message message, const ReceiveBufferPolicy& policy) {
  std::optional<Message> removed;
  // Room is made before the push, so the size never passes the capacity. With capacity 3 and
  // messages A, B, C waiting, D pushes out A and leaves B, C, D. The removed message goes back to
  // the caller, who decides when it is destroyed.
  if (buffer.size() >= static_cast<std::uint64_t>(policy.capacity()))  // capacity is at least 1
    removed = buffer.pop_front();
  buffer.push_back(std::move(message));
  return removed;
}

void InMemoryInputBuffer::enqueue(const Message& message) {
  std::optional<Message> removed;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    // Tested before the policy, so a late message to a closed or abandoned buffer vanishes
    // quietly, while one to a buffer that was never started is an error.
    if (closed_ || abandoned_) return;
    if (!policy_) throw RuntimeError("in-memory input binding is not started");
    removed = append_with_policy(buffer_, message, *policy_);
    if (removed) ++dropped_;
  }
  ready_.notify_one();
}

void InMemoryInputBuffer::store_policy(const ReceiveBufferPolicy& policy) {
  std::lock_guard lock(mutex_);
  // The policy doubles as the started mark. close() leaves it set, so a closed input cannot be
  // started a second time.
  if (policy_) throw RuntimeError("in-memory input binding is already started");
  policy_ = policy;
}

ReceiveBufferPolicy InMemoryInputBuffer::require_policy() const {
  std::lock_guard lock(mutex_);
  if (!policy_) throw RuntimeError("in-memory input binding is not started");
  return *policy_;
}

bool InMemoryInputBuffer::started() const {
  std::lock_guard lock(mutex_);
  return policy_.has_value();
}

void InMemoryInputBuffer::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a thread in wait_take() cannot miss it between testing its
    // condition and going to sleep. Messages already buffered stay and can still be taken.
    closed_ = true;
  }
  ready_.notify_all();
}

void InMemoryInputBuffer::abandon() {
  MessageRing released;  // after the lock: messages may own host objects
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  released.swap(buffer_);
}

bool InMemoryInputBuffer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t InMemoryInputBuffer::dropped_count() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t InMemoryInputBuffer::size() const {
  std::lock_guard lock(mutex_);
  return buffer_.size();
}

std::optional<Message> InMemoryInputBuffer::try_take() {
  std::lock_guard lock(mutex_);
  if (buffer_.empty()) return std::nullopt;
  return buffer_.pop_front();
}

// Blocks until there is a message or the buffer is closed, and prefers the message. If two
// messages wait at close, two calls return them and the third returns nothing, which tells the
// delivery thread to end.
std::optional<Message> InMemoryInputBuffer::wait_take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !buffer_.empty() || closed_; });
  if (buffer_.empty()) return std::nullopt;
  return buffer_.pop_front();
}

// ---- stream ----

std::shared_ptr<InMemoryStreamOutputBinding> InMemoryStream::output_binding() {
  // shared_from_this() requires that the stream is already owned by a shared_ptr; on a stream held
  // any other way it throws.
  return std::make_shared<InMemoryStreamOutputBinding>(shared_from_this());
}

std::shared_ptr<InMemoryPolledInputBinding> InMemoryStream::polled_input_binding() {
  return std::make_shared<InMemoryPolledInputBinding>(shared_from_this());
}

std::shared_ptr<InMemoryCallbackInputBinding> InMemoryStream::callback_input_binding() {
  return std::make_shared<InMemoryCallbackInputBinding>(shared_from_this());
}

// Only the pointer is copied under the lock. The list behind it is never changed once installed,
// because replace() builds a new one, so callers may walk it without the lock.
InMemoryStream::InputsPtr InMemoryStream::snapshot() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

// Runs without the stream's mutex, so inputs may register or leave meanwhile. One that leaves
// after the snapshot is still offered this message, and its buffer drops it only once closed.
void InMemoryStream::publish(const Message& message) {
  const InputsPtr inputs = snapshot();
  if (!inputs) return;
  for (const auto& input : inputs->polled) input->enqueue(message);
  for (const auto& input : inputs->callbacks) input->enqueue(message);
}

std::vector<std::shared_ptr<InMemoryPolledInputBinding>> InMemoryStream::polled_inputs() const {
  const InputsPtr inputs = snapshot();
  return inputs ? inputs->polled : std::vector<std::shared_ptr<InMemoryPolledInputBinding>>{};
}

std::vector<std::shared_ptr<InMemoryCallbackInputBinding>> InMemoryStream::callback_inputs() const {
  const InputsPtr inputs = snapshot();
  return inputs ? inputs->callbacks : std::vector<std::shared_ptr<InMemoryCallbackInputBinding>>{};
}

// Copy-on-write: the change is applied to a private copy, which is then installed in one step. A
// change that returns false, such as removing an unknown binding, leaves the current list in
// place.
template <class Change>
void InMemoryStream::replace(Change&& change) {
  InputsPtr old;  // released after the lock
  std::lock_guard lock(mutex_);
  auto next = inputs_ ? std::make_shared<Inputs>(*inputs_) : std::make_shared<Inputs>();
  if (!change(*next)) return;
  old = std::exchange(inputs_, std::move(next));
}

namespace {

template <class T>
bool remove_one(std::vector<std::shared_ptr<T>>& inputs, const T* binding) {
  // Matches by address and stops at the first hit, so one call removes at most one entry.
  auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& p) { return p.get() == binding; });
  if (it == inputs.end()) return false;
  inputs.erase(it);
  return true;
}

}  // namespace

void InMemoryStream::register_polled(std::shared_ptr<InMemoryPolledInputBinding> binding) {
  replace([&](Inputs& inputs) {
    inputs.polled.push_back(std::move(binding));
    return true;
  });
}

void InMemoryStream::remove_polled(const InMemoryPolledInputBinding* binding) {
  replace([&](Inputs& inputs) { return remove_one(inputs.polled, binding); });
}

void InMemoryStream::register_callback(std::shared_ptr<InMemoryCallbackInputBinding> binding) {
  replace([&](Inputs& inputs) {
    inputs.callbacks.push_back(std::move(binding));
    return true;
  });
}

void InMemoryStream::remove_callback(const InMemoryCallbackInputBinding* binding) {
  replace([&](Inputs& inputs) { return remove_one(inputs.callbacks, binding); });
}

// ---- output ----

InMemoryStreamOutputBinding::InMemoryStreamOutputBinding(std::shared_ptr<InMemoryStream> stream)
    : stream_(required(std::move(stream), "InMemoryStream")) {}

void InMemoryStreamOutputBinding::publish(const Message& message) {
  // The flag is read once, before delivery. A close() on another thread does not wait for a
  // publish that has already passed this test.
  if (closed()) throw RuntimeError("in-memory output binding is closed");
  stream_->publish(message);
}

void InMemoryStreamOutputBinding::close() { closed_.store(true, std::memory_order_release); }

// ---- polled input ----

InMemoryPolledInputBinding::InMemoryPolledInputBinding(std::shared_ptr<InMemoryStream> stream)
    : stream_(required(std::move(stream), "InMemoryStream")) {}

void InMemoryPolledInputBinding::start(const ReceiveBufferPolicy& policy) {
  buffer_.store_policy(policy);  // before registering: a publisher never meets a binding without one
  // The input holds the stream weakly, since the stream holds its registered inputs strongly and
  // two strong links would keep both alive. If the stream is gone, the start succeeds but nothing
  // will arrive.
  if (auto stream = stream_.lock()) stream->register_polled(shared_from_this());
}

std::optional<Message> InMemoryPolledInputBinding::try_receive() { return buffer_.try_take(); }

void InMemoryPolledInputBinding::close() {
  // Leaves the stream first, so later snapshots no longer include this input, then closes the
  // buffer against publishers holding an older one. try_receive() still returns what was buffered.
  if (auto stream = stream_.lock()) stream->remove_polled(this);
  buffer_.close();
}

// ---- callback input ----

InMemoryCallbackInputBinding::InMemoryCallbackInputBinding(std::shared_ptr<InMemoryStream> stream)
    : stream_(required(std::move(stream), "InMemoryStream")) {}

void InMemoryCallbackInputBinding::start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) {
  if (!receiver) {
    // With both faults at once, the repeated start is reported rather than the missing receiver.
    if (buffer_.started()) throw RuntimeError("in-memory input binding is already started");
    throw TypeError("receiver must be callable");
  }
  // Also the gate against a second start: it throws before receiver_ is replaced. The delivery
  // thread reads receiver_ without a lock, so it must be set before that thread starts and not
  // change afterwards.
  buffer_.store_policy(policy);
  receiver_ = std::move(receiver);
  if (auto stream = stream_.lock()) stream->register_callback(shared_from_this());
  auto thread = thread_factory()->start({"in-memory-input-callback", Daemon::kYes},
                                        [self = shared_from_this()] { self->dispatch(); });
  std::lock_guard lock(thread_mutex_);
  thread_ = std::move(thread);
}

void InMemoryCallbackInputBinding::dispatch() {
  try {
    while (std::optional<Message> message = buffer_.wait_take()) {
      // What already waits goes over in one batch: the host's lock is taken once for all of it.
      DeliveryBatch batch;
      // With five messages waiting, the first comes from wait_take() and four from try_take(), all
      // within one DeliveryBatch. The batch ends before the next wait_take(), so a host lock kept
      // for it is not held during a blocking wait.
      do {
        receiver_(*message);
      } while ((message = buffer_.try_take()));
    }
  } catch (const HostShutdown&) {
    return;  // the host is going away: end without a report
  } catch (abi::__forced_unwind&) {
    // A forced unwind must be rethrown: the runtime aborts the process if a handler swallows it.
    // Hence this clause stands before the catch-all.
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    // Nothing delivers after this: keep no messages for nobody. The error goes on to the report.
    buffer_.abandon();
    throw;
  }
}

// Stops new messages, then waits for the delivery thread, which first hands over what is still
// buffered. The join can therefore last as long as the receiver needs for those messages.
void InMemoryCallbackInputBinding::close() {
  if (auto stream = stream_.lock()) stream->remove_callback(this);
  buffer_.close();
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    // Copied so that the join below runs without thread_mutex_.
    thread = thread_;
  }
  if (!thread) return;
  // A receiver that calls close() would wait for itself. The buffer is already closed by then, so
  // the thread still ends once the receiver returns and the rest is delivered.
  if (thread->is_current()) throw RuntimeError("cannot join current thread");
  thread->join();
}

// ---- request channel ----

std::shared_ptr<InMemoryRequestClientBinding> InMemoryRequest::client_binding() {
  return std::make_shared<InMemoryRequestClientBinding>(shared_from_this());
}

std::shared_ptr<InMemoryRequestServerBinding> InMemoryRequest::server_binding() {
  return std::make_shared<InMemoryRequestServerBinding>(shared_from_this());
}

void InMemoryRequest::register_server(std::shared_ptr<InMemoryRequestServerBinding> server) {
  std::lock_guard lock(mutex_);
  if (server_) throw RuntimeError("in-memory request server is already bound");
  server_ = std::move(server);
}

void InMemoryRequest::remove_server(const InMemoryRequestServerBinding* server) {
  std::shared_ptr<InMemoryRequestServerBinding> removed;  // released after the lock
  std::lock_guard lock(mutex_);
  // Compared by address, so closing a binding that was never registered cannot push out the one
  // that is.
  if (server_.get() == server) removed = std::move(server_);
}

std::shared_ptr<InMemoryRequestServerBinding> InMemoryRequest::server() const {
  std::lock_guard lock(mutex_);
  return server_;
}

// The server is called outside mutex_, so a slow receiver does not hold up binding or unbinding.
// The local shared_ptr keeps the server alive even if it is removed during the call.
PayloadPtr InMemoryRequest::request(const PayloadPtr& payload) {
  std::shared_ptr<InMemoryRequestServerBinding> registered = server();
  if (!registered) throw RuntimeError("in-memory request server is not bound");
  return registered->request(payload);
}

std::size_t InMemoryRequest::running_workers() const {
  std::lock_guard lock(workers_mutex_);
  return workers_;
}

// Waits for one of kMaxWorkers places. The predicate is tested before the clock matters, so a
// deadline of now still succeeds when a place is free. Each true result must be matched by one
// release_worker().
bool InMemoryRequest::acquire_worker(const Deadline& deadline) {
  std::unique_lock lock(workers_mutex_);
  auto free = [&] { return workers_ < kMaxWorkers; };
  if (!deadline) {
    worker_freed_.wait(lock, free);
  } else if (!worker_freed_.wait_until(lock, *deadline, free)) {
    return false;
  }
  ++workers_;
  return true;
}

void InMemoryRequest::release_worker() {
  {
    std::lock_guard lock(workers_mutex_);
    --workers_;
  }
  worker_freed_.notify_one();
}

// ---- request server ----

InMemoryRequestServerBinding::InMemoryRequestServerBinding(std::shared_ptr<InMemoryRequest> channel)
    : channel_(required(std::move(channel), "InMemoryRequest")) {}

void InMemoryRequestServerBinding::start(RequestReceiver receiver) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_) throw RuntimeError("in-memory request server is already started");
    if (!receiver) throw TypeError("receiver must be callable");
    receiver_ = std::make_shared<const RequestReceiver>(std::move(receiver));
  }
  // Registered only after receiver_ is set, so a request that finds this server through the
  // channel also finds its receiver.
  if (auto channel = channel_.lock()) channel->register_server(shared_from_this());
}

void InMemoryRequestServerBinding::close() {
  if (auto channel = channel_.lock()) channel->remove_server(this);
  std::shared_ptr<const RequestReceiver> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  // The move leaves receiver_ null, so started() turns false and the binding may be started again.
  // A request already running holds its own reference and finishes.
  dropped = std::move(receiver_);
}

bool InMemoryRequestServerBinding::started() const {
  std::lock_guard lock(mutex_);
  return receiver_ != nullptr;
}

PayloadPtr InMemoryRequestServerBinding::request(const PayloadPtr& payload) {
  std::shared_ptr<const RequestReceiver> receiver;
  {
    std::lock_guard lock(mutex_);
    // The lock covers only the pointer copy. Receivers run outside it, so several requests can be
    // in progress at once.
    receiver = receiver_;
  }
  if (!receiver) throw RuntimeError("in-memory request server is not started");
  return (*receiver)(payload);
}

// ---- request client ----

InMemoryRequestClientBinding::InMemoryRequestClientBinding(std::shared_ptr<InMemoryRequest> channel)
    : channel_(required(std::move(channel), "InMemoryRequest")) {}

PayloadPtr InMemoryRequestClientBinding::request(const PayloadPtr& payload, std::optional<double> timeout_s) {
  if (closed()) throw RuntimeError("in-memory request client is closed");
  // One deadline covers both waits. With a timeout of 2 s, 1.5 s spent waiting for a worker's
  // place leaves 0.5 s for the reply.
  const auto deadline = deadline_after(timeout_s);
  if (!channel_->acquire_worker(deadline)) throw InMemoryRequestTimeoutError("in-memory request timed out");

  // Shared by caller and worker, because the worker may write its result after the caller has
  // timed out and left.
  auto call = std::make_shared<Call>();
  // The result is stored before completed is set, under the same lock, so a caller that sees
  // completed also sees a full record.
  auto finish = [call](auto&& record) {
    {
      std::lock_guard lock(call->mutex);
      record(*call);
      call->completed = true;
    }
    call->done.notify_all();
  };
  auto body = [channel = channel_, payload, finish] {
    // Runs after finish(), so a caller may already have its reply while running_workers() still
    // counts this worker.
    struct Slot {  // the worker's place is given back however the body ends
      InMemoryRequest& channel;
      ~Slot() { channel.release_worker(); }
    } slot{*channel};
    try {
      PayloadPtr reply = channel->request(payload);
      finish([&](Call& c) { c.reply = std::move(reply); });
    } catch (abi::__forced_unwind&) {
      finish([](Call& c) { c.interrupted = true; });
      throw;
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // Ordinary errors travel to the caller and are rethrown there. For others the caller only
      // learns of an interruption, while the error itself goes on through this thread.
      if (describe_error(error).ordinary) {
        finish([&](Call& c) { c.error = std::move(error); });
      } else {
        finish([](Call& c) { c.interrupted = true; });
        throw;  // ends this thread, as an interruption does
      }
    }
  };
  try {
    // The returned handle is dropped at once, as nobody joins the worker; its outcome comes back
    // only through the Call.
    thread_factory()->start({"in-memory-request", Daemon::kYes}, std::move(body));
  } catch (...) {
    channel_->release_worker();  // nothing ran, so nobody else gives the slot back
    throw;
  }

  std::unique_lock lock(call->mutex);
  auto finished = [&] { return call->completed; };
  if (!deadline) {
    call->done.wait(lock, finished);
  } else if (!call->done.wait_until(lock, *deadline, finished)) {
    // The worker is not stopped. It keeps its place until the receiver returns, and its late reply
    // is discarded with the Call.
    throw InMemoryRequestTimeoutError("in-memory request timed out");
  }
  if (call->error) std::rethrow_exception(call->error);
  if (call->interrupted) throw RuntimeError("in-memory request was interrupted");
  return call->reply;
}

}  // namespace vorn
