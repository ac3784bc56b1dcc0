/*
 * Turns a caught exception into a type name, a text and a flag telling ordinary errors from a host
 * shutdown. describe_error first asks a classifier that can be installed for the whole process,
 * and falls back to a fixed list of C++ types when there is none or it gives no answer.
 */
#include "vorn/error_info.hpp"

#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "vorn/error.hpp"

namespace vorn {
namespace {

std::mutex& classifier_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold classifier_mutex while using the returned reference.
std::shared_ptr<const ErrorClassifier>& installed() {
  static auto* classifier = new std::shared_ptr<const ErrorClassifier>();  // outlives static destruction
  return *classifier;
}

// The generic families, and the standard exceptions under the names the host gives them when they
// cross into it.
ErrorInfo describe_natively(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the stored exception's type is found. The first matching handler wins, so
    // derived types must stand before their bases: with std::exception moved up, a
    // std::out_of_range would become RuntimeError instead of IndexError.
    std::rethrow_exception(error);
  } catch (const HostShutdown& e) {
    // The only result marked as not ordinary; a periodic loop rethrows it instead of reporting a
    // fault.
    return {false, "HostShutdown", e.what()};
  } catch (const ImportError& e) {
    return {true, "ImportError", e.what()};
  } catch (const TypeError& e) {
    return {true, "TypeError", e.what()};
  } catch (const ValueError& e) {
    return {true, "ValueError", e.what()};
  } catch (const RuntimeError& e) {
    return {true, "RuntimeError", e.what()};
  } catch (const Error& e) {
    return {true, "RuntimeError", e.what()};
  } catch (const std::bad_alloc& e) {
    return {true, "MemoryError", e.what()};
  } catch (const std::out_of_range& e) {
    return {true, "IndexError", e.what()};
  } catch (const std::overflow_error& e) {
    return {true, "OverflowError", e.what()};
  } catch (const std::invalid_argument& e) {
    return {true, "ValueError", e.what()};
  } catch (const std::length_error& e) {
    return {true, "ValueError", e.what()};
  } catch (const std::domain_error& e) {
    return {true, "ValueError", e.what()};
  } catch (const std::range_error& e) {
    return {true, "ValueError", e.what()};
  } catch (const std::exception& e) {
    return {true, "RuntimeError", e.what()};
  } catch (...) {
    return {true, "RuntimeError", "Caught an unknown exception!"};
  }
}

}  // namespace

ErrorInfo describe_error(const std::exception_ptr& error) noexcept {
  if (!error) return {true, "RuntimeError", ""};
  std::shared_ptr<const ErrorClassifier> classifier;
  {
    // The pointer is copied under the lock and used after its release. A replaced classifier thus
    // stays alive until its call returns, and a classifier may itself call set_error_classifier
    // without a deadlock.
    std::lock_guard lock(classifier_mutex());
    classifier = installed();
  }
  try {
    if (classifier) {
      if (auto info = classifier->describe(error)) return std::move(*info);
    }
    return describe_natively(error);
  } catch (...) {  // out of memory while copying a text
    return {true, "MemoryError", ""};
  }
}

// A null pointer removes the classifier and leaves only the built-in list.
void set_error_classifier(std::shared_ptr<const ErrorClassifier> classifier) {
  std::lock_guard lock(classifier_mutex());
  installed() = std::move(classifier);
}

}  // namespace vorn
