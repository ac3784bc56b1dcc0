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

}  // namespace vorn::py
