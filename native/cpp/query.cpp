// A received query: read, answered and released through its vz_query.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "native.hpp"

namespace vorn::zenoh::native::detail {

NativeQuery::NativeQuery(QueryHandle&& handle)
    : handle_(handle.get()),
      payload_(NativeBytes::wrap(vz_query_payload(handle_))),
      attachment_(NativeBytes::wrap(vz_query_attachment(handle_))) {
  // Ownership moves only after both wraps have succeeded: if one throws, the destructor of this
  // object doesn't run, and `handle` still owns the query and releases it.
  handle.release();
}

NativeQuery::~NativeQuery() { vz_query_drop(handle_); }

// The caller must keep the returned lock for as long as it uses `handle_`: drop() needs the mutex
// exclusively, so it can't take the handle away in the middle of a call.
std::shared_lock<std::shared_mutex> NativeQuery::held() const {
  std::shared_lock lock(mutex_);
  if (handle_ == nullptr) throw ZError("the query has been dropped");
  return lock;
}

std::string NativeQuery::key_expr() const {
  auto lock = held();
  return string_of(vz_query_key_expr(handle_));
}

std::optional<Encoding> NativeQuery::encoding() const {
  auto lock = held();
  const vz_text text = vz_query_encoding(handle_);
  // Null data means no encoding, which is kept apart from an encoding with empty text.
  if (text.data == nullptr) return std::nullopt;
  return Encoding(string_of(text));
}

ZBytesPtr NativeQuery::payload() const {
  auto lock = held();
  return payload_;
}

ZBytesPtr NativeQuery::attachment() const {
  auto lock = held();
  return attachment_;
}

void NativeQuery::reply(const std::string& key_expr, const IntoZBytes& payload, const ReplyOptions& options) {
  // A dropped query consumes nothing: it fails before the payload is prepared.
  held();
  Outgoing body(payload);
  Outgoing attachment(options.attachment);
  // The first check gave its lock back at once, so drop() may have run while the payloads were
  // prepared; this one checks again and holds through the reply.
  auto lock = held();
  check(vz_query_reply(handle_, text_of(key_expr), body.hand_over(), text_of(options.encoding),
                       attachment.hand_over()));
}

void NativeQuery::reply_err(const IntoZBytes& payload, const ReplyErrOptions& options) {
  held();
  Outgoing body(payload);
  auto lock = held();
  check(vz_query_reply_err(handle_, body.hand_over(), text_of(options.encoding)));
}

void NativeQuery::drop() {
  vz_query* handle = nullptr;
  {
    std::unique_lock lock(mutex_);
    // Later calls find null and throw, and a second drop() or the destructor can't release the
    // same handle twice.
    handle = std::exchange(handle_, nullptr);
  }
  vz_query_drop(handle);  // outside the lock: the querier may be told at once
}

}  // namespace vorn::zenoh::native::detail
