// Errors of the kit engine.
//
// The engine reports failures as C++ exceptions of a small set of families that mirror the kinds the
// Python face raises: a value error, a type error, a runtime error. Each unit derives the classes of
// its own families from these; the Python face maps every class to its Python exception in one table.
// Every class carries one message text, which is the whole text of the error.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorn {

// Base of every error the engine raises itself.
class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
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
