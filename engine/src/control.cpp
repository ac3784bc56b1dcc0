/*
 * Translates control-plane messages between protobuf and engine records, and answers a node's
 * control requests. Enum tables serve both directions, and parse_message is the common way in for
 * serialised messages. NodeControlHandler parses a request, runs the matching runtime call through
 * an executor, and turns an ordinary failure into a refusal inside the reply; run_operation then
 * reports a status change whatever the outcome. Malformed messages and interruptions leave as
 * exceptions. The encode_ and decode_ functions further down cover the peer's end, where a remote
 * refusal becomes an exception again. A classifier for host exceptions is shared by the whole
 * process under a mutex.
 */
#include "vorn/control.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <limits>
#include <mutex>

#include "vorn/error_info.hpp"
#include "vorn/text.hpp"

namespace vorn::control {

// ---- vocabulary ----

namespace {

// One list of pairs read both ways, so the two directions cannot drift apart. Lookups are linear,
// over a handful of entries.
template <class Member, class Wire, std::size_t N>
struct Table {
  std::array<std::pair<Member, Wire>, N> entries;

  Wire forward(Member member) const noexcept {
    for (const auto& [m, w] : entries)
      if (m == member) return w;
    return Wire{};  // unreachable: every member has an entry
  }
  // Takes a plain int because a protobuf enum field can carry a number that has no enumerator
  // here; such a number gives nullopt.
  std::optional<Member> reverse(int number) const noexcept {
    for (const auto& [m, w] : entries)
      if (static_cast<int>(w) == number) return m;
    return std::nullopt;
  }
};

// The three braces open the Table, the std::array and the array inside it. The size is part of the
// type: too many entries fail to compile, but too few leave value-initialised pairs at the end, so
// change the count along with the list.
constexpr Table<LifecycleState, wire::LifecycleState, 5> kLifecycle{{{
    {LifecycleState::idle, wire::LIFECYCLE_STATE_IDLE},
    {LifecycleState::configured, wire::LIFECYCLE_STATE_CONFIGURED},
    {LifecycleState::active, wire::LIFECYCLE_STATE_ACTIVE},
    {LifecycleState::fault, wire::LIFECYCLE_STATE_FAULT},
    {LifecycleState::finalized, wire::LIFECYCLE_STATE_FINALIZED},
}}};

constexpr Table<TransportMode, wire::TransportMode, 3> kTransport{{{
    {TransportMode::auto_, wire::TRANSPORT_MODE_AUTO},
    {TransportMode::zenoh_network, wire::TRANSPORT_MODE_ZENOH_NETWORK},
    {TransportMode::zenoh_shared_memory, wire::TRANSPORT_MODE_ZENOH_SHARED_MEMORY},
}}};

constexpr Table<CommunicationPattern, wire::CommunicationPattern, 2> kPattern{{{
    {CommunicationPattern::stream, wire::COMMUNICATION_PATTERN_STREAM},
    {CommunicationPattern::request_reply, wire::COMMUNICATION_PATTERN_REQUEST_REPLY},
}}};

constexpr Table<PortDirection, wire::PortDirection, 4> kDirection{{{
    {PortDirection::input, wire::PORT_DIRECTION_INPUT},
    {PortDirection::output, wire::PORT_DIRECTION_OUTPUT},
    {PortDirection::request_client, wire::PORT_DIRECTION_REQUEST_CLIENT},
    {PortDirection::request_server, wire::PORT_DIRECTION_REQUEST_SERVER},
}}};

// A new ValueKind needs an entry here, and also in to_string and parse_value_kind, to be usable
// both on the wire and as text.
constexpr Table<ValueKind, wire::ValueKind, 6> kValueKind{{{
    {ValueKind::scalar, wire::VALUE_KIND_SCALAR},
    {ValueKind::bool_, wire::VALUE_KIND_BOOL},
    {ValueKind::string, wire::VALUE_KIND_STRING},
    {ValueKind::tensor, wire::VALUE_KIND_TENSOR},
    {ValueKind::image, wire::VALUE_KIND_IMAGE},
    {ValueKind::audio, wire::VALUE_KIND_AUDIO},
}}};

// Makes the cause that is attached to an unknown-enum error, without throwing it.
std::exception_ptr lookup_failure(std::int64_t number) {
  return std::make_exception_ptr(TableLookupError(number));
}

}  // namespace

wire::LifecycleState to_wire(LifecycleState state) noexcept { return kLifecycle.forward(state); }
wire::TransportMode to_wire(TransportMode mode) noexcept { return kTransport.forward(mode); }
wire::CommunicationPattern to_wire(CommunicationPattern pattern) noexcept { return kPattern.forward(pattern); }
wire::PortDirection to_wire(PortDirection direction) noexcept { return kDirection.forward(direction); }
wire::ValueKind to_wire(ValueKind kind) noexcept { return kValueKind.forward(kind); }

// The reverse lookups only return nullopt; callers word the error, since the same number may be a
// bad port contract or a bad binding.
std::optional<LifecycleState> lifecycle_from_wire(int number) noexcept { return kLifecycle.reverse(number); }
std::optional<TransportMode> transport_from_wire(int number) noexcept { return kTransport.reverse(number); }
std::optional<CommunicationPattern> pattern_from_wire(int number) noexcept { return kPattern.reverse(number); }
std::optional<PortDirection> direction_from_wire(int number) noexcept { return kDirection.reverse(number); }
std::optional<ValueKind> value_kind_from_wire(int number) noexcept { return kValueKind.reverse(number); }

// ---- framing ----

std::string invalid_protobuf(std::string_view name) { return "invalid " + std::string(name) + " protobuf"; }

// Returns the message it was given, filled in. `name` is used only in the error's text.
google::protobuf::MessageLite& parse_message(google::protobuf::MessageLite& message, std::string_view payload,
                                             std::string_view name) {
  // Declared outside the block so that the silencer, which acts on the whole process, ends as soon
  // as the parse does.
  bool parsed = false;
  {
    // The runtime would log every text that is not UTF-8 to stderr; the refusal says it all.
    google::protobuf::LogSilencer quiet;
    // The size is tested first because ParseFromArray takes an int; a larger payload is never
    // passed on and is refused like any other parse failure.
    parsed = payload.size() <= static_cast<std::size_t>(INT_MAX) &&
             message.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  }
  if (!parsed) {
    // A failed parse can leave some fields filled in, so the caller's message is emptied before
    // the throw.
    message.Clear();
    throw ControlPlaneProtocolError(
        invalid_protobuf(name),
        std::make_exception_ptr(WireDecodeError("Error parsing message with type '" + message.GetTypeName() + "'")));
  }
  return message;
}

// Takes both texts by value so that callers can move theirs in.
wire::ControlError wire_error(std::string code, std::string message) {
  wire::ControlError error;
  error.set_code(std::move(code));
  error.set_message(std::move(message));
  return error;
}

// ---- node status ----

wire::NodeStatus encode_status_message(const NodeStatus& status) {
  wire::NodeStatus out;
  out.set_lifecycle(to_wire(status.lifecycle));
  out.set_status_sequence(status.status_sequence);
  auto& metrics = *out.mutable_metrics();
  for (const auto& [name, value] : status.metrics) {
    // The wire map holds doubles only, so an integer metric is converted and may be rounded above
    // 2^53: 9007199254740993 becomes 9007199254740992.
    const double number = std::holds_alternative<std::int64_t>(value)
                              ? static_cast<double>(std::get<std::int64_t>(value))
                              : std::get<double>(value);
    // Assigning through the map means that a metric name given twice keeps its last value.
    metrics[name] = number;
  }
  // Touching mutable_fault() marks the field as present, and decode_status_message tells a fault
  // by presence, so it is called only when there is one.
  if (status.fault) {
    out.mutable_fault()->set_code(status.fault->code);
    out.mutable_fault()->set_message(status.fault->message);
  }
  return out;
}

std::string encode_status(const NodeStatus& status) { return serialize(encode_status_message(status)); }

NodeStatus decode_status_message(const wire::NodeStatus& message) {
  NodeStatus out;
  const auto lifecycle = lifecycle_from_wire(message.lifecycle());
  // The sender may use a number this table lacks. It is refused, with the failed lookup as the
  // cause, rather than mapped to some default state.
  if (!lifecycle) {
    throw ControlPlaneProtocolError("unknown LifecycleState value: " + std::to_string(message.lifecycle()),
                                    lookup_failure(message.lifecycle()));
  }
  out.lifecycle = *lifecycle;
  if (message.has_fault()) out.fault = Fault{message.fault().code(), message.fault().message()};
  out.status_sequence = message.status_sequence();
  out.metrics.reserve(message.metrics().size());
  // Each metric comes back as a double, so an integer that was encoded does not return as one.
  for (const auto& [name, value] : message.metrics()) out.metrics.emplace_back(name, value);
  // The map's own order is not fixed; sorting makes equal statuses decode to equal lists.
  std::sort(out.metrics.begin(), out.metrics.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

NodeStatus decode_status(std::string_view payload) {
  wire::NodeStatus message;
  parse_message(message, payload, "NodeStatus");
  return decode_status_message(message);
}

// ---- contracts ----

namespace {

void encode_payload_into(const PayloadContract& contract, wire::PayloadContract& out) {
  auto& fields = *out.mutable_fields();
  for (const auto& [name, field] : contract.fields) {
    // The subscript creates the entry, and the reference stays good while this field is filled in.
    wire::FieldContract& entry = fields[name];
    entry.set_kind(to_wire(field.kind));
    entry.set_required(field.required);
    if (field.dtype) entry.set_dtype(*field.dtype);
    // A dimension is a message so that its size can be absent: the shape {dynamic, 3} is written
    // as two entries, the first without a size.
    if (field.shape) {
      for (const auto& dim : *field.shape) {
        wire::TensorDimension* dimension = entry.add_shape();
        if (dim) dimension->set_size(*dim);
      }
    }
  }
}

// The twin of the codec's sorted_entries for read-only maps. The pointers lead into `map`, so the
// message must outlive them and stay unchanged.
template <class Entry>
std::vector<const Entry*> sorted_entries(const google::protobuf::Map<std::string, typename Entry::second_type>& map) {
  std::vector<const Entry*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  return entries;
}

// All the enums of a port contract share this text; the number in it and the cause are what tell
// the failures apart.
[[noreturn]] void unknown_port_enum(int number) {
  throw ControlPlaneProtocolError("unknown Port Contract enum value: " + std::to_string(number),
                                  lookup_failure(number));
}

// Joins a table lookup to the error above, so that decode_port_contract can assign each enum in
// one line.
template <class Member>
Member port_enum(std::optional<Member> (*lookup)(int) noexcept, int number) {
  const auto member = lookup(number);
  if (!member) unknown_port_enum(number);
  return *member;
}

}  // namespace

wire::PayloadContract encode_payload_contract(const PayloadContract& contract) {
  wire::PayloadContract out;
  encode_payload_into(contract, out);
  return out;
}

// Fields are decoded in name order, which fixes both the order of the result and which bad field
// is reported. An unknown kind is a ControlPlaneProtocolError, while a broken contract rule is a
// ContractError from the validators.
PayloadContractPtr decode_payload_contract(const wire::PayloadContract& message) {
  using Entry = google::protobuf::MapPair<std::string, wire::FieldContract>;
  std::vector<std::pair<std::string, FieldContract>> fields;
  fields.reserve(message.fields().size());
  for (const Entry* entry : sorted_entries<Entry>(message.fields())) {
    const wire::FieldContract& in = entry->second;
    const auto kind = value_kind_from_wire(in.kind());
    if (!kind) {
      throw ControlPlaneProtocolError("unknown ValueKind value: " + std::to_string(in.kind()),
                                      lookup_failure(in.kind()));
    }
    FieldContract field;
    field.kind = *kind;
    field.required = in.required();
    // Presence is kept apart from an empty text, so a scalar field that carries even an empty
    // dtype is refused by validate_tensor_fields.
    if (in.has_dtype()) field.dtype = in.dtype();
    // A repeated field cannot tell an absent shape from an empty one, so the kind decides: a
    // tensor gets a shape, even one with no dimensions.
    if (*kind == ValueKind::tensor) {
      std::vector<std::optional<std::uint64_t>> shape;
      shape.reserve(static_cast<std::size_t>(in.shape_size()));
      for (const wire::TensorDimension& dim : in.shape()) {
        // The inverse of encode_payload_into: a missing size means a dynamic dimension, which
        // differs from a size of 0.
        if (!dim.has_size()) {
          shape.emplace_back(std::nullopt);
          continue;
        }
        shape.emplace_back(dim.size());
      }
      field.shape = std::move(shape);
    }
    validate_tensor_fields(field);  // each field is checked as it is decoded
    fields.emplace_back(entry->first, std::move(field));
  }
  // Adds the check of the names. A map cannot hold a key twice, but it can hold an empty one.
  return make_payload_contract(std::move(fields));
}

wire::PortContract encode_port_contract(const PortContract& contract) {
  wire::PortContract out;
  out.set_pattern(to_wire(contract.pattern));
  out.set_direction(to_wire(contract.direction));
  out.set_transport(to_wire(contract.transport));
  out.set_response_transport(to_wire(contract.response_transport));
  for (TransportMode mode : contract.supported_transports) out.add_supported_transports(to_wire(mode));
  // mutable_payload() marks the field as present even when the contract has no fields, so an empty
  // payload survives the trip and stays distinct from an absent one.
  if (contract.payload) encode_payload_into(*contract.payload, *out.mutable_payload());
  if (contract.request) encode_payload_into(*contract.request, *out.mutable_request());
  if (contract.response) encode_payload_into(*contract.response, *out.mutable_response());
  return out;
}

PortContractPtr decode_port_contract(const wire::PortContract& message) {
  PortContract port;
  port.pattern = port_enum(&pattern_from_wire, message.pattern());
  port.direction = port_enum(&direction_from_wire, message.direction());
  port.transport = port_enum(&transport_from_wire, message.transport());
  port.response_transport = port_enum(&transport_from_wire, message.response_transport());
  // Drops whatever modes a new PortContract starts with; kept, they would be mixed with the
  // sender's and could be refused as duplicates.
  port.supported_transports.clear();
  port.supported_transports.reserve(static_cast<std::size_t>(message.supported_transports_size()));
  for (int number : message.supported_transports())
    port.supported_transports.push_back(port_enum(&transport_from_wire, number));
  // Only parts that are present are decoded. Whether the set fits the pattern is left to
  // make_port_contract at the end, which refuses, for example, a stream with a request.
  if (message.has_payload()) port.payload = decode_payload_contract(message.payload());
  if (message.has_request()) port.request = decode_payload_contract(message.request());
  if (message.has_response()) port.response = decode_payload_contract(message.response());
  return make_port_contract(std::move(port));
}

// ---- node descriptions ----

wire::NodeDescription encode_node_description(const NodeDescription& description) {
  wire::NodeDescription out;
  // Non-finite numbers are allowed in a schema here and in decode_node_description alike, so what
  // one side writes the other can read. A node's configuration is read with them refused.
  out.set_config_schema_json(json::write(description.config_schema, {.allow_nonfinite = true}));
  auto& ports = *out.mutable_port_contracts();
  for (const auto& [name, contract] : description.port_contracts) {
    // A null pointer would be dereferenced just below; the error names the port instead.
    if (!contract) throw ValueError("port '" + name + "' has no contract");
    ports[name] = encode_port_contract(*contract);
  }
  return out;
}

NodeDescription decode_node_description(const wire::NodeDescription& message) {
  NodeDescription out;
  JsonValue schema;
  try {
    schema = json::read(message.config_schema_json(), {.allow_nonfinite = true});
  } catch (const json::DecodeError& error) {
    // Keeps the parser's own error as the cause while presenting a protocol error to the caller.
    throw ControlPlaneProtocolError("invalid Config Schema JSON: " + error.message(), std::current_exception());
  }
  // Points into `schema`, so the object can be moved out without a copy. Valid JSON of another
  // type, such as a list, gives null.
  auto* object = std::get_if<JsonObject>(&schema.value);
  if (object == nullptr) throw ControlPlaneProtocolError("Config Schema must be a JSON object");
  out.config_schema = std::move(*object);
  using Entry = google::protobuf::MapPair<std::string, wire::PortContract>;
  out.port_contracts.reserve(message.port_contracts().size());
  for (const Entry* entry : sorted_entries<Entry>(message.port_contracts()))
    out.port_contracts.emplace_back(entry->first, decode_port_contract(entry->second));
  return out;
}

// ---- configuration JSON ----

std::string encode_config_json(const JsonObject& config) { return json::write(config); }

void reject_json_constant(std::string_view value) {
  throw json::ConstantError("invalid JSON constant: " + std::string(value));
}

// Gives the refusal as a result and not as an exception, in the same form as decode_config_json,
// so a caller handles both alike.
DecodedConfig refuse_config_type(std::string_view type_name) {
  DecodedConfig out;
  out.error = wire_error("invalid_config", "the JSON object must be str, bytes or bytearray, not " + std::string(type_name));
  return out;
}

// Exactly one of `config` and `error` is set on return. Bad text, bad JSON and a non-object are
// all reported as invalid_config, which configure sends back as a refusal.
DecodedConfig decode_config_json(std::string_view config_json) {
  DecodedConfig out;
  // Bytes are decoded before they are parsed, as the host's reader does; a str is always UTF-8 here.
  if (std::optional<std::string> fault = utf8_decode_error(config_json)) {
    // The text is checked as UTF-8 before parsing, so an encoding fault is reported ahead of any
    // syntax error.
    out.error = wire_error("invalid_config", std::move(*fault));
    return out;
  }
  JsonValue value;
  try {
    value = json::read(config_json, {.allow_nonfinite = false});
  } catch (const ValueError& error) {  // malformed text or a refused constant
    out.error = wire_error("invalid_config", error.message());
    return out;
  }
  auto* object = std::get_if<JsonObject>(&value.value);
  if (object == nullptr) {
    out.error = wire_error("invalid_config", "Node Config must be a JSON object");
    return out;
  }
  out.config = std::move(*object);
  return out;
}

// ---- integers a host gives ----

namespace {

bool is_integer(const JsonValue& value) {
  return std::holds_alternative<std::int64_t>(value.value) || std::holds_alternative<JsonBigInt>(value.value);
}

}  // namespace

// The value must be an integer, as pool_size checks first; for another alternative std::get would
// throw std::bad_variant_access and not a ValueError.
std::uint64_t wire_uint64(const JsonValue& integer) {
  if (const auto* small = std::get_if<std::int64_t>(&integer.value)) {
    if (*small < 0) throw ValueError("Value out of range: " + std::to_string(*small));
    return static_cast<std::uint64_t>(*small);
  }
  const std::string& digits = std::get<JsonBigInt>(integer.value).digits;
  std::uint64_t out = 0;
  // For an unsigned target from_chars accepts no minus sign and reports overflow:
  // 18446744073709551615 is read, while 18446744073709551616 and any negative number fail.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The end is compared too, so digits followed by anything else are refused and not cut short.
  if (error != std::errc() || end != digits.data() + digits.size()) throw ValueError("Value out of range: " + digits);
  return out;
}

// ---- port binding specs ----

PoolSizeArgument PortBindingSpec::pool_size_argument(const std::optional<JsonValue>& given) {
  // Only classifies the argument, without converting it. A positive integer too large for 64 bits
  // still counts as positive here and is refused later by wire_uint64.
  if (!given) return PoolSizeArgument::absent;
  if (const auto* small = std::get_if<std::int64_t>(&given->value))
    return *small > 0 ? PoolSizeArgument::positive : PoolSizeArgument::invalid;
  // A big integer is kept as digits, so its sign is read from the first character.
  if (const auto* big = std::get_if<JsonBigInt>(&given->value))
    return big->digits.starts_with('-') ? PoolSizeArgument::invalid : PoolSizeArgument::positive;
  return PoolSizeArgument::invalid;
}

// Zero passes through here; make() classes it as invalid. Negative and oversized integers are
// refused by wire_uint64.
std::optional<std::uint64_t> PortBindingSpec::pool_size(const std::optional<JsonValue>& given) {
  if (!given) return std::nullopt;
  if (!is_integer(*given)) throw ValueError("shared_memory_pool_size_bytes must be a positive integer");
  return wire_uint64(*given);
}

// Without text, a truthy value is of the wrong type, while a falsy one becomes an empty endpoint,
// which validate() then refuses with its own message.
std::string PortBindingSpec::endpoint_argument(std::optional<std::string> text, bool truthy) {
  if (text) return std::move(*text);
  if (truthy) throw TypeError("binding endpoint must be text");
  return {};
}

void PortBindingSpec::validate(TransportMode transport, std::optional<TransportMode> response_transport,
                               std::string_view endpoint, PoolSizeArgument pool_size) {
  if (endpoint.empty()) throw ValueError("binding endpoint must not be empty");
  // Comparing an empty optional with a mode gives false, so a binding without a response transport
  // passes.
  if (transport == TransportMode::auto_ || response_transport == TransportMode::auto_)
    throw ValueError("binding requires concrete transport modes");
  if (pool_size == PoolSizeArgument::invalid)
    throw ValueError("shared_memory_pool_size_bytes must be a positive integer");
  // One side on shared memory is enough to need the pool. The size must be given exactly when
  // `shared` is true: network both ways with a size is refused, and so is shared memory without
  // one.
  const bool shared = transport == TransportMode::zenoh_shared_memory ||
                      response_transport == TransportMode::zenoh_shared_memory;
  if (shared && pool_size == PoolSizeArgument::absent)
    throw ValueError("zenoh_shared_memory requires shared_memory_pool_size_bytes");
  if (!shared && pool_size != PoolSizeArgument::absent)
    throw ValueError("zenoh_network must omit shared_memory_pool_size_bytes");
}

PortBindingSpec PortBindingSpec::make(TransportMode transport, std::string endpoint,
                                      std::optional<TransportMode> response_transport,
                                      std::optional<std::uint64_t> shared_memory_pool_size_bytes,
                                      std::string selection_reason, std::string response_selection_reason) {
  // The size is unsigned here, so zero is the only invalid value left.
  const PoolSizeArgument pool = !shared_memory_pool_size_bytes      ? PoolSizeArgument::absent
                                : *shared_memory_pool_size_bytes > 0 ? PoolSizeArgument::positive
                                                                     : PoolSizeArgument::invalid;
  // Validation comes before anything is moved, while `endpoint` still holds its text.
  validate(transport, response_transport, endpoint, pool);
  PortBindingSpec spec;
  spec.transport = transport;
  spec.endpoint = std::move(endpoint);
  spec.response_transport = response_transport;
  spec.shared_memory_pool_size_bytes = shared_memory_pool_size_bytes;
  spec.selection_reason = std::move(selection_reason);
  spec.response_selection_reason = std::move(response_selection_reason);
  return spec;
}

// Works in port-name order, so the first bad port by name decides the error. Failures of the rules
// here are ValueErrors, which start() turns into an invalid_port_binding refusal.
PortBindingSpecs decode_binding_specs(const wire::StartRequest& request) {
  using Entry = google::protobuf::MapPair<std::string, wire::PortBinding>;
  PortBindingSpecs out;
  for (const Entry* entry : sorted_entries<Entry>(request.bindings())) {
    const std::string& name = entry->first;
    const wire::PortBinding& binding = entry->second;
    // Request and response transports share this error; the number survives only in the attached
    // cause.
    const auto unknown = [&](int number) {
      return ValueError("Port " + vorn::quoted(name) + " specifies an unknown transport", lookup_failure(number));
    };
    const auto transport = transport_from_wire(binding.transport());
    if (!transport) throw unknown(binding.transport());
    std::optional<TransportMode> response;
    // An absent response transport is allowed and stays empty, whereas one that is present with an
    // unknown number is refused.
    if (binding.has_response_transport()) {
      response = transport_from_wire(binding.response_transport());
      if (!response) throw unknown(binding.response_transport());
    }
    std::optional<std::uint64_t> pool;
    // Presence is kept, because an absent size and a size of 0 differ: with network transports the
    // first is accepted and the second refused.
    if (binding.has_shared_memory_pool_size_bytes()) pool = binding.shared_memory_pool_size_bytes();
    out.emplace(name, PortBindingSpec::make(*transport, binding.endpoint(), response, pool,
                                            binding.selection_reason(), binding.response_selection_reason()));
  }
  return out;
}

std::string encode_start_request(const PortBindingSpecs& bindings) {
  wire::StartRequest request;
  auto& out = *request.mutable_bindings();
  for (const auto& [name, spec] : bindings) {
    wire::PortBinding& binding = out[name];
    binding.set_endpoint(spec.endpoint);
    binding.set_transport(to_wire(spec.transport));
    // Optional parts are set only when they hold a value, so decode_binding_specs sees the same
    // presence on the other side. The specs are written as they are, without being validated
    // again.
    if (spec.response_transport) binding.set_response_transport(to_wire(*spec.response_transport));
    if (spec.shared_memory_pool_size_bytes) binding.set_shared_memory_pool_size_bytes(*spec.shared_memory_pool_size_bytes);
    binding.set_selection_reason(spec.selection_reason);
    binding.set_response_selection_reason(spec.response_selection_reason);
  }
  return serialize(request);
}

// ---- operation replies ----

void check_operation_result(bool has_result, const wire::OperationResult& result, std::string_view name) {
  // Returns normally only for a result that is accepted and has no error. Self-contradicting
  // replies are protocol errors; a rejection with an error is the remote's own refusal and is
  // thrown with its code and message.
  const std::string type(name);
  if (!has_result) throw ControlPlaneProtocolError(type + " does not contain a result");
  if (result.accepted()) {
    // An accepted reply that also carries an error has no clear meaning, so it is refused rather
    // than taken as success.
    if (result.has_error()) throw ControlPlaneProtocolError(type + " contains both acceptance and an error");
    return;
  }
  if (!result.has_error()) throw ControlPlaneProtocolError(type + " rejected the operation without an error");
  throw RemoteControlOperationError(result.error().code(), result.error().message());
}

// ---- the Node control handler ----

namespace {

// A function-local static is initialised on first use, and thread-safely, so it can be used during
// the start-up of other objects.
std::mutex& classifier_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Hold classifier_mutex() while reading or replacing what this returns.
std::shared_ptr<const RuntimeErrorClassifier>& installed_classifier() {
  static auto* classifier = new std::shared_ptr<const RuntimeErrorClassifier>();  // outlives static destruction
  return *classifier;
}

// The error is rethrown so that the handlers can sort it by type. The first match wins, so a
// derived type has to stand above its base.
RuntimeErrorKind engine_kind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InvalidLifecycleTransitionError&) {
    return RuntimeErrorKind::invalid_lifecycle_transition;
  } catch (const NodeConfigurationError&) {
    return RuntimeErrorKind::configuration;
  } catch (const NodeOperationError&) {
    return RuntimeErrorKind::operation;
  } catch (const NodeRuntimeError&) {
    return RuntimeErrorKind::other;
  } catch (const Error&) {
    // An engine error that is not a runtime error stops here and never reaches the host's
    // classifier.
    return RuntimeErrorKind::not_runtime;
  } catch (...) {  // a host exception (which may derive from std::exception): only the host can tell
    std::shared_ptr<const RuntimeErrorClassifier> classifier;
    {
      std::lock_guard lock(classifier_mutex());
      // The pointer is copied under the lock and called after it is released. The copy keeps the
      // classifier alive if it is replaced meanwhile, and host code does not run with the mutex
      // held.
      classifier = installed_classifier();
    }
    // With no classifier installed, a host exception counts as not_runtime.
    return classifier ? classifier->kind(error) : RuntimeErrorKind::not_runtime;
  }
}

// The error's text: an engine error's own, a host error's as the host shows it.
std::string text_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NodeRuntimeError& e) {
    return e.message();
  } catch (...) {
    return describe_error(error).text;
  }
}

// The refusal for an ordinary error that left an operation, or nullopt for an interruption.
std::optional<wire::ControlError> refusal_of(const std::exception_ptr& error) {
  // Runtime errors come first because they have codes of their own; any other ordinary error
  // becomes internal_error. An empty result tells run_operation to let the exception go on.
  if (auto refusal = runtime_error(error)) return refusal;
  const ErrorInfo info = describe_error(error);
  if (!info.ordinary) return std::nullopt;
  return wire_error("internal_error", info.text);
}

}  // namespace

void set_runtime_error_classifier(std::shared_ptr<const RuntimeErrorClassifier> classifier) {
  // Passing null removes the classifier, after which host exceptions are no longer recognised as
  // runtime errors.
  std::lock_guard lock(classifier_mutex());
  installed_classifier() = std::move(classifier);
}

std::optional<wire::ControlError> runtime_error(const std::exception_ptr& error) {
  // Each case that leaves the switch sets the code, and not_runtime returns at once, so no null
  // code reaches wire_error.
  const char* code = nullptr;
  switch (engine_kind(error)) {
    case RuntimeErrorKind::not_runtime: return std::nullopt;
    case RuntimeErrorKind::invalid_lifecycle_transition: code = "invalid_lifecycle_transition"; break;
    case RuntimeErrorKind::configuration: code = "configuration_rejected"; break;
    case RuntimeErrorKind::operation: code = "node_operation_failed"; break;
    case RuntimeErrorKind::other: code = "node_runtime_error"; break;
  }
  return wire_error(code, text_of(error));
}

// The default executor: runs the operation on the calling thread, so its exceptions arrive
// directly in run_operation.
void execute_immediately(ControlOperation operation) { operation(); }

// The executor may be empty and is then replaced by execute_immediately; the other three arguments
// are required.
NodeControlHandler::NodeControlHandler(NodeRuntimePtr runtime, PortBindingFactory binding_factory,
                                       StatusChanged status_changed, ControlOperationExecutor operation_executor)
    : runtime_(std::move(runtime)),
      binding_factory_(std::move(binding_factory)),
      status_changed_(std::move(status_changed)),
      operation_executor_(operation_executor ? std::move(operation_executor) : ControlOperationExecutor(&execute_immediately)) {
  // The checks look at the members, since the parameters have already been moved from.
  if (!runtime_) throw TypeError("runtime must not be null");
  if (!binding_factory_) throw TypeError("binding_factory must be callable");
  if (!status_changed_) throw TypeError("status_changed must be callable");
}

// Runs the operation, then `on_success`, then builds the reply. An ordinary error from any of
// these becomes a refusal; an interruption is kept until the status has been reported and is then
// rethrown.
template <OperationResponse R>
std::string NodeControlHandler::run_operation(R& response, ControlOperation operation,
                                              const std::function<void()>& on_success) {
  std::string reply;
  // Holding the exception here, and not letting it escape at once, is what allows status_changed_
  // to run first.
  std::exception_ptr passing;  // an interruption, or a failure to build a refusal
  try {
    try {
      operation_executor_(std::move(operation));
      // Runs after the executor has returned without an error, and before the response is
      // serialised, so it can still add to the response.
      if (on_success) on_success();
      reply = operation_response(response);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      const auto refusal = refusal_of(error);
      // This rethrow is caught by the outer handler below, as is a failure to build the refusal
      // itself.
      if (!refusal) throw;
      reply = operation_response(response, *refusal);
    }
  } catch (...) {
    passing = std::current_exception();
  }
  // Called after success, refusal and interruption alike, since a failed operation may have
  // changed the node's state too.
  status_changed_();
  if (passing) std::rethrow_exception(passing);
  return reply;
}

// Calls the runtime directly: no executor and no status report, as run_operation is not involved.
// A payload that does not parse throws and gets no reply.
std::string NodeControlHandler::describe(std::string_view payload) {
  wire::DescribeNodeRequest request;
  parse_message(request, payload, "DescribeNodeRequest");
  wire::DescribeNodeResponse response;
  try {
    *response.mutable_description() = encode_node_description(runtime_->describe());
  } catch (...) {
    const ErrorInfo info = describe_current_error();
    // Interruptions are passed on; only ordinary errors become a describe_failed reply.
    if (!info.ordinary) throw;
    // Makes sure that a reply with an error carries no description as well.
    response.clear_description();
    *response.mutable_error() = wire_error("describe_failed", info.text);
  }
  return serialize(response);
}

std::string NodeControlHandler::configure(std::string_view payload) {
  wire::ConfigureRequest request;
  parse_message(request, payload, "ConfigureRequest");
  DecodedConfig decoded = decode_config_json(request.config_json());
  wire::ConfigureResponse response;
  // A bad configuration is answered before the runtime is touched, so no status change is reported
  // for it.
  if (decoded.error) return operation_response(response, *decoded.error);
  // What the operation shares with this call: it may outlive it when the executor keeps it.
  struct Shared {
    RawConfig config;
    std::mutex mutex;
    std::optional<wire::NodeDescription> description;
  };
  // The operation owns a share of this and captures no local by reference, so it stays valid if
  // the executor runs it after this call has returned.
  auto shared = std::make_shared<Shared>();
  shared->config = RawConfig{std::move(*decoded.config)};
  return run_operation(
      response,
      [runtime = runtime_, shared] {
        // The runtime call and the encoding are done before the lock is taken, so the mutex covers
        // only the move of the result.
        wire::NodeDescription description = encode_node_description(runtime->configure(shared->config));
        std::lock_guard lock(shared->mutex);
        shared->description = std::move(description);
      },
      [&] {
        // The lock is needed because the executor may run the operation on another thread. The
        // references captured here are fine, as run_operation calls this before it returns.
        std::lock_guard lock(shared->mutex);
        // Empty when the executor returned before the operation had produced its description; the
        // reply then goes out without one.
        if (shared->description) *response.mutable_description() = std::move(*shared->description);
      });
}

std::string NodeControlHandler::start(std::string_view payload) {
  wire::StartRequest request;
  parse_message(request, payload, "StartRequest");
  wire::StartResponse response;
  std::shared_ptr<const PortBindingSpecs> specs;
  try {
    // The specs are decoded before anything runs, so a bad binding is refused with its own code
    // and without a status report. They are shared so that the operation can keep them.
    specs = std::make_shared<const PortBindingSpecs>(decode_binding_specs(request));
  } catch (const ValueError& error) {
    return operation_response(response, wire_error("invalid_port_binding", error.message()));
  } catch (const NodeConfigurationError& error) {
    return operation_response(response, wire_error("invalid_port_binding", error.message()));
  }
  // The runtime and the factory are copied into the operation, which therefore does not depend on
  // this handler staying alive.
  return run_operation(response, [runtime = runtime_, factory = binding_factory_, specs] {
    // The bindings are made inside start_with, when the runtime asks for them, and not beforehand.
    // The inner lambda refers to the operation's own captures, so it may be used only until
    // start_with returns.
    runtime->start_with([&] { return factory(*specs); });
  });
}

std::string NodeControlHandler::stop(std::string_view payload) {
  wire::StopRequest request;
  parse_message(request, payload, "StopRequest");
  wire::StopResponse response;
  // No on_success step is needed, as the reply carries nothing beyond the outcome.
  return run_operation(response, [runtime = runtime_] { runtime->stop(); });
}

std::string NodeControlHandler::report_fault(std::string_view payload) {
  // Held by a shared pointer because the operation reads the code and message when it runs, which
  // may be after this call.
  auto request = std::make_shared<wire::ReportFaultRequest>();
  parse_message(*request, payload, "ReportFaultRequest");
  wire::ReportFaultResponse response;
  // Both texts are checked before the operation is made, so an incomplete fault neither reaches
  // the runtime nor reports a status change. encode_report_fault_request applies the same two
  // rules on the sending side.
  if (request->code().empty())
    return operation_response(response, wire_error("invalid_fault", "Node fault code must not be empty"));
  if (request->message().empty())
    return operation_response(response, wire_error("invalid_fault", "Node fault message must not be empty"));
  return run_operation(response, [runtime = runtime_, request] {
    runtime->report_fault(request->code(), request->message());
  });
}

std::string NodeControlHandler::reset_fault(std::string_view payload) {
  wire::ResetFaultRequest request;
  parse_message(request, payload, "ResetFaultRequest");
  wire::ResetFaultResponse response;
  // Whether the reset is allowed in the current state is for the runtime to say; if it throws an
  // ordinary error, that becomes the refusal.
  return run_operation(response, [runtime = runtime_] { runtime->reset_fault(); });
}

std::string NodeControlHandler::shutdown(std::string_view payload) {
  wire::ShutdownRequest request;
  parse_message(request, payload, "ShutdownRequest");
  wire::ShutdownResponse response;
  // Answers like the other operations, with the status reported before the reply is returned.
  return run_operation(response, [runtime = runtime_] { runtime->shutdown(); });
}

// ---- registration ----

std::string encode_register_request(std::string_view node_id, std::string_view node_key_prefix,
                                    const NodeStatus& status) {
  wire::RegisterNodeRequest request;
  request.set_node_id(std::string(node_id));
  // The version is written by the node itself, so the receiver can see which protocol it speaks.
  request.set_protocol_version(kControlProtocolVersion);
  request.set_node_key_prefix(std::string(node_key_prefix));
  *request.mutable_status() = encode_status_message(status);
  return serialize(request);
}

NodeRegistration decode_register_request(std::string_view payload) {
  wire::RegisterNodeRequest request;
  parse_message(request, payload, "RegisterNodeRequest");
  // An unset submessage would read as a default status, so its absence has to be tested
  // explicitly.
  if (!request.has_status()) throw ControlPlaneProtocolError("RegisterNodeRequest does not contain NodeStatus");
  NodeRegistration out;
  out.node_id = request.node_id();
  // Handed on as received: the version is not compared here, and the caller decides whether to
  // accept it.
  out.protocol_version = request.protocol_version();
  out.node_key_prefix = request.node_key_prefix();
  out.status = decode_status_message(request.status());
  return out;
}

std::string encode_register_response(const std::optional<RegistrationRejection>& rejection) {
  wire::RegisterNodeResponse response;
  std::optional<wire::ControlError> error;
  // No rejection leaves `error` empty, which stands for an accepted registration.
  if (rejection) error = wire_error(rejection->code, rejection->message);
  return operation_response(response, error);
}

// There is nothing to return; the caller learns the outcome from whether this throws.
void decode_register_response(std::string_view payload) {
  wire::RegisterNodeResponse response;
  decode_operation_response(response, payload, "RegisterNodeResponse");
}

// ---- Orchestrator-side requests and replies ----

std::string encode_describe_request() { return serialize(wire::DescribeNodeRequest()); }

std::string encode_configure_request(const JsonObject& config) {
  wire::ConfigureRequest request;
  // Goes through encode_config_json, the counterpart of the decode_config_json that the handler
  // applies to this field.
  request.set_config_json(encode_config_json(config));
  return serialize(request);
}

std::string encode_report_fault_request(std::string_view code, std::string_view message) {
  // Refuses on the sending side what the handler would answer with invalid_fault.
  if (code.empty()) throw ValueError("Node fault code must not be empty");
  if (message.empty()) throw ValueError("Node fault message must not be empty");
  wire::ReportFaultRequest request;
  request.set_code(std::string(code));
  request.set_message(std::string(message));
  return serialize(request);
}

// For requests that carry no fields; the caller supplies an instance of the right type.
std::string encode_empty_request(const google::protobuf::MessageLite& message) { return serialize(message); }

NodeDescription decode_describe_response(std::string_view payload) {
  wire::DescribeNodeResponse response;
  parse_message(response, payload, "DescribeNodeResponse");
  // The error is looked at first, so a describe_failed reply surfaces with the remote's code and
  // not as a missing description.
  if (response.has_error()) throw RemoteControlOperationError(response.error().code(), response.error().message());
  if (!response.has_description())
    throw ControlPlaneProtocolError("DescribeNodeResponse does not contain a description");
  // The description is checked again as it is decoded, so an invalid schema or contract from the
  // remote throws here.
  return decode_node_description(response.description());
}

NodeDescription decode_configure_response(std::string_view payload) {
  wire::ConfigureResponse response;
  // The operation's outcome is settled first, so a refused configuration is not mistaken for a
  // missing description.
  decode_operation_response(response, payload, "ConfigureResponse");
  // An accepted reply without a description is a protocol error, since the caller is owed the
  // node's description as configured.
  if (!response.has_description())
    throw ControlPlaneProtocolError("ConfigureResponse does not contain a description");
  return decode_node_description(response.description());
}

}  // namespace vorn::control
