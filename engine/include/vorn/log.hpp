// Named loggers with levels and %-style messages.
//
// A record is a logger name, a level, a %-style message and its arguments, kept apart so that the
// host can format them its own way (the Python face hands them to `logging.getLogger(name)`). Until a
// host installs its sink, records of level warning and above go to stderr, formatted by
// format_log_message. Logging never throws and is safe from any thread; callers must hold no engine
// lock while logging, since a sink may wait for the host's interpreter lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

// The levels of the host's logging, with its numbers.
enum class LogLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

// One argument of a record. An error travels as itself, so that the host can show its own object.
using LogArg = std::variant<std::string, std::int64_t, double, bool, std::exception_ptr>;

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const std::string& logger, LogLevel level, const std::string& message,
                     const std::vector<LogArg>& args) noexcept = 0;
  // A record about a caught error, which the host shows with its traceback (Python: exc_info); a
  // sink without tracebacks writes the record alone.
  virtual void write_with_error(const std::string& logger, LogLevel level, const std::string& message,
                                const std::vector<LogArg>& args, const std::exception_ptr& error) noexcept {
    (void)error;
    write(logger, level, message, args);
  }
};

// Installs `sink`; null puts the stderr fallback back.
void set_log_sink(std::shared_ptr<LogSink> sink);

// Formats a record as the host's %-operator would for the conversions the engine uses: %s (plain
// text; an error's text), %r (text in quotes), %d and %i (integers), %f, %% and %-free text. An
// unknown conversion or a missing argument is kept as written.
std::string format_log_message(std::string_view message, const std::vector<LogArg>& args);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // `error`, when given, is shown with its traceback (see LogSink::write_with_error).
  void log(LogLevel level, std::string message, std::vector<LogArg> args = {},
           const std::exception_ptr& error = nullptr) const noexcept;

  template <class... Args>
  void debug(std::string message, Args&&... args) const noexcept {
    emit(LogLevel::kDebug, std::move(message), std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(std::string message, Args&&... args) const noexcept {
    emit(LogLevel::kInfo, std::move(message), std::forward<Args>(args)...);
  }
  template <class... Args>
  void warning(std::string message, Args&&... args) const noexcept {
    emit(LogLevel::kWarning, std::move(message), std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(std::string message, Args&&... args) const noexcept {
    emit(LogLevel::kError, std::move(message), std::forward<Args>(args)...);
  }
  // An error-level record about the caught `error`, shown with its traceback.
  template <class... Args>
  void exception(const std::exception_ptr& error, std::string message, Args&&... args) const noexcept {
    emit_with(error, LogLevel::kError, std::move(message), std::forward<Args>(args)...);
  }

 private:
  template <class T>
  static LogArg arg(T&& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::same_as<D, bool> || std::same_as<D, std::exception_ptr>) {
      return LogArg(std::forward<T>(value));
    } else if constexpr (std::integral<D>) {
      return LogArg(static_cast<std::int64_t>(value));
    } else if constexpr (std::floating_point<D>) {
      return LogArg(static_cast<double>(value));
    } else {
      return LogArg(std::string(std::forward<T>(value)));
    }
  }

  template <class... Args>
  void emit(LogLevel level, std::string message, Args&&... args) const noexcept {
    emit_with(nullptr, level, std::move(message), std::forward<Args>(args)...);
  }

  template <class... Args>
  void emit_with(const std::exception_ptr& error, LogLevel level, std::string message, Args&&... args) const noexcept {
    try {
      std::vector<LogArg> list;
      list.reserve(sizeof...(Args));
      (list.push_back(arg(std::forward<Args>(args))), ...);
      log(level, std::move(message), std::move(list), error);
    } catch (...) {  // out of memory: the record is lost, the caller goes on
    }
  }

  std::string name_;
};

}  // namespace vorn
