// Small helpers the engine tests share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vorn/log.hpp"

namespace vorn::test {

// The full text of an error: its message() where it has one (it may hold bytes what() stops at).
template <class E>
std::string text_of(const E& e) {
  if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else {
    return e.what();
  }
}

// The text of the E that `call` throws, "" when it throws nothing, and "<other error> ..." when it
// throws something else, so a wrong type never passes for the right one.
template <class E = std::exception, class F>
std::string error_text(F&& call) {
  try {
    try {
      call();
    } catch (const E& e) {
      return text_of(e);
    }
  } catch (const std::exception& e) {
    return std::string("<other error> ") + e.what();
  }
  return "";
}

// Checks that `call` throws an E with exactly the text `expected`.
template <class E, class F>
void expect_error(F&& call, const std::string& expected) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << expected;
  } catch (const E& e) {
    EXPECT_EQ(text_of(e), expected);
  }
}

// The records of warning level and above written while it lives, as "<logger>|<formatted text>".
class Warnings {
 public:
  Warnings() : sink_(std::make_shared<Sink>()) { vorn::set_log_sink(sink_); }
  ~Warnings() { vorn::set_log_sink(nullptr); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  std::vector<std::string> taken() {
    std::lock_guard lock(sink_->mutex);
    return std::exchange(sink_->records, {});
  }

 private:
  struct Sink final : vorn::LogSink {
    std::mutex mutex;
    std::vector<std::string> records;
    void write(const std::string& logger, vorn::LogLevel level, const std::string& message,
               const std::vector<vorn::LogArg>& args) noexcept override {
      if (level < vorn::LogLevel::kWarning) return;
      std::lock_guard lock(mutex);
      records.push_back(logger + "|" + vorn::format_log_message(message, args));
    }
  };
  std::shared_ptr<Sink> sink_;
};

// Bytes as spaced lowercase hex pairs: "0a ff".
inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Waits (briefly: about two seconds) until `done` holds.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// A one-shot gate a step, receiver or handler can wait on until the test lets it go.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vorn::test
