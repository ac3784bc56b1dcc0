// What the stubs of vorn_node._vorn declare, given to the bindings: the stubs are the one place where
// a function's parameters, their defaults and its docstring are written. The build turns them into a
// table (cmake/stub_table.py); the definitions in C++ name and document nothing.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace vorn::py {

namespace pyb = pybind11;

// Gives what `scope` (a unit's module, "" for the extension itself) defines the declarations of the
// stub of `unit`: each function its parameter names, keyword-only marks, defaults, signature and
// docstring, each class, property and the module its docstring. Functions become the extension's
// declared functions, whose inspect.signature is the stub's. Raises ImportError for a function or
// class the stub does not declare, a declaration the unit does not define, or one that disagrees
// with the binding (its arity, or names given in C++ as well).
void declare_from_stub(pyb::module_ scope, std::string_view unit);

// The docstring the stub of `unit` gives `owner`'s member `name`, or null: a class made through the C
// API takes its properties' texts from here when it is made. Kept for the process.
const char* declared_doc(std::string_view unit, std::string_view owner, std::string_view name);

}  // namespace vorn::py
