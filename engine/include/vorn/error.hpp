// Errors of the kit engine.
//
// The engine reports failures as C++ exceptions of a small set of families that mirror the kinds the
// Python face raises: a value error, a type error, a runtime error. Each unit derives the classes of
// its own families from these; the Python face maps every class to its Python exception in one table.
// Every class carries one message text, which is the whole text of the error, and optionally the
// error that caused it (any exception, a host error included), which the Python face shows as the
// raised error's cause.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorn {

// Base of every error the engine raises itself.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::exception_ptr cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The wrapped error, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// A bad argument value.
class ValueError : public Error {
 public:
  using Error::Error;
};

// An argument of the wrong type.
class TypeError : public Error {
 public:
  using Error::Error;
};

// Misuse of an object's state, or a failure while operating.
class RuntimeError : public Error {
 public:
  using Error::Error;
};

// A needed optional component is missing.
class ImportError : public Error {
 public:
  using Error::Error;
};


}  // namespace vorn
