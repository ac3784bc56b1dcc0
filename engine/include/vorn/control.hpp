// The transport-independent control plane: the control protocol's vocabulary, the encoders and
// decoders of every control, registration and status message on the Node side and the Orchestrator
// side, and the client error family.
//
// Messages are those of v1/control_plane.proto (package vorn.node.v1, here `wire`). Every message
// written here is serialised deterministically (map entries in key order), so equal messages give
// equal bytes. Every decoder is meant for outside input: bytes that do not parse, and messages that
// lack or contradict what a field must hold, end in ControlPlaneProtocolError (or the error the
// function names), never in a read outside the bytes or a value that wrapped.
//
// Stateless: the tables are constant, the functions touch only their arguments; any thread may call
// anything here at any time.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "v1/control_plane.pb.h"
#include "vorn/codec.hpp"
#include "vorn/contract.hpp"
#include "vorn/error.hpp"
#include "vorn/json.hpp"
#include "vorn/lifecycle.hpp"
#include "vorn/node.hpp"
#include "vorn/runtime.hpp"

namespace vorn::control {

namespace wire = ::vorn::node::v1;

// ---- vocabulary ----

inline constexpr std::string_view kDescribeEndpoint = "describe";
inline constexpr std::string_view kConfigureEndpoint = "configure";
inline constexpr std::string_view kRegisterEndpoint = "register";
inline constexpr std::string_view kStartEndpoint = "start";
inline constexpr std::string_view kStopEndpoint = "stop";
inline constexpr std::string_view kReportFaultEndpoint = "report_fault";
inline constexpr std::string_view kResetFaultEndpoint = "reset_fault";
inline constexpr std::string_view kShutdownEndpoint = "shutdown";

// Written into every registration request; nothing compares a received version with it.
inline constexpr std::uint32_t kControlProtocolVersion = 2;

// The wire number of each member (the schema's numbers: CONFIGURED is 5).
wire::LifecycleState to_wire(LifecycleState state) noexcept;
wire::TransportMode to_wire(TransportMode mode) noexcept;
wire::CommunicationPattern to_wire(CommunicationPattern pattern) noexcept;
wire::PortDirection to_wire(PortDirection direction) noexcept;
wire::ValueKind to_wire(ValueKind kind) noexcept;

// The member of a received number; nullopt for 0 and for every number the schema does not declare.
std::optional<LifecycleState> lifecycle_from_wire(int number) noexcept;
std::optional<TransportMode> transport_from_wire(int number) noexcept;
std::optional<CommunicationPattern> pattern_from_wire(int number) noexcept;
std::optional<PortDirection> direction_from_wire(int number) noexcept;
std::optional<ValueKind> value_kind_from_wire(int number) noexcept;

// ---- errors ----

// The protobuf runtime's refusal of bytes, kept as the cause of the protocol error it leads to.
class WireDecodeError : public Error {
 public:
  using Error::Error;
};

// A number that a conversion table does not list, kept as the cause of the error it leads to.
class TableLookupError : public Error {
 public:
  explicit TableLookupError(std::int64_t number) : Error(std::to_string(number)), number_(number) {}
  std::int64_t number() const noexcept { return number_; }

 private:
  std::int64_t number_;
};

// Base of the errors the Orchestrator-side decoders and the Zenoh control plane raise. Not a runtime
// error: a handler for those does not catch it. The text is the code, ": " and the message.
class ControlClientError : public Error {
 public:
  ControlClientError(std::string code, std::string message, std::exception_ptr cause = nullptr)
      : Error(code + ": " + message, std::move(cause)), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const noexcept { return code_; }
  // The message alone, without the code (message() is the whole text).
  const std::string& detail() const noexcept { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// A message that does not parse, or that lacks or contradicts a field. Code "control_protocol_error".
class ControlPlaneProtocolError : public ControlClientError {
 public:
  explicit ControlPlaneProtocolError(std::string message, std::exception_ptr cause = nullptr)
      : ControlClientError("control_protocol_error", std::move(message), std::move(cause)) {}
};

// A query that failed in transport or was answered with an error reply. Code "control_transport_error".
class ControlTransportError : public ControlClientError {
 public:
  explicit ControlTransportError(std::string message, std::exception_ptr cause = nullptr)
      : ControlClientError("control_transport_error", std::move(message), std::move(cause)) {}
};

// An operation the peer refused, with the peer's code and message.
class RemoteControlOperationError : public ControlClientError {
 public:
  using ControlClientError::ControlClientError;
};

// ---- framing ----

// Deterministic bytes of `message`; no framing of its own.
using codec::serialize;

// "invalid <name> protobuf": the text of a payload of message `name` that does not parse.
std::string invalid_protobuf(std::string_view name);

// Parses `payload` into `message` (cleared first) and returns it. Bytes the protobuf runtime refuses
// raise ControlPlaneProtocolError "invalid <name> protobuf", its cause a WireDecodeError.
google::protobuf::MessageLite& parse_message(google::protobuf::MessageLite& message, std::string_view payload,
                                             std::string_view name);

// A new ControlError record; unchecked.
wire::ControlError wire_error(std::string code, std::string message);

// ---- node status ----

// Metrics go as doubles (an integer as the equal double); a fault is written only when present.
wire::NodeStatus encode_status_message(const NodeStatus& status);
std::string encode_status(const NodeStatus& status);

// ControlPlaneProtocolError "unknown LifecycleState value: <n>" for a number the table does not list
// (0 included). Metrics come back as doubles in ascending order of name.
NodeStatus decode_status_message(const wire::NodeStatus& message);
// Also "invalid NodeStatus protobuf".
NodeStatus decode_status(std::string_view payload);

// ---- contracts ----

wire::PayloadContract encode_payload_contract(const PayloadContract& contract);
wire::PortContract encode_port_contract(const PortContract& contract);

// Fields are decoded in ascending order of name, each checked as it is decoded. Raises
// ControlPlaneProtocolError "unknown ValueKind value: <n>", or "tensor dimension out of range: <n>"
// for a length the engine cannot hold, and ContractError for a contract that breaks its rules.
PayloadContractPtr decode_payload_contract(const wire::PayloadContract& message);
// ControlPlaneProtocolError "unknown Port Contract enum value: <n>" for the first number without an
// entry (pattern, direction, transport, response transport, then the supported modes in wire order),
// then what decode_payload_contract raises, then ContractError for the port rules.
PortContractPtr decode_port_contract(const wire::PortContract& message);

// ---- node descriptions ----

// The schema goes as canonical JSON in which NaN and the infinities are written as tokens.
wire::NodeDescription encode_node_description(const NodeDescription& description);
// ControlPlaneProtocolError "invalid Config Schema JSON: <reader's text>" or "Config Schema must be
// a JSON object", checked before any port; then what decode_port_contract raises. Ports come in
// ascending order of name.
NodeDescription decode_node_description(const wire::NodeDescription& message);

// ---- configuration JSON ----

// The canonical JSON of a configuration; ValueError "Out of range float values are not JSON
// compliant" for a non-finite number anywhere.
std::string encode_config_json(const JsonObject& config);

// Exactly one of the two is present.
struct DecodedConfig {
  std::optional<JsonObject> config;
  std::optional<wire::ControlError> error;  // code "invalid_config"
};

// Never throws for bad input: bytes that are not UTF-8 (lone surrogates pass) get the host decoder's
// message (utf8_decode_error), malformed text the reader's, NaN and the infinities (a literal beyond a
// double's range counts as one) "invalid JSON constant: <literal>", any other value than an object
// "Node Config must be a JSON object".
DecodedConfig decode_config_json(std::string_view config_json);
// The refusal of a Config JSON that is neither text nor bytes, the host's value of type `type_name`.
DecodedConfig refuse_config_type(std::string_view type_name);

// ValueError "invalid JSON constant: <value>".
[[noreturn]] void reject_json_constant(std::string_view value);

// ---- integers a host gives ----

// A host's integer for an unsigned 64-bit wire field, as an int64 or a JsonBigInt. ValueError "Value
// out of range: <n>" when negative or beyond 64 bits, as the protobuf runtime refuses it.
std::uint64_t wire_uint64(const JsonValue& integer);

// ---- port binding specs ----

// What was given as the shared-memory pool size, for the checks that run before a value exists.
enum class PoolSizeArgument { absent, positive, invalid };

// One port's binding as the Orchestrator chose it. Build it with make(), which runs the checks.
struct PortBindingSpec {
  TransportMode transport = TransportMode::zenoh_network;
  std::string endpoint;
  std::optional<TransportMode> response_transport;
  std::optional<std::uint64_t> shared_memory_pool_size_bytes;
  std::string selection_reason;
  std::string response_selection_reason;

  // Throws ValueError, in this order: "binding endpoint must not be empty", "binding requires
  // concrete transport modes", "shared_memory_pool_size_bytes must be a positive integer",
  // "zenoh_shared_memory requires shared_memory_pool_size_bytes", "zenoh_network must omit
  // shared_memory_pool_size_bytes".
  static PortBindingSpec make(TransportMode transport, std::string endpoint,
                              std::optional<TransportMode> response_transport = std::nullopt,
                              std::optional<std::uint64_t> shared_memory_pool_size_bytes = std::nullopt,
                              std::string selection_reason = {}, std::string response_selection_reason = {});
  // The pool size as the host gave it: nullopt when absent, an int64 or JsonBigInt for an integer, any
  // other value for anything else. As an argument of validate(): positive or invalid. As a value:
  // ValueError "shared_memory_pool_size_bytes must be a positive integer" for a value that is no
  // integer, else wire_uint64's refusal (make() refuses 0).
  static PoolSizeArgument pool_size_argument(const std::optional<JsonValue>& given);
  static std::optional<std::uint64_t> pool_size(const std::optional<JsonValue>& given);
  // The endpoint as the host gave it: its text, else whether the value was true. TypeError "binding
  // endpoint must be text" for a true value of another kind; a false one counts as empty.
  static std::string endpoint_argument(std::optional<std::string> text, bool truthy);
  // The checks alone.
  static void validate(TransportMode transport, std::optional<TransportMode> response_transport,
                       std::string_view endpoint, PoolSizeArgument pool_size);

  friend bool operator==(const PortBindingSpec&, const PortBindingSpec&) = default;
};

using PortBindingSpecs = std::map<std::string, PortBindingSpec, std::less<>>;

// The binding specs of a Start request, entries read in ascending order of port name; the first
// refused one ends the reading: ValueError "Port '<name>' specifies an unknown transport" for a mode
// number outside the table, else the record's own refusal.
PortBindingSpecs decode_binding_specs(const wire::StartRequest& request);
std::string encode_start_request(const PortBindingSpecs& bindings);

// ---- operation replies ----

// The seven responses that carry an OperationResult in `result`.
template <class R>
concept OperationResponse =
    std::same_as<R, wire::RegisterNodeResponse> || std::same_as<R, wire::ConfigureResponse> ||
    std::same_as<R, wire::StartResponse> || std::same_as<R, wire::StopResponse> ||
    std::same_as<R, wire::ReportFaultResponse> || std::same_as<R, wire::ResetFaultResponse> ||
    std::same_as<R, wire::ShutdownResponse>;

// Sets `result` (accepted exactly when there is no error; present either way), copies the error in,
// and returns the serialised response.
template <OperationResponse R>
std::string operation_response(R& response, const std::optional<wire::ControlError>& error = std::nullopt) {
  wire::OperationResult* result = response.mutable_result();
  result->set_accepted(!error.has_value());
  if (error) *result->mutable_error() = *error;
  return serialize(response);
}

// Checks the result of a parsed response named `name`: ControlPlaneProtocolError "<name> does not
// contain a result", "<name> contains both acceptance and an error", "<name> rejected the operation
// without an error"; RemoteControlOperationError with the peer's code and message for a refusal.
void check_operation_result(bool has_result, const wire::OperationResult& result, std::string_view name);

// Parses `payload` into `response` (which the caller may read afterwards) and checks its result.
template <OperationResponse R>
void decode_operation_response(R& response, std::string_view payload, std::string_view name) {
  parse_message(response, payload, name);
  check_operation_result(response.has_result(), response.result(), name);
}

// ---- the Node control handler ----

// Turns a Start request's binding specs into the bindings of the Node's ports.
using PortBindingFactory = std::function<BindingMap(const PortBindingSpecs& specs)>;
// Called without arguments after every operation handed to the executor.
using StatusChanged = std::function<void()>;
// One operation of the runtime, without arguments or result.
using ControlOperation = std::function<void()>;
// Runs one operation once and returns when it has run, throwing what it threw. It may keep the
// operation and run it later (or never): an operation stays safe to run after its request was
// answered.
using ControlOperationExecutor = std::function<void(ControlOperation operation)>;

// Runs `operation` at once on the calling thread; what it throws passes.
void execute_immediately(ControlOperation operation);

// Where a host exception stands among the runtime's errors; the engine's own errors it knows itself.
enum class RuntimeErrorKind { not_runtime, invalid_lifecycle_transition, configuration, operation, other };

class RuntimeErrorClassifier {
 public:
  virtual ~RuntimeErrorClassifier() = default;
  // The kind of a host exception (not_runtime for anything else). May take the host's interpreter
  // lock; never throws.
  virtual RuntimeErrorKind kind(const std::exception_ptr& error) const noexcept = 0;
};

// Installs the host's classifier; null removes it.
void set_runtime_error_classifier(std::shared_ptr<const RuntimeErrorClassifier> classifier);

// The refusal for an error of the runtime family, with the error's text: "invalid_lifecycle_transition",
// "configuration_rejected", "node_operation_failed", "node_runtime_error"; nullopt for any other
// error. Hold no engine lock: the host's classifier may wait for the host's interpreter lock.
std::optional<wire::ControlError> runtime_error(const std::exception_ptr& error);

// Decodes the requests of a Node's seven control endpoints and answers each with its reply bytes.
// Every state-changing request that passes the handler's own checks becomes exactly one operation of
// the runtime, handed to the executor on the calling thread; the reply says whether it ran and, if not,
// why; status_changed is called after each such operation, whatever its outcome (also when an
// interruption passes through, which then leaves the method unanswered). Refusals found before
// ("invalid_config", "invalid_port_binding", "invalid_fault") run nothing and notify nothing.
//
// A payload that does not parse raises ControlPlaneProtocolError "invalid <request> protobuf". No
// state and no lock of its own: the methods may run on several threads at once.
class NodeControlHandler {
 public:
  // TypeError for a null runtime or an empty factory or status callback. Without an executor, each
  // operation runs at once on the calling thread.
  NodeControlHandler(NodeRuntimePtr runtime, PortBindingFactory binding_factory, StatusChanged status_changed,
                     ControlOperationExecutor operation_executor = {});

  // The runtime's description on the calling thread (under its operation lock); "describe_failed"
  // with the error's text when it or its encoding fails. Nothing is queued or notified.
  std::string describe(std::string_view payload);
  std::string configure(std::string_view payload);
  std::string start(std::string_view payload);
  std::string stop(std::string_view payload);
  std::string report_fault(std::string_view payload);
  std::string reset_fault(std::string_view payload);
  std::string shutdown(std::string_view payload);

  const NodeRuntimePtr& runtime() const noexcept { return runtime_; }

 private:
  // Hands `operation` to the executor, runs `on_success` once it returned, and answers; notifies in
  // every case.
  template <OperationResponse R>
  std::string run_operation(R& response, ControlOperation operation, const std::function<void()>& on_success = {});

  const NodeRuntimePtr runtime_;
  const PortBindingFactory binding_factory_;
  const StatusChanged status_changed_;
  const ControlOperationExecutor operation_executor_;
};

// ---- registration ----

struct NodeRegistration {
  std::string node_id;
  std::uint32_t protocol_version = 0;
  std::string node_key_prefix;
  NodeStatus status;

  friend bool operator==(const NodeRegistration&, const NodeRegistration&) = default;
};

struct RegistrationRejection {
  std::string code;
  std::string message;

  friend bool operator==(const RegistrationRejection&, const RegistrationRejection&) = default;
};

struct SharedMemoryAvailability {
  bool available = false;
  std::string reason;

  friend bool operator==(const SharedMemoryAvailability&, const SharedMemoryAvailability&) = default;
};

std::string encode_register_request(std::string_view node_id, std::string_view node_key_prefix,
                                    const NodeStatus& status);
// "invalid RegisterNodeRequest protobuf", "RegisterNodeRequest does not contain NodeStatus", then
// what decode_status_message raises. Identifier, version and prefix are taken unchecked.
NodeRegistration decode_register_request(std::string_view payload);
std::string encode_register_response(const std::optional<RegistrationRejection>& rejection = std::nullopt);
// Returns when accepted; raises as decode_operation_response under "RegisterNodeResponse".
void decode_register_response(std::string_view payload);

// ---- Orchestrator-side requests and replies ----

std::string encode_describe_request();
// ValueError "Out of range float values are not JSON compliant" for a non-finite number.
std::string encode_configure_request(const JsonObject& config);
// ValueError "Node fault code must not be empty", then "Node fault message must not be empty".
std::string encode_report_fault_request(std::string_view code, std::string_view message);
std::string encode_empty_request(const google::protobuf::MessageLite& message);

// RemoteControlOperationError for a present error (checked first), ControlPlaneProtocolError
// "DescribeNodeResponse does not contain a description", then what decode_node_description raises.
NodeDescription decode_describe_response(std::string_view payload);
// decode_operation_response under "ConfigureResponse", then "ConfigureResponse does not contain a
// description", then what decode_node_description raises.
NodeDescription decode_configure_response(std::string_view payload);

}  // namespace vorn::control
