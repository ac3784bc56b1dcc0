/*
 * Checks how a thrown exception becomes a host type name and a text. One test throws each row of a
 * table and describes the error while it is being handled; the other installs a classifier that
 * renames one error type and describes stored exceptions with and without it. The classifier is
 * shared state, so it has to be taken away again.
 */
#include "vorn/error_info.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "vorn/error.hpp"
#include "vorn/execution.hpp"

namespace {

struct Case {
  std::function<void()> raise;
  const char* type_name;
  const char* text;
};

TEST(ErrorInfo, EngineAndStandardErrorsAreOrdinaryUnderTheirHostNames) {
  const Case cases[] = {
      {[] { throw vorn::ValueError("bad value"); }, "ValueError", "bad value"},
      {[] { throw vorn::TypeError("bad type"); }, "TypeError", "bad type"},
      {[] { throw vorn::ImportError("no numpy"); }, "ImportError", "no numpy"},
      {[] { throw vorn::RuntimeError(""); }, "RuntimeError", ""},
      {[] { throw vorn::PeriodicExecutionStopTimeoutError("late"); }, "RuntimeError", "late"},
      {[] { throw std::bad_alloc(); }, "MemoryError", "std::bad_alloc"},
      {[] { throw std::out_of_range("far"); }, "IndexError", "far"},
      {[] { throw std::invalid_argument("arg"); }, "ValueError", "arg"},
      {[] { throw std::overflow_error("big"); }, "OverflowError", "big"},
      {[] { throw std::logic_error("logic"); }, "RuntimeError", "logic"},
      {[] { throw 42; }, "RuntimeError", "Caught an unknown exception!"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (...) {
      // This reads the exception now being handled, so it must stay inside the handler. Even the
      // thrown int, which has no what(), gets a name and a fixed text.
      vorn::ErrorInfo info = vorn::describe_current_error();
      EXPECT_TRUE(info.ordinary) << c.type_name;
      EXPECT_EQ(info.type_name, c.type_name);
      EXPECT_EQ(info.text, c.text);
    }
  }
}

TEST(ErrorInfo, TheInstalledClassifierComesFirst) {
  struct Renamer final : vorn::ErrorClassifier {
    std::optional<vorn::ErrorInfo> describe(const std::exception_ptr& error) const noexcept override {
      try {
        std::rethrow_exception(error);
      } catch (const vorn::ValueError& e) {
        return vorn::ErrorInfo{true, "PayloadValidationError", e.what()};
      } catch (...) {
        // An empty result hands the error back to the built-in naming, which is why the TypeError
        // below keeps its name.
        return std::nullopt;
      }
    }
  };
  vorn::set_error_classifier(std::make_shared<Renamer>());
  auto renamed = vorn::describe_error(std::make_exception_ptr(vorn::ValueError("boom")));
  auto native = vorn::describe_error(std::make_exception_ptr(vorn::TypeError("kept")));
  // Reset before the checks: the last one expects the native name for the same ValueError.
  vorn::set_error_classifier(nullptr);
  EXPECT_EQ(renamed.type_name, "PayloadValidationError");
  EXPECT_EQ(native.type_name, "TypeError");
  EXPECT_EQ(vorn::describe_error(std::make_exception_ptr(vorn::ValueError("boom"))).type_name, "ValueError");
}

}  // namespace
