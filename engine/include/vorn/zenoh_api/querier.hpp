// A querier on one key expression, and whether a queryable matches it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

namespace vorn::zenoh {

// Which queryables a query goes to.
enum class QueryTarget { best_matching, all, all_complete };

struct MatchingStatus {
  bool matching = false;
};

// Runs on the library's threads; must not throw.
using MatchingCallback = std::function<void(const MatchingStatus& status)>;

class MatchingListener {
 public:
  virtual ~MatchingListener() = default;
  virtual void undeclare() = 0;
};
using MatchingListenerPtr = std::shared_ptr<MatchingListener>;

struct QuerierOptions {
  std::optional<QueryTarget> target;
};

class Querier {
 public:
  virtual ~Querier() = default;
  // Whether a queryable matches the querier's key and target now.
  virtual MatchingStatus matching_status() const = 0;
  // `callback` runs with the new status each time it changes.
  virtual MatchingListenerPtr declare_matching_listener(MatchingCallback callback) = 0;
  virtual void undeclare() = 0;
};
using QuerierPtr = std::shared_ptr<Querier>;

}  // namespace vorn::zenoh
