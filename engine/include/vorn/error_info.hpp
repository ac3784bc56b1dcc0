// What engine code may learn of an exception that it caught from application code.
//
// Callbacks hand the engine foreign exceptions (a host error travelling through C++). The engine keeps
// the exception itself as a std::exception_ptr, so that the same error can be raised again later, and
// asks describe_error whether it is an ordinary error (which the engine catches and reports) or an
// interruption or exit request (which passes through unchanged), and for its type name and text. The
// host installs a classifier for its own errors; engine errors and C++ standard exceptions are
// described natively, with the names the host's classes carry.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vorn {

struct ErrorInfo {
  bool ordinary = true;   // false for an interruption (keyboard interrupt) or an exit request
  std::string type_name;  // the unqualified name of the error's class, as the host shows it
  std::string text;       // the error's plain string form (may be empty)
};

class ErrorClassifier {
 public:
  virtual ~ErrorClassifier() = default;
  // Describes `error` when it is one of the host's (or when the host names engine errors itself);
  // nothing otherwise. May take the host's interpreter lock; never throws.
  virtual std::optional<ErrorInfo> describe(const std::exception_ptr& error) const noexcept = 0;
};

// Thrown by a host hook that can no longer run host code because the host is shutting down (its
// interpreter is finalizing). Not an ordinary error: engine loops end on it without a report.
class HostShutdown : public std::exception {
 public:
  const char* what() const noexcept override { return "the host is shutting down"; }
};

// Describes `error`: the installed classifier first, then natively. Never throws. Callers must hold
// no engine lock, since a classifier may wait for the host's interpreter lock.
ErrorInfo describe_error(const std::exception_ptr& error) noexcept;

// The same, for the exception being handled inside a catch block.
inline ErrorInfo describe_current_error() noexcept { return describe_error(std::current_exception()); }

// Installs the host's classifier; null removes it.
void set_error_classifier(std::shared_ptr<const ErrorClassifier> classifier);

}  // namespace vorn
