// The engine's host hooks as the Python face implements them (threads on `threading.Thread`, error
// classification of Python exceptions, records to `logging`), and small conversions that binding
// files share.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace vorn::py {

// Installs the thread factory, the error classifier and the log sink; called once at module load.
void install_host_hooks();

// A Python text as UTF-8; lone surrogates pass through encoded (as Python's "surrogatepass").
std::string utf8(pybind11::handle text);

// UTF-8 (surrogates allowed) as a Python text.
pybind11::str py_text(std::string_view text);

// A Python integer as a 64-bit count that the engine checks for being at least 1: the value itself,
// INT64_MAX for a larger one (the same wait, limit or capacity in practice), and 0 (a value the engine
// refuses) for a boolean, a non-integer or an integer below INT64_MIN.
std::int64_t positive_int64(pybind11::handle value);

// The Python object an engine-held error stands for: the Python exception itself, or a new instance of
// the Python class an engine error maps to.
pybind11::object python_error(const std::exception_ptr& error);

}  // namespace vorn::py
