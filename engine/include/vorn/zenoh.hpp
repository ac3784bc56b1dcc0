// The Zenoh data plane: publishers, subscribers, the shared-memory pool, the data codec, the stream
// and request port bindings, the query client and the queryable dispatcher.
//
// Everything here reaches Zenoh through the engine's own interface (zenoh_api.hpp) on a session
// that the application opened and lends; nothing here closes it. Each binding is fixed, when built,
// to one key expression and one concrete transfer mode. An item travels in one of two wire forms:
// the plain form (a serialised PortMessage or PortPayload, application/protobuf, no attachment) in
// network mode when no value is an image, and the packed form otherwise (the packed data buffer as
// payload, in shared memory in shared-memory mode; application/octet-stream; the protobuf metadata as
// an attachment of ordinary bytes). A receiver refuses a form that does not fit its fixed mode.
//
// Received payloads are never copied to be decoded as the packed form: the buffer of a decoded image
// or audio value refers to the received Zenoh bytes and keeps them (shared memory included) alive
// for as long as the value lives; it copies only when read.
//
// Threads: callback subscribers deliver on one daemon dispatch thread each, queryable dispatchers
// answer on one daemon worker thread each; both are made by the installed thread factory. What runs
// on Zenoh's own threads (subscriber, queryable and matching callbacks) never waits: it queues into a
// bounded queue that drops or refuses by its rule. No exception leaves either: a thread that ends on
// an error that nobody else took says so in the log ("vorn_node.zenoh"); the end of a channel that
// its entity's undeclaration or its session's close closed is no error.
// Every object may be used from any thread; `close` may be called in any state, more than once.
// Locks. What runs on Zenoh's threads never waits for the host (it queues), and a put on a data
// publisher drops rather than waits on congestion; so a put, and a loan of shared memory, may be
// called with the host's lock kept by the calling thread (the Python face keeps its interpreter
// lock through a publish, and the implementation over the `zenoh` package takes it again on the
// same thread). Any other call (declarations, gets, undeclarations, close) may wait for Zenoh or
// for a callback that wants the host's lock: call it holding no lock the host or a callback may
// need (for the Python face: with the interpreter lock released).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorn/codec.hpp"
#include "vorn/contract.hpp"
#include "vorn/error.hpp"
#include "vorn/log.hpp"
#include "vorn/message.hpp"
#include "vorn/text.hpp"
#include "vorn/transport.hpp"
#include "vorn/zenoh_api.hpp"

namespace vorn {

// ---- errors ----

// Root of the family: misuse of a transport object's state, a received stream sample that is not a
// put or not protobuf where only protobuf is accepted.
class ZenohBindingError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
// Root of the shared-memory failures; never raised itself.
class ZenohShmError : public ZenohBindingError {
 public:
  using ZenohBindingError::ZenohBindingError;
};
// A pool's provider cannot be made, or a closed pool was asked to allocate.
class ZenohShmProviderError : public ZenohShmError {
 public:
  using ZenohShmError::ZenohShmError;
};
// An allocation failed even after reclaiming and one retry.
class ZenohShmAllocationError : public ZenohShmError {
 public:
  using ZenohShmError::ZenohShmError;
};
// A received item does not fit the packed layout, the strict shared-memory intake or the fixed mode.
class ZenohShmProtocolError : public ZenohShmError {
 public:
  using ZenohShmError::ZenohShmError;
};
// A request through a request client binding failed in transport.
class ZenohRequestError : public ZenohBindingError {
 public:
  using ZenohBindingError::ZenohBindingError;
};
// The request server answered with an error reply.
class ZenohRemoteRequestError : public ZenohRequestError {
 public:
  using ZenohRequestError::ZenohRequestError;
};
// A query failed in transport (closed client, no reply, no matching queryable, wrong encoding, no
// payload, no endpoint bound for its key).
class ZenohQueryError : public ZenohBindingError {
 public:
  using ZenohBindingError::ZenohBindingError;
};
// The queried side answered with an error reply; the text is that reply's payload.
class ZenohRemoteQueryError : public ZenohQueryError {
 public:
  using ZenohQueryError::ZenohQueryError;
};

// ---- callback shapes ----

// Request bytes to reply bytes; runs on a queryable dispatcher's worker thread. A throw is answered
// with an error reply holding its text.
using WireRequestReceiver = std::function<ByteView(const ByteView& request)>;
// One stream message's bytes; runs on a callback subscriber's dispatch thread.
using WireMessageReceiver = std::function<void(const ByteView& message)>;
// Runs on the worker thread once a query has been answered and released.
using WireReplyCompleted = std::function<void()>;
// Takes the error of a failed delivery, on the dispatch thread; may throw.
using DispatchFailureReporter = std::function<void(const std::exception_ptr& error)>;

// Ends the threads that wait inside the library for samples or queries (undeclaring what they wait
// on, as close would, and waiting up to `limit` for each), for a host about to go away: the Python
// face runs it when the interpreter exits.
void stop_zenoh_threads(std::chrono::nanoseconds limit) noexcept;

// The control plane's traffic (statuses, control and registration queries and their replies, the
// shared-memory checks) goes at this priority and express, ahead of a Node's data on every link and
// never held back in a batch, so that a Node publishing at full rate is still seen and answers.
inline constexpr zenoh::Priority kControlPriority = zenoh::Priority::interactive_high;

// ---- letting go ----

// A close never fails because the library failed, or timed out, while letting go of something: each
// step of a close that undeclares an entity or closes a session runs through let_go, which notes a
// ZError instead of passing it on, so that every step after it still runs. The failures noted while
// a LettingGo lives (the outermost one of the thread) are written together, as one warning, when it
// ends; a failure outside one is written as a warning of its own.
class LettingGo {
 public:
  // `what` names what is being closed ("Node 'cam'"); the warning goes to `logger`, by default the
  // data plane's ("vorn_node.zenoh").
  explicit LettingGo(std::string what, const Logger* logger = nullptr);
  ~LettingGo();
  LettingGo(const LettingGo&) = delete;
  LettingGo& operator=(const LettingGo&) = delete;

  struct Noted;  // what the outermost one notes, where let_go finds it

 private:
  std::unique_ptr<Noted> noted_;  // null inside an outer one
};

// Runs `release`, one step of a close, named by `step` ("the publisher on 'k'"). A ZError it throws
// is noted (see LettingGo) and false returned; any other error passes on.
bool let_go(std::string_view step, const std::function<void()>& release);

// The default reporter of ZenohCallbackSubscriber: rethrows `error` itself.
[[noreturn]] void raise_dispatch_failure(const std::exception_ptr& error);

// ---- records ----

// ValueError "Zenoh SHM pool_size_bytes must be a positive integer" unless `pool_size_bytes` > 0.
void validate_shm_pool_size(std::int64_t pool_size_bytes);

// The pool size of a shared-memory-only stream. Valid once built; immutable.
class ZenohShmStreamProfile {
 public:
  // validate_shm_pool_size's error for a size below 1.
  explicit ZenohShmStreamProfile(std::int64_t pool_size_bytes);
  std::int64_t pool_size_bytes() const noexcept { return pool_size_bytes_; }

 private:
  std::int64_t pool_size_bytes_;
};

// One payload as it goes to Zenoh with its encoding and attachment; no attachment means none at all,
// not an empty one. Holds what the payload holds (a shared-memory buffer included). Immutable.
struct QueryPayload {
  zenoh::IntoZBytes payload;
  zenoh::Encoding encoding;
  std::optional<ByteView> attachment;
};

// ---- shared-memory pool ----

// "Bounded allocations shared by Stream and Request/Reply encoders." One provider of fixed capacity;
// copies the packed buffer of an envelope into a fresh allocation, with one reclaiming retry. Safe to
// use from any number of threads; close may run while others allocate (an allocation that already
// read the provider finishes on it).
class ZenohShmPool {
 public:
  // validate_shm_pool_size's error; ZenohShmProviderError "failed to create <n>-byte Zenoh SHM pool:
  // <library text>" when the library cannot make the provider (caused by its ZError).
  // The provider comes from `library` (null: the installed one), which must be the library of the
  // sessions that send its allocations.
  explicit ZenohShmPool(std::int64_t pool_size_bytes, std::shared_ptr<zenoh::Library> library = nullptr);

  // A new allocation of the envelope buffer's size holding a copy of it. ZenohShmProviderError
  // "Zenoh SHM provider is closed" after close; ZenohShmAllocationError "failed to allocate <n> bytes
  // from the bounded Zenoh SHM pool: <library text>" when the allocation fails after garbage
  // collection, defragmentation and one retry. Other errors (of the copy) pass unchanged.
  zenoh::ShmMutPtr allocate(const codec::EncodedSharedMemoryEnvelope& envelope);
  // A buffer of `size` bytes in the pool, to fill and publish with no copy: when its envelope's buffer
  // is this loan (the message's only media data), payload() sends the loaned memory itself, any
  // number of times. The memory stays the loan's until the buffer is gone. Where the library lends
  // no memory of its buffers, an ordinary loan (which payload() copies as any buffer). allocate's
  // errors.
  LoanedBuffer loan(std::size_t size);
  // What a put carries for `envelope`: a loan of this pool as it is, else allocate(envelope).
  // ZenohShmProviderError "Zenoh SHM provider is closed" after close, for loans too.
  zenoh::IntoZBytes payload(const codec::EncodedSharedMemoryEnvelope& envelope);
  // Drops the provider; allocations already handed out are not touched.
  void close();

 private:
  struct State;
  // ZenohShmProviderError "Zenoh SHM provider is closed" after close.
  zenoh::ShmProviderPtr open_provider() const;
  std::shared_ptr<State> state_;
};

// ---- data wire forms ----

// `mode` unless it is auto_ (ValueError "Data bindings require a concrete transport mode").
TransportMode resolved_transport(TransportMode mode);
// Whether a value of the payload is an image.
bool has_images(const Payload& payload);

// "A fixed transfer mode; packed metadata is independent of buffer storage." The encoder of one
// transfer mode; in shared-memory mode it owns a pool. Encoding is safe on any number of threads.
class DataCodec {
 public:
  // resolved_transport's error; in shared-memory mode ValueError "SHM output requires a pool size"
  // without a pool size, and the pool's errors. In network mode the pool size is ignored.
  DataCodec(TransportMode mode, std::optional<std::int64_t> pool_size_bytes = std::nullopt,
            std::shared_ptr<zenoh::Library> library = nullptr);

  TransportMode mode() const noexcept { return mode_; }
  // The pool in shared-memory mode (kept after close), else null.
  const std::shared_ptr<ZenohShmPool>& pool() const noexcept { return pool_; }

  // The stream form of `message`: plain in network mode without images, packed otherwise. The wire
  // codec's errors come before anything is allocated.
  QueryPayload encode_message(const Message& message) const;
  // The plain form of `message` into `out` (as codec::encode_message(message, out)) when this codec
  // sends it plain, with the encoding application_protobuf and no attachment; false, with `out`
  // untouched, when it goes packed (encode_message gives that form then).
  bool encode_plain(const Message& message, std::string& out) const;
  // The request and reply form of `payload`.
  QueryPayload encode(const Payload& payload) const;
  // The packed form of `envelope`: its buffer in a new allocation of the pool, or (without a pool)
  // the buffer itself as ordinary bytes (copied at most once on its way to Zenoh); its metadata as the
  // attachment.
  QueryPayload pack(const codec::EncodedSharedMemoryEnvelope& envelope) const;
  // Closes the pool: every later encode of a shared-memory codec fails with "Zenoh SHM provider is
  // closed". A network codec goes on encoding.
  void close();

 private:
  TransportMode mode_;
  std::shared_ptr<ZenohShmPool> pool_;
};

// A stream sample decoded for the fixed `mode`: ZenohBindingError "Data stream received a non-PUT
// sample"; the plain form refused unless in network mode and without attachment (ZenohShmProtocolError
// "Unexpected protobuf message for the fixed transfer mode") or when it holds an image ("Image bytes
// must be outside the protobuf body"), and read as the bytes it is when Zenoh's shared-memory
// transport optimisation moved it through shared memory; any other encoding opened as the packed form
// by data_envelope. The wire codec's MessageCodecError passes through.
Message decode_data_message(const zenoh::Sample& sample, TransportMode mode);
// A request (query) or reply (sample) decoded for `mode`, as decode_data_message without the kind
// test ("Unexpected protobuf payload for the fixed transfer mode" also for a plain form without
// payload).
Payload decode_data_payload(const zenoh::Query& query, TransportMode mode);
Payload decode_data_payload(const zenoh::Sample& sample, TransportMode mode);
// The packed form as an envelope whose buffer refers to the received payload (its owner): refused
// (ZenohShmProtocolError) without payload or attachment or with an encoding other than
// application/octet-stream ("Packed data requires a payload and protobuf metadata attachment") and
// when the attachment lies in shared memory ("Packed metadata must use ordinary bytes"). The form is
// valid in either `mode` whether its payload arrived in shared memory or in ordinary bytes.
codec::EncodedSharedMemoryEnvelope data_envelope(const zenoh::Sample& sample, TransportMode mode);
codec::EncodedSharedMemoryEnvelope data_envelope(const zenoh::Query& query, TransportMode mode);
// The strict shared-memory envelope, whose buffer owns the whole sample; ZenohShmProtocolError for
// anything but a put of application/octet-stream in shared memory with an attachment of ordinary
// bytes.
codec::EncodedSharedMemoryEnvelope shm_envelope(const zenoh::SamplePtr& sample);
// A copy of a plain protobuf stream sample's payload; ZenohBindingError "Zenoh Stream received a
// non-PUT sample" or "Zenoh Stream expected application/protobuf, received <encoding>".
ByteView wire_payload(const zenoh::Sample& sample);

// ---- stream publishers ----

// "Protocol-neutral Protobuf Stream publisher." Puts finished protobuf bytes (encoding
// application/protobuf, no attachment) on one key expression until closed.
class ZenohStreamPublisher {
 public:
  // Declares the publisher, at `priority` and express when given; the library's errors pass unchanged.
  ZenohStreamPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                       zenoh::CongestionControl congestion_control,
                       std::optional<zenoh::Priority> priority = std::nullopt, bool express = false);
  // ZenohBindingError "Zenoh Stream publisher is closed" after close; the library's put errors.
  void publish(const ByteView& payload);
  // Marks the publisher closed, then undeclares it (an undeclare error passes to the caller).
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "Message publisher backed only by a bounded, reclaiming Zenoh SHM provider." Puts each envelope as
// a fresh allocation of its own pool with the metadata as attachment (application/octet-stream,
// congestion control drop).
class ZenohShmStreamPublisher {
 public:
  // The pool is made first (its errors first); a failed declaration releases it.
  ZenohShmStreamPublisher(zenoh::SessionPtr session, const std::string& key_expr,
                          const ZenohShmStreamProfile& profile);
  // ZenohBindingError "Zenoh SHM Stream publisher is closed" after close (nothing allocated); the
  // pool's and the library's errors, the publisher staying open.
  void publish(const codec::EncodedSharedMemoryEnvelope& envelope);
  // Undeclares, marks closed, closes the pool. When undeclaring fails the publisher and its pool are
  // released all the same and the error is passed on.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- polled subscribers ----

// "Non-blocking polling backed directly by a native Zenoh RingChannel." Takes the payload bytes of
// plain protobuf samples on the caller's thread.
class ZenohPolledSubscriber {
 public:
  ZenohPolledSubscriber(zenoh::SessionPtr session, std::string key_expr);
  // ZenohBindingError "Zenoh polled subscriber is already started" once started (also after close);
  // ValueError "Zenoh polled subscriber capacity must be at least 1"; the library's errors (then it
  // can be started again).
  void start(std::int64_t capacity);
  // A copy of the next sample's payload, or nullopt at once; wire_payload's errors for a sample that
  // is not a plain protobuf put (which is consumed); "Zenoh polled subscriber is not started" before
  // start and after close.
  std::optional<ByteView> try_receive();
  // Undeclares once; the undeclare error passes on, the subscriber released all the same.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "Non-blocking SHM ingress retaining each complete Zenoh Sample."
class ZenohShmPolledSubscriber {
 public:
  ZenohShmPolledSubscriber(zenoh::SessionPtr session, std::string key_expr);
  // As ZenohPolledSubscriber, with "Zenoh SHM polled subscriber ..." texts.
  void start(std::int64_t capacity);
  // The next sample as received, untested, or null.
  zenoh::SamplePtr try_receive_sample();
  // The strict shared-memory envelope of the next sample (shm_envelope's errors), or nullopt.
  std::optional<codec::EncodedSharedMemoryEnvelope> try_receive();
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- callback subscribers ----

// "Protocol-neutral bounded Stream ingress with one dispatch thread." Zenoh's callback checks and
// copies each plain protobuf sample (a failed check discards it) into a queue of `capacity` entries
// that drops its oldest; one daemon thread "zenoh-stream-callback:<key>" delivers the entries in
// order. At the first failed delivery the thread lets go of what is queued and undeclares the
// subscriber, so that nothing more is taken, calls the reporter with the error and ends. The
// default reporter's failure is logged ("vorn_node.zenoh"); a reporter that returns has taken the
// failure, and nothing is logged.
class ZenohCallbackSubscriber {
 public:
  ZenohCallbackSubscriber(zenoh::SessionPtr session, std::string key_expr);
  ~ZenohCallbackSubscriber();
  // ZenohBindingError "Zenoh callback subscriber is already started" once started (also after
  // close); ValueError "Zenoh callback subscriber capacity must be at least 1"; the library's errors.
  // An empty receiver fails each delivery with "Zenoh callback receiver is not configured".
  void start(WireMessageReceiver receiver, std::int64_t capacity,
             DispatchFailureReporter failure_reporter = raise_dispatch_failure);
  // Undeclares, closes the queue and waits until the thread has delivered what is queued. From the
  // dispatch thread itself it does not wait but throws ZenohBindingError "Zenoh callback subscriber
  // cannot be closed from its own dispatch thread". An undeclare error passes on after the rest.
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// "Bounded callback ingress whose queue owns complete Zenoh Samples." Queues whole samples untested,
// in Zenoh's own ring channel of `capacity` samples (dropping the oldest), from which the dispatch
// thread "zenoh-shm-stream-callback:<key>" takes and delivers them; close moves what the ring holds
// into a queue of its own before undeclaring (which would discard it), so that it is still delivered.
// A failed delivery ends the thread as in ZenohCallbackSubscriber: undeclaring lets go of what the ring
// holds.
class ZenohShmCallbackSubscriber {
 public:
  using SampleReceiver = std::function<void(const zenoh::SamplePtr& sample)>;
  using EnvelopeReceiver = std::function<void(const codec::EncodedSharedMemoryEnvelope& envelope)>;

  ZenohShmCallbackSubscriber(zenoh::SessionPtr session, std::string key_expr);
  ~ZenohShmCallbackSubscriber();
  // As ZenohCallbackSubscriber::start with "Zenoh SHM ..." texts; delivers each sample itself.
  void start_samples(SampleReceiver receiver, std::int64_t capacity, DispatchFailureReporter failure_reporter);
  // Delivers the strict shared-memory envelope of each sample, made on the dispatch thread; a sample
  // that is no strict shared-memory sample is a failed delivery.
  void start(EnvelopeReceiver receiver, std::int64_t capacity, DispatchFailureReporter failure_reporter);
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- stream port bindings ----

// "Counts missing Output Port sequence values observed by this Input." The first value sets the
// baseline; a higher value adds the values skipped; equal or lower values change nothing.
class SequenceGapCounter {
 public:
  SequenceGapCounter();
  void observe(std::uint64_t sequence);
  std::uint64_t count() const;

 private:
  // Shared by copies, so that a delivery thread counts into its binding's counter.
  struct State;
  std::shared_ptr<State> state_;
};

// Stream output fixed to one transfer mode; its publisher is declared without an encoding, and each
// put carries the encoding of its wire form (congestion control drop).
class ZenohStreamOutputBinding final : public StreamOutputBinding {
 public:
  // The codec's errors first; a failed declaration closes the codec (releasing its pool).
  ZenohStreamOutputBinding(zenoh::SessionPtr session, const std::string& key_expr,
                           TransportMode mode = TransportMode::zenoh_network,
                           std::optional<std::int64_t> shared_memory_pool_size_bytes = std::nullopt);
  TransportMode mode() const noexcept { return codec_.mode(); }
  // Encoding and put errors pass unchanged. After close a shared-memory binding fails while encoding
  // ("Zenoh SHM provider is closed"); a network binding with ZenohBindingError "Zenoh Stream output
  // binding is closed", without touching the undeclared publisher.
  void publish(const Message& message) override;
  // In shared-memory mode a loan of the pool (ZenohShmPool::loan), else in ordinary memory.
  LoanedBuffer loan_buffer(std::size_t size) override;
  // Marks closed, undeclares, then closes the codec also when undeclaring failed (whose error then
  // passes on).
  void close() override;

 private:
  struct State;
  DataCodec codec_;
  std::shared_ptr<State> state_;
};

// Polled stream input fixed to one transfer mode; decodes each sample when it is taken.
class ZenohPolledInputBinding final : public PolledStreamInputBinding {
 public:
  // resolved_transport's error; makes no Zenoh call.
  ZenohPolledInputBinding(zenoh::SessionPtr session, std::string key_expr,
                          TransportMode mode = TransportMode::zenoh_network);
  TransportMode mode() const noexcept { return mode_; }
  // The subscriber's start with the policy's capacity ("Zenoh SHM polled subscriber ..." errors).
  void start(const ReceiveBufferPolicy& policy) override;
  // decode_data_message's errors for a sample that does not decode (consumed, not counted as seen).
  std::optional<Message> try_receive() override;
  std::uint64_t dropped_count() const override { return gaps_.count(); }
  void close() override { subscriber_.close(); }

 private:
  ZenohShmPolledSubscriber subscriber_;
  TransportMode mode_;
  SequenceGapCounter gaps_;
};

// Callback stream input fixed to one transfer mode; decodes on the dispatch thread
// "zenoh-shm-stream-callback:<key>" and reports the first failed delivery.
class ZenohCallbackInputBinding : public CallbackStreamInputBinding {
 public:
  ZenohCallbackInputBinding(zenoh::SessionPtr session, std::string key_expr,
                            DispatchFailureReporter failure_reporter,
                            TransportMode mode = TransportMode::zenoh_network);
  TransportMode mode() const noexcept { return mode_; }
  void start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) override;
  std::uint64_t dropped_count() const override { return gaps_.count(); }
  void close() override { subscriber_.close(); }

 protected:
  ZenohShmCallbackSubscriber subscriber_;
  TransportMode mode_;
  SequenceGapCounter gaps_;
  DispatchFailureReporter failure_reporter_;
};

// "Passive preview tap accepting the producer's already-selected wire format." Unlike a graph input
// binding, an observer takes no part in transport negotiation: it decodes each sample as network
// mode does, which reads the plain and the packed form wherever their bytes lie, so a remote observer
// can receive a copied view of a shared-memory stream.
class ZenohStreamObserver final : public ZenohCallbackInputBinding {
 public:
  using ZenohCallbackInputBinding::ZenohCallbackInputBinding;
  void start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) override;
};

// "Explicit SHM-only Stream output binding for any Message payload."
class ZenohShmStreamOutputBinding final : public StreamOutputBinding {
 public:
  ZenohShmStreamOutputBinding(zenoh::SessionPtr session, const std::string& key_expr,
                              const ZenohShmStreamProfile& profile);
  void publish(const Message& message) override;
  void close() override { publisher_.close(); }

 private:
  ZenohShmStreamPublisher publisher_;
};

// "Explicit SHM-only polled input binding for packed message envelopes."
class ZenohShmPolledInputBinding final : public PolledStreamInputBinding {
 public:
  ZenohShmPolledInputBinding(zenoh::SessionPtr session, std::string key_expr);
  void start(const ReceiveBufferPolicy& policy) override;
  std::optional<Message> try_receive() override;
  std::uint64_t dropped_count() const override { return gaps_.count(); }
  void close() override { subscriber_.close(); }

 private:
  ZenohShmPolledSubscriber subscriber_;
  SequenceGapCounter gaps_;
};

// "Explicit SHM-only callback input binding for packed message envelopes."
class ZenohShmCallbackInputBinding final : public CallbackStreamInputBinding {
 public:
  ZenohShmCallbackInputBinding(zenoh::SessionPtr session, std::string key_expr,
                               DispatchFailureReporter failure_reporter);
  void start(MessageReceiver receiver, const ReceiveBufferPolicy& policy) override;
  std::uint64_t dropped_count() const override { return gaps_.count(); }
  void close() override { subscriber_.close(); }

 private:
  ZenohShmCallbackSubscriber subscriber_;
  SequenceGapCounter gaps_;
  DispatchFailureReporter failure_reporter_;
};

// ---- query client ----

// ValueError `text` unless `timeout_s` is a positive, finite number of seconds that the clock can
// count (at most about 292 years).
void check_timeout(double timeout_s, const char* text);

// The query transport shared by the data plane and the control plane: one get per request to the
// best-matching queryable of one key, first reply only; a querier on the same key (declared on first
// need, kept until close) answers matching checks. Requests may run on many threads at once; close
// from another thread ends the requests in flight.
class ZenohQueryClient {
 public:
  // Declares nothing. Its queries, and so their replies, go at `priority` and express when given.
  ZenohQueryClient(zenoh::SessionPtr session, std::string key_expr,
                   std::optional<zenoh::Priority> priority = std::nullopt, bool express = false);

  // Sends protobuf bytes and returns a copy of the protobuf reply; as request_sample, and
  // ZenohQueryError "Zenoh Query expected application/protobuf, received <encoding>".
  ByteView request(const ByteView& payload, std::optional<double> timeout_s = std::nullopt);
  // Sends `payload` with its encoding and attachment and returns the first reply's sample.
  // ZenohQueryError "Zenoh Query client is closed"; ValueError "Zenoh Query timeout must be positive";
  // ZenohQueryError "Zenoh Query completed without a response: <library text>" (caused by the
  // ZError); ZenohRemoteQueryError for an error reply (its payload as UTF-8 with replacement);
  // ZenohQueryError "Zenoh Query returned neither a response nor an error".
  zenoh::SamplePtr request_sample(const QueryPayload& payload, std::optional<double> timeout_s);
  // Returns once a queryable matches (at once when one does). "Zenoh Query client is closed";
  // ValueError "Zenoh Query matching timeout must be positive"; ZenohQueryError "Zenoh Queryable did
  // not become available: <key>"; the library's errors unchanged.
  void wait_for_matching(double timeout_s);
  // Whether a queryable matches now. "Zenoh Query client is closed"; ZenohQueryError "Failed to
  // inspect Zenoh Queryable availability: <library text>".
  bool is_matching();
  // Marks closed, cancels the requests in flight, undeclares the querier (an undeclare error passes
  // on, the querier released all the same).
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- queryable dispatcher ----

// When a query reached a dispatcher's queue (the monotonic clock).
using QueryArrival = std::chrono::steady_clock::time_point;
// Turns one query into the reply to send; runs on the dispatcher's worker thread.
using QueryReceiver = std::function<QueryPayload(const zenoh::QueryPtr& query)>;
// The same, also told when the query arrived.
using TimedQueryReceiver = std::function<QueryPayload(const zenoh::QueryPtr& query, QueryArrival arrived)>;
// A WireRequestReceiver that is also told when the query arrived.
using TimedWireRequestReceiver = std::function<ByteView(const ByteView& request, QueryArrival arrived)>;

class ZenohQueryableBinding;

// "Queryable backed by one native FIFO and worker for all port profiles." Serves the endpoints
// "<prefix>/<name>" with one callback queryable "<prefix>/*" and one daemon worker
// "zenoh-queryable:<prefix>" while at least one endpoint is started. Zenoh's callback only queues
// each query, with its arrival time, in a queue of `capacity` queries of the dispatcher's own; a
// query that finds the queue full is answered at once, on Zenoh's thread, with the error reply "Zenoh
// Queryable queue is full: <key>" (text/plain), so no Zenoh thread ever waits for the worker. Each
// queued query is answered completely (receiver, reply, release, reply-completed callback) before
// the next; a failure is answered with an error reply holding its text (text/plain). Once the last
// endpoint closes, or the worker ends on an error, every query still queued and every later one is
// answered "no Queryable endpoint is bound for <key>" and released.
class ZenohQueryableDispatcher : public std::enable_shared_from_this<ZenohQueryableDispatcher> {
 public:
  // ValueError "Queryable key prefix must not be empty", "Queryable key prefix must not end with
  // '/'", "Queryable capacity must be at least 1", in that order. Declares nothing.
  static std::shared_ptr<ZenohQueryableDispatcher> make(zenoh::SessionPtr session, std::string key_prefix,
                                                        std::int64_t capacity);
  ~ZenohQueryableDispatcher();

  const std::string& key_prefix() const noexcept { return key_prefix_; }
  // The endpoint "<prefix>/<name>"; ValueError "Queryable endpoint name must be one non-empty key
  // segment" for an empty name or one holding "/". Registers nothing.
  std::shared_ptr<ZenohQueryableBinding> binding(const std::string& endpoint_name);
  // Whether a worker thread is serving (for tests and diagnostics).
  bool serving() const;
  // The library of the dispatcher's session.
  std::shared_ptr<zenoh::Library> library() const;

  ZenohQueryableDispatcher(zenoh::SessionPtr session, std::string key_prefix, std::int64_t capacity);

 private:
  friend class ZenohQueryableBinding;
  struct State;
  void start_endpoint(const std::string& key_expr, TimedQueryReceiver receiver, WireReplyCompleted reply_completed);
  void stop_endpoint(const std::string& key_expr);

  std::string key_prefix_;
  std::shared_ptr<State> state_;
};

// One endpoint of a dispatcher; can be started again after close.
class ZenohQueryableBinding {
 public:
  ZenohQueryableBinding(std::shared_ptr<ZenohQueryableDispatcher> dispatcher, std::string key_expr);
  const std::string& key_expr() const noexcept { return key_expr_; }
  const std::shared_ptr<ZenohQueryableDispatcher>& dispatcher() const noexcept { return dispatcher_; }

  // Serves protobuf requests: a query that is not application/protobuf is answered with the error
  // "Zenoh Query expected application/protobuf, received <encoding or None>", one without payload with
  // "Zenoh Query does not contain a payload"; the reply is application/protobuf.
  void start(WireRequestReceiver receiver, WireReplyCompleted reply_completed = nullptr);
  // As start, the receiver also told when each query arrived.
  void start_timed(TimedWireRequestReceiver receiver, WireReplyCompleted reply_completed = nullptr);
  // ZenohBindingError "Zenoh Queryable binding is already started", "Zenoh Queryable endpoint is
  // already bound: <key>"; the library's errors of declaring (the endpoint removed again).
  void start_query(QueryReceiver receiver, WireReplyCompleted reply_completed = nullptr);
  // Ends the endpoint; the last one undeclares the queryable, refuses what is still queued and joins
  // the worker (also when undeclaring failed, whose error then passes on). From the worker thread
  // itself it does not join but throws ZenohBindingError "Zenoh Queryable endpoint cannot be closed
  // from its own worker thread" (the endpoint is released all the same).
  void close();
  bool started() const noexcept;

 private:
  void start_endpoint(TimedQueryReceiver receiver, WireReplyCompleted reply_completed);

  std::shared_ptr<ZenohQueryableDispatcher> dispatcher_;
  std::string key_expr_;
  struct State;
  std::shared_ptr<State> state_;
};

// ---- request port bindings ----

// Request client fixed to a request and a reply transfer mode.
class ZenohRequestClientBinding final : public RequestClientBinding {
 public:
  // resolved_transport's error for the reply mode, then the request codec's errors.
  ZenohRequestClientBinding(zenoh::SessionPtr session, std::string key_expr,
                            TransportMode request_transport = TransportMode::zenoh_network,
                            TransportMode response_transport = TransportMode::zenoh_network,
                            std::optional<std::int64_t> shared_memory_pool_size_bytes = std::nullopt);
  TransportMode request_transport() const noexcept { return encoder_.mode(); }
  TransportMode response_transport() const noexcept { return response_transport_; }
  // One query; ZenohRemoteRequestError for an error reply, ZenohRequestError for any other query
  // failure (each caused by the query error); codec, packing and decoding errors unchanged.
  PayloadPtr request(const PayloadPtr& payload, std::optional<double> timeout_s) override;
  // Closes the query client, then the codec (also when the first failed, whose error passes on).
  void close() override;

 private:
  ZenohQueryClient query_client_;
  TransportMode response_transport_;
  DataCodec encoder_;
};

class ZenohRequestServerBinding;

// Hands out the request-server bindings of one Node over one queryable dispatcher.
class ZenohRequestServerDispatcher {
 public:
  ZenohRequestServerDispatcher(zenoh::SessionPtr session, std::string key_prefix, std::int64_t capacity);
  const std::shared_ptr<ZenohQueryableDispatcher>& queryable() const noexcept { return queryable_; }
  std::shared_ptr<ZenohRequestServerBinding> binding(
      const std::string& port_name, TransportMode request_transport = TransportMode::zenoh_network,
      TransportMode response_transport = TransportMode::zenoh_network,
      std::optional<std::int64_t> shared_memory_pool_size_bytes = std::nullopt);

 private:
  std::shared_ptr<ZenohQueryableDispatcher> queryable_;
};

// Request server on one endpoint: decodes each query for the request mode, runs the receiver and
// encodes its reply for the reply mode; every failure is answered with an error reply.
class ZenohRequestServerBinding final : public RequestServerBinding {
 public:
  ZenohRequestServerBinding(std::shared_ptr<ZenohQueryableBinding> queryable,
                            TransportMode request_transport = TransportMode::zenoh_network,
                            TransportMode response_transport = TransportMode::zenoh_network,
                            std::optional<std::int64_t> shared_memory_pool_size_bytes = std::nullopt);
  TransportMode request_transport() const noexcept { return request_transport_; }
  TransportMode response_transport() const noexcept { return encoder_.mode(); }
  const std::shared_ptr<ZenohQueryableBinding>& endpoint() const noexcept { return queryable_; }
  void start(RequestReceiver receiver) override;
  // Closes the endpoint, then the codec (also when the first failed, whose error passes on).
  void close() override;

 private:
  std::shared_ptr<ZenohQueryableBinding> queryable_;
  TransportMode request_transport_;
  DataCodec encoder_;
};

}  // namespace vorn
