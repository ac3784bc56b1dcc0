// The query client: requests over a querier, and waiting for a matching queryable.

#include "vorn/zenoh.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "zenoh_internal.hpp"

namespace vorn {

using namespace detail;

namespace {

struct Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool set = false;

  void notify() {
    {
      std::lock_guard lock(mutex);
      set = true;
    }
    cv.notify_all();
  }

  // `seconds` as check_timeout admits it; a deadline beyond the clock's range waits without one.
  bool wait_for(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto limit = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    const auto now = clock::now();
    std::unique_lock lock(mutex);
    if (limit >= clock::time_point::max() - now) {
      cv.wait(lock, [this] { return set; });
      return true;
    }
    return cv.wait_until(lock, now + limit, [this] { return set; });
  }
};

}  // namespace

void check_timeout(double timeout_s, const char* text) {
  // Also refused: what the clock cannot count in nanoseconds (and so no Zenoh duration either).
  constexpr double kMaxSeconds = 9.2e9;
  if (!(timeout_s > 0) || !std::isfinite(timeout_s) || timeout_s > kMaxSeconds) throw ValueError(text);
}

struct ZenohQueryClient::State {
  zenoh::SessionPtr session;
  std::string key_expr;
  zenoh::CancellationTokenPtr cancellation;
  std::optional<zenoh::Priority> priority;
  bool express = false;

  std::mutex mutex;  // guards the fields below; never held across a Zenoh call
  bool closed = false;
  zenoh::QuerierPtr querier;

  void require_open() {
    std::lock_guard lock(mutex);
    if (closed) throw ZenohQueryError("Zenoh Query client is closed");
  }

  // Why a query ended before its time-out with no reply at all.
  std::string ended_unanswered() {
    {
      std::lock_guard lock(mutex);
      if (closed) return "the query client was closed while the query waited";
    }
    return "no queryable on '" + key_expr +
           "' answered (none is declared there, or it let the query go unanswered); start the server that "
           "serves this key, or check that the request uses the server's endpoint";
  }

  zenoh::QuerierPtr matching_querier() {
    {
      std::lock_guard lock(mutex);
      if (querier) return querier;
    }
    zenoh::QuerierPtr declared = session->declare_querier(key_expr, {zenoh::QueryTarget::best_matching});
    zenoh::QuerierPtr winner;
    bool late = false;
    {
      std::lock_guard lock(mutex);
      if (closed) {
        late = true;
      } else if (querier) {
        winner = querier;
      } else {
        querier = declared;
        return declared;
      }
    }
    // A concurrent check declared one first, or close ran meanwhile: this one must not linger.
    attempt([&] {
      declared->undeclare();
    });
    if (late) throw ZenohQueryError("Zenoh Query client is closed");
    return winner;
  }
};

ZenohQueryClient::ZenohQueryClient(zenoh::SessionPtr session, std::string key_expr,
                                   std::optional<zenoh::Priority> priority, bool express)
    : state_(std::make_shared<State>()) {
  state_->session = std::move(session);
  state_->key_expr = std::move(key_expr);
  state_->priority = priority;
  state_->express = express;
  state_->cancellation = state_->session->library()->cancellation_token();
}

zenoh::SamplePtr ZenohQueryClient::request_sample(const QueryPayload& payload, std::optional<double> timeout_s) {
  state_->require_open();
  if (timeout_s) check_timeout(*timeout_s, "Zenoh Query timeout must be positive");
  zenoh::GetOptions options;
  options.target = zenoh::QueryTarget::best_matching;
  options.consolidation = zenoh::ConsolidationMode::none;
  options.timeout_s = timeout_s;
  options.priority = state_->priority;
  options.express = state_->express;
  options.payload = payload.payload;
  options.encoding = payload.encoding;
  options.attachment = into(payload.attachment);
  options.cancellation_token = state_->cancellation;
  zenoh::ReplyPtr reply;
  zenoh::HandlerPtr<const zenoh::Reply> replies;
  try {
    replies = state_->session->get(state_->key_expr, zenoh::FifoChannel{1}, options);
  } catch (const zenoh::ZError& e) {
    throw ZenohQueryError("Zenoh Query completed without a response: " + e.message(), std::current_exception());
  }
  try {
    reply = replies->recv();
  } catch (const zenoh::ZError&) {
    // The query ended before its time-out without a reply; the library's text ("channel is empty
    // and closed") says nothing of why, so say it here (the library's error stays the cause).
    throw ZenohQueryError("Zenoh Query completed without a response: " + state_->ended_unanswered(),
                          std::current_exception());
  }
  if (!reply) throw ZenohQueryError("Zenoh Query returned neither a response nor an error");
  if (zenoh::ReplyErrorPtr error = reply->err()) {
    ZBytesPtr text = error->payload();
    std::string message = text ? utf8_with_replacement(text->to_bytes().chars()) : std::string();
    // Zenoh's own time-out reply names no replier: the query ended without a response.
    if (!error->has_replier()) {
      auto cause = std::make_exception_ptr(zenoh::ZError(message));
      throw ZenohQueryError("Zenoh Query completed without a response: " + message, cause);
    }
    throw ZenohRemoteQueryError(std::move(message));
  }
  SamplePtr sample = reply->ok();
  if (!sample) throw ZenohQueryError("Zenoh Query returned neither a response nor an error");
  return sample;
}

ByteView ZenohQueryClient::request(const ByteView& payload, std::optional<double> timeout_s) {
  SamplePtr sample =
      request_sample({IntoZBytes(payload), Encoding::application_protobuf(), std::nullopt}, timeout_s);
  const Encoding encoding = sample->encoding();
  if (encoding != Encoding::application_protobuf())
    throw ZenohQueryError("Zenoh Query expected application/protobuf, received " + encoding.to_string());
  ZBytesPtr reply = sample->payload();
  return reply ? reply->to_bytes() : ByteView{};
}

void ZenohQueryClient::wait_for_matching(double timeout_s) {
  state_->require_open();
  check_timeout(timeout_s, "Zenoh Query matching timeout must be positive");
  auto event = std::make_shared<Event>();
  zenoh::QuerierPtr querier = state_->matching_querier();
  // Declared before the status is read, so a queryable that appears in between is still seen.
  zenoh::MatchingListenerPtr listener = querier->declare_matching_listener([event](const zenoh::MatchingStatus& status) {
    if (status.matching) event->notify();
  });
  std::exception_ptr failure = attempt([&] {
    if (querier->matching_status().matching) event->notify();
    if (!event->wait_for(timeout_s))
      throw ZenohQueryError("Zenoh Queryable did not become available: " + state_->key_expr);
  });
  if (auto error = attempt([&] {
    listener->undeclare();
  }); !failure) failure = error;
  if (failure) std::rethrow_exception(failure);
}

bool ZenohQueryClient::is_matching() {
  state_->require_open();
  try {
    return state_->matching_querier()->matching_status().matching;
  } catch (const zenoh::ZError& e) {
    throw ZenohQueryError("Failed to inspect Zenoh Queryable availability: " + e.message(), std::current_exception());
  }
}

void ZenohQueryClient::close() {
  zenoh::QuerierPtr querier;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    querier = std::move(state_->querier);
  }
  std::exception_ptr failure = attempt([&] {
    state_->cancellation->cancel();
  });
  if (querier) {
    if (auto error = attempt([&] {
      let_go("the querier on " + quoted(state_->key_expr), [&] { querier->undeclare(); });
    }); !failure) failure = error;
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn
