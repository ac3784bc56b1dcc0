// How a payload is to be read: a MIME-like text ("application/protobuf", "text/plain;charset=x").
//
// A plain value; two encodings are equal when their texts are, as the library compares them.
#pragma once

#include <string>
#include <utility>

namespace vorn::zenoh {

class Encoding {
 public:
  // The library's default, "zenoh/bytes".
  Encoding();
  explicit Encoding(std::string text) : text_(std::move(text)) {}

  static const Encoding& zenoh_bytes();
  static const Encoding& application_protobuf();
  static const Encoding& application_octet_stream();
  static const Encoding& text_plain();

  // The library's text form.
  const std::string& to_string() const noexcept { return text_; }

  friend bool operator==(const Encoding&, const Encoding&) = default;

 private:
  std::string text_;
};

}  // namespace vorn::zenoh
