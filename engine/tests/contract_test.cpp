/*
 * Pins down the rules for field, payload and port contracts, mostly through tables whose rows pair
 * one input with the exact error text it must give, an empty text meaning that the input is
 * accepted. The helpers below fill contracts in directly and validate nothing, so a table can hold
 * invalid combinations and leave the refusal to the function under test. Rows that break two rules
 * at once matter most: they fix which rule is reported first. The remaining tests cover comparison
 * by value, the subset relation between payloads, builder defaults and conversion of the enums to
 * and from text.
 */
#include "vorn/contract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace {

using vorn::test::error_text;

using namespace vorn;
using Dims = std::vector<std::optional<std::uint64_t>>;
using TM = TransportMode;

// Parameters are not in member order: required is second in the struct but last here, so that the
// many callers wanting a required field can leave it out. Nothing is checked, which lets the
// tables describe tensors without a dtype or scalars with a shape.
FieldContract field(ValueKind kind, std::optional<std::string> dtype = std::nullopt,
                    std::optional<Dims> shape = std::nullopt, bool required = true) {
  return FieldContract{kind, required, std::move(dtype), std::move(shape)};
}

struct FieldCase {
  const char* name;
  FieldContract field;
  const char* message;
};

TEST(FieldContractRules, InOrder) {
  // An absent shape and an empty one are different: Dims{} is a tensor with no axes and passes,
  // while nullopt is refused. For dtype, absent and empty are refused alike, yet any other text
  // passes, even one that names no type. The bare tensor lacks both parts and reports dtype, so
  // dtype is checked before shape. On other kinds the mere presence of either part is an error,
  // even when it is empty.
  const FieldCase cases[] = {
      {"string alone", field(ValueKind::string), ""},
      {"tensor dynamic dim", field(ValueKind::tensor, "float32", Dims{std::nullopt, 3}), ""},
      {"tensor no axes", field(ValueKind::tensor, "float32", Dims{}), ""},
      {"tensor zero dim", field(ValueKind::tensor, "float32", Dims{0}), ""},
      {"unknown dtype text", field(ValueKind::tensor, "not_a_type", Dims{1}), ""},
      {"tensor bare", field(ValueKind::tensor), "tensor field requires dtype"},
      {"tensor empty dtype", field(ValueKind::tensor, "", Dims{1}), "tensor field requires dtype"},
      {"tensor no shape", field(ValueKind::tensor, "float32"), "tensor field requires shape"},
      {"tensor beyond signed 64 bits", field(ValueKind::tensor, "float32", Dims{std::uint64_t{1} << 63, ~std::uint64_t{0}}),
       ""},
      {"scalar empty dtype", field(ValueKind::scalar, ""), "dtype and shape are only valid for tensor fields"},
      {"image empty shape", field(ValueKind::image, std::nullopt, Dims{}),
       "dtype and shape are only valid for tensor fields"},
  };
  // The row name is streamed so that a failure tells which row broke, since all rows share this
  // one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(error_text<ContractError>([&] { validate_tensor_fields(c.field); }), c.message) << c.name;
}

TEST(FieldContractRules, DimensionsTheEngineCannotHoldHaveTheirOwnTexts) {
  // Dims stores unsigned 64-bit values, so neither a negative nor an oversized dimension can be
  // written as a row of the table above. Only the texts can be checked here; the largest value
  // that fits, ~0, is accepted there.
  EXPECT_EQ(dimension_fault_text(DimensionFault::negative), "tensor dimensions must be non-negative or dynamic");
  EXPECT_EQ(dimension_fault_text(DimensionFault::too_large), "tensor dimensions must fit in an unsigned 64-bit integer");
}

TEST(PayloadContractRules, FieldsFirstThenNames) {
  // This entry has an empty name and also a tensor without dtype. The dtype error must win, which
  // shows that fields are validated before names.
  EXPECT_EQ(error_text<ContractError>([] { make_payload_contract({{"", field(ValueKind::tensor)}}); }),
            "tensor field requires dtype");
  // With a valid field the same empty name is now reported.
  EXPECT_EQ(error_text<ContractError>([] { make_payload_contract({{"", field(ValueKind::bool_)}}); }),
            "payload field names must not be empty");
  // Names are neither trimmed nor judged by content: a single space has length one and passes.
  EXPECT_EQ(error_text<ContractError>([] { make_payload_contract({{" ", field(ValueKind::bool_)}}); }), "");
  // Duplicates are found by name alone; the two entries differ in kind and are still refused.
  EXPECT_EQ(error_text<ContractError>([] {
              make_payload_contract({{"a", field(ValueKind::bool_)}, {"a", field(ValueKind::scalar)}});
            }),
            "payload field names must be unique");
  // The throw itself is asserted above, so this block only looks at the record label that the
  // error carries beside its message.
  try {
    make_payload_contract({{"", field(ValueKind::bool_)}});
  } catch (const ContractError& e) {
    EXPECT_EQ(e.record(), "PayloadContract");
  }
}

TEST(PayloadContract, EqualityIgnoresOrder) {
  // a and b hold the same two fields in swapped order, while c has the same names as a and differs
  // only in the kind of y. Names alone must therefore not be enough for equality.
  auto a = make_payload_contract({{"x", field(ValueKind::scalar)}, {"y", field(ValueKind::bool_)}});
  auto b = make_payload_contract({{"y", field(ValueKind::bool_)}, {"x", field(ValueKind::scalar)}});
  auto c = make_payload_contract({{"x", field(ValueKind::scalar)}, {"y", field(ValueKind::string)}});
  // The builder returns a pointer, so the operands are dereferenced to compare contents instead of
  // addresses.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*make_payload_contract({}), *make_payload_contract({}));
}

// self is the side that asks and provided is the side that offers; the relation is not symmetric,
// so swapping them changes the answer for several rows.
struct SubsetCase {
  const char* name;
  std::vector<std::pair<std::string, FieldContract>> self;
  std::vector<std::pair<std::string, FieldContract>> provided;
  bool subset;
};

TEST(PayloadContract, IsSubsetOf) {
  auto tensor = [](const char* dtype, Dims dims) { return field(ValueKind::tensor, dtype, dims); };
  // Each field of self must be found in provided under its name with equal kind, dtype and shape,
  // while surplus fields in provided do no harm. The required flag works one way: an optional
  // offer cannot satisfy a required field, but a required offer satisfies an optional one. Shapes
  // must be identical: a dynamic dimension does not stand for 3, nor 3 for a dynamic one, and {3}
  // differs from {3, 1}.
  const SubsetCase cases[] = {
      {"empty against any", {}, {{"a", field(ValueKind::scalar)}}, true},
      {"extra provided fields", {{"a", field(ValueKind::scalar)}},
       {{"a", field(ValueKind::scalar)}, {"b", field(ValueKind::bool_)}}, true},
      {"missing", {{"a", field(ValueKind::scalar)}}, {{"b", field(ValueKind::scalar)}}, false},
      {"required against optional", {{"a", field(ValueKind::scalar)}},
       {{"a", field(ValueKind::scalar, std::nullopt, std::nullopt, false)}}, false},
      {"optional against required", {{"a", field(ValueKind::scalar, std::nullopt, std::nullopt, false)}},
       {{"a", field(ValueKind::scalar)}}, true},
      {"kind differs", {{"a", field(ValueKind::scalar)}}, {{"a", field(ValueKind::bool_)}}, false},
      {"dynamic against fixed", {{"t", tensor("float32", {std::nullopt})}}, {{"t", tensor("float32", {3})}},
       false},
      {"fixed against dynamic", {{"t", tensor("float32", {3})}}, {{"t", tensor("float32", {std::nullopt})}},
       false},
      {"rank differs", {{"t", tensor("float32", {3})}}, {{"t", tensor("float32", {3, 1})}}, false},
      {"dtype differs", {{"t", tensor("float32", {3})}}, {{"t", tensor("float64", {3})}}, false},
      {"same tensor", {{"t", tensor("float32", {std::nullopt, 3})}},
       {{"t", tensor("float32", {std::nullopt, 3})}}, true},
  };
  for (const auto& c : cases) {
    // Both contracts are built straight from the field lists, without the checks of
    // make_payload_contract, so only the comparison is being tested.
    PayloadContract self{c.self}, provided{c.provided};
    EXPECT_EQ(self.is_subset_of(provided), c.subset) << c.name;
  }
}

// The three booleans only decide which payload members are present; their content is the same
// empty contract, because the port rules under test look at presence. The transport defaults form
// a combination that passes, so a row spells out transports only when they are its subject.
PortContract port(CommunicationPattern pattern, PortDirection direction, bool payload, bool request,
                  bool response, TM transport = TM::auto_, TM response_transport = TM::auto_,
                  std::vector<TM> supported = {TM::zenoh_network, TM::zenoh_shared_memory}) {
  auto empty = make_payload_contract({});
  PortContract p;
  p.pattern = pattern;
  p.direction = direction;
  // A member whose flag is false keeps its default, which is what the rules treat as not defined.
  if (payload) p.payload = empty;
  if (request) p.request = empty;
  if (response) p.response = empty;
  p.transport = transport;
  p.response_transport = response_transport;
  p.supported_transports = std::move(supported);
  return p;
}

struct PortCase {
  const char* name;
  PortContract port;
  const char* message;
};

TEST(PortContractRules, InOrder) {
  using CP = CommunicationPattern;
  using PD = PortDirection;
  const auto S = CP::stream;
  const auto R = CP::request_reply;
  // Auto passes with any valid support list, even one holding shared memory alone, but auto may
  // not appear in that list. Support is checked before the pattern rules: a stream asking for a
  // shared memory response on a network-only port is told that the mode is unsupported, and only
  // when the response mode is supported does it learn that streams have no response transport.
  // Likewise a stream with a server direction and no payload reports the direction first.
  const PortCase cases[] = {
      {"stream input", port(S, PD::input, true, false, false), ""},
      {"stream output shm", port(S, PD::output, true, false, false, TM::zenoh_shared_memory), ""},
      {"request auto", port(R, PD::request_client, false, true, true), ""},
      {"request both concrete",
       port(R, PD::request_server, false, true, true, TM::zenoh_network, TM::zenoh_shared_memory), ""},
      {"no supported", port(S, PD::input, true, false, false, TM::auto_, TM::auto_, {}),
       "supported_transports must contain concrete transport modes"},
      {"only auto", port(S, PD::input, true, false, false, TM::auto_, TM::auto_, {TM::auto_}),
       "supported_transports must contain concrete transport modes"},
      {"network then auto",
       port(S, PD::input, true, false, false, TM::auto_, TM::auto_, {TM::zenoh_network, TM::auto_}),
       "supported_transports must contain concrete transport modes"},
      {"duplicate",
       port(S, PD::input, true, false, false, TM::auto_, TM::auto_, {TM::zenoh_network, TM::zenoh_network}),
       "supported_transports must not contain duplicates"},
      {"shm only auto",
       port(S, PD::input, true, false, false, TM::auto_, TM::auto_, {TM::zenoh_shared_memory}), ""},
      {"shm only network",
       port(S, PD::input, true, false, false, TM::zenoh_network, TM::auto_, {TM::zenoh_shared_memory}),
       "requested transport 'zenoh_network' is not supported by this port"},
      {"both unsupported names transport",
       port(R, PD::request_client, false, true, true, TM::zenoh_shared_memory, TM::zenoh_shared_memory,
            {TM::zenoh_network}),
       "requested transport 'zenoh_shared_memory' is not supported by this port"},
      {"stream unsupported response",
       port(S, PD::input, true, false, false, TM::auto_, TM::zenoh_shared_memory, {TM::zenoh_network}),
       "requested transport 'zenoh_shared_memory' is not supported by this port"},
      {"stream supported response",
       port(S, PD::input, true, false, false, TM::auto_, TM::zenoh_network, {TM::zenoh_network}),
       "stream contract cannot define a response transport"},
      {"stream client", port(S, PD::request_client, true, false, false),
       "stream contract requires input or output direction"},
      {"stream server no payload", port(S, PD::request_server, false, false, false),
       "stream contract requires input or output direction"},
      {"stream no payload", port(S, PD::output, false, false, false), "stream contract requires payload"},
      {"stream with request", port(S, PD::input, true, true, false),
       "stream contract cannot define request or response"},
      {"stream with response", port(S, PD::input, true, false, true),
       "stream contract cannot define request or response"},
      {"request input", port(R, PD::input, false, true, true),
       "request/reply contract requires request client or server direction"},
      {"request only", port(R, PD::request_client, false, true, false),
       "request/reply contract requires request and response"},
      {"request with payload", port(R, PD::request_server, true, true, true),
       "request/reply contract cannot define stream payload"},
  };
  // validate_pattern judges the transports as well as the pattern, so one call serves the whole
  // table.
  for (const auto& c : cases) EXPECT_EQ(error_text<ContractError>([&] { validate_pattern(c.port); }), c.message) << c.name;
}

TEST(Builders, StreamAndRequestDefaults) {
  auto payload = make_payload_contract({{"x", field(ValueKind::scalar)}});
  auto s = stream_contract(PortDirection::input, payload);
  EXPECT_EQ(s->pattern, CommunicationPattern::stream);
  EXPECT_EQ(s->transport, TM::auto_);
  EXPECT_EQ(s->response_transport, TM::auto_);
  // Vectors compare element by element, so the order of the default list, network before shared
  // memory, is part of what is fixed here.
  EXPECT_EQ(s->supported_transports, (std::vector<TM>{TM::zenoh_network, TM::zenoh_shared_memory}));
  // One assertion covers both members: the condition is false only when neither request nor
  // response is set.
  EXPECT_FALSE(s->request || s->response);
  // The builder validates before it returns, so a wrong direction fails at construction and no
  // invalid port reaches the caller.
  EXPECT_EQ(error_text<ContractError>([&] { stream_contract(PortDirection::request_client, payload); }),
            "stream contract requires input or output direction");

  // The two concrete modes differ on purpose: if the builder swapped them or used one for both
  // directions, the checks below would fail.
  auto r = request_contract(PortDirection::request_server, payload, payload, TM::zenoh_network,
                            TM::zenoh_shared_memory);
  EXPECT_EQ(r->transport, TM::zenoh_network);
  EXPECT_EQ(r->response_transport, TM::zenoh_shared_memory);
  EXPECT_EQ(error_text<ContractError>([&] { request_contract(PortDirection::input, payload, payload); }),
            "request/reply contract requires request client or server direction");
}

TEST(PortContract, EqualityByValue) {
  // a and b own separate payload contracts with equal content, so equality must look through the
  // payload pointers. c differs only in the kind of its nested field.
  auto a = stream_contract(PortDirection::output, make_payload_contract({{"x", field(ValueKind::scalar)}}));
  auto b = stream_contract(PortDirection::output, make_payload_contract({{"x", field(ValueKind::scalar)}}));
  auto c = stream_contract(PortDirection::output, make_payload_contract({{"x", field(ValueKind::bool_)}}));
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST(ContractEnums, TextRoundTrip) {
  // Parsing yields an optional; comparing it with the plain enum value also fails when the text
  // was not recognised.
  for (auto m : {TM::auto_, TM::zenoh_network, TM::zenoh_shared_memory})
    EXPECT_EQ(parse_transport_mode(to_string(m)), m);
  for (auto m : {ValueKind::scalar, ValueKind::bool_, ValueKind::string, ValueKind::tensor, ValueKind::image,
                 ValueKind::audio})
    EXPECT_EQ(parse_value_kind(to_string(m)), m);
  for (auto m : {PortDirection::input, PortDirection::output, PortDirection::request_client,
                 PortDirection::request_server})
    EXPECT_EQ(parse_port_direction(to_string(m)), m);
  EXPECT_EQ(parse_communication_pattern("request_reply"), CommunicationPattern::request_reply);
  // Matching is case-sensitive, and unknown text gives nullopt instead of an exception.
  EXPECT_EQ(parse_transport_mode("AUTO"), std::nullopt);
  // bool is a C++ keyword, hence the underscore in the enumerator; the text form does not accept
  // it.
  EXPECT_EQ(parse_value_kind("bool_"), std::nullopt);
}

}  // namespace
