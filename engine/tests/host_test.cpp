/*
 * Checks how connection settings are validated, kept as given and turned into session settings. A
 * rejection is compared by its exact text, with an empty string standing for acceptance. The same
 * fixed settings exist in three forms: one JSON document, a flat list of key paths with JSON
 * values, and a list split into defaults and overrides. The last tests compare the flat list with
 * both of the others, so a setting changed in one form has to change in all three.
 */
#include "vorn/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/json.hpp"

#include "vorn/error.hpp"

namespace {

using vorn::NodeConnectionConfig;

// Folds both outcomes into one string so that a table row needs a single comparison: the error
// text, or "" when make() returns. Only ValueError is caught, so another exception type escapes
// and fails the test.
std::string refusal(const std::string& endpoint, std::int64_t status, std::int64_t control, std::int64_t data) {
  try {
    NodeConnectionConfig::make(endpoint, status, control, data);
  } catch (const vorn::ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(ConnectionSettings, TheFirstBadFieldInOrderIsReported) {
  struct Case {
    std::string endpoint;
    std::int64_t status, control, data;
    const char* error;
  };
  // Rows with several bad fields fix the order of the checks: endpoint, then period, then control
  // capacity, then data capacity. With "x", 0, 0, 0 the period is reported although both
  // capacities are bad too. One is the smallest number accepted.
  const Case cases[] = {
      {"tcp/10.0.0.1:7447", 250, 16, 16, ""},
      {"tcp/10.0.0.1:7447", 1, 1, 1, ""},
      {"", 250, 16, 16, "vorn_endpoint must be a non-empty string"},
      {" \t\r\n", 0, 0, 0, "vorn_endpoint must be a non-empty string"},
      {"\xc2\xa0\xe3\x80\x80\xe2\x80\xa8", 250, 16, 16, "vorn_endpoint must be a non-empty string"},  // NBSP, ideographic, line separator
      {"\x1c\x1f", 250, 16, 16, "vorn_endpoint must be a non-empty string"},
      {"\xe2\x80\x8b", 250, 16, 16, ""},  // a zero-width space is not white space
      {"x", 0, 0, 0, "status_period_ms must be a positive integer"},
      {"x", -5, 16, 16, "status_period_ms must be a positive integer"},
      {"x", 250, 0, 0, "control_request_capacity must be a positive integer"},
      {"x", 250, 16, 0, "data_request_capacity must be a positive integer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(c.endpoint, c.status, c.control, c.data), c.error) << c.endpoint << " " << c.status;
}

TEST(ConnectionSettings, EndpointIsKeptAsGivenAndPeriodIsARealDivision) {
  auto config = NodeConnectionConfig::make("  tcp/10.0.0.1:7447 ", 1);
  // White space matters only to the emptiness check; the stored endpoint is not trimmed.
  EXPECT_EQ(config.vorn_endpoint, "  tcp/10.0.0.1:7447 ");
  // One millisecond divided as integers would give 0 seconds, so this input shows the difference.
  EXPECT_DOUBLE_EQ(config.status_period_s(), 0.001);
  // With the period left out, the default of 250 ms applies.
  EXPECT_DOUBLE_EQ(NodeConnectionConfig::make("x").status_period_s(), 0.25);
  EXPECT_EQ(config, NodeConnectionConfig::make("  tcp/10.0.0.1:7447 ", 1));
}

TEST(ConnectionSettings, SessionConfigurationHoldsTheFiveSettingsAndTheEndpointOnce) {
  // Comparing the whole string also fixes the member order and the spaces after colons and commas.
  EXPECT_EQ(vorn::connect_config_json(" tcp/10.0.0.1:7447 "),
            "{\"mode\": \"peer\", \"transport\": {\"shared_memory\": {\"transport_optimization\": "
            "{\"enabled\": false}}}, \"connect\": {\"endpoints\": [\" tcp/10.0.0.1:7447 \"]}, "
            "\"scouting\": {\"multicast\": {\"enabled\": false}, \"gossip\": {\"enabled\": true}}}");
}

TEST(ConnectionSettings, EndpointTextIsEscapedAsTheStandardWriterDoes) {
  struct Case {
    std::string endpoint;
    const char* json;
  };
  // UTF-8 goes in and pure ASCII comes out. For the emoji U+1F600, subtracting 0x10000 leaves
  // 0xF600; its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f\x01\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u007f\""},
      {"caf\xc3\xa9", "\"caf\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},    // outside the basic plane: a surrogate pair
      {"\xed\xa0\x80", "\"\\ud800\""},              // a lone surrogate passes through
      {"\xff", "\"\\ufffd\""},                      // a malformed byte
  };
  for (const auto& c : cases) {
    std::string json = vorn::connect_config_json(c.endpoint);
    // The brackets are part of the searched text, so the escaped endpoint must be the only element
    // of the list.
    EXPECT_NE(json.find(std::string("\"endpoints\": [") + c.json + "]"), std::string::npos) << json;
  }
}

TEST(ConnectionSettings, ZenohSettingsComeFromAFileOrATextNotBoth) {
  auto config = NodeConnectionConfig::make("x", 250, 16, 16, "/etc/node.json5");
  EXPECT_EQ(config.zenoh_config_file, "/etc/node.json5");
  EXPECT_EQ(config.zenoh_config, std::nullopt);
  // Equality takes the configuration file into account, not just the endpoint and the numbers.
  EXPECT_NE(config, NodeConnectionConfig::make("x"));
  EXPECT_EQ(NodeConnectionConfig::make("x", 250, 16, 16, std::nullopt, "{}").zenoh_config, "{}");
  try {
    NodeConnectionConfig::make("x", 250, 16, 16, "/etc/node.json5", "{}");
    ADD_FAILURE() << "both accepted";
  } catch (const vorn::ValueError& e) {
    EXPECT_STREQ(e.what(), "zenoh_config_file and zenoh_config cannot both be given");
  }
  // The fields before them are checked first.
  EXPECT_EQ(refusal("x", 0, 16, 16), "status_period_ms must be a positive integer");
}

TEST(SessionSettings, TheBaseIsTheFileOrTheTextAndNothingElse) {
  using Base = vorn::zenoh::SessionConfig::Base;
  struct Case {
    std::optional<std::string> file, text;
    Base base;
    std::string source, origin;
  };
  // The source is the path or the text itself, while the origin names the setting it came from. A
  // path holding an apostrophe is shown in double quotes. The base depends on which option is
  // present, not on its content.
  const Case cases[] = {
      {"/a.json5", std::nullopt, Base::file, "/a.json5", "zenoh_config_file '/a.json5'"},
      {std::nullopt, "{mode: 'peer'}", Base::json5, "{mode: 'peer'}", "zenoh_config"},
      {std::nullopt, "", Base::json5, "", "zenoh_config"},  // given, though empty
      {std::nullopt, std::nullopt, Base::defaults, "", ""},
      {"it's.json5", std::nullopt, Base::file, "it's.json5", "zenoh_config_file \"it's.json5\""},
  };
  for (const Case& c : cases) {
    const auto connection = NodeConnectionConfig::make("tcp/127.0.0.1:7447", 250, 16, 16, c.file, c.text);
    const vorn::zenoh::SessionConfig config = vorn::node_session_config(connection);
    EXPECT_EQ(config.base, c.base) << c.origin;
    EXPECT_EQ(config.source, c.source) << c.origin;
    EXPECT_EQ(config.origin, c.origin);
  }
}

// The application's settings may choose the topology (mode, where to connect, gossip); the kit keeps
// multicast scouting and the shared-memory transport optimisation off whatever they say.
TEST(SessionSettings, TheTopologySettingsYieldToTheApplicationsAndTheOthersWin) {
  const auto endpoint = "tcp/127.0.0.1:7447";
  const vorn::zenoh::SessionConfig config =
      vorn::node_session_config(NodeConnectionConfig::make(endpoint, 250, 16, 16, std::nullopt, "{}"));
  using Settings = std::vector<std::pair<std::string, std::string>>;
  // Each value is JSON text, not a bare string: the mode carries its own quotes and the endpoint
  // sits in an array.
  EXPECT_EQ(config.defaults, (Settings{{"mode", "\"peer\""},
                                       {"connect/endpoints", "[\"tcp/127.0.0.1:7447\"]"},
                                       {"scouting/gossip/enabled", "true"}}));
  EXPECT_EQ(config.overrides, (Settings{{"transport/shared_memory/transport_optimization/enabled", "false"},
                                        {"scouting/multicast/enabled", "false"}}));
  // Giving no file or text yields the same defaults as giving "{}".
  EXPECT_EQ(vorn::node_session_config(NodeConnectionConfig::make(endpoint)).defaults, config.defaults);
  // Three defaults and two overrides must make up the five fixed settings. Both lists are sorted
  // because only their content has to agree, and a setting present in both halves would show up as
  // an extra entry.
  Settings both = config.defaults;
  both.insert(both.end(), config.overrides.begin(), config.overrides.end());
  Settings fixed = vorn::fixed_session_settings(endpoint);
  std::sort(both.begin(), both.end());
  std::sort(fixed.begin(), fixed.end());
  EXPECT_EQ(both, fixed);
}

// The fixed settings set one by one over Zenoh's defaults are the five of the session configuration
// the kit writes whole: each key path leads there to the same value, and there is nothing else.
TEST(SessionSettings, TheFixedSettingsAreTheFiveOfTheSessionConfiguration) {
  const std::string endpoint = " tcp/10.0.0.1:7447 \xc3\xa9";
  const vorn::JsonValue whole = vorn::json::read(vorn::connect_config_json(endpoint));
  std::size_t leaves = 0;
  // A lambda cannot name itself, so it receives itself as an argument in order to recurse. Only
  // objects are descended into; an array counts as one leaf, which matches connect/endpoints being
  // a single setting.
  const auto count = [&](const auto& self, const vorn::JsonValue& value) -> void {
    if (const auto* object = std::get_if<vorn::JsonObject>(&value.value)) {
      for (const auto& [key, member] : object->members) self(self, member);
    } else {
      ++leaves;
    }
  };
  count(count, whole);
  const auto fixed = vorn::fixed_session_settings(endpoint);
  // Equal counts, together with every path being found below, rule out a setting that appears only
  // in the whole document.
  EXPECT_EQ(fixed.size(), leaves);
  for (const auto& [path, value] : fixed) {
    const vorn::JsonValue* at = &whole;
    for (std::size_t start = 0; at != nullptr && start <= path.size();) {
      // On the last segment find() returns npos, which min() cuts to the path's length. For "mode"
      // the end is 4 and the next start is 5, beyond the size, so the loop stops.
      const std::size_t end = std::min(path.find('/', start), path.size());
      const auto* object = std::get_if<vorn::JsonObject>(&at->value);
      // A missing member or a non-object on the way gives null, which ends the loop and fails the
      // assertion after it.
      at = object ? object->find(path.substr(start, end - start)) : nullptr;
      start = end + 1;
    }
    ASSERT_NE(at, nullptr) << path;
    // Both sides are compared as parsed values, so differences in spacing or escaping do not
    // count.
    EXPECT_EQ(*at, vorn::json::read(value)) << path;
  }
}

}  // namespace
