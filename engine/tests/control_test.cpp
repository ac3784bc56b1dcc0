/*
 * Checks the control plane from the bytes up to the handler. The first tests call the encoders and
 * decoders directly, comparing exact bytes, round trips and the text of each refusal. The handler
 * tests then build a Fixture holding a node, its runtime and counters, send serialized requests
 * through NodeControlHandler, and read both the reply and the state left behind. An executor
 * passed to the handler decides where an operation runs: on the caller's thread, through a
 * CooperativeControlQueue, or later. The last test feeds damaged messages to the decoders. The
 * error classifier is global to the process, so the one test that sets it must also clear it.
 */
#include "vorn/control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "vorn/control_queue.hpp"
#include "vorn/error_info.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "support.hpp"

namespace vorn::control {
namespace {

using vorn::test::error_text;
using vorn::test::hex;

// Runs the call and returns the detail of the protocol error it throws, after checking that code
// and message agree with that detail. An exception of another type is not caught here and fails
// the calling test. If nothing is thrown, the failure is recorded with ADD_FAILURE, because FAIL
// returns void and cannot be used in a function that returns a string; the caller's comparison
// then still runs against an empty string.
template <class F>
std::string protocol_error(F&& call) {
  try {
    call();
  } catch (const ControlPlaneProtocolError& error) {
    EXPECT_EQ(error.code(), "control_protocol_error");
    EXPECT_EQ(error.message(), "control_protocol_error: " + error.detail());
    return error.detail();
  }
  ADD_FAILURE() << "no protocol error";
  return {};
}

// ---- vocabulary ----

TEST(ControlTables, NumbersFollowTheSchema) {
  EXPECT_EQ(to_wire(LifecycleState::configured), 5);
  EXPECT_EQ(lifecycle_from_wire(5), LifecycleState::configured);
  EXPECT_EQ(lifecycle_from_wire(2), LifecycleState::active);
  EXPECT_EQ(to_wire(TransportMode::auto_), 1);
  EXPECT_EQ(transport_from_wire(1), TransportMode::auto_);
  // 0 and the first number past each enumeration find nothing.
  EXPECT_FALSE(lifecycle_from_wire(0));
  EXPECT_FALSE(lifecycle_from_wire(6));
  EXPECT_FALSE(transport_from_wire(4));
  EXPECT_FALSE(pattern_from_wire(3));
  EXPECT_FALSE(direction_from_wire(5));
  EXPECT_FALSE(value_kind_from_wire(7));
  // Wire enum numbers are signed, so a negative one can arrive and must find nothing rather than
  // index a table.
  EXPECT_FALSE(value_kind_from_wire(-1));
  for (ValueKind kind : {ValueKind::scalar, ValueKind::bool_, ValueKind::string, ValueKind::tensor,
                         ValueKind::image, ValueKind::audio})
    EXPECT_EQ(value_kind_from_wire(to_wire(kind)), kind);
}

// ---- framing and errors ----

TEST(ControlFraming, ParseFailureNamesTheType) {
  wire::StopRequest request;
  try {
    // 0xFF is a varint byte that announces a following byte, and none follows, so not even the
    // first field tag can be read.
    parse_message(request, "\xFF", "StopRequest");
    FAIL();
  } catch (const ControlPlaneProtocolError& error) {
    EXPECT_EQ(error.message(), "control_protocol_error: invalid StopRequest protobuf");
    // The protocol error carries the decoder's own exception as its cause. Rethrowing it is the
    // way to check the type behind an exception_ptr.
    ASSERT_TRUE(error.cause());
    EXPECT_THROW(std::rethrow_exception(error.cause()), WireDecodeError);
  }
  // Zero bytes are a valid message with every field at its default, and such a message serializes
  // back to zero bytes.
  EXPECT_NO_THROW(parse_message(request, "", "StopRequest"));
  EXPECT_EQ(serialize(request), "");
  // A text field that is not UTF-8 does not parse either.
  wire::ConfigureRequest configure;
  // 0a is field 1 with a length, 02 that length, and c3 28 the text. c3 opens a two-byte UTF-8
  // character but 28 is no continuation byte, so the framing is sound and only the text is bad.
  EXPECT_EQ(protocol_error([&] { parse_message(configure, std::string("\x0a\x02\xc3\x28", 4), "ConfigureRequest"); }),
            "invalid ConfigureRequest protobuf");
}

// Protobuf maps have no fixed iteration order, so equal bytes here depend on serialize() putting
// the keys in a fixed order. Byte comparisons of encoded messages elsewhere rely on that.
TEST(ControlFraming, MapOrderDoesNotChangeTheBytes) {
  wire::NodeStatus a;
  (*a.mutable_metrics())["b"] = 1;
  (*a.mutable_metrics())["a"] = 2;
  wire::NodeStatus b;
  (*b.mutable_metrics())["a"] = 2;
  (*b.mutable_metrics())["b"] = 1;
  EXPECT_EQ(serialize(a), serialize(b));
}

TEST(ControlErrors, TextIsCodeAndMessage) {
  ControlTransportError transport("timed out");
  EXPECT_EQ(transport.code(), "control_transport_error");
  EXPECT_EQ(transport.detail(), "timed out");
  EXPECT_EQ(transport.message(), "control_transport_error: timed out");
  // The separator is written even when both parts are empty, so the text is never shortened to one
  // part.
  RemoteControlOperationError remote("", "");
  EXPECT_EQ(remote.message(), ": ");
}

// ---- status ----

TEST(ControlStatus, EncodesToTheSchemaBytes) {
  // 08 is the tag of field 1 as a varint and 01 is idle. The sequence number is 0, the default,
  // and therefore takes no bytes.
  EXPECT_EQ(hex(encode_status(NodeStatus{LifecycleState::idle, 0, std::nullopt, {}})), "08 01");
  // The second pair, 10 07, is field 2 with sequence number 7, written because it is not zero.
  EXPECT_EQ(hex(encode_status(NodeStatus{LifecycleState::active, 7, std::nullopt, {}})), "08 02 10 07");
}

TEST(ControlStatus, RoundTrip) {
  // Picks the values most easily lost: the largest sequence number, a fault whose texts are both
  // empty, and metrics out of key order that mix an integer, a fraction and NaN.
  NodeStatus status{LifecycleState::configured, std::numeric_limits<std::uint64_t>::max(), Fault{"", ""},
                    {{"b", std::int64_t{2}}, {"a", 1.5}, {"n", std::nan("")}}};
  const NodeStatus back = decode_status(encode_status(status));
  EXPECT_EQ(back.lifecycle, LifecycleState::configured);
  EXPECT_EQ(back.status_sequence, std::numeric_limits<std::uint64_t>::max());
  // An empty fault must still count as a fault. Presence of the submessage decides this, not the
  // length of its texts.
  ASSERT_TRUE(back.fault);
  EXPECT_EQ(*back.fault, (Fault{"", ""}));
  ASSERT_EQ(back.metrics.size(), 3u);
  // Metrics come back sorted by name, so b, a, n turns into a, b, n and the positions below are
  // fixed.
  EXPECT_EQ(back.metrics[0].first, "a");
  // The integer 2 comes back as the double 2.0: the integer type of a metric does not survive the
  // wire. std::get would throw if the variant still held an integer.
  EXPECT_EQ(std::get<double>(back.metrics[1].second), 2.0);
  // NaN is unequal to itself, so this metric needs isnan, and the two statuses cannot be compared
  // as a whole.
  EXPECT_TRUE(std::isnan(std::get<double>(back.metrics[2].second)));
}

TEST(ControlStatus, RefusesUnlistedLifecycle) {
  // An absent lifecycle reads as 0, which is no listed state. An empty message therefore parses
  // but is still refused, and so is the next one, which carries only a sequence number.
  EXPECT_EQ(protocol_error([] { decode_status(""); }), "unknown LifecycleState value: 0");
  EXPECT_EQ(protocol_error([] { decode_status(std::string("\x10\x07", 2)); }), "unknown LifecycleState value: 0");
  EXPECT_EQ(protocol_error([] { decode_status(std::string("\x08\x09", 2)); }), "unknown LifecycleState value: 9");
  // A negative enum number on the wire is ten varint bytes.
  EXPECT_EQ(protocol_error([] { decode_status(std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)); }),
            "unknown LifecycleState value: -1");
  // A tag with no value after it fails in the parser, so the error names the message type and the
  // lifecycle check is never reached.
  EXPECT_EQ(protocol_error([] { decode_status("\x08"); }), "invalid NodeStatus protobuf");
}

// ---- contracts ----

PayloadContractPtr tensor_payload() {
  // The three dimensions are a fixed 2, one with no size, and a size of 0. The last two must stay
  // distinct through encoding, which PortRoundTrip checks by presence.
  FieldContract tensor{ValueKind::tensor, true, "float32", std::vector<std::optional<std::uint64_t>>{2, std::nullopt, 0}};
  FieldContract flag{ValueKind::bool_, false, std::nullopt, std::nullopt};
  return make_payload_contract({{"t", tensor}, {"f", flag}});
}

TEST(ControlContracts, PortRoundTrip) {
  PortContract port;
  port.pattern = CommunicationPattern::stream;
  port.direction = PortDirection::output;
  port.payload = tensor_payload();
  port.supported_transports = {TransportMode::zenoh_shared_memory, TransportMode::zenoh_network};
  const PortContractPtr contract = make_port_contract(port);
  const wire::PortContract encoded = encode_port_contract(*contract);
  ASSERT_EQ(encoded.payload().fields().at("t").shape_size(), 3);
  // Index 2 holds the size 0 and index 1 holds none. Reading size() would give 0 for both, so only
  // has_size() can tell them apart.
  EXPECT_TRUE(encoded.payload().fields().at("t").shape(2).has_size());
  EXPECT_FALSE(encoded.payload().fields().at("t").shape(1).has_size());
  EXPECT_EQ(*decode_port_contract(encoded), *contract);
  // Compared with the list held by the finished contract, not with the one assigned above, so the
  // test does not depend on how make_port_contract stores it.
  EXPECT_EQ(decode_port_contract(encoded)->supported_transports, contract->supported_transports);
}

// A payload without fields is not the same as no payload. PortRefusals shows that a stream
// contract lacking one is refused, so dropping the empty message while encoding would make this
// contract undecodable.
TEST(ControlContracts, EmptyPayloadStaysPresent) {
  const PortContractPtr contract = stream_contract(PortDirection::input, make_payload_contract({}));
  const wire::PortContract encoded = encode_port_contract(*contract);
  EXPECT_TRUE(encoded.has_payload());
  EXPECT_FALSE(encoded.has_request());
  const PortContractPtr back = decode_port_contract(encoded);
  ASSERT_TRUE(back->payload);
  EXPECT_TRUE(back->payload->fields.empty());
}

// Starting point for PortRefusals, which copies it and breaks one thing at a time, so that each
// refusal has a single cause.
wire::PortContract valid_wire_port() {
  wire::PortContract port;
  port.set_pattern(wire::COMMUNICATION_PATTERN_STREAM);
  port.set_direction(wire::PORT_DIRECTION_INPUT);
  port.set_transport(wire::TRANSPORT_MODE_AUTO);
  port.set_response_transport(wire::TRANSPORT_MODE_AUTO);
  port.add_supported_transports(wire::TRANSPORT_MODE_ZENOH_NETWORK);
  // Calling the mutable accessor is enough to mark the payload as present, even though no field is
  // added to it.
  port.mutable_payload();
  return port;
}

TEST(ControlContracts, PortRefusals) {
  // A default message has 0 in its enum fields, and 0 is not a listed value.
  EXPECT_EQ(protocol_error([] { decode_port_contract(wire::PortContract()); }), "unknown Port Contract enum value: 0");
  auto with_supported_9 = valid_wire_port();
  // The cast puts a number on the wire type that the schema does not list. One bad entry refuses
  // the contract even though the entry before it is good.
  with_supported_9.add_supported_transports(static_cast<wire::TransportMode>(9));
  EXPECT_EQ(protocol_error([&] { decode_port_contract(with_supported_9); }), "unknown Port Contract enum value: 9");
  auto none_supported = valid_wire_port();
  none_supported.clear_supported_transports();
  // This refusal comes from the contract rules and not from the wire format, so it is a
  // ContractError and protocol_error() would not catch it.
  try {
    decode_port_contract(none_supported);
    FAIL();
  } catch (const ContractError& error) {
    EXPECT_EQ(error.message(), "supported_transports must contain concrete transport modes");
  }
  auto no_payload = valid_wire_port();
  no_payload.clear_payload();
  // A missing payload surfaces as a ValueError: the message is well formed, but it does not make a
  // valid stream contract.
  EXPECT_EQ(error_text<ValueError>([&] { decode_port_contract(no_payload); }), "stream contract requires payload");
}

// One wire field and the outcome expected for it. A dtype of nullopt leaves the field unset, while
// "" sets it to empty text; the two give different results for a scalar. dims is the number of
// shape entries to add, each without a size.
struct FieldCase {
  const char* name;
  wire::ValueKind kind;
  std::optional<std::string> dtype;
  int dims;
  std::string error;  // empty: accepted
};

class ControlFieldDecode : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ControlFieldDecode, Rules) {
  const FieldCase& c = GetParam();
  wire::PayloadContract payload;
  // Indexing the map creates the entry, also under the empty name that one case uses.
  wire::FieldContract& field = (*payload.mutable_fields())[c.name];
  field.set_kind(c.kind);
  if (c.dtype) field.set_dtype(*c.dtype);
  for (int i = 0; i < c.dims; ++i) field.add_shape();
  if (c.error.empty()) {
    const PayloadContractPtr decoded = decode_payload_contract(payload);
    const FieldContract& f = decoded->fields.at(0).second;
    EXPECT_FALSE(f.required);  // missing on the wire reads as false
    // A decoded tensor has a shape even with no dimensions, so zero entries mean an empty shape
    // rather than an unknown one. For other kinds the shape is absent, even in the scalar case
    // that sends two entries.
    if (c.kind == wire::VALUE_KIND_TENSOR) {
      ASSERT_TRUE(f.shape);
      EXPECT_EQ(static_cast<int>(f.shape->size()), c.dims);
    } else {
      EXPECT_FALSE(f.shape);
    }
    return;
  }
  // An unlisted kind raises a protocol error, and a broken field rule raises a ValueError. The
  // table holds both sorts, so the message is compared in whichever handler matches; for protocol
  // errors that is the detail, without the code in front.
  try {
    decode_payload_contract(payload);
    FAIL() << c.error;
  } catch (const ValueError& error) {
    EXPECT_EQ(error.message(), c.error);
  } catch (const ControlPlaneProtocolError& error) {
    EXPECT_EQ(error.detail(), c.error);
  }
}

// Presence matters more than content for dtype: a scalar with dtype set to "" is refused because
// the field is there, while a tensor with "" is refused as if it had none. Shape entries on a
// scalar are tolerated, since a repeated field has no presence of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlFieldDecode,
    ::testing::Values(FieldCase{"a", wire::VALUE_KIND_UNSPECIFIED, std::nullopt, 0, "unknown ValueKind value: 0"},
                      FieldCase{"a", wire::VALUE_KIND_SCALAR, std::nullopt, 2, ""},
                      FieldCase{"a", wire::VALUE_KIND_SCALAR, "", 0, "dtype and shape are only valid for tensor fields"},
                      FieldCase{"a", wire::VALUE_KIND_TENSOR, std::nullopt, 1, "tensor field requires dtype"},
                      FieldCase{"a", wire::VALUE_KIND_TENSOR, "", 1, "tensor field requires dtype"},
                      FieldCase{"a", wire::VALUE_KIND_TENSOR, "u8", 0, ""},
                      FieldCase{"", wire::VALUE_KIND_BOOL, std::nullopt, 0, "payload field names must not be empty"}));

TEST(ControlContracts, DimensionsUseTheWholeUnsignedRange) {
  // 2^63 is the first size that does not fit a signed 64-bit integer and ~0 is 2^64 - 1, the
  // largest one. A signed conversion anywhere on the way would turn them into negative numbers.
  // The missing size and the 0 sit beside them to show that presence is kept as well.
  const std::vector<std::optional<std::uint64_t>> dims{std::uint64_t{1} << 63, std::nullopt, ~std::uint64_t{0}, 0};
  const auto contract = make_payload_contract({{"t", FieldContract{ValueKind::tensor, true, "u8", dims}}});
  const wire::PayloadContract payload = encode_payload_contract(*contract);
  const auto& shape = payload.fields().at("t").shape();
  ASSERT_EQ(shape.size(), 4);
  EXPECT_EQ(shape[0].size(), std::uint64_t{1} << 63);
  EXPECT_FALSE(shape[1].has_size());
  EXPECT_EQ(shape[2].size(), ~std::uint64_t{0});
  EXPECT_TRUE(shape[3].has_size());
  EXPECT_EQ(*decode_payload_contract(payload), *contract);
}

// ---- descriptions ----

TEST(ControlDescription, CanonicalSchemaAndSortedPorts) {
  NodeDescription parts;
  parts.config_schema = JsonObject{{{"type", std::string("object")},
                                     {"title", std::string("\xC3\xA9")},
                                     {"default", std::nan("")}}};
  parts.port_contracts = {{"b", stream_contract(PortDirection::output, make_payload_contract({}))},
                          {"a", stream_contract(PortDirection::input, make_payload_contract({}))}};
  const wire::NodeDescription encoded = encode_node_description(parts);
  EXPECT_EQ(encoded.config_schema_json(), R"({"default":NaN,"title":"\u00e9","type":"object"})");
  const NodeDescription back = decode_node_description(encoded);
  ASSERT_EQ(back.port_contracts.size(), 2u);
  EXPECT_EQ(back.port_contracts[0].first, "a");
  // The schemas are compared as written text because the NaN inside would make an equal value
  // compare unequal.
  EXPECT_EQ(json::write(back.config_schema, {.allow_nonfinite = true}), json::write(parts.config_schema, {.allow_nonfinite = true}));
  // The map reaches the wire in key order whatever the insertion order.
  const std::string bytes = serialize(encoded);
  // 0a 01 followed by the letter is a map key: field 1, length 1, then the name. The letter is a
  // separate literal because a and b are hex digits and would otherwise be read as part of the
  // \x01 escape.
  EXPECT_LT(bytes.find(std::string("\x0a\x01" "a", 3)), bytes.find(std::string("\x0a\x01" "b", 3)));
}

TEST(ControlDescription, SchemaRefusals) {
  wire::NodeDescription empty;
  // An unset schema is empty text, which is not JSON. rfind with position 0 tests for a prefix, so
  // the place named after the message is left open.
  const std::string text = protocol_error([&] { decode_node_description(empty); });
  EXPECT_EQ(text.rfind("invalid Config Schema JSON: Expecting value", 0), 0u) << text;
  // These texts are valid JSON, so they pass the parser and fail only on not being an object.
  for (const char* schema : {"[]", "null", "1"}) {
    wire::NodeDescription message;
    message.set_config_schema_json(schema);
    EXPECT_EQ(protocol_error([&] { decode_node_description(message); }), "Config Schema must be a JSON object");
  }
  // The schema is checked before any port.
  wire::NodeDescription both;
  (*both.mutable_port_contracts())["x"];
  // The port x is itself invalid, being a default message with enum value 0, so the error shows
  // which check ran first.
  EXPECT_EQ(protocol_error([&] { decode_node_description(both); }).rfind("invalid Config Schema JSON: ", 0), 0u);
}

// ---- configuration JSON ----

TEST(ControlConfig, DecodeTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: an object
  };
  // 1e999 is too large for a double and becomes Infinity, so it is refused like a written
  // constant. In "{} x" the stray x is at offset 3, reported as column 4 because columns count
  // from 1. Seven bytes stand before 0xff, hence position 7, and the trailing x after that object
  // is not mentioned. The last case holds ed a0 80, the encoded form of a lone surrogate, which
  // strict UTF-8 forbids but this decoder accepts.
  for (const Case& c : {Case{"{}", ""}, Case{R"({"a":[1,{"b":null}]})", ""},
                        Case{"[1, 2]", "Node Config must be a JSON object"}, Case{"null", "Node Config must be a JSON object"},
                        Case{R"({"a": NaN})", "invalid JSON constant: NaN"},
                        Case{R"({"a": [1, -Infinity]})", "invalid JSON constant: -Infinity"},
                        Case{R"({"a": 1e999})", "invalid JSON constant: Infinity"},
                        Case{"", "Expecting value: line 1 column 1 (char 0)"},
                        Case{"{} x", "Extra data: line 1 column 4 (char 3)"},
                        // decoded before parsed: the decoder's fault comes first, wherever it lies
                        Case{"{\"a\": \"\xff\"} x",
                             "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
                        Case{"{\"a\": \"\xed\xa0\x80\"}", ""}}) {
    const DecodedConfig decoded = decode_config_json(c.text);
    // Exactly one of config and error is set. Comparing the two flags for inequality catches both
    // results at once as well as neither.
    EXPECT_NE(decoded.config.has_value(), decoded.error.has_value()) << c.text;
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.config) << c.text;
    } else {
      ASSERT_TRUE(decoded.error) << c.text;
      EXPECT_EQ(decoded.error->code(), "invalid_config");
      EXPECT_EQ(decoded.error->message(), c.error);
    }
  }
}

TEST(ControlConfig, AValueOfAnotherTypeIsAnInvalidConfig) {
  // Takes the name of the type the caller was handed and answers in the same form as
  // decode_config_json, with the same code, so callers handle both failures alike.
  const DecodedConfig decoded = refuse_config_type("int");
  EXPECT_FALSE(decoded.config);
  ASSERT_TRUE(decoded.error);
  EXPECT_EQ(decoded.error->code(), "invalid_config");
  EXPECT_EQ(decoded.error->message(), "the JSON object must be str, bytes or bytearray, not int");
}

TEST(ControlConfig, EncodeIsCanonicalAndRefusesNonFinite) {
  // Keys are given in reverse order at both levels to show that nested objects are sorted too, not
  // just the outermost one.
  JsonObject config{{{"b", std::int64_t{1}}, {"a", JsonObject{{{"d", true}, {"c", nullptr}}}}}};
  wire::ConfigureRequest request;
  parse_message(request, encode_configure_request(config), "ConfigureRequest");
  EXPECT_EQ(request.config_json(), R"({"a":{"c":null,"d":true},"b":1})");
  // Non-finite numbers are refused while encoding, by a ValueError, so a client never sends text
  // that decode_config_json would turn down.
  EXPECT_EQ(error_text<ValueError>([] { encode_configure_request(JsonObject{{{"x", std::nan("")}}}); }),
            "Out of range float values are not JSON compliant");
}

// ---- binding specs ----

struct SpecCase {
  // The label serves only to identify a failing case in the output.
  const char* label;
  // A plain int, so that cases can use numbers the schema does not list, such as 0, 7 and 9.
  int transport;
  // nullopt leaves the field unset, which is allowed. An explicit 0 is a different case and is
  // refused as an unknown transport.
  std::optional<int> response;
  std::optional<std::uint64_t> pool;
  const char* endpoint;
  std::string error;  // empty: accepted
};

class ControlSpecDecode : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ControlSpecDecode, Rules) {
  const SpecCase& c = GetParam();
  wire::StartRequest request;
  wire::PortBinding& binding = (*request.mutable_bindings())["x"];
  binding.set_endpoint(c.endpoint);
  binding.set_transport(static_cast<wire::TransportMode>(c.transport));
  if (c.response) binding.set_response_transport(static_cast<wire::TransportMode>(*c.response));
  if (c.pool) binding.set_shared_memory_pool_size_bytes(*c.pool);
  // An accepted spec must survive a second trip: it is encoded again, parsed and decoded, and the
  // result has to equal the first. This also runs the encoder over each accepted combination.
  if (c.error.empty()) {
    const PortBindingSpecs specs = decode_binding_specs(request);
    ASSERT_EQ(specs.count("x"), 1u);
    wire::StartRequest again;
    parse_message(again, encode_start_request(specs), "StartRequest");
    EXPECT_EQ(decode_binding_specs(again), specs);
    return;
  }
  EXPECT_EQ(error_text<ValueError>([&] { decode_binding_specs(request); }), c.error) << c.label;
}

// The wire numbers of the transports, named so that they can stand in the table beside numbers
// that have no name.
constexpr int kAuto = 1, kNet = 2, kShm = 3;

// Some cases break several rules to fix the order of checks. Transport 7 with an empty endpoint
// reports the transport, so unknown numbers come first. Auto with an empty endpoint and pool 0
// reports the endpoint, so that check precedes the ones on concrete modes and pool size. The pool
// is required as soon as either direction uses shared memory, as in network with a shared memory
// response, and forbidden when neither does.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlSpecDecode,
    ::testing::Values(
        SpecCase{"unset transport", 0, std::nullopt, std::nullopt, "k", "Port 'x' specifies an unknown transport"},
        SpecCase{"response 0", kNet, 0, std::nullopt, "k", "Port 'x' specifies an unknown transport"},
        SpecCase{"response 9", kNet, 9, std::nullopt, "k", "Port 'x' specifies an unknown transport"},
        SpecCase{"auto", kAuto, std::nullopt, std::nullopt, "k", "binding requires concrete transport modes"},
        SpecCase{"auto response", kNet, kAuto, std::nullopt, "k", "binding requires concrete transport modes"},
        SpecCase{"empty endpoint first", kAuto, std::nullopt, 0, "", "binding endpoint must not be empty"},
        SpecCase{"unknown before endpoint", 7, std::nullopt, std::nullopt, "", "Port 'x' specifies an unknown transport"},
        SpecCase{"shm response no pool", kNet, kShm, std::nullopt, "k",
                 "zenoh_shared_memory requires shared_memory_pool_size_bytes"},
        SpecCase{"shm response pool", kNet, kShm, 64, "k", ""},
        SpecCase{"network with pool", kNet, kNet, 1, "k", "zenoh_network must omit shared_memory_pool_size_bytes"},
        SpecCase{"zero pool", kShm, std::nullopt, 0, "k", "shared_memory_pool_size_bytes must be a positive integer"},
        SpecCase{"largest pool", kShm, std::nullopt, std::numeric_limits<std::uint64_t>::max(), "k", ""},
        SpecCase{"plain network", kNet, std::nullopt, std::nullopt, "k", ""}));

TEST(ControlSpecs, EncodingOmitsAbsentOptionals) {
  PortBindingSpecs specs{{"b", PortBindingSpec::make(TransportMode::zenoh_network, "kb")},
                         {"a", PortBindingSpec::make(TransportMode::zenoh_network, "ka")}};
  wire::StartRequest request;
  parse_message(request, encode_start_request(specs), "StartRequest");
  // An absent option must stay absent on the wire. A response transport written as 0 would be
  // refused by the decoder as unknown, and a pool size would break the rule for network
  // transports.
  EXPECT_FALSE(request.bindings().at("a").has_response_transport());
  EXPECT_FALSE(request.bindings().at("a").has_shared_memory_pool_size_bytes());
  EXPECT_EQ(decode_binding_specs(request), specs);
}

TEST(ControlHostIntegers, Uint64FieldsTakeTheWholeUnsignedRange) {
  struct Case {
    JsonValue given;
    std::optional<std::uint64_t> value;  // nullopt: refused with the text below
    const char* refusal;
  };
  // Integers above the int64 maximum arrive as JsonBigInt decimal text. 9223372036854775808 is
  // 2^63, the first such number, and 18446744073709551615 is the last that fits; one more is
  // refused. The negative cases cover both forms as well, with the text one lying just below the
  // int64 minimum. The refusal repeats the full number, not a wrapped one.
  const Case cases[] = {
      {JsonValue(std::int64_t{0}), 0, ""},
      {JsonValue(std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max(), ""},
      {JsonValue(JsonBigInt{"9223372036854775808"}), std::uint64_t{1} << 63, ""},
      {JsonValue(JsonBigInt{"18446744073709551615"}), std::numeric_limits<std::uint64_t>::max(), ""},
      {JsonValue(std::int64_t{-1}), std::nullopt, "Value out of range: -1"},
      {JsonValue(std::numeric_limits<std::int64_t>::min()), std::nullopt, "Value out of range: -9223372036854775808"},
      {JsonValue(JsonBigInt{"18446744073709551616"}), std::nullopt, "Value out of range: 18446744073709551616"},
      {JsonValue(JsonBigInt{"-9223372036854775809"}), std::nullopt, "Value out of range: -9223372036854775809"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    if (c.value) {
      EXPECT_EQ(wire_uint64(c.given), *c.value);
    } else {
      EXPECT_EQ(error_text<ValueError>([&] { wire_uint64(c.given); }), c.refusal);
    }
  }
}

TEST(ControlSpecs, PoolSizeAndEndpointAsTheHostGivesThem) {
  // Each value goes through two functions: pool_size_argument() classifies it and pool_size()
  // converts it. The cases record both results because they do not always agree.
  struct Case {
    const char* name;
    std::optional<JsonValue> given;
    PoolSizeArgument argument;
    std::optional<std::uint64_t> value;
    const char* refusal;  // of pool_size(); "" when it takes the value
  };
  const char* not_integer = "shared_memory_pool_size_bytes must be a positive integer";
  // Zero is classified as invalid, yet pool_size() hands it on as 0. 2^64 is classified as
  // positive, since only its sign counts there, and pool_size() then refuses it as out of range.
  // Integers fail with a range error, while true, 1.0 and "1" fail with the type message: neither
  // a bool nor a whole-valued float passes for an integer.
  const Case cases[] = {
      {"absent", std::nullopt, PoolSizeArgument::absent, std::nullopt, ""},
      {"positive", JsonValue(std::int64_t{4096}), PoolSizeArgument::positive, 4096, ""},
      {"zero", JsonValue(std::int64_t{0}), PoolSizeArgument::invalid, 0, ""},  // make() refuses it
      {"negative", JsonValue(std::int64_t{-1}), PoolSizeArgument::invalid, std::nullopt, "Value out of range: -1"},
      {"beyond 64 bits", JsonValue(JsonBigInt{"18446744073709551616"}), PoolSizeArgument::positive, std::nullopt,
       "Value out of range: 18446744073709551616"},
      {"far negative", JsonValue(JsonBigInt{"-18446744073709551616"}), PoolSizeArgument::invalid, std::nullopt,
       "Value out of range: -18446744073709551616"},
      {"a bool", JsonValue(true), PoolSizeArgument::invalid, std::nullopt, not_integer},
      {"a float", JsonValue(1.0), PoolSizeArgument::invalid, std::nullopt, not_integer},
      {"a text", JsonValue(std::string("1")), PoolSizeArgument::invalid, std::nullopt, not_integer},
      {"no scalar", JsonValue(), PoolSizeArgument::invalid, std::nullopt, not_integer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PortBindingSpec::pool_size_argument(c.given), c.argument);
    if (*c.refusal == '\0') {
      EXPECT_EQ(PortBindingSpec::pool_size(c.given), c.value);
    } else {
      EXPECT_EQ(error_text<ValueError>([&] { PortBindingSpec::pool_size(c.given); }), c.refusal);
    }
  }
  // The flag matters only when there is no text: true makes that a TypeError, false turns it into
  // an empty endpoint. Text that is present comes back unchanged either way, even when empty.
  EXPECT_EQ(PortBindingSpec::endpoint_argument(std::string("k"), true), "k");
  EXPECT_EQ(PortBindingSpec::endpoint_argument(std::string(), false), "");
  EXPECT_EQ(PortBindingSpec::endpoint_argument(std::nullopt, false), "");  // then refused as empty
  EXPECT_EQ(error_text<TypeError>([] { PortBindingSpec::endpoint_argument(std::nullopt, true); }),
            "binding endpoint must be text");
}

// ---- operation replies and registration ----

TEST(ControlRegistration, ResponseBytes) {
  // 0a 02 opens the result in field 1 with two bytes, and 08 01 inside it says accepted.
  EXPECT_EQ(hex(encode_register_response()), "0a 02 08 01");
  // The result is now 8 bytes long and holds only the error, 12 06, since accepted is false and
  // takes no bytes. Inside the error, 0a 01 78 is the code x and 12 01 79 the message y.
  EXPECT_EQ(hex(encode_register_response(RegistrationRejection{"x", "y"})), "0a 08 12 06 0a 01 78 12 01 79");
}

TEST(ControlRegistration, RequestRoundTripKeepsAnyVersion) {
  NodeStatus status{LifecycleState::fault, 3, Fault{"c", "m"}, {}};
  const NodeRegistration registration = decode_register_request(encode_register_request("n", "vorn/nodes/n", status));
  // The caller gives no protocol version; the encoder writes 2 by itself.
  EXPECT_EQ(registration, (NodeRegistration{"n", 2, "vorn/nodes/n", status}));
  wire::RegisterNodeRequest request;
  // The decoder hands on whatever version it finds instead of refusing it, so a mismatch can be
  // judged by the code that receives the registration.
  request.set_protocol_version(7);
  // A listed lifecycle is needed here, or decoding would stop at the status. The node id stays
  // unset and reads as empty text, which the decoder also lets through.
  request.mutable_status()->set_lifecycle(wire::LIFECYCLE_STATE_IDLE);
  EXPECT_EQ(decode_register_request(serialize(request)).protocol_version, 7u);
  EXPECT_EQ(decode_register_request(serialize(request)).node_id, "");
}

TEST(ControlRegistration, RequestRefusals) {
  // Everything but the status is filled in, so the refusal can have no other cause.
  wire::RegisterNodeRequest no_status;
  no_status.set_node_id("n");
  no_status.set_protocol_version(2);
  no_status.set_node_key_prefix("p");
  EXPECT_EQ(protocol_error([&] { decode_register_request(serialize(no_status)); }),
            "RegisterNodeRequest does not contain NodeStatus");
  wire::RegisterNodeRequest zero_status;
  // Marks the status as present but leaves its lifecycle at 0. That moves the failure from the
  // missing status to the value inside it.
  zero_status.mutable_status();
  EXPECT_EQ(protocol_error([&] { decode_register_request(serialize(zero_status)); }), "unknown LifecycleState value: 0");
  EXPECT_EQ(protocol_error([] { decode_register_request("\xFF"); }), "invalid RegisterNodeRequest protobuf");
}

TEST(ControlReplies, OperationResponseTable) {
  struct Case {
    std::string bytes;
    std::string protocol;  // expected protocol error; empty: no protocol error
  };
  // The error is present though empty, and that alone contradicts the acceptance.
  wire::StopResponse accepted_with_error;
  accepted_with_error.mutable_result()->set_accepted(true);
  accepted_with_error.mutable_result()->mutable_error();
  // The result is present with accepted at its default of false, so this is a refusal that gives
  // no reason.
  wire::StopResponse refused_without_error;
  refused_without_error.mutable_result();
  for (const Case& c : {Case{"", "StopResponse does not contain a result"},
                        Case{"\xFF", "invalid StopResponse protobuf"},
                        Case{serialize(accepted_with_error), "StopResponse contains both acceptance and an error"},
                        Case{serialize(refused_without_error), "StopResponse rejected the operation without an error"}}) {
    wire::StopResponse response;
    EXPECT_EQ(protocol_error([&] { decode_operation_response(response, c.bytes, "StopResponse"); }), c.protocol);
  }
  wire::StopResponse refused;
  // With an error, operation_response() builds a refusal; without one, as at the end of this test,
  // an acceptance. Both texts are empty here to show that the decoder goes by the presence of the
  // error and still raises the remote error.
  const std::string bytes = operation_response(refused, wire_error("", ""));
  wire::StopResponse into;
  try {
    decode_operation_response(into, bytes, "StopResponse");
    FAIL();
  } catch (const RemoteControlOperationError& error) {
    EXPECT_EQ(error.code(), "");
    EXPECT_EQ(error.detail(), "");
  }
  EXPECT_TRUE(into.has_result());  // the caller's response holds what was parsed
  wire::StopResponse ok;
  EXPECT_NO_THROW(decode_operation_response(ok, operation_response(ok), "StopResponse"));
}

TEST(ControlReplies, DescribeAndConfigure) {
  // The reply holds an error and a description together, and the error must win, so a description
  // sent along with a failure is never returned.
  wire::DescribeNodeResponse both;
  *both.mutable_error() = wire_error("describe_failed", "boom");
  both.mutable_description()->set_config_schema_json("{}");
  try {
    decode_describe_response(serialize(both));
    FAIL();
  } catch (const RemoteControlOperationError& error) {
    EXPECT_EQ(error.message(), "describe_failed: boom");
  }
  EXPECT_EQ(protocol_error([] { decode_describe_response(""); }), "DescribeNodeResponse does not contain a description");
  wire::ConfigureResponse refused;
  const std::string refused_bytes = operation_response(refused, wire_error("invalid_config", "x"));
  EXPECT_THROW(decode_configure_response(refused_bytes), RemoteControlOperationError);
  // An acceptance alone is enough for a stop but not for a configure, whose reply must also bring
  // the new description.
  wire::ConfigureResponse accepted;
  const std::string accepted_bytes = operation_response(accepted);
  EXPECT_EQ(protocol_error([&] { decode_configure_response(accepted_bytes); }),
            "ConfigureResponse does not contain a description");
}

TEST(ControlRequests, ClientEncoders) {
  EXPECT_EQ(encode_describe_request(), "");
  EXPECT_EQ(encode_empty_request(wire::ShutdownRequest()), "");
  // Both texts are empty, so the message shows that the code is checked before the text.
  EXPECT_EQ(error_text<ValueError>([] { encode_report_fault_request("", ""); }), "Node fault code must not be empty");
  EXPECT_EQ(error_text<ValueError>([] { encode_report_fault_request("c", ""); }), "Node fault message must not be empty");
  wire::ReportFaultRequest request;
  // A single space counts as content: the check is for emptiness, and nothing is trimmed on the
  // way.
  parse_message(request, encode_report_fault_request(" ", " "), "ReportFaultRequest");
  EXPECT_EQ(request.code(), " ");
}

}  // namespace
}  // namespace vorn::control

// ---- the Node control handler ----

namespace vorn::control::handler_tests {

// Does not derive from std::exception, so a handler written for that base does not catch it.
struct Interruption {};

// Recognises Interruption and gives no description for other exceptions. Rethrowing inside the try
// block is how the type is found; the catch-all is required because an exception leaving a
// noexcept function would end the process.
class InterruptionClassifier final : public ErrorClassifier {
 public:
  std::optional<ErrorInfo> describe(const std::exception_ptr& error) const noexcept override {
    try {
      std::rethrow_exception(error);
    } catch (const Interruption&) {
      return ErrorInfo{false, "KeyboardInterrupt", ""};
    } catch (...) {
      return std::nullopt;
    }
  }
};

// Accepts any object with at most the key "gain"; its schema fails when told to.
class Schema final : public ConfigSchema {
 public:
  // Can be switched during a test, because the Fixture and the node share the same Schema object.
  bool schema_fails = false;
  ConfigValue validate(const RawConfig& raw) const override {
    // Expects the raw value to hold an object; std::get throws for anything else. Each key other
    // than "gain" is refused by name.
    for (const auto& [key, value] : std::get<JsonObject>(raw.value).members)
      if (key != "gain") throw NodeConfigurationError("extra key: " + key);
    // The tests never read the validated value, so a constant int stands in for a real
    // configuration.
    return std::make_shared<const int>(0);
  }
  JsonObject json_schema() const override {
    if (schema_fails) throw ValueError("no schema");
    return JsonObject{{{"type", std::string("object")}}};
  }
};

// A binding that does nothing, for a start that needs one for a declared input but receives no
// messages.
struct FakeInput final : CallbackStreamInputBinding {
  void start(MessageReceiver, const ReceiveBufferPolicy&) override {}
  std::uint64_t dropped_count() const override { return 0; }
  void close() override {}
};

// Holds the node, its runtime and what the tests observe. The callbacks and every handler made
// here capture this object's address, so it must stay in place and outlive them. Tests that use a
// queue therefore declare the Fixture first.
struct Fixture {
  std::shared_ptr<Schema> schema = std::make_shared<Schema>();
  NodePtr node;
  NodeRuntimePtr runtime;
  int notified = 0;
  int factory_calls = 0;
  std::thread::id factory_thread;
  std::function<void()> on_start;
  // The default suits a node without ports. A test that declares a port replaces it with one that
  // returns a matching binding.
  std::function<BindingMap(const PortBindingSpecs&)> factory = [](const PortBindingSpecs&) { return BindingMap{}; };

  Fixture() {
    Node::Options options;
    options.config_schema = schema;
    // Goes through the member on each call instead of copying it, so a test can set on_start after
    // the node has been built.
    options.callbacks.on_start = [this] {
      if (on_start) on_start();
    };
    node = Node::create(std::move(options));
    runtime = std::make_shared<NodeRuntime>(node);
  }

  // Without an executor the handler runs operations directly on the calling thread. The tests pass
  // one to queue, keep or fail an operation.
  NodeControlHandler handler(ControlOperationExecutor executor = {}) {
    return NodeControlHandler(
        runtime,
        [this](const PortBindingSpecs& specs) {
          // Counted before the factory is called, so an attempt that throws is counted too. The
          // member is looked up at each call, which lets a test swap the factory after making the
          // handler.
          ++factory_calls;
          factory_thread = std::this_thread::get_id();
          return factory(specs);
        },
        [this] { ++notified; }, std::move(executor));
  }
};

// A reply that does not parse is recorded as a failure, but the message is returned all the same,
// so the calling test goes on with whatever was read.
template <class R>
R reply(const std::string& bytes) {
  R response;
  EXPECT_TRUE(response.ParseFromString(bytes));
  return response;
}

// Puts the text into the request unchecked. encode_configure_request takes only an object, so it
// could not produce the arrays and empty text that some tests send.
std::string configure_payload(std::string json) {
  wire::ConfigureRequest request;
  request.set_config_json(std::move(json));
  return serialize(request);
}

// The port name and endpoint are valid, so only the transport number decides whether the spec is
// accepted.
std::string start_payload(int transport) {
  wire::StartRequest request;
  wire::PortBinding& binding = (*request.mutable_bindings())["x"];
  binding.set_endpoint("k");
  binding.set_transport(static_cast<wire::TransportMode>(transport));
  return serialize(request);
}

// Fills the message by hand because encode_report_fault_request throws on an empty code or
// message, which are just the values the handler must refuse.
std::string fault_payload(std::string code, std::string message) {
  wire::ReportFaultRequest request;
  request.set_code(std::move(code));
  request.set_message(std::move(message));
  return serialize(request);
}

void expect_refused(const wire::OperationResult& result, const std::string& code, const std::string& message) {
  EXPECT_FALSE(result.accepted());
  // The error is checked for presence first. In a helper the ASSERT leaves only this function, so
  // the calling test continues.
  ASSERT_TRUE(result.has_error());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

TEST(ControlHandler, RefusedOperationsAreAnsweredAndNotified) {
  Fixture f;
  auto h = f.handler();
  expect_refused(reply<wire::StopResponse>(h.stop("")).result(), "invalid_lifecycle_transition",
                 "cannot stop while node is idle");
  EXPECT_EQ(f.notified, 1);
  // Direct calls to the runtime bypass the handler and do not touch the counter. It therefore
  // rises by one for each handler call in this test, although the runtime changes state in
  // between.
  f.runtime->configure(RawConfig{JsonObject{}});
  f.runtime->start({});
  const auto configure = reply<wire::ConfigureResponse>(h.configure(configure_payload("{}")));
  expect_refused(configure.result(), "invalid_lifecycle_transition", "cannot configure while node is active");
  EXPECT_FALSE(configure.has_description());
  EXPECT_EQ(f.notified, 2);
  f.runtime->shutdown();
  expect_refused(reply<wire::ReportFaultResponse>(h.report_fault(fault_payload("c", "m"))).result(),
                 "invalid_lifecycle_transition", "cannot report fault while node is finalized");
  EXPECT_EQ(f.notified, 3);
}

TEST(ControlHandler, RefusalsBeforeAnyOperationNotifyNothing) {
  Fixture f;
  // These requests must be turned down before an operation reaches the executor, so being called
  // at all is a failure.
  auto h = f.handler([](ControlOperation) { ADD_FAILURE() << "queued"; });
  struct Case {
    std::function<std::string()> call;
    std::string code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {[&] { return h.configure(configure_payload("[1, 2]")); }, "invalid_config", "Node Config must be a JSON object"},
           {[&] { return h.configure(configure_payload("")); }, "invalid_config", "Expecting value: line 1 column 1 (char 0)"},
           {[&] { return h.start(start_payload(1)); }, "invalid_port_binding", "binding requires concrete transport modes"},
           {[&] { return h.start(start_payload(0)); }, "invalid_port_binding", "Port 'x' specifies an unknown transport"},
           {[&] { return h.report_fault(fault_payload("", "")); }, "invalid_fault", "Node fault code must not be empty"},
           {[&] { return h.report_fault(fault_payload("c", "")); }, "invalid_fault", "Node fault message must not be empty"},
       }) {
    const auto result = reply<wire::StartResponse>(c.call()).result();  // every reply has result at field 1
    expect_refused(result, c.code, c.message);
  }
  EXPECT_EQ(f.notified, 0);
  EXPECT_EQ(f.factory_calls, 0);
}

TEST(ControlHandler, UnparsablePayloadRaisesBeforeAnythingRuns) {
  Fixture f;
  auto h = f.handler();
  const std::pair<std::function<std::string(std::string_view)>, std::string> endpoints[] = {
      {[&](std::string_view p) { return h.describe(p); }, "DescribeNodeRequest"},
      {[&](std::string_view p) { return h.configure(p); }, "ConfigureRequest"},
      {[&](std::string_view p) { return h.start(p); }, "StartRequest"},
      {[&](std::string_view p) { return h.stop(p); }, "StopRequest"},
      {[&](std::string_view p) { return h.report_fault(p); }, "ReportFaultRequest"},
      {[&](std::string_view p) { return h.reset_fault(p); }, "ResetFaultRequest"},
      {[&](std::string_view p) { return h.shutdown(p); }, "ShutdownRequest"},
  };
  // Bytes that cannot be parsed raise to the caller instead of producing a reply, and no
  // notification is sent. Each endpoint must name its own request type, which would reveal one
  // parsing as another.
  for (const auto& endpoint : endpoints)
    EXPECT_EQ(protocol_error([&] { endpoint.first("\xFF"); }), "invalid " + endpoint.second + " protobuf");
  EXPECT_EQ(f.notified, 0);
}

TEST(ControlHandler, ConfigureStartThroughTheFactory) {
  Fixture f;
  // Declared before configuring, so the description in the reply can list the port. Starting then
  // needs the factory to supply a binding for x.
  f.node->declare_callback_input("x", make_payload_contract({}), 1, OverflowPolicy::drop_oldest, TransportMode::auto_,
                                 [](const ReceivedMessage&) {});
  auto h = f.handler();
  const auto configured = reply<wire::ConfigureResponse>(h.configure(configure_payload(R"({"gain": 2})")));
  EXPECT_TRUE(configured.result().accepted());
  EXPECT_FALSE(configured.result().has_error());
  ASSERT_TRUE(configured.has_description());
  EXPECT_EQ(configured.description().config_schema_json(), R"({"type":"object"})");
  EXPECT_EQ(configured.description().port_contracts().count("x"), 1u);
  // Takes effect although the handler already exists. The check inside also confirms that wire
  // number 2 reaches the factory as zenoh_network.
  f.factory = [](const PortBindingSpecs& specs) {
    EXPECT_EQ(specs.at("x").transport, TransportMode::zenoh_network);
    return BindingMap{{"x", std::make_shared<FakeInput>()}};
  };
  EXPECT_TRUE(reply<wire::StartResponse>(h.start(start_payload(2))).result().accepted());
  EXPECT_EQ(f.factory_calls, 1);
  EXPECT_EQ(f.factory_thread, std::this_thread::get_id());  // no executor: on the caller's thread
  EXPECT_EQ(f.runtime->status().lifecycle, LifecycleState::active);
  EXPECT_EQ(f.notified, 2);
}

TEST(ControlHandler, RuntimeAndFactoryErrorsGetTheirCodes) {
  Fixture f;
  auto h = f.handler();
  expect_refused(reply<wire::ConfigureResponse>(h.configure(configure_payload(R"({"speed": 1})"))).result(),
                 "configuration_rejected", "extra key: speed");
  f.runtime->configure(RawConfig{JsonObject{}});
  // The same exception type that validate() throws gets the same code here, so a client cannot
  // tell by code whether the schema or the factory refused.
  f.factory = [](const PortBindingSpecs&) -> BindingMap { throw NodeConfigurationError("unknown port"); };
  expect_refused(reply<wire::StartResponse>(h.start(start_payload(2))).result(), "configuration_rejected",
                 "unknown port");
  // The failed factory has left the node configured, so a second start is possible and gets as far
  // as on_start. An error from that callback has another code and is prefixed with the step that
  // failed.
  f.factory = [](const PortBindingSpecs&) { return BindingMap{}; };
  f.on_start = [] { throw ValueError("callback broke"); };
  expect_refused(reply<wire::StartResponse>(h.start(start_payload(2))).result(), "node_operation_failed",
                 "start failed: callback broke");
  EXPECT_EQ(f.notified, 3);
}

TEST(ControlHandler, DescribeFailureIsAnsweredNotRaised) {
  Fixture f;
  auto h = f.handler();
  EXPECT_EQ(reply<wire::DescribeNodeResponse>(h.describe("")).description().config_schema_json(), R"({"type":"object"})");
  // The first describe has already succeeded, so the second failing shows that the schema is asked
  // for on each request. Neither call raises the notification count.
  f.schema->schema_fails = true;
  const auto failed = reply<wire::DescribeNodeResponse>(h.describe(""));
  EXPECT_FALSE(failed.has_description());
  EXPECT_EQ(failed.error().code(), "describe_failed");
  EXPECT_EQ(failed.error().message(), "no schema");
  EXPECT_EQ(f.notified, 0);
}

TEST(ControlHandler, ClosedQueueIsAnInternalError) {
  Fixture f;
  CooperativeControlQueue queue;
  auto h = f.handler([&queue](ControlOperation op) { queue.submit(std::move(op)); });
  // Closing before the call makes submit() itself fail. The handler turns that into a reply and
  // still notifies. Describe works with the queue closed because it does not go through the
  // executor.
  queue.close();
  expect_refused(reply<wire::StopResponse>(h.stop("")).result(), "internal_error", "Node Control queue is closed");
  EXPECT_EQ(f.notified, 1);
  EXPECT_TRUE(reply<wire::DescribeNodeResponse>(h.describe("")).has_description());
}

TEST(ControlHandler, OperationWaitingWhenTheQueueClosesIsAnInternalError) {
  Fixture f;
  CooperativeControlQueue queue;
  std::promise<void> queued;
  auto h = f.handler([&](ControlOperation op) {
    // submit() may invoke the callback more than once, and a second set_value on the promise would
    // throw, so only the first call is passed on.
    bool told = false;
    queue.submit(std::move(op), [&] {
      if (!told) queued.set_value();
      told = true;
    });
  });
  std::string bytes;
  // Nobody drains the queue, so this call stays blocked until the queue is closed. It needs its
  // own thread for that reason.
  std::thread caller([&] { bytes = h.shutdown(""); });
  // Waits until the operation is in the queue. Closing earlier would refuse it at submission,
  // which is the case of the previous test with its different message.
  queued.get_future().wait();
  queue.close();
  // Must come before bytes is read, since the other thread writes it.
  caller.join();
  expect_refused(reply<wire::ShutdownResponse>(bytes).result(), "internal_error",
                 "Node connection closed before the Control operation was processed");
  // The reply is an error and the node is still idle, which proves that the waiting shutdown was
  // dropped and not run.
  EXPECT_EQ(f.runtime->status().lifecycle, LifecycleState::idle);
  EXPECT_EQ(f.notified, 1);
}

TEST(ControlHandler, OperationsRunOnTheThreadThatDrainsTheQueue) {
  Fixture f;
  CooperativeControlQueue queue;
  auto h = f.handler([&queue](ControlOperation op) { queue.submit(std::move(op)); });
  f.runtime->configure(RawConfig{JsonObject{}});
  std::string bytes;
  std::thread caller([&] { bytes = h.start(start_payload(2)); });
  // process_next() returns false when it has processed nothing, which happens as long as the other
  // thread has not submitted yet. The loop repeats until one operation has run.
  while (!queue.process_next(0.05)) {
  }
  caller.join();
  EXPECT_TRUE(reply<wire::StartResponse>(bytes).result().accepted());
  // The request came in on the caller thread, yet the factory ran on this one, the thread that
  // drained the queue.
  EXPECT_EQ(f.factory_thread, std::this_thread::get_id());
}

TEST(ControlHandler, InterruptionPassesAfterTheNotification) {
  set_error_classifier(std::make_shared<InterruptionClassifier>());
  Fixture f;
  // The throw comes from the executor, so the operation never runs. Unlike the closed queue's
  // error, this one is not turned into a reply: it reaches the caller, and the notification has
  // still been sent.
  auto h = f.handler([](ControlOperation) { throw Interruption{}; });
  EXPECT_THROW(h.reset_fault(""), Interruption);
  EXPECT_EQ(f.notified, 1);
  // Restores the state for tests that run later in the same process. EXPECT_THROW does not leave
  // the test on failure, so this line is reached in that case too.
  set_error_classifier(nullptr);
}

TEST(ControlHandler, AnOperationKeptByTheExecutorRunsSafelyLater) {
  Fixture f;
  std::vector<ControlOperation> kept;
  // Stores the operation and returns without running it. The handler sees an executor that did not
  // throw and answers with an acceptance.
  ControlOperationExecutor keep = [&kept](ControlOperation op) { kept.push_back(std::move(op)); };
  std::string bytes;
  {
    auto h = f.handler(keep);
    bytes = h.configure(configure_payload("{}"));
  }
  EXPECT_TRUE(reply<wire::ConfigureResponse>(bytes).result().accepted());
  ASSERT_EQ(kept.size(), 1u);
  // The operation has to own what it uses, because the payload text was a temporary and the
  // handler ended with the block above. The runtime is still alive through the Fixture.
  kept.front()();  // the request and the handler are gone
  EXPECT_EQ(f.runtime->status().lifecycle, LifecycleState::configured);
}

}  // namespace vorn::control::handler_tests

namespace vorn::control {
namespace {

// Every truncation and single-byte change of valid messages is refused with the protocol's errors,
// never a crash or a wrapped number.
TEST(ControlDecoders, MangledBytesAreRefusedCleanly) {
  NodeDescription description;
  description.config_schema = JsonObject{{{"type", std::string("object")}, {"n", std::int64_t{5}}}};
  // A lambda called on the spot, since the contract has to be filled in member by member within
  // one expression. The tensor has one fixed and one open dimension, so the damage also reaches
  // nested and optional fields.
  description.port_contracts = {{"p", make_port_contract([] {
                                   PortContract port;
                                   port.direction = PortDirection::output;
                                   port.payload = make_payload_contract(
                                       {{"t", FieldContract{ValueKind::tensor, true, "u8",
                                                            std::vector<std::optional<std::uint64_t>>{3, std::nullopt}}}});
                                   return port;
                                 }())}};
  wire::DescribeNodeResponse describe;
  *describe.mutable_description() = encode_node_description(description);
  wire::ConfigureResponse configure;
  *configure.mutable_description() = encode_node_description(description);
  // One valid message for each kind of decoder below, with faults, rejections, bindings and nested
  // descriptions filled in so that most bytes carry structure.
  const std::string seeds[] = {
      encode_status(NodeStatus{LifecycleState::fault, 9, Fault{"c", "m"}, {{"a", 1.5}}}),
      encode_register_request("n", "vorn/nodes/n", NodeStatus{LifecycleState::active, 1, std::nullopt, {}}),
      encode_register_response(RegistrationRejection{"x", "y"}),
      serialize(describe),
      operation_response(configure),
      encode_start_request({{"a", PortBindingSpec::make(TransportMode::zenoh_shared_memory, "k", TransportMode::zenoh_network, 8)}}),
  };
  // Gives the bytes to all the decoders, including those meant for another message type. A damaged
  // message may still decode, so returning normally is accepted, as are the two listed error
  // families. An exception of another type escapes and fails the test.
  const auto attempt = [](const std::string& bytes) {
    const std::function<void()> decoders[] = {
        [&] { decode_status(bytes); },
        [&] { decode_register_request(bytes); },
        [&] { decode_register_response(bytes); },
        [&] { decode_describe_response(bytes); },
        [&] { decode_configure_response(bytes); },
        [&] {
          wire::StartRequest request;
          parse_message(request, bytes, "StartRequest");
          decode_binding_specs(request);
        },
    };
    for (const auto& decode : decoders) {
      try {
        decode();
      } catch (const ControlClientError&) {
      } catch (const ValueError&) {
      }
    }
  };
  for (const std::string& seed : seeds) {
    // Runs from the empty string up to and including the full length, so the undamaged message is
    // tried as well.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) attempt(seed.substr(0, cut));
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // Used as XOR masks on one byte at a time: 0x01 flips the lowest bit, 0x80 the bit that says
      // a varint continues, and 0xFF all eight. A tag byte of 08 becomes 09, 88 and F7 in turn,
      // giving another wire type, an overlong tag and a different field.
      for (unsigned char delta : {0x01, 0x80, 0xFF}) {
        std::string changed = seed;
        changed[i] = static_cast<char>(static_cast<unsigned char>(changed[i]) ^ delta);
        attempt(changed);
      }
    }
  }
}

}  // namespace
}  // namespace vorn::control
