#include "vorn/zenoh_api.hpp"

#include <mutex>
#include <utility>

namespace vorn::zenoh {

Encoding::Encoding() : text_("zenoh/bytes") {}

const Encoding& Encoding::zenoh_bytes() {
  static const Encoding value("zenoh/bytes");
  return value;
}
const Encoding& Encoding::application_protobuf() {
  static const Encoding value("application/protobuf");
  return value;
}
const Encoding& Encoding::application_octet_stream() {
  static const Encoding value("application/octet-stream");
  return value;
}
const Encoding& Encoding::text_plain() {
  static const Encoding value("text/plain");
  return value;
}

namespace {

std::mutex& library_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Library>& installed() {
  static auto* library = new std::shared_ptr<Library>();  // outlives every static user
  return *library;
}

}  // namespace

std::shared_ptr<Library> library() {
  std::shared_ptr<Library> current;
  {
    std::lock_guard lock(library_mutex());
    current = installed();
  }
  if (!current) throw vorn::RuntimeError("no Zenoh library is installed");
  return current;
}

void set_library(std::shared_ptr<Library> library) {
  std::shared_ptr<Library> previous;
  {
    std::lock_guard lock(library_mutex());
    previous = std::exchange(installed(), std::move(library));
  }
}  // the previous one is dropped outside the lock

}  // namespace vorn::zenoh

namespace vorn::zenoh {

QueryablePtr Session::declare_queryable(const std::string&, QueryCallback) {
  throw ZError("this Zenoh session has no callback queryables");
}

std::shared_ptr<Library> Session::library() const { return zenoh::library(); }

}  // namespace vorn::zenoh
