/*
 * Checks how log messages are formatted and how records reach the installed sink. A logger passes
 * the message and its arguments on separately, so each sink here calls format_log_message itself.
 * The sink is shared by the whole process, so a test that installs one has to remove it again
 * before another can rely on a clean start.
 */
#include "vorn/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/error.hpp"

namespace {

TEST(Log, FormatsLikeThePercentOperator) {
  struct Case {
    const char* message;
    std::vector<vorn::LogArg> args;
    const char* expected;
  };
  // Formatting does not throw on a mismatch: a placeholder with no argument, an unknown conversion
  // and a lone percent sign stay as written, and a spare argument is ignored. An exception pointer
  // is rendered as its message.
  const Case cases[] = {
      {"Node %r registered", {std::string("arm_1")}, "Node 'arm_1' registered"},
      {"retrying: %s", {std::make_exception_ptr(vorn::RuntimeError("gone"))}, "retrying: gone"},
      {"%d of %i, 100%%", {std::int64_t{3}, std::int64_t{-4}}, "3 of -4, 100%"},
      {"%s=%s", {std::string("x")}, "x=%s"},  // a missing argument is kept as written
      {"%q and %", {std::string("unused")}, "%q and %"},
      {"flag %s", {true}, "flag True"},
      {"quote %r", {std::string("it's")}, "quote 'it\\'s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::format_log_message(c.message, c.args), c.expected);
}

TEST(Log, RecordsGoToTheInstalledSinkUnformatted) {
  struct Capture final : vorn::LogSink {
    std::vector<std::string> records;
    void write(const std::string& logger, vorn::LogLevel level, const std::string& message,
               const std::vector<vorn::LogArg>& args) noexcept override {
      // Records the raw message beside the formatted one, which proves that the placeholders were
      // still unfilled on arrival.
      records.push_back(logger + "|" + std::to_string(static_cast<int>(level)) + "|" + message + "|" +
                        vorn::format_log_message(message, args));
    }
  };
  auto sink = std::make_shared<Capture>();
  vorn::set_log_sink(sink);
  vorn::Logger logger("vorn_node.host");
  logger.warning("Node %r waits: %s", "arm_1", std::make_exception_ptr(vorn::RuntimeError("down")));
  logger.info("Node %r registered", std::string("arm_1"));
  logger.debug("plain");
  // Uninstalled before the assertions, since a failed ASSERT returns from the test and would leave
  // the sink in place.
  vorn::set_log_sink(nullptr);
  ASSERT_EQ(sink->records.size(), 3u);
  EXPECT_EQ(sink->records[0], "vorn_node.host|30|Node %r waits: %s|Node 'arm_1' waits: down");
  EXPECT_EQ(sink->records[1], "vorn_node.host|20|Node %r registered|Node 'arm_1' registered");
  EXPECT_EQ(sink->records[2], "vorn_node.host|10|plain|plain");
}

TEST(Log, ARecordAboutAnErrorCarriesItToSinksThatShowTracebacks) {
  // Overrides both entry points: the one with an error stores it, then forwards to write() so that
  // all the records end up in one list.
  struct WithErrors final : vorn::LogSink {
    std::vector<std::string> records;
    std::exception_ptr error;
    void write(const std::string&, vorn::LogLevel, const std::string& message,
               const std::vector<vorn::LogArg>& args) noexcept override {
      records.push_back(vorn::format_log_message(message, args));
    }
    void write_with_error(const std::string& logger, vorn::LogLevel level, const std::string& message,
                          const std::vector<vorn::LogArg>& args, const std::exception_ptr& e) noexcept override {
      error = e;
      write(logger, level, message, args);
    }
  };
  struct Plain final : vorn::LogSink {  // the base's write_with_error: the record alone
    std::vector<std::string> records;
    void write(const std::string&, vorn::LogLevel level, const std::string& message,
               const std::vector<vorn::LogArg>& args) noexcept override {
      records.push_back(std::to_string(static_cast<int>(level)) + " " + vorn::format_log_message(message, args));
    }
  };
  const auto failure = std::make_exception_ptr(vorn::RuntimeError("broke"));
  auto with_errors = std::make_shared<WithErrors>();
  vorn::set_log_sink(with_errors);
  vorn::Logger("vorn_node.zenoh_control").exception(failure, "receiver failed for %r: %s", "arm_1", failure);
  vorn::Logger("vorn_node.zenoh_control").error("no error here");
  // Still the first failure after the plain error() call, so that call did not come through
  // write_with_error() with an empty pointer.
  EXPECT_EQ(with_errors->error, failure);
  EXPECT_EQ(with_errors->records, (std::vector<std::string>{"receiver failed for 'arm_1': broke", "no error here"}));
  auto plain = std::make_shared<Plain>();
  vorn::set_log_sink(plain);
  vorn::Logger("vorn_node.zenoh_control").exception(failure, "receiver failed: %s", failure);
  vorn::set_log_sink(nullptr);
  // An exception record has level 40, and a sink without its own write_with_error() still receives
  // it through write().
  EXPECT_EQ(plain->records, std::vector<std::string>{"40 receiver failed: broke"});
}

}  // namespace
