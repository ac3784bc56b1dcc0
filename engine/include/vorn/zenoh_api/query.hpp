// A received query with its replies, and a reply as the querier receives it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vorn/zenoh_api/bytes.hpp"
#include "vorn/zenoh_api/encoding.hpp"
#include "vorn/zenoh_api/sample.hpp"

namespace vorn::zenoh {

struct ReplyOptions {
  std::optional<Encoding> encoding;
  std::optional<IntoZBytes> attachment;  // absent: no attachment at all
};

struct ReplyErrOptions {
  std::optional<Encoding> encoding;
};

// One query as a queryable receives it. The querier waits until every holder has released it
// (drop), so the serving side drops each query once it has answered.
class Query {
 public:
  virtual ~Query() = default;
  virtual std::string key_expr() const = 0;
  // Absent when the query carries no payload.
  virtual std::optional<Encoding> encoding() const = 0;
  virtual ZBytesPtr payload() const = 0;     // null: none
  virtual ZBytesPtr attachment() const = 0;  // null: none
  virtual void reply(const std::string& key_expr, const IntoZBytes& payload, const ReplyOptions& options = {}) = 0;
  virtual void reply_err(const IntoZBytes& payload, const ReplyErrOptions& options = {}) = 0;
  // Releases this holder's share of the query; later calls of the others fail.
  virtual void drop() = 0;
};
using QueryPtr = std::shared_ptr<Query>;

// An error reply.
class ReplyError {
 public:
  virtual ~ReplyError() = default;
  virtual ZBytesPtr payload() const = 0;
  virtual Encoding encoding() const = 0;
  // Whether a queryable sent it; false for the library's own time-out reply (made at the querier
  // or at a routing session on the way).
  virtual bool has_replier() const { return true; }
};
using ReplyErrorPtr = std::shared_ptr<const ReplyError>;

// One reply: a sample, an error, or (as the library may deliver) neither.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual SamplePtr ok() const = 0;
  virtual ReplyErrorPtr err() const = 0;
};
using ReplyPtr = std::shared_ptr<const Reply>;

}  // namespace vorn::zenoh
