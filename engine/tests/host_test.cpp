#include "vorn/host.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn/error.hpp"

namespace {

using vorn::NodeConnectionConfig;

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
  EXPECT_EQ(config.vorn_endpoint, "  tcp/10.0.0.1:7447 ");
  EXPECT_DOUBLE_EQ(config.status_period_s(), 0.001);
  EXPECT_DOUBLE_EQ(NodeConnectionConfig::make("x").status_period_s(), 0.25);
  EXPECT_EQ(config, NodeConnectionConfig::make("  tcp/10.0.0.1:7447 ", 1));
}

TEST(ConnectionSettings, SessionConfigurationHoldsTheFiveSettingsAndTheEndpointOnce) {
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
    EXPECT_NE(json.find(std::string("\"endpoints\": [") + c.json + "]"), std::string::npos) << json;
  }
}

}  // namespace
