// The queryable dispatcher: one queryable per key prefix, its queries served on one worker.

#include "vorn/zenoh.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn/thread.hpp"
#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

namespace {

std::string unbound_text(const std::string& key) { return "no Queryable endpoint is bound for " + key; }

// Answers `query` with an error reply holding `text` and releases it; a failure of either is let go.
void refuse(const zenoh::QueryPtr& query, const std::string& text) {
  attempt([&] {
    query->reply_err(IntoZBytes(text), {Encoding::text_plain()});
  });
  attempt([&] {
    query->drop();
  });
}

// The queries of one declaration of a dispatcher's queryable: Zenoh's callback queues each with the
// time it arrived, or refuses it at once, so that no Zenoh thread ever waits for the worker.
struct QueryIntake {
  struct Entry {
    zenoh::QueryPtr query;
    QueryArrival arrived;
  };

  explicit QueryIntake(std::size_t c) : capacity(c) {}

  const std::size_t capacity;
  std::mutex mutex;  // held for queue operations only
  std::condition_variable cv;
  std::deque<Entry> entries;
  bool closed = false;

  // On Zenoh's thread: constant work under the lock; a refusal is sent after it.
  void offer(const zenoh::QueryPtr& query) {
    const QueryArrival arrived = std::chrono::steady_clock::now();
    bool refused_full = false;
    bool refused_closed = false;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        refused_closed = true;
      } else if (entries.size() >= capacity) {
        refused_full = true;
      } else {
        entries.push_back({query, arrived});
      }
    }
    if (!refused_full && !refused_closed) {
      cv.notify_one();
      return;
    }
    const std::string key = query->key_expr();
    refuse(query, refused_full ? "Zenoh Queryable queue is full: " + key : unbound_text(key));
  }

  // The oldest entry, waiting for one; nullopt once closed and empty.
  std::optional<Entry> next() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return !entries.empty() || closed; });
    if (entries.empty()) return std::nullopt;
    Entry entry = std::move(entries.front());
    entries.pop_front();
    return entry;
  }

  // Refuses what is queued and, from now on, every query at once; wakes the worker.
  void close() {
    std::deque<Entry> left;
    {
      std::lock_guard lock(mutex);
      closed = true;
      left.swap(entries);
    }
    cv.notify_all();
    for (auto& entry : left) refuse(entry.query, unbound_text(entry.query->key_expr()));
  }
};

}  // namespace

struct ZenohQueryableDispatcher::State : ExitStop {
  struct Endpoint {
    TimedQueryReceiver receiver;
    WireReplyCompleted reply_completed;
  };

  zenoh::SessionPtr session;
  std::string key_prefix;
  std::size_t capacity = 1;

  // Serialises endpoint starts and stops, which declare, undeclare and start threads while holding
  // it; nothing that holds the host's interpreter lock ever waits for it, and the worker never takes it.
  std::mutex lifecycle;
  // Guards the fields below; held only for a look-up or an update, never across a call.
  std::mutex table_mutex;
  std::map<std::string, std::shared_ptr<const Endpoint>> endpoints;
  zenoh::QueryablePtr queryable;
  std::shared_ptr<QueryIntake> intake;  // that of `queryable`
  std::shared_ptr<Thread> thread;

  static void serve(const std::shared_ptr<State>& state, const std::shared_ptr<QueryIntake>& intake);

  void stop_at_exit(std::chrono::nanoseconds limit) noexcept override {
    zenoh::QueryablePtr declared;
    std::shared_ptr<QueryIntake> queue;
    std::shared_ptr<Thread> worker;
    {
      std::lock_guard lock(table_mutex);
      declared = std::move(queryable);
      queue = std::move(intake);
      worker = std::move(thread);
    }
    try {
      if (declared) declared->undeclare();
    } catch (...) {
    }
    try {
      if (queue) queue->close();
      if (worker && !worker->is_current()) worker->join(limit);
    } catch (...) {
    }
  }
  WireReplyCompleted answer(const std::shared_ptr<QueryIntake>& mine, const zenoh::QueryPtr& query,
                            QueryArrival arrived);
};

WireReplyCompleted ZenohQueryableDispatcher::State::answer(const std::shared_ptr<QueryIntake>& mine,
                                                          const zenoh::QueryPtr& query, QueryArrival arrived) {
  try {
    const std::string key = query->key_expr();
    std::shared_ptr<const Endpoint> endpoint;
    {
      std::lock_guard lock(table_mutex);
      // A worker whose queryable was closed serves nobody's endpoints any more.
      if (intake == mine) {
        auto it = endpoints.find(key);
        if (it != endpoints.end()) endpoint = it->second;
      }
    }
    if (!endpoint) throw ZenohQueryError(unbound_text(key));
    QueryPayload reply = endpoint->receiver(query, arrived);
    query->reply(key, reply.payload, {reply.encoding, into(reply.attachment)});
    return endpoint->reply_completed;
  } catch (const HostShutdown&) {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    ErrorInfo info = describe_current_error();
    if (!info.ordinary) throw;  // an exit request ends the worker, as it would any thread
    query->reply_err(IntoZBytes(std::move(info.text)), {Encoding::text_plain()});
    return nullptr;
  }
}

void ZenohQueryableDispatcher::State::serve(const std::shared_ptr<State>& state,
                                            const std::shared_ptr<QueryIntake>& intake) {
  try {
    while (std::optional<QueryIntake::Entry> entry = intake->next()) {
      WireReplyCompleted completed;
      std::exception_ptr failure = attempt([&] {
        completed = state->answer(intake, entry->query, entry->arrived);
      });
      // The querier waits until the query is released; release it before anything else runs.
      attempt([&] {
        entry->query->drop();
      });
      entry.reset();
      if (failure) std::rethrow_exception(failure);
      if (completed) completed();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    intake->close();  // nobody serves the queue any more: what waits there, and what comes, is refused
    throw;
  }
}

std::shared_ptr<ZenohQueryableDispatcher> ZenohQueryableDispatcher::make(zenoh::SessionPtr session,
                                                                        std::string key_prefix,
                                                                        std::int64_t capacity) {
  return std::make_shared<ZenohQueryableDispatcher>(std::move(session), std::move(key_prefix), capacity);
}

std::shared_ptr<zenoh::Library> ZenohQueryableDispatcher::library() const { return state_->session->library(); }

ZenohQueryableDispatcher::ZenohQueryableDispatcher(zenoh::SessionPtr session, std::string key_prefix,
                                                   std::int64_t capacity)
    : key_prefix_(std::move(key_prefix)), state_(std::make_shared<State>()) {
  if (key_prefix_.empty()) throw ValueError("Queryable key prefix must not be empty");
  if (key_prefix_.back() == '/') throw ValueError("Queryable key prefix must not end with '/'");
  if (capacity < 1) throw ValueError("Queryable capacity must be at least 1");
  state_->session = std::move(session);
  state_->key_prefix = key_prefix_;
  state_->capacity = static_cast<std::size_t>(capacity);
}

ZenohQueryableDispatcher::~ZenohQueryableDispatcher() = default;

std::shared_ptr<ZenohQueryableBinding> ZenohQueryableDispatcher::binding(const std::string& endpoint_name) {
  if (endpoint_name.empty() || endpoint_name.find('/') != std::string::npos)
    throw ValueError("Queryable endpoint name must be one non-empty key segment");
  return std::make_shared<ZenohQueryableBinding>(shared_from_this(), key_prefix_ + "/" + endpoint_name);
}

bool ZenohQueryableDispatcher::serving() const {
  std::lock_guard lock(state_->table_mutex);
  return state_->queryable != nullptr;
}

void ZenohQueryableDispatcher::start_endpoint(const std::string& key_expr, TimedQueryReceiver receiver,
                                              WireReplyCompleted reply_completed) {
  auto endpoint = std::make_shared<const State::Endpoint>(State::Endpoint{std::move(receiver), std::move(reply_completed)});
  std::lock_guard lifecycle(state_->lifecycle);
  {
    std::lock_guard lock(state_->table_mutex);
    if (state_->endpoints.count(key_expr))
      throw ZenohBindingError("Zenoh Queryable endpoint is already bound: " + key_expr);
    state_->endpoints.emplace(key_expr, endpoint);
    if (state_->queryable) return;  // the running worker finds it from its next look-up on
  }
  auto intake = std::make_shared<QueryIntake>(state_->capacity);
  zenoh::QueryablePtr queryable;
  try {
    std::weak_ptr<QueryIntake> weak = intake;
    queryable = state_->session->declare_queryable(key_prefix_ + "/*", [weak](const zenoh::QueryPtr& query) {
      try {
        if (!query) {
          // Zenoh let go of the queryable (its session closed, say): nothing more comes, the worker ends.
          if (auto queue = weak.lock()) queue->close();
          return;
        }
        if (auto queue = weak.lock()) {
          queue->offer(query);
        } else {
          refuse(query, unbound_text(query->key_expr()));
        }
      } catch (abi::__forced_unwind&) {
        throw;  // a thread the host ends unwinds through here
      } catch (...) {
        // Zenoh's thread goes on whatever happened to this query.
      }
    });
  } catch (...) {
    std::lock_guard lock(state_->table_mutex);
    state_->endpoints.erase(key_expr);  // `endpoint` still holds it: nothing is released here
    throw;
  }
  {
    std::lock_guard lock(state_->table_mutex);
    state_->queryable = queryable;
    state_->intake = intake;
  }
  std::shared_ptr<Thread> worker;
  try {
    const std::string name = "zenoh-queryable:" + key_prefix_;
    worker = thread_factory()->start({name, Daemon::kYes}, [state = state_, intake, name] {
      run_thread(name, [&] { State::serve(state, intake); });
    });
  } catch (abi::__forced_unwind&) {
    throw;  // a thread the host ends unwinds through here
  } catch (...) {
    // Leave nothing behind a failed start: the endpoint goes, and so does the queryable.
    {
      std::lock_guard lock(state_->table_mutex);
      state_->endpoints.erase(key_expr);  // `endpoint` still holds it
      state_->queryable.reset();          // `queryable` still holds it
      state_->intake.reset();
    }
    try {
      queryable->undeclare();
    } catch (...) {
    }
    intake->close();
    throw;
  }
  {
    std::lock_guard lock(state_->table_mutex);
    state_->thread = std::move(worker);
  }
  register_exit_stop(state_);
}

void ZenohQueryableDispatcher::stop_endpoint(const std::string& key_expr) {
  zenoh::QueryablePtr queryable;
  std::shared_ptr<QueryIntake> intake;
  std::shared_ptr<Thread> worker;
  std::shared_ptr<const State::Endpoint> removed;  // released after the locks: it holds host objects
  {
    std::lock_guard lifecycle(state_->lifecycle);
    std::lock_guard lock(state_->table_mutex);
    if (auto it = state_->endpoints.find(key_expr); it != state_->endpoints.end()) {
      removed = std::move(it->second);
      state_->endpoints.erase(it);
    }
    if (!state_->endpoints.empty() || !state_->queryable) return;
    queryable = std::move(state_->queryable);
    intake = std::move(state_->intake);
    worker = std::move(state_->thread);
  }
  // Even when undeclaring fails, the queue is closed (what still arrives is refused at once on
  // Zenoh's thread) and the worker, which waits on that queue only, is joined.
  std::exception_ptr failure = attempt([&] {
    let_go("the queryable on " + quoted(key_prefix_ + "/*"), [&] { queryable->undeclare(); });
  });
  queryable.reset();
  intake->close();
  if (worker) {
    if (worker->is_current())
      throw ZenohBindingError("Zenoh Queryable endpoint cannot be closed from its own worker thread");
    worker->join();
  }
  if (failure) std::rethrow_exception(failure);
}

struct ZenohQueryableBinding::State {
  std::atomic<bool> started{false};
};

ZenohQueryableBinding::ZenohQueryableBinding(std::shared_ptr<ZenohQueryableDispatcher> dispatcher,
                                             std::string key_expr)
    : dispatcher_(std::move(dispatcher)), key_expr_(std::move(key_expr)), state_(std::make_shared<State>()) {}

bool ZenohQueryableBinding::started() const noexcept { return state_->started.load(); }

namespace {

// The request bytes of a protobuf query.
ByteView protobuf_request(const zenoh::Query& query) {
  const std::optional<Encoding> encoding = query.encoding();
  if (!is(encoding, Encoding::application_protobuf()))
    throw ZenohQueryError("Zenoh Query expected application/protobuf, received " +
                          (encoding ? encoding->to_string() : std::string("None")));
  ZBytesPtr payload = query.payload();
  if (!payload) throw ZenohQueryError("Zenoh Query does not contain a payload");
  return payload->to_bytes();
}

QueryPayload protobuf_reply(ByteView reply) {
  return {IntoZBytes(std::move(reply)), Encoding::application_protobuf(), std::nullopt};
}

}  // namespace

void ZenohQueryableBinding::start(WireRequestReceiver receiver, WireReplyCompleted reply_completed) {
  start_endpoint(
      [receiver = std::move(receiver)](const zenoh::QueryPtr& query, QueryArrival) -> QueryPayload {
        ByteView request = protobuf_request(*query);
        if (!receiver) throw ZenohBindingError("Zenoh Queryable receiver is not configured");
        return protobuf_reply(receiver(request));
      },
      std::move(reply_completed));
}

void ZenohQueryableBinding::start_timed(TimedWireRequestReceiver receiver, WireReplyCompleted reply_completed) {
  start_endpoint(
      [receiver = std::move(receiver)](const zenoh::QueryPtr& query, QueryArrival arrived) -> QueryPayload {
        ByteView request = protobuf_request(*query);
        if (!receiver) throw ZenohBindingError("Zenoh Queryable receiver is not configured");
        return protobuf_reply(receiver(request, arrived));
      },
      std::move(reply_completed));
}

void ZenohQueryableBinding::start_query(QueryReceiver receiver, WireReplyCompleted reply_completed) {
  TimedQueryReceiver timed;
  if (receiver) {
    timed = [receiver = std::move(receiver)](const zenoh::QueryPtr& query, QueryArrival) { return receiver(query); };
  }
  start_endpoint(std::move(timed), std::move(reply_completed));
}

void ZenohQueryableBinding::start_endpoint(TimedQueryReceiver receiver, WireReplyCompleted reply_completed) {
  bool expected = false;
  if (!state_->started.compare_exchange_strong(expected, true))
    throw ZenohBindingError("Zenoh Queryable binding is already started");
  if (!receiver) {
    receiver = [](const zenoh::QueryPtr&, QueryArrival) -> QueryPayload {
      throw ZenohBindingError("Zenoh Queryable receiver is not configured");
    };
  }
  try {
    dispatcher_->start_endpoint(key_expr_, std::move(receiver), std::move(reply_completed));
  } catch (...) {
    state_->started = false;
    throw;
  }
}

void ZenohQueryableBinding::close() {
  if (!state_->started.exchange(false)) return;
  dispatcher_->stop_endpoint(key_expr_);
}

}  // namespace vorn
