// The one mapping from engine errors to the Python exception classes of the kit.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string_view>

namespace vorn {
class Error;
}

namespace vorn::py {

// Installs the translator that turns every vorn::Error into its Python class.
void register_error_translator();

// Creates the Python exception classes that belong to `unit` (vorn_node.<unit>) and sets them on it.
void add_unit_errors(pybind11::module_& unit, std::string_view unit_name);

// Names a class that is not the kit's own (a dependency's error) for the translations to find.
void register_error_class(std::string_view name, pybind11::object cls);

// The Python class of a kit error by its class name, once its unit has been built.
pybind11::handle error_class(std::string_view name);

// The Python exception object an engine error becomes, its cause attached (needs the GIL).
pybind11::object python_exception(const vorn::Error& error);

// The Python exception object a held error stands for: a Python exception itself, the kit class an
// engine error maps to, or a RuntimeError with the text of any other error (needs the GIL).
pybind11::object python_error(const std::exception_ptr& error);

// The name of the Python class that `error` maps to (no interpreter needed).
const char* python_class_name(const vorn::Error& error);

// Raises the Python exception for the engine error currently being handled (inside a catch block),
// or rethrows anything that is not a vorn::Error.
[[noreturn]] void rethrow_as_python();

}  // namespace vorn::py
