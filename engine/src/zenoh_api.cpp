/*
 * Holds the process-wide pieces around the Zenoh interface: the installed library, the standard
 * encodings, cleanup of error texts, and a record of claimed shared-memory segments. A segment is
 * claimed by comparing the process's memory maps before and after a provider is made. It is later
 * unlinked by name, one at a time or all together, and leaves the record before the unlink, so
 * each claim is used once.
 */
#include "vorn/zenoh_api.hpp"

#include <sys/mman.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::zenoh {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string without_source_locations(std::string_view text) {
  static constexpr std::string_view kAt = " at ";
  static constexpr std::string_view kRs = ".rs:";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out` or dropped
  for (std::size_t rs = text.find(kRs); rs != std::string_view::npos; rs = text.find(kRs, rs + 1)) {
    std::size_t end = rs + kRs.size();
    const std::size_t digits = end;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end == digits || end >= text.size() || text[end] != '.') continue;
    // The file name runs back to " at " without a space in it.
    std::size_t start = rs;
    while (start > copied && !is_space(text[start - 1])) --start;
    // The first test keeps " at " from reaching into text already copied or dropped, and so keeps
    // the subtraction below from wrapping.
    if (start < copied + kAt.size() || text.substr(start - kAt.size(), kAt.size()) != kAt || start == rs) continue;
    out.append(text.substr(copied, start - kAt.size() - copied));
    copied = end + 1;
    rs = end;
  }
  out.append(text.substr(copied));
  return out;
}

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
    // The caller gets its own reference, so a library replaced by set_library() lives on until its
    // current users let go.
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

// The qualification matters: a plain library() would find this member and call itself without end.
std::shared_ptr<Library> Session::library() const { return zenoh::library(); }

}  // namespace vorn::zenoh

// ---- claimed shared-memory segments ----

namespace vorn::zenoh {
namespace {

std::mutex& segments_mutex() {
  static auto* m = new std::mutex();  // outlives every static user
  return *m;
}

std::set<std::string>& live_segments() {
  static auto* names = new std::set<std::string>();
  return *names;
}

std::mutex& making_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// The Zenoh segments this process maps now: "/dev/shm/<id>.zenoh" as "/<id>.zenoh".
std::set<std::string> mapped_segments() {
  std::set<std::string> names;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  static constexpr std::string_view kDir = "/dev/shm/";
  static constexpr std::string_view kSuffix = ".zenoh";
  while (std::getline(maps, line)) {
    const std::size_t at = line.find(kDir);
    if (at == std::string::npos) continue;
    std::string_view name = std::string_view(line).substr(at + kDir.size());
    // Requires something before the suffix. It also skips files already unlinked, which the kernel
    // lists with " (deleted)" after the name.
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) continue;
    std::string entry(1, '/');
    entry.append(name);
    // A segment mapped in several parts has several lines in the maps; the set keeps its name
    // once.
    names.insert(std::move(entry));
  }
  return names;
}

}  // namespace

// Returns the provider with its segment's name, or with an empty name if not exactly one new
// segment appeared. unlink_claimed_segment() ignores an empty name, so callers can pass the result
// on unchecked.
std::pair<ShmProviderPtr, std::string> make_claimed_provider(const std::function<ShmProviderPtr()>& make) {
  // Held across both readings of the maps, so that two providers made at once here do not count
  // each other's segments as new.
  std::lock_guard making(making_mutex());
  const std::set<std::string> before = mapped_segments();
  ShmProviderPtr provider = make();
  std::vector<std::string> added;
  for (const std::string& name : mapped_segments())
    if (!before.count(name)) added.push_back(name);
  // Only a segment known for certain to be this provider's is ever unlinked.
  if (added.size() != 1) return {std::move(provider), std::string()};
  std::lock_guard lock(segments_mutex());
  live_segments().insert(added.front());
  return {std::move(provider), added.front()};
}

void unlink_claimed_segment(const std::string& name) noexcept {
  if (name.empty()) return;
  {
    std::lock_guard lock(segments_mutex());
    // The erase decides who unlinks: when several callers pass the same name, only the first finds
    // it, and names never claimed here are left alone.
    if (!live_segments().erase(name)) return;
  }
  shm_unlink(name.c_str());  // gone already (a peer's exit unlinked it): nothing to do
}

std::vector<std::string> claimed_segments() {
  std::lock_guard lock(segments_mutex());
  return {live_segments().begin(), live_segments().end()};
}

void unlink_claimed_segments() noexcept {
  std::set<std::string> names;
  {
    std::lock_guard lock(segments_mutex());
    // Empties the record in one step, so a later unlink_claimed_segment() for any of these names
    // returns without unlinking.
    names.swap(live_segments());
  }
  for (const std::string& name : names) shm_unlink(name.c_str());
}

}  // namespace vorn::zenoh
