// A session: where every entity is declared and every query is sent.
//
// The application opens the session and owns it; the engine borrows it and never closes it. Every
// operation is safe from any thread; each may throw ZError (the session is closed, a key expression
// does not parse, ...), and a host implementation may pass on its own errors unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vorn/zenoh_api/bytes.hpp"
#include "vorn/zenoh_api/cancellation.hpp"
#include "vorn/zenoh_api/channels.hpp"
#include "vorn/zenoh_api/encoding.hpp"
#include "vorn/zenoh_api/library.hpp"
#include "vorn/zenoh_api/publisher.hpp"
#include "vorn/zenoh_api/querier.hpp"
#include "vorn/zenoh_api/query.hpp"
#include "vorn/zenoh_api/queryable.hpp"
#include "vorn/zenoh_api/subscriber.hpp"

namespace vorn::zenoh {

// How replies of several queryables for one key are merged.
enum class ConsolidationMode { auto_, none, monotonic, latest };

struct GetOptions {
  std::optional<QueryTarget> target;
  std::optional<ConsolidationMode> consolidation;
  std::optional<double> timeout_s;  // absent: the library's default
  std::optional<IntoZBytes> payload;
  std::optional<Encoding> encoding;
  std::optional<IntoZBytes> attachment;  // absent: no attachment at all
  CancellationTokenPtr cancellation_token;
  // The query's, and so its replies', place on every link; absent: the library's default (data).
  std::optional<Priority> priority;
  bool express = false;  // the query and its replies go at once, not batched with others
};

class Session {
 public:
  virtual ~Session() = default;
  virtual PublisherPtr declare_publisher(const std::string& key_expr, const PublisherOptions& options = {}) = 0;
  virtual SubscriberPtr declare_subscriber(const std::string& key_expr, SampleCallback callback) = 0;
  virtual SubscriberPtr declare_subscriber(const std::string& key_expr, RingChannel channel) = 0;
  virtual QueryablePtr declare_queryable(const std::string& key_expr, FifoChannel channel) = 0;
  // A queryable whose queries go to `callback` on the library's threads (the queryable's handler is
  // null). ZError where the implementation has no callback form.
  virtual QueryablePtr declare_queryable(const std::string& key_expr, QueryCallback callback);
  virtual QuerierPtr declare_querier(const std::string& key_expr, const QuerierOptions& options = {}) = 0;
  // Sends one query; its replies arrive in the returned channel, which closes when the query ends
  // (every reply received, the time-out passed, or the token cancelled).
  virtual HandlerPtr<const Reply> get(const std::string& key_expr, FifoChannel channel,
                                      const GetOptions& options = {}) = 0;
  // The library that this session's shared-memory buffers and cancellation tokens must come from;
  // by default the installed one.
  virtual std::shared_ptr<Library> library() const;
  // Whether the session has been closed; false where the implementation cannot tell.
  virtual bool is_closed() const { return false; }
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace vorn::zenoh
