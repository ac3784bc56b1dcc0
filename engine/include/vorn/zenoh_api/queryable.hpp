// A queryable on one key expression, declared with a FIFO channel of queries.
#pragma once

#include <memory>

#include "vorn/zenoh_api/channels.hpp"
#include "vorn/zenoh_api/query.hpp"

namespace vorn::zenoh {

class Queryable {
 public:
  virtual ~Queryable() = default;
  // The channel's receiving end; undeclaring closes it.
  virtual HandlerPtr<Query> handler() const = 0;
  virtual void undeclare() = 0;
};
using QueryablePtr = std::shared_ptr<Queryable>;

}  // namespace vorn::zenoh
