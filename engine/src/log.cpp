/*
 * Turns printf-style log calls into text and passes them to one process-wide sink. Logger::log
 * copies the installed sink pointer under a mutex, then calls the sink with the mutex free. An
 * installed sink gets the message and its arguments unformatted. With no sink installed, a
 * fallback does its own formatting and prints to stderr.
 */
#include "vorn/log.hpp"

#include <cstdio>
#include <mutex>

#include "vorn/error_info.hpp"

namespace vorn {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<LogSink>& installed() {
  static auto* sink = new std::shared_ptr<LogSink>();  // outlives static destruction
  return *sink;
}

// The host's last resort: warnings and worse, message only.
class StderrSink final : public LogSink {
 public:
  void write(const std::string&, LogLevel level, const std::string& message,
             const std::vector<LogArg>& args) noexcept override {
    if (level < LogLevel::kWarning) return;
    // write is noexcept, so an exception from formatting, such as std::bad_alloc, would end the
    // process if it got out.
    try {
      std::string line = format_log_message(message, args);
      std::fprintf(stderr, "%s\n", line.c_str());
    } catch (...) {
    }
  }
};

std::string plain(const LogArg& arg) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buffer[64];
      // 17 significant digits are enough to read the same double back, so 0.1 prints as
      // 0.10000000000000001.
      std::snprintf(buffer, sizeof buffer, "%.17g", v);
      return buffer;
    }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const std::exception_ptr& e) const { return describe_error(e).text; }
  };
  return std::visit(Visitor{}, arg);
}

std::string quoted(const LogArg& arg) {
  if (const auto* s = std::get_if<std::string>(&arg)) {
    std::string out = "'";
    for (char c : *s) {
      // Quotes and backslashes get a backslash in front, so it's comes out as 'it\'s'.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (const auto* e = std::get_if<std::exception_ptr>(&arg)) {
    ErrorInfo info = describe_error(*e);
    return info.type_name + "('" + info.text + "')";
  }
  return plain(arg);
}

}  // namespace

void set_log_sink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sink_mutex());
  installed() = std::move(sink);
}

// With the arguments 5 and disk, "%d%% of %s" gives "5% of disk". Placeholders without an argument
// stay in the text and surplus arguments are ignored, so a mismatch does not throw.
std::string format_log_message(std::string_view message, const std::vector<LogArg>& args) {
  std::string out;
  out.reserve(message.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c != '%' || i + 1 == message.size()) {
      out += c;
      continue;
    }
    char conversion = message[i + 1];
    if (conversion == '%') {
      out += '%';
      ++i;
      continue;
    }
    bool known = conversion == 's' || conversion == 'r' || conversion == 'd' || conversion == 'i' ||
                 conversion == 'f';
    if (!known || next >= args.size()) {
      // Only the percent sign is copied here; the next round copies the character after it, so %x
      // stays %x.
      out += c;
      continue;
    }
    const LogArg& arg = args[next++];
    if (conversion == 'r') {
      out += quoted(arg);
    } else if (conversion == 'f') {
      char buffer[64];
      double v = 0;
      if (const auto* d = std::get_if<double>(&arg)) v = *d;
      else if (const auto* n = std::get_if<std::int64_t>(&arg)) v = static_cast<double>(*n);
      std::snprintf(buffer, sizeof buffer, "%f", v);
      out += buffer;
    } else {
      out += plain(arg);
    }
    ++i;
  }
  return out;
}

void Logger::log(LogLevel level, std::string message, std::vector<LogArg> args,
                 const std::exception_ptr& error) const noexcept {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    // The copy keeps the sink alive if set_log_sink replaces it during the write, and a sink that
    // logs does not deadlock on this mutex.
    sink = installed();
  }
  if (!sink) {
    static StderrSink fallback;
    fallback.write(name_, level, message, args);
    return;
  }
  if (error) {
    sink->write_with_error(name_, level, message, args, error);
  } else {
    sink->write(name_, level, message, args);
  }
}

}  // namespace vorn
