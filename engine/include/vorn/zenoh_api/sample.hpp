// A received data unit: from a subscriber, or the successful result of a reply.
#pragma once

#include <memory>
#include <string>

#include "vorn/zenoh_api/bytes.hpp"
#include "vorn/zenoh_api/encoding.hpp"

namespace vorn::zenoh {

enum class SampleKind { put, del };

// Immutable; holding it keeps its payload and attachment alive. Safe to read from any thread.
class Sample {
 public:
  virtual ~Sample() = default;
  virtual std::string key_expr() const = 0;
  virtual SampleKind kind() const = 0;
  virtual Encoding encoding() const = 0;
  // Whether the encoding is `expected`; an implementation may answer without making the text.
  virtual bool has_encoding(const Encoding& expected) const { return encoding() == expected; }
  // Never null.
  virtual ZBytesPtr payload() const = 0;
  // Null when the sample carries no attachment.
  virtual ZBytesPtr attachment() const = 0;
};
using SamplePtr = std::shared_ptr<const Sample>;

}  // namespace vorn::zenoh
