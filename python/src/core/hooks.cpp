/*
 * Supplies the engine with threads, error descriptions and log output by way of the Python
 * interpreter. install_host_hooks hands over one object for each of the three, and the engine
 * calls them from then on. Methods that touch Python first check that the interpreter is alive and
 * then take the GIL, so a call during shutdown is refused, dropped or given a fixed answer. The
 * text helpers at the end take no lock themselves and need the caller to hold the GIL.
 */
#include "hooks.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "interpreter.hpp"
#include "units.hpp"
#include "vorn/error.hpp"
#include "vorn/error_info.hpp"
#include "vorn/log.hpp"
#include "vorn/thread.hpp"

namespace vorn::py {
namespace {

using namespace pybind11::literals;

// ---- threads ----

// What the interpreter itself does with a thread that wants it back after finalization began: the
// thread never returns into it, and the process ends around it.
[[noreturn]] void park_forever() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Shared by the thread handle and the running body, so it outlives whichever ends first. Until the
// body stores its id, the default value equals no running thread.
struct ThreadIdentity {
  std::atomic<std::thread::id> id{};  // written by the thread itself before its body runs
};

class PythonThread final : public vorn::Thread {
 public:
  PythonThread(pyb::object thread, std::shared_ptr<ThreadIdentity> identity)
      : thread_(hold(std::move(thread))), identity_(std::move(identity)) {}

  bool join(std::optional<std::chrono::nanoseconds> timeout) override {
    // With the interpreter gone there is nothing left to wait on, so the thread counts as ended,
    // in line with is_alive.
    if (!interpreter_alive()) return true;
    pyb::gil_scoped_acquire gil;
    pyb::handle thread = held(thread_);
    if (!timeout) {
      thread.attr("join")();  // waits without the interpreter lock
      return true;
    }
    // Python refuses waits beyond threading.TIMEOUT_MAX: wait in slices of at most an hour.
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    // Saturates instead of adding, since start plus a huge timeout would overflow the clock's
    // range.
    auto deadline = *timeout >= clock::time_point::max() - start ? clock::time_point::max() : start + *timeout;
    while (true) {
      auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
      // A timeout of 90 minutes waits one hour and then about 30 minutes. A zero or negative
      // remainder becomes a wait of 0 seconds, so even an expired timeout checks the thread once.
      auto slice = std::clamp<std::chrono::nanoseconds>(remaining, std::chrono::nanoseconds(0), std::chrono::hours(1));
      thread.attr("join")(static_cast<double>(slice.count()) / 1e9);
      // Python's join returns None whether or not it timed out, so only is_alive tells the two
      // apart.
      if (!thread.attr("is_alive")().cast<bool>()) return true;
      if (clock::now() >= deadline) return false;
    }
  }

  bool is_alive() const override {
    if (!interpreter_alive()) return false;
    pyb::gil_scoped_acquire gil;
    return held(thread_).attr("is_alive")().cast<bool>();
  }

  // Reads only the atomic, so it needs neither the GIL nor a live interpreter. The thread stores
  // its id before running the body, so code in the body gets the right answer.
  bool is_current() const noexcept override { return identity_->id.load() == std::this_thread::get_id(); }

 private:
  std::shared_ptr<const void> thread_;
  std::shared_ptr<ThreadIdentity> identity_;
};

class PythonThreadFactory final : public vorn::ThreadFactory {
 public:
  std::shared_ptr<vorn::Thread> start(const vorn::ThreadOptions& options, std::function<void()> body) override {
    if (!interpreter_alive()) throw vorn::RuntimeError("can't create new thread at interpreter shutdown");
    pyb::gil_scoped_acquire gil;
    auto identity = std::make_shared<ThreadIdentity>();
    // Shared ownership lets the target, whose captures are const, still move the body out.
    auto task = std::make_shared<std::function<void()>>(std::move(body));
    pyb::cpp_function target([identity, task] {
      identity->id.store(std::this_thread::get_id());
      // Taken out of the shared slot so that the Python thread object cannot keep the body's
      // captures alive after the run.
      std::function<void()> run = std::move(*task);
      // No RAII release here: at interpreter shutdown taking the lock back ends the thread by unwinding
      // it, which must never happen inside a destructor.
      PyThreadState* state = PyEval_SaveThread();
      std::exception_ptr escaped;
      try {
        run();
      } catch (abi::__forced_unwind&) {
        // glibc ends a thread by unwinding it with this exception; swallowing it in the handler
        // below would abort the process.
        throw;
      } catch (...) {
        // Kept until the GIL is held again, because pybind11 needs the lock to turn it into a
        // Python error.
        escaped = std::current_exception();
      }
      run = nullptr;  // what the body owns goes before the thread counts as ended
      if (!interpreter_alive()) park_forever();
      PyEval_RestoreThread(state);
      if (escaped) std::rethrow_exception(escaped);
    });
    // None makes threading.Thread inherit the daemon flag from the thread that creates it.
    pyb::object daemon = pyb::none();
    if (options.daemon != vorn::Daemon::kInherit) daemon = pyb::bool_(options.daemon == vorn::Daemon::kYes);
    pyb::object thread = pyb::module_::import("threading")
                             .attr("Thread")("target"_a = target, "name"_a = py_text(options.name),
                                             "daemon"_a = daemon);
    thread.attr("start")();
    return std::make_shared<PythonThread>(std::move(thread), std::move(identity));
  }
};

// ---- errors ----

std::string text_of(pyb::handle value) {
  PyObject* text = PyObject_Str(value.ptr());
  if (text == nullptr) {
    // str() may run Python code that raises; that error is dropped, so describing one failure does
    // not leave a second one pending.
    PyErr_Clear();
    return "<exception str() failed>";
  }
  std::string out = utf8(text);
  Py_DECREF(text);
  return out;
}

class PythonErrorClassifier final : public vorn::ErrorClassifier {
 public:
  std::optional<vorn::ErrorInfo> describe(const std::exception_ptr& error) const noexcept override {
    try {
      std::rethrow_exception(error);
    } catch (pyb::error_already_set& e) {
      // The value cannot be read without an interpreter, so a generic ordinary error is reported.
      if (!interpreter_alive()) return vorn::ErrorInfo{true, "Exception", ""};
      try {
        pyb::gil_scoped_acquire gil;
        pyb::error_scope keep;  // leaves any pending error of the caller alone
        pyb::handle value = e.value();
        vorn::ErrorInfo info;
        // False for KeyboardInterrupt and SystemExit, which derive from BaseException only. A
        // failed check returns -1 and also counts as not ordinary.
        info.ordinary = PyObject_IsInstance(value.ptr(), PyExc_Exception) == 1;
        info.type_name = utf8(pyb::type::handle_of(value).attr("__name__"));
        info.text = text_of(value);
        return info;
      } catch (...) {
        return vorn::ErrorInfo{true, "Exception", ""};
      }
    } catch (const vorn::Error& e) {
      // Named and shown as the object the error becomes in Python (a contract error becomes the
      // data-model library's validation error).
      if (interpreter_alive()) {
        try {
          pyb::gil_scoped_acquire gil;
          pyb::error_scope keep;
          pyb::object object = python_exception(e);
          return vorn::ErrorInfo{true, utf8(pyb::type::handle_of(object).attr("__name__")), text_of(object)};
        } catch (...) {
        }
      }
      // Reached when the interpreter is gone or building the object failed; the name then comes
      // from the translation table alone.
      return vorn::ErrorInfo{true, python_class_name(e), e.what()};
    } catch (...) {
      // Neither a Python nor an engine error: the empty result leaves the description to the
      // caller.
      return std::nullopt;
    }
  }
};

// ---- logging ----

class PythonLogSink final : public vorn::LogSink {
 public:
  void write(const std::string& logger, vorn::LogLevel level, const std::string& message,
             const std::vector<vorn::LogArg>& args) noexcept override {
    write_with_error(logger, level, message, args, nullptr);
  }

  void write_with_error(const std::string& logger, vorn::LogLevel level, const std::string& message,
                        const std::vector<vorn::LogArg>& args, const std::exception_ptr& error) noexcept override {
    if (!interpreter_alive()) return;
    pyb::gil_scoped_acquire gil;
    // Declared after the GIL guard and so destroyed before it, which restores the caller's pending
    // error while the lock is still held.
    pyb::error_scope keep;
    try {
      pyb::object log = pyb::module_::import("logging").attr("getLogger")(py_text(logger));
      // The number goes to logging unchanged, so the enum's values act directly as logging levels.
      int number = static_cast<int>(level);
      // Tested before the arguments are converted, which spares that work for a disabled level.
      if (!log.attr("isEnabledFor")(number).cast<bool>()) return;
      pyb::tuple values(args.size());
      for (std::size_t i = 0; i < args.size(); ++i) values[i] = convert(args[i]);
      if (error) {
        // Message and arguments go separately, so logging does the formatting. A record with an
        // error also gets the exception object, traceback included.
        log.attr("log")(number, py_text(message), *values, "exc_info"_a = python_error(error));
      } else {
        log.attr("log")(number, py_text(message), *values);
      }
    } catch (pyb::error_already_set& e) {
      // Nothing may leave a noexcept function, so a failure in logging goes to Python's unraisable
      // hook.
      e.discard_as_unraisable("vorn_node log record");
    } catch (...) {
    }
  }

 private:
  // Keeps each argument's Python type, so format codes such as %d work. An exception argument
  // becomes its exception object.
  static pyb::object convert(const vorn::LogArg& arg) {
    struct Visitor {
      pyb::object operator()(const std::string& s) const { return py_text(s); }
      pyb::object operator()(std::int64_t v) const { return pyb::int_(v); }
      pyb::object operator()(double v) const { return pyb::float_(v); }
      pyb::object operator()(bool v) const { return pyb::bool_(v); }
      pyb::object operator()(const std::exception_ptr& e) const { return python_error(e); }
    };
    return std::visit(Visitor{}, arg);
  }
};

}  // namespace

void install_host_hooks() {
  vorn::set_thread_factory(std::make_shared<PythonThreadFactory>());
  vorn::set_error_classifier(std::make_shared<PythonErrorClassifier>());
  vorn::set_log_sink(std::make_shared<PythonLogSink>());
}

std::string utf8(pyb::handle text) {
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so it is copied. The explicit size preserves embedded
  // null characters.
  if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();  // lone surrogates (or no str: refused below as the encoder refuses it)
  // Encodes a lone U+D800, for example, as the bytes ED A0 80, which py_text turns back into the
  // same character.
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (bytes == nullptr) throw pyb::error_already_set();
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// Throws on bytes that are not valid UTF-8 apart from encoded surrogates, without substituting
// characters.
pyb::str py_text(std::string_view text) {
  PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (str == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::str>(str);
}

}  // namespace vorn::py
