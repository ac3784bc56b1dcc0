// Argument conversions that binding files share, as pybind11 type casters: a definition takes the
// wrapper type as its parameter and receives the converted value, its refusal raised with the
// argument's own name in the text. Values read from attributes convert the same way: converted<T>(handle).
// The engine's enumerations, contracts, payloads and messages convert as convert.hpp converts them, so
// a definition takes and returns them directly; pybind11 converts arguments left to right, so where a
// body checks its arguments in another order it takes handles and converts them itself.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "hooks.hpp"
#include "vorn/error.hpp"

namespace vorn::py {
// The wrapper types; `using namespace vorn::py::casters` names them in a file outside vorn::py.
inline namespace casters {

// An argument's name as a template argument, for the texts that name it.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&s)[N]) {  // implicit: a template argument is written as the literal
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  std::string str() const { return std::string(text, N - 1); }
};

// ---- text ----

// A str, else the str() of the object (a zenoh.KeyExpr, as Zenoh itself takes it), as UTF-8 with
// lone surrogates passed through (utf8()).
struct KeyText {
  std::string value;
};

// A str as utf8() reads it; anything else: TypeError "<what> must be text".
template <Name what>
struct Text {
  std::string value;
};

// As Text, but strict UTF-8: a lone surrogate raises Python's encoding error.
template <Name what>
struct StrictText {
  std::string value;
};

// None, or a str as StrictText; anything else: TypeError "<what> must be text or None".
template <Name what>
struct OptionalText {
  std::optional<std::string> value;
};

// A str as utf8() reads it; a false value is the empty text, which the engine's own check refuses; anything else:
// TypeError "<what> must be a string".
template <Name what>
struct LooseText {
  std::string value;
};

// An identifier argument: a str, else TypeError "expected string or bytes-like object, got '<type>'"
// (as the key-expression library refuses it). `text` is empty for a str with lone surrogates, which
// is no identifier either; `object` is the caller's own str.
struct Identifier {
  pybind11::str object;
  std::optional<std::string> text;
};

// ---- numbers ----

// An integer as signed 64 bits, clamped (a wait, a limit or a capacity beyond them is the same in
// practice). Anything PyNumber_Index refuses raises its error, or TypeError "<what> must be an
// integer" when `what` is given.
template <Name what = "">
struct ClampedInt64 {
  std::int64_t value = 0;
};

// A count the engine checks for being at least 1: the integer itself, INT64_MAX for a larger one, and
// 0 (a value the engine refuses) for a boolean, a non-integer or an integer below INT64_MIN.
struct PositiveInt64 {
  std::int64_t value = 0;
};

// An integer (no index) in signed 64 bits: TypeError "<what> must be an integer", ValueError "<what>
// must fit in a signed 64-bit integer".
template <Name what>
struct Int64 {
  std::int64_t value = 0;
};

// A non-negative integer (no index) as unsigned 64 bits, a larger one UINT64_MAX: TypeError "<what>
// must be an integer", ValueError "<what> must not be negative".
template <Name what>
struct Count {
  std::uint64_t value = 0;
};

// Seconds as a float; an integer too large for one is an infinity, which the engine refuses.
struct Seconds {
  double value = 0;
};

// None (no limit) or Seconds.
struct OptionalSeconds {
  std::optional<double> value;
};

// None (no limit) or a number of seconds; an integer beyond a double is an infinity of its sign;
// anything else: TypeError "<what> must be a number".
template <Name what>
struct OptionalTimeout {
  std::optional<double> value;
};

// The time-out of a request, as the request client port and its test double read it.
using RequestTimeout = OptionalTimeout<"request timeout">;

// ---- the engine's own arguments ----

// A capacity as the engine takes it: any integer (operator.index), saturated to the signed 64-bit
// range; TypeError "input buffer capacity must be an integer" otherwise.
using BufferCapacity = ClampedInt64<"input buffer capacity">;

// A fault code or message for the engine: a text, or empty for a false value (which the runtime
// refuses as empty); TypeError "fault code must be a string" for anything else.
using FaultCode = LooseText<vorn::kFaultCodeName>;
using FaultMessage = LooseText<vorn::kFaultMessageName>;

// ---- bytes ----

// A copy of a bytes-like argument: the engine may use it without the interpreter lock.
struct ByteCopy {
  std::string value;
};

// `handle` converted as an argument of type T is: converted<Text<"name">>(h).value.
template <class T>
T converted(pybind11::handle handle) {
  return pybind11::cast<T>(handle);  // every caster here raises its refusal itself
}

}  // namespace casters

// ---- conversions (used by the casters) ----

namespace convert {

inline std::string strict_utf8(pybind11::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw pybind11::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

inline std::string type_name(pybind11::handle value) {
  return std::string(pybind11::str(pybind11::type::handle_of(value).attr("__name__")));
}

inline std::int64_t clamped_index(pybind11::handle value, const std::string& what) {
  pybind11::object index = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Index(value.ptr()));
  if (!index) {
    if (what.empty()) throw pybind11::error_already_set();
    PyErr_Clear();
    throw pybind11::type_error(what + " must be an integer");
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
  if (overflow > 0) return INT64_MAX;
  if (overflow < 0) return INT64_MIN;
  return v;
}

inline std::int64_t positive_int64(pybind11::handle value) {
  if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) return 0;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return 0;
  return v;
}

inline double seconds(pybind11::handle value) {
  double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pybind11::error_already_set();
    PyErr_Clear();
    seconds = HUGE_VAL;
  }
  return seconds;
}

inline std::optional<double> timeout(pybind11::handle value, const std::string& what) {
  if (value.is_none()) return std::nullopt;
  double seconds = PyFloat_AsDouble(value.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (PyLong_Check(value.ptr()) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();  // an integer beyond a double: no limit, or no wait at all
      return pybind11::int_(0).attr("__lt__")(value).cast<bool>() ? std::numeric_limits<double>::infinity()
                                                                   : -std::numeric_limits<double>::infinity();
    }
    PyErr_Clear();
    throw pybind11::type_error(what + " must be a number");
  }
  return seconds;
}

inline std::string byte_copy(pybind11::handle payload) {
  Py_buffer view;
  if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) != 0) throw pybind11::error_already_set();
  std::string out(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return out;
}

}  // namespace convert

}  // namespace vorn::py

namespace pybind11::detail {

// Each load raises what it refuses, so that the argument's own text reaches the caller rather than
// pybind11's message about incompatible arguments.
#define VORN_WRAPPER_CASTER(Type, shown, body)                                                 \
  struct type_caster<Type> {                                                                   \
    PYBIND11_TYPE_CASTER(Type, const_name(shown));                                             \
    bool load(handle src, bool) {                                                              \
      body;                                                                                    \
      return true;                                                                             \
    }                                                                                          \
  }

template <>
VORN_WRAPPER_CASTER(vorn::py::KeyText, "str",
                    value.value = PyUnicode_Check(src.ptr()) ? vorn::py::utf8(src) : vorn::py::utf8(str(src)));

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::Text<what>, "str", {
  if (!PyUnicode_Check(src.ptr())) throw vorn::TypeError(what.str() + " must be text");
  value.value = vorn::py::utf8(src);
});

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::StrictText<what>, "str", {
  if (!PyUnicode_Check(src.ptr())) throw vorn::TypeError(what.str() + " must be text");
  value.value = vorn::py::convert::strict_utf8(src);
});

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::OptionalText<what>, "str | None", {
  if (src.is_none()) return true;
  if (!PyUnicode_Check(src.ptr())) throw vorn::TypeError(what.str() + " must be text or None");
  value.value = vorn::py::convert::strict_utf8(src);
});

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::LooseText<what>, "str", {
  if (PyUnicode_Check(src.ptr())) {
    value.value = vorn::py::utf8(src);
    return true;
  }
  int truthy = PyObject_IsTrue(src.ptr());
  if (truthy < 0) throw error_already_set();
  if (truthy != 0) throw vorn::TypeError(what.str() + " must be a string");
});

template <>
VORN_WRAPPER_CASTER(vorn::py::Identifier, "str", {
  if (!isinstance<str>(src))
    throw type_error("expected string or bytes-like object, got '" + vorn::py::convert::type_name(src) + "'");
  value.object = reinterpret_borrow<str>(src);
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size))
    value.text = std::string(text, static_cast<std::size_t>(size));
  else
    PyErr_Clear();
});

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::ClampedInt64<what>, "int", value.value = vorn::py::convert::clamped_index(src, what.str()));

template <>
VORN_WRAPPER_CASTER(vorn::py::PositiveInt64, "int", value.value = vorn::py::convert::positive_int64(src));

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::Int64<what>, "int", {
  if (!PyLong_Check(src.ptr())) throw type_error(what.str() + " must be an integer");
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw error_already_set();
  if (overflow != 0) throw value_error(what.str() + " must fit in a signed 64-bit integer");
  value.value = v;
});

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::Count<what>, "int", {
  if (!PyLong_Check(src.ptr())) throw type_error(what.str() + " must be an integer");
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw error_already_set();
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(src.ptr());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      u = UINT64_MAX;  // beyond 64 bits: as many as can be counted
    }
    value.value = u;
    return true;
  }
  if (overflow < 0 || v < 0) throw value_error(what.str() + " must not be negative");
  value.value = static_cast<std::uint64_t>(v);
});

template <>
VORN_WRAPPER_CASTER(vorn::py::Seconds, "float", value.value = vorn::py::convert::seconds(src));

template <>
VORN_WRAPPER_CASTER(vorn::py::OptionalSeconds, "float | None", {
  if (!src.is_none()) value.value = vorn::py::convert::seconds(src);
});

template <vorn::py::Name what>
VORN_WRAPPER_CASTER(vorn::py::OptionalTimeout<what>, "float | None",
                    value.value = vorn::py::convert::timeout(src, what.str()));

template <>
VORN_WRAPPER_CASTER(vorn::py::ByteCopy, "bytes", value.value = vorn::py::convert::byte_copy(src));

#undef VORN_WRAPPER_CASTER

// The engine's enumerations: their shared member objects, from a member or its text value (ValueError
// "<repr> is not a valid <Enum>" otherwise).
template <class E, E (*from_python)(handle)>
struct engine_enum_caster {
  PYBIND11_TYPE_CASTER(E, const_name("enum.Enum"));
  bool load(handle src, bool) {
    value = from_python(src);
    return true;
  }
  static handle cast(E member, return_value_policy, handle) { return vorn::py::to_python(member).release(); }
};

template <>
struct type_caster<vorn::CommunicationPattern>
    : engine_enum_caster<vorn::CommunicationPattern, &vorn::py::communication_pattern_from_python> {};
template <>
struct type_caster<vorn::TransportMode> : engine_enum_caster<vorn::TransportMode, &vorn::py::transport_mode_from_python> {};
template <>
struct type_caster<vorn::PortDirection> : engine_enum_caster<vorn::PortDirection, &vorn::py::port_direction_from_python> {};
template <>
struct type_caster<vorn::ValueKind> : engine_enum_caster<vorn::ValueKind, &vorn::py::value_kind_from_python> {};
template <>
struct type_caster<vorn::LifecycleState> : engine_enum_caster<vorn::LifecycleState, &vorn::py::lifecycle_state_from_python> {};


// The engine's records that binding files take and give: converted as convert.hpp's functions
// convert them (their refusals raised as those raise them).
template <class T, T (*from_python)(handle), auto to_python>
struct engine_record_caster {
  PYBIND11_TYPE_CASTER(T, const_name("object"));
  bool load(handle src, bool) {
    value = from_python(src);
    return true;
  }
  static handle cast(const T& record, return_value_policy, handle) { return to_python(record).release(); }
};

template <>
struct type_caster<vorn::PayloadContractPtr>
    : engine_record_caster<vorn::PayloadContractPtr, &vorn::py::payload_contract_from_python,
                           &vorn::py::payload_contract_to_python> {};
template <>
struct type_caster<vorn::PortContractPtr>
    : engine_record_caster<vorn::PortContractPtr, &vorn::py::port_contract_from_python,
                           &vorn::py::port_contract_to_python> {};
template <>
struct type_caster<vorn::PayloadPtr>
    : engine_record_caster<vorn::PayloadPtr, &vorn::py::payload_from_python, &vorn::py::payload_to_python> {};
template <>
struct type_caster<vorn::Message>
    : engine_record_caster<vorn::Message, &vorn::py::message_from_python, &vorn::py::message_to_python> {};

}  // namespace pybind11::detail
