// An in-process fake of the Zenoh interface: sessions share one bus that routes puts to subscribers
// and queries to queryables by key expression ('*' one segment, '**' any number), shared memory is a
// bounded provider whose chunks are reclaimed by garbage collection once nobody holds them, and every
// entity can be told to fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorn/zenoh_api.hpp"

namespace vorn::fake {

using namespace vorn::zenoh;

// The pieces are views into key, which has to outlive them. An empty key gives one empty segment,
// and "a/" gives "a" and an empty one.
inline std::vector<std::string_view> segments(std::string_view key) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = key.find('/');
    out.push_back(key.substr(0, slash));
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return out;
}

inline bool match(const std::vector<std::string_view>& a, std::size_t i, const std::vector<std::string_view>& b,
                  std::size_t j) {
  if (i == a.size() && j == b.size()) return true;
  if (i < a.size() && a[i] == "**") return match(a, i + 1, b, j) || (j < b.size() && match(a, i, b, j + 1));
  if (j < b.size() && b[j] == "**") return match(a, i, b, j + 1) || (i < a.size() && match(a, i + 1, b, j));
  // Has to come after the "**" cases, since a trailing "**" still matches when the other side has
  // run out.
  if (i == a.size() || j == b.size()) return false;
  if (a[i] == "*" || b[j] == "*" || a[i] == b[j]) return match(a, i + 1, b, j + 1);
  return false;
}

inline bool intersects(std::string_view a, std::string_view b) { return match(segments(a), 0, segments(b), 0); }

template <class T>
class Channel final : public Handler<T> {
 public:
  Channel(std::size_t capacity, bool ring) : capacity_(capacity), ring_(ring) {}

  // False when closed. A FIFO producer waits for room; a ring drops its oldest item.
  bool push(std::shared_ptr<T> item) {
    // Outlives the lock, so that the oldest item is destroyed with mutex_ free: its destructor may
    // take other locks, as a Chunk's takes its provider's.
    std::shared_ptr<T> dropped;
    {
      std::unique_lock lock(mutex_);
      // With capacity 2 and two items held, a third push waits here until recv or try_recv takes
      // one or close is called. There is no time limit.
      if (!ring_) cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      if (ring_ && items_.size() >= capacity_) {
        dropped = std::move(items_.front());
        items_.pop_front();
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Items left in a closed channel are still handed out in order; it throws only once the channel
  // is both closed and empty.
  std::shared_ptr<T> recv() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) throw ZError("channel is empty and closed");
    auto item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  // Null means that nothing is there now, whether the channel is open or closed.
  std::shared_ptr<T> try_recv() override {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  // Zenoh's ring channels lose what they hold when their subscriber is undeclared (`discard`); its
  // FIFO channels hand it out first.
  void close(bool discard = false) {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      if (discard) items_.clear();
    }
    cv_.notify_all();
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  // Producers waiting for room and consumers waiting for an item share this one condition, so
  // changes notify all: waking a single thread could pick one that cannot go on.
  std::condition_variable cv_;
  std::deque<std::shared_ptr<T>> items_;
  std::size_t capacity_;
  bool ring_;
  bool closed_ = false;
};

// ---- shared memory ----

class Provider;

// One allocation's room in its provider, given back to the pending list when the last holder goes.
struct Chunk {
  // Weak, so a buffer does not keep its provider alive; a chunk that outlives the provider skips
  // the accounting.
  std::weak_ptr<Provider> provider;
  std::size_t size = 0;
  ~Chunk();
};

// Only counts room and reserves no memory. alloc keeps in_use + pending within capacity_, and a
// released chunk moves its size from the first to the second, so its room stays taken until a
// collection sets pending to 0.
class Provider final : public ShmProvider, public std::enable_shared_from_this<Provider> {
 public:
  explicit Provider(std::size_t capacity) : capacity_(capacity) {}

  ShmMutPtr alloc(std::size_t size, AllocPolicy policy) override;
  void garbage_collect() override {
    ++gc_calls;
    std::lock_guard lock(mutex);
    pending = 0;
  }
  void defragment() override { ++defragment_calls; }
  std::size_t capacity() const noexcept { return capacity_; }

  std::mutex mutex;
  std::size_t in_use = 0;   // held by live chunks
  std::size_t pending = 0;  // released, not yet collected
  // The number of coming allocs that throw whatever their size; each failure uses one up.
  int fail_next_allocs = 0;
  std::atomic<int> alloc_calls{0}, gc_calls{0}, defragment_calls{0};

 private:
  std::size_t capacity_;
};

inline Chunk::~Chunk() {
  if (auto p = provider.lock()) {
    // The mutex is not recursive, so the last holder of a chunk must not let go of it on a thread
    // that already has this lock.
    std::lock_guard lock(p->mutex);
    p->in_use -= size;
    p->pending += size;
  }
}

class ShmBuffer final : public ShmMut, public std::enable_shared_from_this<ShmBuffer> {
 public:
  ShmBuffer(std::shared_ptr<Chunk> chunk, std::size_t size) : chunk(std::move(chunk)), content(size, '\0') {}
  std::size_t len() const override { return content.size(); }
  // The size is checked before copying, so a refused write changes nothing. A source shorter than
  // the buffer leaves the bytes after it as they were.
  void write(const MediaBufferPtr& source) override {
    if (source->byte_size() > content.size()) throw ZError("write beyond the buffer");
    source->copy_into(std::as_writable_bytes(std::span(content.data(), source->byte_size())));
  }
  std::uint8_t* data() noexcept override { return lends ? reinterpret_cast<std::uint8_t*>(content.data()) : nullptr; }
  // Bytes over this very memory (kept alive by them), as the library's shared buffers are.
  std::shared_ptr<const ZBytes> share() override;
  std::shared_ptr<Chunk> chunk;
  // Must keep its size and place once made, because data() and share() hand out pointers into it.
  std::string content;
  bool lends = true;  // false: an implementation that lends no memory
};

// With a capacity of 100 and 60 bytes allocated and released, in_use is 0 and pending 60. Another
// 60 then fails under a policy that does not collect, as 120 exceeds 100, but succeeds under
// garbage_collect, which first clears pending.
inline ShmMutPtr Provider::alloc(std::size_t size, AllocPolicy policy) {
  ++alloc_calls;
  std::lock_guard lock(mutex);
  if (fail_next_allocs > 0) {
    --fail_next_allocs;
    throw ZError("out of memory");
  }
  // Collects only when the request would not fit otherwise, and leaves gc_calls alone, so that
  // counter shows explicit garbage_collect calls only.
  if (policy == AllocPolicy::garbage_collect && in_use + pending + size > capacity_) pending = 0;
  if (in_use + pending + size > capacity_) throw ZError("out of memory");
  in_use += size;
  auto chunk = std::make_shared<Chunk>();
  // Empty unless a shared_ptr owns the Provider; the chunk's room would then never move out of
  // in_use.
  chunk->provider = weak_from_this();
  chunk->size = size;
  return std::make_shared<ShmBuffer>(std::move(chunk), size);
}

// ---- bytes, samples, replies ----

struct Bytes final : ZBytes {
  Bytes(std::string d, bool s = false, std::shared_ptr<Chunk> l = nullptr)
      : data(std::make_shared<const std::string>(std::move(d))), shm(s), lease(std::move(l)) {}
  Bytes(std::shared_ptr<const std::string> d, bool s, std::shared_ptr<Chunk> l)
      : data(std::move(d)), shm(s), lease(std::move(l)) {}
  std::size_t size() const override { return data->size(); }
  bool is_shm() const override { return shm; }
  ByteView to_bytes() const override {
    // Counts how often the content is asked for, so a test can tell whether a payload was read at
    // all.
    ++reads;
    return ByteView{reinterpret_cast<const std::byte*>(data->data()), data->size(), data};
  }
  std::shared_ptr<const std::string> data;
  bool shm;
  // Keeps the chunk, and so its room in the provider, in use for as long as these bytes live, even
  // where data is a copy. Null for bytes outside shared memory.
  std::shared_ptr<Chunk> lease;
  mutable std::atomic<int> reads{0};
};

inline std::shared_ptr<const ZBytes> ShmBuffer::share() {
  if (!lends) return nullptr;
  // The aliasing pointer shows content but owns the whole ShmBuffer. Nothing is copied, so a later
  // write to the buffer is seen through these bytes.
  return std::make_shared<Bytes>(std::shared_ptr<const std::string>(shared_from_this(), &content), true, chunk);
}

// Plain bytes, media and shared memory are copied at this moment, so the sender may change its
// buffer afterwards. Library bytes are passed on as the same object, with their flag and read
// count.
inline ZBytesPtr make_bytes(const IntoZBytes& into) {
  if (const ByteView* bytes = into.bytes()) return std::make_shared<Bytes>(std::string(bytes->chars()));
  if (const MediaBufferPtr* media = into.media()) return std::make_shared<Bytes>((*media)->to_bytes());
  if (const ShmMutPtr* shm = into.shm()) {
    // Unchecked cast: a shared buffer sent through the fake has to come from the fake's own
    // Provider.
    auto* buffer = static_cast<ShmBuffer*>(shm->get());
    return std::make_shared<Bytes>(buffer->content, true, buffer->chunk);
  }
  return *into.library_bytes();
}

struct FakeSample final : Sample {
  std::string key = "k";
  SampleKind sample_kind = SampleKind::put;
  Encoding sample_encoding;
  ZBytesPtr sample_payload = std::make_shared<Bytes>("");
  ZBytesPtr sample_attachment;
  std::string key_expr() const override { return key; }
  SampleKind kind() const override { return sample_kind; }
  Encoding encoding() const override { return sample_encoding; }
  ZBytesPtr payload() const override { return sample_payload; }
  ZBytesPtr attachment() const override { return sample_attachment; }
};

// Leaves the key at its default "k"; whoever sends the sample sets the real one.
inline std::shared_ptr<FakeSample> sample(Encoding encoding, ZBytesPtr payload, ZBytesPtr attachment = nullptr,
                                          SampleKind kind = SampleKind::put) {
  auto s = std::make_shared<FakeSample>();
  s->sample_encoding = std::move(encoding);
  s->sample_payload = std::move(payload);
  s->sample_attachment = std::move(attachment);
  s->sample_kind = kind;
  return s;
}

struct FakeReplyError final : ReplyError {
  ZBytesPtr bytes;
  Encoding enc;
  ZBytesPtr payload() const override { return bytes; }
  Encoding encoding() const override { return enc; }
};

// FakeQuery sets exactly one of the two, and the null one tells the requester which kind of reply
// it has.
struct FakeReply final : Reply {
  SamplePtr sample;
  ReplyErrorPtr error;
  SamplePtr ok() const override { return sample; }
  ReplyErrorPtr err() const override { return error; }
};

using ReplyChannel = Channel<const Reply>;

struct FakeQuery final : Query {
  std::string key;
  std::optional<Encoding> enc;
  ZBytesPtr query_payload, query_attachment;
  std::shared_ptr<ReplyChannel> replies;
  bool fail_reply_err = false;
  std::atomic<bool> dropped{false};

  // When the last holder lets go of a query without answering, the requester's recv throws instead
  // of waiting on.
  ~FakeQuery() override {
    if (replies) replies->close();
  }
  std::string key_expr() const override { return key; }
  std::optional<Encoding> encoding() const override { return enc; }
  ZBytesPtr payload() const override { return query_payload; }
  ZBytesPtr attachment() const override { return query_attachment; }
  void reply(const std::string& reply_key, const IntoZBytes& payload, const ReplyOptions& options) override {
    if (dropped) throw ZError("query already dropped");
    auto s = sample(options.encoding.value_or(Encoding()), make_bytes(payload),
                    options.attachment ? make_bytes(*options.attachment) : nullptr);
    s->key = reply_key;
    auto r = std::make_shared<FakeReply>();
    r->sample = s;
    // Waits while the reply channel is full. The result is ignored, so a reply that comes after
    // the timeout or a cancel closed the channel is lost without an error.
    replies->push(r);
  }
  void reply_err(const IntoZBytes& payload, const ReplyErrOptions& options) override {
    // Two ways to fail: the query was dropped, or the session was told to fail error replies when
    // the query was sent. reply() heeds only the first.
    if (dropped || fail_reply_err) throw ZError("reply_err failed");
    auto e = std::make_shared<FakeReplyError>();
    e->bytes = make_bytes(payload);
    e->enc = options.encoding.value_or(Encoding());
    auto r = std::make_shared<FakeReply>();
    r->error = e;
    replies->push(r);
  }
  void drop() override {
    dropped = true;
    replies->close();
  }
};

struct Token final : CancellationToken {
  std::mutex mutex;
  // Weak, so a long-lived token does not keep the channels of finished requests.
  std::vector<std::weak_ptr<ReplyChannel>> channels;
  std::atomic<bool> cancelled{false};
  void cancel() override {
    // Set before the list is taken, while get registers its channel before it reads the flag.
    // Whichever runs first, a channel is closed by this call or by get itself.
    cancelled = true;
    std::vector<std::weak_ptr<ReplyChannel>> list;
    {
      std::lock_guard lock(mutex);
      // Swapped out so that the channels are closed without the token's lock, and a second cancel
      // finds none left.
      list.swap(channels);
    }
    for (auto& w : list)
      if (auto c = w.lock()) c->close();
  }
  bool is_cancelled() const override { return cancelled; }
};

// ---- the bus and its entities ----

struct Bus {
  // Has either a callback or a ring; deliver looks at the callback first.
  struct Sub {
    std::string key;
    SampleCallback callback;
    std::shared_ptr<Channel<const Sample>> ring;
  };
  struct Qable {
    std::string key;
    std::shared_ptr<Channel<Query>> channel;  // null for a callback queryable
    QueryCallback callback;
  };
  struct Listener {
    std::string key;
    MatchingCallback callback;
    // The status as last reported, or as found at declaration; compared so that only changes are
    // told.
    bool last = false;
  };

  // Guards the maps, next_id and each listener's last. It is never held while a callback runs,
  // because a callback may declare or undeclare something, which takes it again.
  std::mutex mutex;
  // One counter for subscribers, queryables and listeners. The maps are sorted by it, so samples
  // go out in order of declaration and a query goes to the oldest queryable that matches.
  int next_id = 0;
  std::map<int, Sub> subs;
  std::map<int, Qable> queryables;
  std::map<int, std::shared_ptr<Listener>> listeners;
  std::atomic<int> gets{0};

  void deliver(const std::string& key, const SamplePtr& s) {
    // Copies, so that delivery runs without the lock. A subscriber undeclared in between may
    // therefore still have its callback called once.
    std::vector<Sub> targets;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, sub] : subs)
        if (intersects(sub.key, key)) targets.push_back(sub);
    }
    for (auto& t : targets) {
      if (t.callback) t.callback(s);
      else t.ring->push(s);
    }
  }

  bool matching(const std::string& key) {
    std::lock_guard lock(mutex);
    for (auto& [id, q] : queryables)
      if (intersects(q.key, key)) return true;
    return false;
  }

  // Tells listeners whose status changed.
  void notify_matching() {
    std::vector<std::pair<std::shared_ptr<Listener>, bool>> changed;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, l] : listeners) {
        bool now = false;
        for (auto& [qid, q] : queryables)
          if (intersects(q.key, l->key)) now = true;
        if (now != l->last) {
          // Updated under the lock, so two threads declaring at once do not both report the same
          // change. A second queryable on a key already matched finds last true and tells nobody.
          l->last = now;
          changed.emplace_back(l, now);
        }
      }
    }
    for (auto& [l, now] : changed) l->callback(MatchingStatus{now});
  }
};

// One object shared by a session and the publishers, subscribers, queryables and queriers it
// declares, so a name added later affects existing ones too. It fails every attempt until it is
// removed.
struct Failures {
  std::set<std::string> declare;    // "publisher", "subscriber", "queryable", "querier", "listener"
  std::set<std::string> undeclare;  // the same names
  // Fails puts made through a publisher; FakeSession::put ignores it.
  bool put = false;
};

class FakePublisher final : public Publisher {
 public:
  FakePublisher(std::shared_ptr<Bus> bus, std::shared_ptr<Failures> failures, std::string key, PublisherOptions options)
      : bus_(std::move(bus)), failures_(std::move(failures)), key_(std::move(key)), options_(std::move(options)) {}
  void put(const IntoZBytes& payload, const PutOptions& options) override {
    if (undeclared) throw ZError("publisher undeclared");
    if (failures_->put) throw ZError("put failed");
    ++puts;
    // The encoding of the put wins over the publisher's, and a default one is used if neither is
    // given.
    auto s = sample(options.encoding ? *options.encoding : options_.encoding.value_or(Encoding()), make_bytes(payload),
                    options.attachment ? make_bytes(*options.attachment) : nullptr);
    s->key = key_;
    // Delivers on the calling thread, so subscriber callbacks have run by the time put returns.
    bus_->deliver(key_, s);
  }
  void undeclare() override {
    // Thrown before anything changes: after a failed undeclare the publisher still puts.
    if (failures_->undeclare.count("publisher")) throw ZError("undeclare failed");
    undeclared = true;
  }
  PublisherOptions options() const { return options_; }
  std::atomic<bool> undeclared{false};
  std::atomic<int> puts{0};

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Failures> failures_;
  std::string key_;
  PublisherOptions options_;
};

class FakeSubscriber final : public Subscriber {
 public:
  FakeSubscriber(std::shared_ptr<Bus> bus, std::shared_ptr<Failures> f, int id, std::shared_ptr<Channel<const Sample>> ring)
      : bus_(std::move(bus)), failures_(std::move(f)), id_(id), ring_(std::move(ring)) {}
  HandlerPtr<const Sample> handler() const override { return ring_; }
  void undeclare() override {
    if (failures_->undeclare.count("subscriber")) throw ZError("undeclare failed");
    {
      std::lock_guard lock(bus_->mutex);
      bus_->subs.erase(id_);
    }
    // After the entry is off the bus; a delivery that copied it earlier pushes into a closed ring,
    // which refuses the sample.
    if (ring_) ring_->close(true);
    // Counts every undeclare that did not throw, repeated ones included.
    ++undeclares;
  }
  std::atomic<int> undeclares{0};

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Failures> failures_;
  int id_;
  std::shared_ptr<Channel<const Sample>> ring_;
};

class FakeQueryable final : public Queryable {
 public:
  FakeQueryable(std::shared_ptr<Bus> bus, std::shared_ptr<Failures> f, int id, std::shared_ptr<Channel<Query>> channel)
      : bus_(std::move(bus)), failures_(std::move(f)), id_(id), channel_(std::move(channel)) {}
  HandlerPtr<Query> handler() const override { return channel_; }
  void undeclare() override {
    if (failures_->undeclare.count("queryable")) throw ZError("undeclare failed");
    QueryCallback callback;
    {
      std::lock_guard lock(bus_->mutex);
      auto it = bus_->queryables.find(id_);
      // Moved out under the lock and called after it. A second undeclare finds no entry, so the
      // callback gets its final null only once.
      if (it != bus_->queryables.end()) callback = std::move(it->second.callback);
      bus_->queryables.erase(id_);
    }
    // Closed without discarding: queries already queued can still be taken and answered.
    if (channel_) channel_->close();
    if (callback) callback(nullptr);  // as Zenoh, once it lets go of the callback
    bus_->notify_matching();
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Failures> failures_;
  int id_;
  std::shared_ptr<Channel<Query>> channel_;
};

class FakeListener final : public MatchingListener {
 public:
  FakeListener(std::shared_ptr<Bus> bus, int id) : bus_(std::move(bus)), id_(id) {}
  void undeclare() override {
    // Stops later notifications; one that notify_matching has already collected may still arrive.
    std::lock_guard lock(bus_->mutex);
    bus_->listeners.erase(id_);
  }

 private:
  std::shared_ptr<Bus> bus_;
  int id_;
};

class FakeQuerier final : public Querier {
 public:
  FakeQuerier(std::shared_ptr<Bus> bus, std::shared_ptr<Failures> f, std::string key)
      : bus_(std::move(bus)), failures_(std::move(f)), key_(std::move(key)) {}
  MatchingStatus matching_status() const override { return {bus_->matching(key_)}; }
  MatchingListenerPtr declare_matching_listener(MatchingCallback callback) override {
    if (failures_->declare.count("listener")) throw ZError("listener failed");
    std::lock_guard lock(bus_->mutex);
    int id = ++bus_->next_id;
    auto l = std::make_shared<Bus::Listener>();
    l->key = key_;
    l->callback = std::move(callback);
    // Starts from the present status, so the callback hears of later changes only and the caller
    // reads matching_status for the first value. The search is written out because matching()
    // would lock the bus mutex again.
    for (auto& [qid, q] : bus_->queryables)
      if (intersects(q.key, key_)) l->last = true;
    bus_->listeners[id] = l;
    return std::make_shared<FakeListener>(bus_, id);
  }
  void undeclare() override {
    if (failures_->undeclare.count("querier")) throw ZError("undeclare failed");
    undeclared = true;
  }
  std::atomic<bool> undeclared{false};

 private:
  std::shared_ptr<Bus> bus_;
  std::shared_ptr<Failures> failures_;
  std::string key_;
};

// Sessions built on the same Bus reach each other; one built without a bus gets its own and is
// isolated. It keeps the publishers, queriers and subscribers it declares, so a test can inspect
// them after the tested code has let them go.
class FakeSession final : public Session {
 public:
  explicit FakeSession(std::shared_ptr<Bus> bus = std::make_shared<Bus>())
      : bus(std::move(bus)), failures(std::make_shared<Failures>()) {}

  PublisherPtr declare_publisher(const std::string& key, const PublisherOptions& options) override {
    if (failures->declare.count("publisher")) throw ZError("declare_publisher failed");
    auto p = std::make_shared<FakePublisher>(bus, failures, key, options);
    publishers.push_back(p);
    return p;
  }
  SubscriberPtr declare_subscriber(const std::string& key, SampleCallback callback) override {
    return subscribe(key, std::move(callback), nullptr);
  }
  SubscriberPtr declare_subscriber(const std::string& key, RingChannel channel) override {
    return subscribe(key, nullptr, std::make_shared<Channel<const Sample>>(channel.capacity, true));
  }
  QueryablePtr declare_queryable(const std::string& key, FifoChannel channel) override {
    return add_queryable(key, std::make_shared<Channel<Query>>(channel.capacity, false), nullptr);
  }
  // The callback runs on the thread that sends the query, as Zenoh runs it on the thread that
  // received it: a callback that waits holds up the sender.
  QueryablePtr declare_queryable(const std::string& key, QueryCallback callback) override {
    return add_queryable(key, nullptr, std::move(callback));
  }
  QuerierPtr declare_querier(const std::string& key, const QuerierOptions& options) override {
    if (failures->declare.count("querier")) throw ZError("declare_querier failed");
    auto q = std::make_shared<FakeQuerier>(bus, failures, key);
    queriers.push_back(q);
    return q;
  }
  HandlerPtr<const Reply> get(const std::string& key, FifoChannel channel, const GetOptions& options) override {
    ++bus->gets;
    // Recorded before any early return, so a test sees the options even when nobody answers.
    last_get = options;
    auto replies = std::make_shared<ReplyChannel>(channel.capacity, false);
    auto token = std::dynamic_pointer_cast<Token>(options.cancellation_token);
    if (token) {
      std::lock_guard lock(token->mutex);
      token->channels.push_back(replies);
    }
    // Checked after the registration above: a cancel that ran before it has missed this channel,
    // and the channel is closed here instead.
    if (token && token->cancelled) {
      replies->close();
      return replies;
    }
    std::optional<Bus::Qable> target;
    {
      std::lock_guard lock(bus->mutex);
      for (auto& [id, q] : bus->queryables)
        if (intersects(q.key, key)) {
          target = q;
          break;
        }
    }
    // With no queryable the channel closes at once, so recv throws immediately and not after the
    // timeout.
    if (!target) {
      replies->close();
      return replies;
    }
    auto query = std::make_shared<FakeQuery>();
    query->key = key;
    query->enc = options.encoding;
    if (options.payload) query->query_payload = make_bytes(*options.payload);
    if (options.attachment) query->query_attachment = make_bytes(*options.attachment);
    query->replies = replies;
    query->fail_reply_err = fail_reply_err;
    // Started before the query is handed over, because the handover can hold this thread: a
    // callback that sends two replies into a channel of 1 waits in push until this timer closes
    // it.
    if (options.timeout_s) {
      // Weak, so the sleeping thread does not prolong the channel's life. Replies that arrived
      // before the limit can still be received after the close.
      std::weak_ptr<ReplyChannel> weak = replies;
      auto limit = std::chrono::duration<double>(*options.timeout_s);
      std::thread([weak, limit] {
        std::this_thread::sleep_for(limit);
        if (auto c = weak.lock()) c->close();
      }).detach();
    }
    if (target->callback) {
      target->callback(query);
    } else {
      // Waits while the queryable's FIFO is full, even past the query's own timeout. If that
      // channel is closed the push is refused, and the query closes its replies when it is
      // destroyed.
      target->channel->push(query);
    }
    return replies;
  }

  // A put as a foreign producer makes it.
  void put(const std::string& key, std::shared_ptr<FakeSample> s) {
    // Overwrites the sample's key, so one sample object should not be sent to a second key while a
    // receiver still reads it.
    s->key = key;
    bus->deliver(key, s);
  }

  std::shared_ptr<Bus> bus;
  std::shared_ptr<Failures> failures;
  std::vector<std::shared_ptr<FakePublisher>> publishers;
  std::vector<std::shared_ptr<FakeQuerier>> queriers;
  std::vector<std::shared_ptr<FakeSubscriber>> subscribers;
  // Counts declarations and does not go down on undeclare.
  std::atomic<int> queryables_declared{0};
  std::optional<GetOptions> last_get;
  // Copied into each query as it is sent, so a change leaves earlier queries as they were.
  bool fail_reply_err = false;
  std::atomic<bool> closed{false};  // what is_closed says; closes nothing

  bool is_closed() const override { return closed; }

 private:
  QueryablePtr add_queryable(const std::string& key, std::shared_ptr<Channel<Query>> channel, QueryCallback callback) {
    if (failures->declare.count("queryable")) throw ZError("declare_queryable failed");
    int id;
    {
      std::lock_guard lock(bus->mutex);
      id = ++bus->next_id;
      bus->queryables[id] = {key, channel, std::move(callback)};
    }
    ++queryables_declared;
    // Called with the lock released, since it takes the bus mutex itself, and after the insertion,
    // so that listeners learn of the new queryable.
    bus->notify_matching();
    return std::make_shared<FakeQueryable>(bus, failures, id, std::move(channel));
  }

  SubscriberPtr subscribe(const std::string& key, SampleCallback callback, std::shared_ptr<Channel<const Sample>> ring) {
    if (failures->declare.count("subscriber")) throw ZError("declare_subscriber failed");
    int id;
    {
      std::lock_guard lock(bus->mutex);
      id = ++bus->next_id;
      // The bus and the FakeSubscriber share one ring: deliver fills it, handler() gives it to the
      // reader and undeclare closes it.
      bus->subs[id] = {key, std::move(callback), ring};
    }
    auto s = std::make_shared<FakeSubscriber>(bus, failures, id, ring);
    subscribers.push_back(s);
    return s;
  }
};

class FakeLibrary final : public Library {
 public:
  ShmProviderPtr default_shm_provider(std::size_t size) override {
    // Lets a test provoke a refused segment: 2^40 bytes still pass, one more throws.
    if (size > (std::size_t{1} << 40)) throw ZError("Unable to create SHM segment");
    auto p = std::make_shared<Provider>(size);
    providers.push_back(p);
    return p;
  }
  CancellationTokenPtr cancellation_token() override { return std::make_shared<Token>(); }
  // Keeps each provider alive, so that its counters can be read after the tested code has dropped
  // it.
  std::vector<std::shared_ptr<Provider>> providers;
};

}  // namespace vorn::fake
