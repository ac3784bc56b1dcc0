// A queryable on one key expression, declared with a callback or with a FIFO channel of queries.
#pragma once

#include <functional>
#include <memory>

#include "vorn/zenoh_api/channels.hpp"
#include "vorn/zenoh_api/query.hpp"

namespace vorn::zenoh {

// Runs on the library's threads, one query at a time per queryable; it must neither block nor throw.
// Once the library lets go of it (the queryable undeclared, or its session closed) it runs one last
// time with a null query.
using QueryCallback = std::function<void(const QueryPtr& query)>;

class Queryable {
 public:
  virtual ~Queryable() = default;
  // The channel's receiving end (null for a queryable declared with a callback); undeclaring closes it.
  virtual HandlerPtr<Query> handler() const = 0;
  virtual void undeclare() = 0;
};
using QueryablePtr = std::shared_ptr<Queryable>;

}  // namespace vorn::zenoh
