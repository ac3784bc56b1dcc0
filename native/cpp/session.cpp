// Native sessions and what is declared on them: publishers, subscribers, queryables, queriers with
// their matching listeners, and queries sent with get.
//
// Zenoh owns each callback's context from the declaration on and lets go of it in the drop hook,
// after its last call: everything a callback touches lives in that context, never in the handle
// the engine holds, so a callback that arrives while the engine lets go of its handle is safe.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native.hpp"

namespace vorn::zenoh::native {
namespace detail {

// ---- session core ----

SessionCore::Use::Use(const SessionCore& core) : core_(core) {
  std::lock_guard lock(core.mutex_);
  if (core.closed_) throw ZError("session closed");
  ++core.users_;
  handle_ = core.handle_;
}

SessionCore::Use::~Use() {
  std::lock_guard lock(core_.mutex_);
  if (--core_.users_ == 0) core_.idle_.notify_all();
}

bool SessionCore::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SessionCore::close() {
  std::unordered_map<const Entity*, Kept> declared;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    declared.swap(declared_);
  }
  // Undeclared one by one before Zenoh closes: an entity that Zenoh's close undeclares itself is
  // never released in full once its handle goes (its session stays allocated).
  for (auto& [entity, kept] : declared) kept.entity->undeclare_quietly();
  vz_session* handle = nullptr;
  {
    // Declarations and queries under way finish first; none starts any more.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return users_ == 0; });
    handle = std::exchange(handle_, nullptr);
  }
  const int rc = vz_close(handle);
  const std::string error = rc == VZ_OK ? std::string() : last_error();
  vz_session_drop(handle);  // what Zenoh still holds of the session goes with its last handle
  // The channels close even where a drop hook is still to come.
  for (auto& [entity, kept] : declared)
    if (kept.channel) kept.channel->close();
  declared.clear();
  if (rc != VZ_OK) throw ZError(error);
}

void SessionCore::keep(const std::shared_ptr<Entity>& entity, std::shared_ptr<Closable> channel) {
  std::lock_guard lock(mutex_);
  if (closed_) return;  // closed meanwhile: Zenoh has undeclared it already
  declared_[entity.get()] = Kept{entity, std::move(channel)};
}

void SessionCore::forget(const Entity* entity) noexcept {
  Kept kept;
  {
    std::lock_guard lock(mutex_);
    auto found = declared_.find(entity);
    if (found == declared_.end()) return;
    kept = std::move(found->second);
    declared_.erase(found);
  }
}  // released outside the lock

namespace {

// ---- declared entities ----

// The vz handle of one entity, released when neither the engine nor the session keeps it.
template <class H, auto Undeclare, auto Drop>
class Declared final : public Entity {
 public:
  Declared(H* handle, std::weak_ptr<SessionCore> session, std::shared_ptr<Closable> channel) noexcept
      : handle_(handle), session_(std::move(session)), channel_(std::move(channel)) {}
  ~Declared() override { Drop(handle_); }
  static constexpr auto drop = Drop;

  H* handle() const noexcept { return handle_; }
  const std::weak_ptr<SessionCore>& session() const noexcept { return session_; }

  void undeclare_quietly() noexcept override { Undeclare(handle_); }

  // A second call is Zenoh's to judge.
  void undeclare() {
    check(Undeclare(handle_));
    if (channel_) channel_->close();
    if (auto session = session_.lock()) session->forget(this);
  }

 private:
  H* const handle_;
  const std::weak_ptr<SessionCore> session_;
  const std::shared_ptr<Closable> channel_;
};

using PublisherCore = Declared<vz_publisher, vz_publisher_undeclare, vz_publisher_drop>;
using SubscriberCore = Declared<vz_subscriber, vz_subscriber_undeclare, vz_subscriber_drop>;
using QueryableCore = Declared<vz_queryable, vz_queryable_undeclare, vz_queryable_drop>;
using QuerierCore = Declared<vz_querier, vz_querier_undeclare, vz_querier_drop>;
using ListenerCore = Declared<vz_matching_listener, vz_matching_listener_undeclare, vz_matching_listener_drop>;

// Makes the entity of a successful declaration and lets the session keep it.
template <class Core, class H>
std::shared_ptr<Core> declared(H* handle, const std::shared_ptr<SessionCore>& session,
                               std::shared_ptr<Closable> channel) {
  Owned<H, Core::drop> guard(handle);
  auto core = std::make_shared<Core>(handle, session, channel);
  guard.release();
  if (session) session->keep(core, std::move(channel));
  return core;
}

// ---- callback contexts, owned by Zenoh until their drop hook ----

struct SampleSink {
  std::shared_ptr<Queue<const Sample>> ring;  // or
  SampleCallback callback;
  std::recursive_mutex serial;  // one sample at a time; a callback may cause a local delivery to itself

  static void on_sample(void* context, vz_sample* sample) noexcept {
    auto* sink = static_cast<SampleSink*>(context);
    SampleHandle owned(sample);
    guarded([&] {
      SamplePtr received = make_sample(std::move(owned));
      if (sink->ring) {
        sink->ring->push(std::move(received));
      } else {
        std::lock_guard lock(sink->serial);
        sink->callback(received);
      }
    });
  }
  static void on_drop(void* context) noexcept {
    auto* sink = static_cast<SampleSink*>(context);
    if (sink->ring) sink->ring->close();
    delete sink;
  }
};

struct QuerySink {
  std::shared_ptr<Queue<Query>> fifo;  // or
  QueryCallback callback;
  std::recursive_mutex serial;

  static void on_query(void* context, vz_query* handle) noexcept {
    auto* sink = static_cast<QuerySink*>(context);
    QueryHandle owned(handle);
    std::shared_ptr<NativeQuery> query;
    try {
      query = std::make_shared<NativeQuery>(std::move(owned));
    } catch (...) {
      return;  // released by `owned`
    }
    guarded([&] {
      if (!sink->fifo) {
        std::lock_guard lock(sink->serial);
        sink->callback(query);
        return;
      }
      switch (sink->fifo->push(query)) {
        case Queue<Query>::Pushed::accepted:
          return;
        case Queue<Query>::Pushed::full:
          // Zenoh's thread never waits for room: the querier learns at once.
          refuse(*query);
          return;
        case Queue<Query>::Pushed::closed:
          query->drop();
          return;
      }
    });
  }
  static void refuse(NativeQuery& query) {
    guarded([&] {
      query.reply_err(IntoZBytes(std::string("query queue is full")),
                      ReplyErrOptions{Encoding::text_plain()});
    });
    query.drop();
  }
  static void on_drop(void* context) noexcept {
    auto* sink = static_cast<QuerySink*>(context);
    if (sink->fifo) {
      sink->fifo->close();
    } else {
      guarded([&] { sink->callback(nullptr); });  // the end of the queryable's queries
    }
    delete sink;
  }
};

struct ReplySink {
  std::shared_ptr<Queue<const Reply>> replies;

  static void on_reply(void* context, vz_reply* reply) noexcept {
    auto* sink = static_cast<ReplySink*>(context);
    ReplyHandle owned(reply);
    guarded([&] { sink->replies->push(make_reply(std::move(owned))); });
  }
  static void on_drop(void* context) noexcept {
    auto* sink = static_cast<ReplySink*>(context);
    sink->replies->close();  // the query has ended
    delete sink;
  }
};

struct MatchingSink {
  MatchingCallback callback;
  std::recursive_mutex serial;

  static void on_status(void* context, bool matching) noexcept {
    auto* sink = static_cast<MatchingSink*>(context);
    guarded([&] {
      std::lock_guard lock(sink->serial);
      sink->callback(MatchingStatus{matching});
    });
  }
  static void on_drop(void* context) noexcept { delete static_cast<MatchingSink*>(context); }
};

// ---- the engine's handles ----

class NativePublisher final : public Publisher {
 public:
  explicit NativePublisher(std::shared_ptr<PublisherCore> core) : core_(std::move(core)) {}
  // May run with the host's interpreter lock kept. Zenoh holds its own locks (the session's routing
  // tables, the publisher's) through the put, and may call a local subscriber's callback under them
  // on this thread: every callback here queues or hands over without waiting, so no holder of those
  // locks ever waits for the host.
  void put(const IntoZBytes& payload, const PutOptions& options) override {
    Outgoing body(payload);
    Outgoing attachment(options.attachment);
    check(vz_publisher_put(core_->handle(), body.hand_over(), text_of(options.encoding), attachment.hand_over()));
  }
  void undeclare() override { core_->undeclare(); }

 private:
  std::shared_ptr<PublisherCore> core_;
};

class NativeSubscriber final : public Subscriber {
 public:
  NativeSubscriber(std::shared_ptr<SubscriberCore> core, HandlerPtr<const Sample> handler)
      : core_(std::move(core)), handler_(std::move(handler)) {}
  HandlerPtr<const Sample> handler() const override { return handler_; }
  void undeclare() override { core_->undeclare(); }

 private:
  std::shared_ptr<SubscriberCore> core_;
  HandlerPtr<const Sample> handler_;
};

class NativeQueryable final : public Queryable {
 public:
  NativeQueryable(std::shared_ptr<QueryableCore> core, HandlerPtr<Query> handler)
      : core_(std::move(core)), handler_(std::move(handler)) {}
  HandlerPtr<Query> handler() const override { return handler_; }
  void undeclare() override { core_->undeclare(); }

 private:
  std::shared_ptr<QueryableCore> core_;
  HandlerPtr<Query> handler_;
};

class NativeMatchingListener final : public MatchingListener {
 public:
  explicit NativeMatchingListener(std::shared_ptr<ListenerCore> core) : core_(std::move(core)) {}
  void undeclare() override { core_->undeclare(); }

 private:
  std::shared_ptr<ListenerCore> core_;
};

class NativeQuerier final : public Querier {
 public:
  explicit NativeQuerier(std::shared_ptr<QuerierCore> core) : core_(std::move(core)) {}
  MatchingStatus matching_status() const override {
    bool matching = false;
    check(vz_querier_matching_status(core_->handle(), &matching));
    return MatchingStatus{matching};
  }
  MatchingListenerPtr declare_matching_listener(MatchingCallback callback) override {
    auto sink = std::make_unique<MatchingSink>();
    sink->callback = std::move(callback);
    vz_matching_listener* handle = nullptr;
    // From here the context is Zenoh's: its drop hook releases it, also when declaring fails.
    const int rc = vz_querier_declare_matching_listener(core_->handle(), &MatchingSink::on_status, sink.release(),
                                                         &MatchingSink::on_drop, &handle);
    check(rc);
    return std::make_shared<NativeMatchingListener>(declared<ListenerCore>(handle, core_->session().lock(), nullptr));
  }
  void undeclare() override { core_->undeclare(); }

 private:
  std::shared_ptr<QuerierCore> core_;
};

// ---- option values ----

int congestion_of(const std::optional<CongestionControl>& value) {
  if (!value) return VZ_CONGESTION_DEFAULT;
  switch (*value) {
    case CongestionControl::drop:
      return VZ_CONGESTION_DROP;
    case CongestionControl::block:
      return VZ_CONGESTION_BLOCK;
    case CongestionControl::block_first:
      return VZ_CONGESTION_BLOCK_FIRST;
  }
  return VZ_CONGESTION_DEFAULT;
}

int target_of(const std::optional<QueryTarget>& value) {
  if (!value) return VZ_TARGET_DEFAULT;
  switch (*value) {
    case QueryTarget::best_matching:
      return VZ_TARGET_BEST_MATCHING;
    case QueryTarget::all:
      return VZ_TARGET_ALL;
    case QueryTarget::all_complete:
      return VZ_TARGET_ALL_COMPLETE;
  }
  return VZ_TARGET_DEFAULT;
}

int consolidation_of(const std::optional<ConsolidationMode>& value) {
  if (!value) return VZ_CONSOLIDATION_DEFAULT;
  switch (*value) {
    case ConsolidationMode::auto_:
      return VZ_CONSOLIDATION_AUTO;
    case ConsolidationMode::none:
      return VZ_CONSOLIDATION_NONE;
    case ConsolidationMode::monotonic:
      return VZ_CONSOLIDATION_MONOTONIC;
    case ConsolidationMode::latest:
      return VZ_CONSOLIDATION_LATEST;
  }
  return VZ_CONSOLIDATION_DEFAULT;
}

// Whole milliseconds, rounded up so that a short time-out never becomes none at all; beyond what
// 64 bits count, the longest one.
std::int64_t timeout_ms(const std::optional<double>& timeout_s) {
  if (!timeout_s) return -1;
  const double seconds = *timeout_s;
  if (std::isnan(seconds)) throw ZError("a query timeout must be a number");
  if (seconds <= 0) return 0;
  const double ms = std::ceil(seconds * 1000.0);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(ms < kLimit)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::size_t at_least_one(std::size_t capacity) { return capacity == 0 ? 1 : capacity; }

// ---- the session ----

class NativeSessionImpl final : public NativeSession {
 public:
  NativeSessionImpl(std::shared_ptr<SessionCore> core, std::string zid)
      : core_(std::move(core)), zid_(std::move(zid)) {}
  ~NativeSessionImpl() override {
    try {
      core_->close();
    } catch (...) {
    }
  }

  PublisherPtr declare_publisher(const std::string& key_expr, const PublisherOptions& options) override {
    vz_publisher* handle = nullptr;
    SessionCore::Use use(*core_);
    check(vz_declare_publisher(use.handle(), text_of(key_expr), text_of(options.encoding),
                               congestion_of(options.congestion_control),
                               options.priority ? static_cast<int>(*options.priority) : -1, options.express ? 1 : 0,
                               &handle));
    return std::make_shared<NativePublisher>(declared<PublisherCore>(handle, core_, nullptr));
  }

  SubscriberPtr declare_subscriber(const std::string& key_expr, SampleCallback callback) override {
    auto sink = std::make_unique<SampleSink>();
    sink->callback = std::move(callback);
    return subscribe(key_expr, std::move(sink), nullptr);
  }

  SubscriberPtr declare_subscriber(const std::string& key_expr, RingChannel channel) override {
    auto ring = std::make_shared<Queue<const Sample>>(at_least_one(channel.capacity), Queue<const Sample>::Full::drop_oldest);
    auto handler = std::make_shared<QueueHandler<const Sample>>(ring);
    auto sink = std::make_unique<SampleSink>();
    sink->ring = ring;
    return subscribe(key_expr, std::move(sink), std::move(handler), ring);
  }

  QueryablePtr declare_queryable(const std::string& key_expr, FifoChannel channel) override {
    auto fifo = std::make_shared<Queue<Query>>(at_least_one(channel.capacity), Queue<Query>::Full::refuse);
    auto handler = std::make_shared<QueueHandler<Query>>(fifo);
    auto sink = std::make_unique<QuerySink>();
    sink->fifo = fifo;
    return serve(key_expr, std::move(sink), std::move(handler), fifo);
  }

  QueryablePtr declare_queryable(const std::string& key_expr, QueryCallback callback) override {
    auto sink = std::make_unique<QuerySink>();
    sink->callback = std::move(callback);
    return serve(key_expr, std::move(sink), nullptr, nullptr);
  }

  QuerierPtr declare_querier(const std::string& key_expr, const QuerierOptions& options) override {
    vz_querier* handle = nullptr;
    SessionCore::Use use(*core_);
    check(vz_declare_querier(use.handle(), text_of(key_expr), target_of(options.target), &handle));
    return std::make_shared<NativeQuerier>(declared<QuerierCore>(handle, core_, nullptr));
  }

  HandlerPtr<const Reply> get(const std::string& key_expr, FifoChannel, const GetOptions& options) override {
    SessionCore::Use use(*core_);
    const vz_session* session = use.handle();
    const vz_cancellation_token* token = nullptr;
    if (options.cancellation_token) {
      const auto* native = dynamic_cast<const NativeCancellationToken*>(options.cancellation_token.get());
      if (native == nullptr) throw ZError("a native session takes only cancellation tokens of its own library");
      token = native->handle();
    }
    vz_get_options call{};
    call.target = target_of(options.target);
    call.consolidation = consolidation_of(options.consolidation);
    call.timeout_ms = timeout_ms(options.timeout_s);
    call.encoding = text_of(options.encoding);
    call.cancellation_token = token;
    call.priority = options.priority ? static_cast<int>(*options.priority) : -1;
    call.express = options.express ? 1 : 0;
    Outgoing payload(options.payload);
    Outgoing attachment(options.attachment);
    // The replies of one query are few: they wait, unbounded, until taken.
    auto replies = std::make_shared<Queue<const Reply>>(0, Queue<const Reply>::Full::refuse);
    auto handler = std::make_shared<QueueHandler<const Reply>>(replies);
    auto sink = std::make_unique<ReplySink>(ReplySink{replies});
    call.payload = payload.hand_over();
    call.attachment = attachment.hand_over();
    // The drop hook has run when this fails.
    const int rc = vz_get(session, text_of(key_expr), &call, &ReplySink::on_reply, sink.release(), &ReplySink::on_drop);
    // A query sent with a token cancelled already ends at once: its channel is closed and empty.
    if (rc != VZ_OK && !(token != nullptr && vz_cancellation_token_is_cancelled(token))) throw ZError(last_error());
    return handler;
  }

  std::shared_ptr<Library> library() const override { return native::library(); }

  std::string zid() const override { return zid_; }
  void close() override { core_->close(); }
  bool is_closed() const override { return core_->closed(); }

 private:
  SubscriberPtr subscribe(const std::string& key_expr, std::unique_ptr<SampleSink> sink,
                          HandlerPtr<const Sample> handler, std::shared_ptr<Closable> channel = nullptr) {
    SessionCore::Use use(*core_);
    const vz_session* session = use.handle();
    vz_subscriber* handle = nullptr;
    // From here the context is Zenoh's: its drop hook releases it, also when declaring fails.
    const int rc = vz_declare_subscriber(session, text_of(key_expr), &SampleSink::on_sample, sink.release(),
                                         &SampleSink::on_drop, &handle);
    check(rc);
    return std::make_shared<NativeSubscriber>(declared<SubscriberCore>(handle, core_, std::move(channel)),
                                              std::move(handler));
  }

  QueryablePtr serve(const std::string& key_expr, std::unique_ptr<QuerySink> sink, HandlerPtr<Query> handler,
                     std::shared_ptr<Closable> channel) {
    SessionCore::Use use(*core_);
    const vz_session* session = use.handle();
    vz_queryable* handle = nullptr;
    const int rc = vz_declare_queryable(session, text_of(key_expr), &QuerySink::on_query, sink.release(),
                                        &QuerySink::on_drop, &handle);
    check(rc);
    return std::make_shared<NativeQueryable>(declared<QueryableCore>(handle, core_, std::move(channel)),
                                             std::move(handler));
  }

  std::shared_ptr<SessionCore> core_;
  const std::string zid_;
};

}  // namespace
}  // namespace detail

namespace {

// A string the library handed out, released once copied.
std::string taken_string(char* text, std::size_t len) {
  std::string copy(text, len);
  vz_string_drop(text, len);
  return copy;
}

// The session behind a handle just opened, which it takes over.
NativeSessionPtr adopt_session(vz_session* handle) {
  detail::Owned<vz_session, vz_session_drop> guard(handle);
  auto core = std::make_shared<detail::SessionCore>(handle);
  guard.release();
  char* text = nullptr;
  std::size_t len = 0;
  detail::check(vz_session_zid(handle, &text, &len));
  return std::make_shared<detail::NativeSessionImpl>(std::move(core), taken_string(text, len));
}

// ZError "<what>: <the library's text>" unless `rc` is VZ_OK.
void check_for(int rc, const std::string& what) {
  if (rc != VZ_OK) throw ZError(what + ": " + detail::last_error());
}

}  // namespace

NativeSessionPtr open_session(const std::string& config_json5) {
  vz_session* handle = nullptr;
  detail::check(vz_open(detail::text_of(config_json5), &handle));
  return adopt_session(handle);
}

namespace {

using OwnedConfig = detail::Owned<vz_config, vz_config_drop>;

// The JSON at `key` of `config` (the whole configuration for an empty key).
std::string config_json(const vz_config* config, const std::string& key) {
  char* text = nullptr;
  std::size_t len = 0;
  check_for(vz_config_get_json(config, detail::text_of(key), &text, &len), key);
  return taken_string(text, len);
}

// Whether the configuration leaves `key` to whoever sets it next: nothing there, or an empty list.
bool unset(const vz_config* config, const std::string& key) {
  const std::string json = config_json(config, key);
  return json == "null" || json == "[]";
}

OwnedConfig build_config(const SessionConfig& config) {
  using Base = SessionConfig::Base;
  vz_config* made = nullptr;
  const vz_text source = detail::text_of(config.source);
  if (config.base == Base::file) {
    check_for(vz_config_from_file(source, &made), config.origin);
  } else {
    check_for(vz_config_from_json5(config.base == Base::json5 ? source : detail::text_of(""), &made), config.origin);
  }
  OwnedConfig owned(made);
  for (const auto& [key, value] : config.defaults) {
    if (unset(owned.get(), key))
      check_for(vz_config_insert_json5(owned.get(), detail::text_of(key), detail::text_of(value)), key);
  }
  for (const auto& [key, value] : config.overrides)
    check_for(vz_config_insert_json5(owned.get(), detail::text_of(key), detail::text_of(value)), key);
  return owned;
}

}  // namespace

std::string resolved_config_json(const SessionConfig& config) { return config_json(build_config(config).get(), ""); }

NativeSessionPtr open_session(const SessionConfig& config) {
  using Base = SessionConfig::Base;
  OwnedConfig owned = build_config(config);
  vz_session* handle = nullptr;
  const int rc = vz_open_config(owned.get(), &handle);
  // What the deployment's settings hold may be refused only when the session opens.
  if (config.base != Base::defaults) check_for(rc, config.origin);
  detail::check(rc);
  return adopt_session(handle);
}

bool is_native(const Session& session) noexcept {
  return dynamic_cast<const detail::NativeSessionImpl*>(&session) != nullptr;
}

}  // namespace vorn::zenoh::native
