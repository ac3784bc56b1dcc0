/*
 * Lays a compiled-in table of stub declarations over the members of a pybind11 extension module,
 * so that Python sees the stub's names, defaults, signatures and docstrings. declare_from_stub
 * drives it: it finds the unit in the table, resolves each entry to the live member, checks that
 * the two agree, and puts a NativeFunction in place of the binding, which that object keeps and
 * calls. A second pass then walks the module and its classes for bindings the table left out.
 * Disagreement ends in an import error. The module's bindings must exist before the call, and
 * units whose classes appear in defaults must be loaded earlier.
 */
#include "stubs.hpp"

#include "units.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Python 3.12 made these member constants part of the main headers under Py_ names; before that
// they come from structmember.h without the prefix.
#define VORN_T_PYSSIZET T_PYSSIZET
#define VORN_READONLY READONLY
#else
#define VORN_T_PYSSIZET Py_T_PYSSIZET
#define VORN_READONLY Py_READONLY
#endif

namespace vorn::py {
namespace {

struct StubParam {
  const char* name;
  // A ParamKind. stub_parameters hands the number to Python unchanged.
  int kind;
  const char* annotation;    // as the stub writes it, or null
  const char* default_expr;  // a Python expression, or null for none
};

struct StubEntry {
  // Never null: qualified and declare_from_stub read its first character to tell a module member
  // from a class member.
  const char* owner;  // the qualified name of the class it belongs to; "" for the module
  const char* name;
  int kind;
  const char* doc;
  const char* returns;
  const StubParam* params;
  int param_count;
};

struct StubImport {
  const char* name;    // as the stub uses it
  const char* origin;  // "module:attribute"
};

struct StubUnit {
  const char* name;
  const char* doc;
  const StubEntry* entries;
  std::size_t count;
  const StubImport* imports;
  std::size_t import_count;
};

#include "stub_table.inc"

// Used both for what the stub declares and for what function_of finds in the extension, so the two
// can be compared directly.
enum EntryKind { kClass = 1, kMethod, kStatic, kClassMethod, kProperty, kFunction, kAttribute };
// The order gives the values 0 to 4 that inspect's parameter kinds have, and these numbers reach
// the Python side as they are, so don't reorder them.
enum ParamKind { kPositionalOnly, kPositionalOrKeyword, kVarPositional, kKeywordOnly, kVarKeyword };

[[noreturn]] void refuse(const std::string& what) { throw pyb::import_error(what); }

// Owner "A.B" and name "run" give "A.B.run"; an empty owner gives just "run".
std::string qualified(const StubEntry& e) { return *e.owner ? std::string(e.owner) + "." + e.name : std::string(e.name); }

// ---- the declared function: the binding's C entry under the stub's signature and text ----

using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Owns a reference in each object field except entry_self, which is borrowed through `function`.
// The memory comes from PyObject_GC_New, which does not zero these fields, so native_function has
// to set every one of them; a field added here must be set there, and released in clear if it is
// owned.
struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FastEntry entry;       // the C function of `function`, called straight when it takes the fast convention
  PyObject* entry_self;  // its first argument (pybind11's record), which `function` keeps
  PyObject* function;    // the PyCFunction that pybind11 (or a direct entry) made
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* objclass;    // the class of a method; null for a module's function
  PyObject* parameters;  // what vorn_node._types._signature.signature takes
  PyObject* returns;
  PyObject* signature;   // made on first ask
};

// Called after the collector cleared it (a cycle being freed).
PyObject* released() {
  PyErr_SetString(PyExc_RuntimeError, "this function of the extension was released with its class");
  return nullptr;
}

// Calls the binding's C function without going through the PyCFunction object. That skips the
// recursion check CPython makes for such a call, so it is made here; without it, deep recursion
// would overflow the C stack instead of raising RecursionError. PyVectorcall_NARGS strips the flag
// bit from nargsf, because the C function expects a plain count.
PyObject* call_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  if (f->function == nullptr) return released();
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = f->entry(f->entry_self, args, PyVectorcall_NARGS(nargsf), kwnames);
  Py_LeaveRecursiveCall();
  return result;
}

// The slower way, for anything call_entry can't call. nargsf goes on with its flag bit, since the
// callee follows the vectorcall protocol itself.
PyObject* call_function(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  if (f->function == nullptr) return released();
  return PyObject_Vectorcall(f->function, args, nargsf, kwnames);
}

// Visits the type because an instance of a heap type owns a reference to it. The string fields
// can't be part of a cycle and are left out, as is entry_self, which is borrowed: reporting it
// would make the collector count a reference this object doesn't hold.
int traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->function);
  Py_VISIT(f->objclass);
  Py_VISIT(f->parameters);
  Py_VISIT(f->signature);
  return 0;
}

// Nulls `function`, which is what call_entry and call_function test before using the object.
// Py_CLEAR accepts null fields, so dealloc can run this again after the collector did.
int clear(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  Py_CLEAR(f->function);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->objclass);
  Py_CLEAR(f->parameters);
  Py_CLEAR(f->returns);
  Py_CLEAR(f->signature);
  return 0;
}

// Untracks first, so the collector can't visit a half-cleared object. The type is read before the
// memory is freed and released last, since the instance held a reference to it.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Access through the class gives the function itself; access through an instance gives a bound
// method that passes the instance as first argument.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  if (f->objclass != nullptr) {
    PyObject* owner = PyObject_GetAttrString(f->objclass, "__name__");
    if (owner == nullptr) return nullptr;
    // %R quotes the names, so a method prints as <method 'run' of 'A' objects>, the form CPython
    // uses for its own method descriptors.
    PyObject* text = PyUnicode_FromFormat("<method %R of %R objects>", f->name, owner);
    Py_DECREF(owner);
    return text;
  }
  return PyUnicode_FromFormat("<built-in function %U>", f->name);
}

// Returns a new reference, as a getter must, and turns a null field, such as the doc of an entry
// without text, into None.
PyObject* field_or_none(PyObject* value) { return Py_NewRef(value != nullptr ? value : Py_None); }

PyObject* get_doc(PyObject* self, void*) { return field_or_none(reinterpret_cast<NativeFunction*>(self)->doc); }
PyObject* get_name(PyObject* self, void*) { return field_or_none(reinterpret_cast<NativeFunction*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) {
  return field_or_none(reinterpret_cast<NativeFunction*>(self)->qualname);
}
PyObject* get_module(PyObject* self, void*) { return field_or_none(reinterpret_cast<NativeFunction*>(self)->module); }
PyObject* get_text_signature(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_objclass(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  if (f->objclass == nullptr) {
    // Raising AttributeError makes hasattr(f, "__objclass__") false for a module's function.
    PyErr_SetString(PyExc_AttributeError, "__objclass__");
    return nullptr;
  }
  return Py_NewRef(f->objclass);
}

// The inspect.Signature of `parameters` (as stub_parameters gives them) returning `returns`.
pyb::object signature_of(pyb::handle parameters, pyb::handle returns) {
  return pyb::module_::import("vorn_node._types._signature").attr("signature")(parameters, returns);
}

// The defaults were evaluated when the unit loaded; only the Signature object waits until it is
// asked for. This is called from C, so no C++ exception may leave it: each is turned into a
// pending Python error and null is returned.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<NativeFunction*>(self);
  if (f->signature == nullptr) {
    PyObject* made = nullptr;
    try {
      made = signature_of(f->parameters, f->returns).release().ptr();
    } catch (...) {
      pyb::detail::try_translate_exceptions();
      return nullptr;
    }
    // Making the signature runs Python code, which can let other threads in. The first result
    // stored wins and a later one is dropped, so callers keep getting the same object.
    if (f->signature == nullptr) f->signature = made;  // another thread may have made it meanwhile
    else Py_DECREF(made);
  }
  return Py_NewRef(f->signature);
}

// There are no setters, so these attributes are read-only from Python.
PyGetSetDef g_getset[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type made from a spec tells the interpreter where its vectorcall pointer lies through this
// specially named member.
PyMemberDef g_members[] = {
    {"__vectorcalloffset__", VORN_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(NativeFunction, vectorcall)),
     VORN_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&clear)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&descr_get)},
    {Py_tp_getset, g_getset},
    {Py_tp_members, g_members},
    {0, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.method(x) without making a bound
// method, passing obj as first argument. That is only right while descr_get binds just as a plain
// function would.
PyType_Spec g_spec{"vorn_node._vorn.native_function", sizeof(NativeFunction), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL,
                   g_slots};

PyTypeObject* native_function_type() {
  static PyTypeObject* type = nullptr;  // made once, kept for the process
  // If creation fails the pointer stays null, so the next call tries again.
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
    if (type == nullptr) throw pyb::error_already_set();
  }
  return type;
}

// ---- reading the table ----

const StubUnit* find_unit(std::string_view name) {
  for (const StubUnit& unit : kStubUnits)
    if (name == unit.name) return &unit;
  return nullptr;
}

// The cast matters: isalnum is undefined for negative values, which plain char can hold for bytes
// outside ASCII.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The names a default's expression starts a lookup from: identifiers outside strings, not after a dot.
std::vector<std::string> free_names(std::string_view expr) {
  // For "Mode.FAST" this gives just "Mode", as FAST follows a dot. Numbers are read as runs of
  // identifier characters and dropped by their first digit. Repeats and constants such as None are
  // kept here; evaluate_default skips them.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    if (c == '\'' || c == '"') {
      // Jumps over the whole literal so that words inside it aren't taken for names. An unclosed
      // quote swallows the rest of the expression.
      const std::size_t end = expr.find(c, i + 1);
      i = end == std::string_view::npos ? expr.size() : end + 1;
    } else if (identifier_char(c)) {
      std::size_t end = i;
      while (end < expr.size() && identifier_char(expr[end])) ++end;
      const bool after_dot = i > 0 && expr[i - 1] == '.';
      if (!after_dot && !std::isdigit(static_cast<unsigned char>(c))) names.emplace_back(expr.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return names;
}

// What a stub's import names. A public module's Python-by-nature classes live in vorn_node._types, its
// bindings in the extension's unit, built by now when it loads before this one.
pyb::object imported(std::string_view origin) {
  const auto colon = origin.find(':');
  const std::string module(origin.substr(0, colon));
  const std::string attribute(origin.substr(colon + 1));
  const std::string root = "vorn_node.";
  // True only for a module directly under the root: "vorn_node.port" passes, while
  // "vorn_node._types.port" has a further dot and is imported normally at the end.
  if (module.rfind(root, 0) == 0 && module.find('.', root.size()) == std::string::npos) {
    const std::string unit = module.substr(root.size());
    const std::string types = root + "_types." + unit;
    pyb::dict loaded = pyb::module_::import("sys").attr("modules");
    if (!loaded.contains(types)) {
      try {
        pyb::module_::import(types.c_str());
      } catch (pyb::error_already_set& missing) {
        // Only a module that can't be found is tolerated; any other error raised while importing
        // it goes on to the caller.
        if (!missing.matches(PyExc_ModuleNotFoundError)) throw;  // a unit without Python-by-nature code
      }
    }
    // `loaded` is the live sys.modules, so it already shows the import just made. The extension's
    // unit is only looked up here, never imported, which is why the order in which units load
    // matters.
    for (const std::string& candidate : {types, root + "_vorn." + unit})
      if (loaded.contains(candidate) && pyb::hasattr(loaded[candidate.c_str()], attribute.c_str()))
        return loaded[candidate.c_str()].attr(attribute.c_str());
    refuse("a stub's default names " + module + "." + attribute + ", which is not loaded before the unit using it");
  }
  return pyb::module_::import(module.c_str()).attr(attribute.c_str());
}

// Evaluates the expression in a namespace holding just the builtins and the names it uses. A name
// is taken from the unit's imports first, then from the module being declared, so a class used in
// a default must already be an attribute there. A failed lookup or evaluation throws and stops the
// load.
pyb::object evaluate_default(const StubUnit& unit, pyb::handle scope, const char* expr) {
  pyb::dict names;
  names["__builtins__"] = pyb::handle(PyEval_GetBuiltins());
  for (const std::string& name : free_names(expr)) {
    if (name == "None" || name == "True" || name == "False" || names.contains(name)) continue;
    bool found = false;
    for (std::size_t i = 0; i < unit.import_count && !found; ++i) {
      if (name == unit.imports[i].name) {
        names[name.c_str()] = imported(unit.imports[i].origin);
        found = true;
      }
    }
    if (!found) names[name.c_str()] = scope.attr(name.c_str());  // a class of this unit
  }
  PyObject* value = PyRun_String(expr, Py_eval_input, names.ptr(), names.ptr());
  if (value == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(value);
}

// "(self, name: str, *, capacity: int = 1) -> None", as inspect writes it.
std::string signature_text(const StubEntry& e) {
  std::string text = "(";
  bool keyword_marked = false;
  for (int i = 0; i < e.param_count; ++i) {
    const StubParam& p = e.params[i];
    if (i > 0) text += ", ";
    // A bare star goes before the first keyword-only parameter, unless a *args parameter has
    // already marked the place. With (self, name, *, capacity) it is written once, before
    // capacity.
    if (p.kind == kKeywordOnly && !keyword_marked) text += "*, ";
    if (p.kind == kVarPositional || p.kind == kKeywordOnly) keyword_marked = true;
    if (p.kind == kVarPositional) text += "*";
    if (p.kind == kVarKeyword) text += "**";
    text += p.name;
    if (p.annotation != nullptr) text += std::string(": ") + p.annotation;
    // Spacing follows the annotation: "n: int = 1" with one, "n=1" without.
    if (p.default_expr != nullptr) text += std::string(p.annotation != nullptr ? " = " : "=") + p.default_expr;
    // The slash goes after the last positional-only parameter, found by looking one ahead.
    if (p.kind == kPositionalOnly && (i + 1 == e.param_count || e.params[i + 1].kind != kPositionalOnly))
      text += ", /";
  }
  text += ")";
  if (e.returns != nullptr) text += std::string(" -> ") + e.returns;
  return text;
}

// Uses malloc because pybind11's record releases its strings with std::free, as declare_parameters
// does with the old signature.
char* copied(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The PyCFunction behind a class's or module's member, and how it was wrapped.
PyObject* function_of(PyObject* member, int& wrapped_as) {
  // The result is borrowed from `member` and is null for anything that isn't a pybind11 function.
  // That includes a NativeFunction, so a binding already replaced is not recognized again.
  wrapped_as = kFunction;
  // pybind11 wraps methods this way because a bare PyCFunction doesn't bind to an instance.
  if (PyInstanceMethod_Check(member)) {
    wrapped_as = kMethod;
    member = PyInstanceMethod_GET_FUNCTION(member);
  } else if (PyObject_TypeCheck(member, &PyStaticMethod_Type) || PyObject_TypeCheck(member, &PyClassMethod_Type)) {
    wrapped_as = PyObject_TypeCheck(member, &PyStaticMethod_Type) ? kStatic : kClassMethod;
    PyObject* inner = PyObject_GetAttrString(member, "__func__");
    if (inner == nullptr) throw pyb::error_already_set();
    Py_DECREF(inner);  // the wrapper keeps it
    member = inner;
  }
  if (!PyCFunction_Check(member) || PyCFunction_GET_SELF(member) == nullptr ||
      pyb::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(member)) == nullptr)
    return nullptr;
  return member;
}

// What vorn_node._types._signature.signature takes: (name, kind, annotation, has a default, default)
// for each parameter, the defaults evaluated.
pyb::tuple stub_parameters(const StubUnit& unit, pyb::handle scope, const StubEntry& e) {
  // The separate flag tells a default of None from no default, as the last item is None in both
  // cases. declare_parameters takes its defaults from this same tuple, so the signature shown and
  // the actual call share one object.
  pyb::tuple parameters(e.param_count);
  for (int i = 0; i < e.param_count; ++i) {
    const StubParam& p = e.params[i];
    pyb::object value = p.default_expr != nullptr ? evaluate_default(unit, scope, p.default_expr) : pyb::none();
    parameters[i] = pyb::make_tuple(p.name, p.kind, p.annotation ? pyb::object(pyb::str(p.annotation)) : pyb::none(),
                                    p.default_expr != nullptr, value);
  }
  return parameters;
}

// Gives pybind11's record of `function` the stub's parameters: names, defaults, where the keyword-only
// ones start, and the signature its errors show.
void declare_parameters(const StubUnit& unit, const StubEntry& e, pyb::tuple parameters, PyObject* function) {
  // The record is edited in place, since pybind11's dispatcher reads it on every call. All the
  // checks come before the first change, so a refused binding is left as it was.
  auto* record = pyb::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
  const std::string name = std::string(unit.name) + ": " + qualified(e);
  if (record->next != nullptr) refuse(name + " is overloaded in C++; the stub declares one signature");
  bool var_positional = false;
  bool var_keyword = false;
  for (int i = 0; i < e.param_count; ++i) {
    var_positional |= e.params[i].kind == kVarPositional;
    var_keyword |= e.params[i].kind == kVarKeyword;
  }
  // nargs counts self, *args and **kwargs too, so it compares directly with the stub's full
  // parameter count.
  if (var_positional != record->has_args || var_keyword != record->has_kwargs ||
      static_cast<std::size_t>(e.param_count) != record->nargs)
    refuse(name + ": the stub declares " + std::to_string(e.param_count) + " parameters, the binding takes " +
           std::to_string(record->nargs));
  if (!record->args.empty()) refuse(name + ": the binding names its parameters in C++; name them in the stub only");
  std::uint16_t positional = 0;
  std::uint16_t positional_only = 0;
  for (int i = 0; i < e.param_count; ++i) {
    const StubParam& p = e.params[i];
    // pybind11 keeps no argument record for *args and **kwargs; it fills them from what is left
    // over.
    if (p.kind == kVarPositional || p.kind == kVarKeyword) continue;
    pyb::object value = p.default_expr != nullptr ? pyb::object(parameters[i].cast<pyb::tuple>()[4]) : pyb::object();
    const bool is_self = i == 0 && record->is_method;
    // The record takes over the reference to the default; a null value means the argument is
    // required. The last two flags allow implicit conversion and, except for self, None.
    record->args.emplace_back(copied(p.name), nullptr, value.release(), true, !is_self);
    if (p.kind == kPositionalOnly) ++positional_only;
    if (p.kind == kPositionalOnly || p.kind == kPositionalOrKeyword) ++positional;
  }
  // Positional-only parameters count here as well. (self, name, *, capacity) gives 2, so
  // keyword-only parameters start at index 2.
  record->nargs_pos = positional;
  record->nargs_pos_only = positional_only;
  std::free(record->signature);
  record->signature = copied(signature_text(e));
}

// `function` under the stub's signature and text: a PyCFunction of pybind11's (its C entry called
// straight), or a method of a class made through the C API (called through its descriptor).
pyb::object native_function(const StubUnit& unit, pyb::handle scope, const StubEntry& e, PyObject* function,
                            pyb::handle objclass) {
  // Defaults are evaluated and the binding is checked before the object is allocated, so a refusal
  // leaves no half-built function behind.
  pyb::tuple parameters = stub_parameters(unit, scope, e);
  const bool pybind11 = PyCFunction_Check(function);
  if (pybind11) declare_parameters(unit, e, parameters, function);
  auto* f = PyObject_GC_New(NativeFunction, native_function_type());
  if (f == nullptr) throw pyb::error_already_set();
  // The flags must match exactly, because call_entry passes precisely the arguments of this
  // convention. Any other one goes through call_function.
  const bool fast = pybind11 && PyCFunction_GET_FLAGS(function) == (METH_FASTCALL | METH_KEYWORDS);
  f->entry = fast ? reinterpret_cast<FastEntry>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(function)))
                  : nullptr;
  f->vectorcall = fast ? &call_entry : &call_function;
  f->entry_self = fast ? PyCFunction_GET_SELF(function) : nullptr;
  f->function = Py_NewRef(function);
  f->name = pyb::str(e.name).release().ptr();
  // Uses the class's runtime __qualname__, so a method of a nested class carries the full path.
  f->qualname = pyb::str(objclass ? std::string(pyb::str(objclass.attr("__qualname__"))) + "." + e.name
                                  : std::string(e.name))
                    .release()
                    .ptr();
  // The public module, as for the classes: vorn_node.port for vorn_node._vorn.port; the extension's
  // root and its test hooks have none.
  const bool public_unit = unit.name[0] != '\0' && unit.name[0] != '_';
  f->module = (public_unit ? pyb::str(public_name(scope)) : pyb::str(scope.attr("__name__"))).release().ptr();
  f->doc = e.doc != nullptr ? pyb::str(e.doc).release().ptr() : nullptr;
  f->objclass = objclass ? Py_NewRef(objclass.ptr()) : nullptr;
  f->parameters = parameters.release().ptr();
  f->returns = e.returns != nullptr ? pyb::str(e.returns).release().ptr() : Py_NewRef(Py_None);
  f->signature = nullptr;
  // Tracking comes last: from here on the collector may call traverse, which reads fields that
  // hold garbage until set.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  return pyb::reinterpret_steal<pyb::object>(reinterpret_cast<PyObject*>(f));
}

// Members pybind11 gives every class of its own.
bool pybind11_own(const std::string& name) { return name == "_pybind11_conduit_v1_"; }

// Looks only in the owner's own dictionary. Plain attribute access would also find inherited
// members and would unwrap static methods, class methods and properties, which the callers need to
// see as stored. A missing name gives an empty object with the error cleared.
pyb::object own_member(pyb::handle owner, const char* name) {
  pyb::object own = PyModule_Check(owner.ptr()) ? pyb::reinterpret_borrow<pyb::object>(PyModule_GetDict(owner.ptr()))
                                                : pyb::object(owner.attr("__dict__"));
  PyObject* found = PyMapping_GetItemString(own.ptr(), name);
  if (found == nullptr) {
    PyErr_Clear();
    return {};
  }
  return pyb::reinterpret_steal<pyb::object>(found);
}

// A member of a class made through the C API: its methods become declared functions called through
// their descriptors; the stub's __init__ or __new__ gives the class its signature.
void declare_c_api_member(const StubUnit& unit, pyb::handle scope, const StubEntry& e, pyb::handle owner,
                          pyb::handle member) {
  const std::string name = e.name;
  if (name == "__init__" || name == "__new__") {
    // Drops the first parameter, which callers of the class don't pass: (self, capacity: int = 1)
    // becomes (capacity: int = 1).
    pyb::tuple all = stub_parameters(unit, scope, e);
    pyb::tuple parameters(all.size() > 0 ? all.size() - 1 : 0);
    for (std::size_t i = 1; i < all.size(); ++i) parameters[i - 1] = all[i];
    pyb::setattr(owner, "__signature__", signature_of(parameters, pyb::none()));
    return;
  }
  const bool method = PyObject_TypeCheck(member.ptr(), &PyMethodDescr_Type);
  const bool class_method = PyObject_TypeCheck(member.ptr(), &PyClassMethodDescr_Type);
  if (!method && !class_method) return;  // a slot of the class's, or a field
  if (e.kind != (class_method ? kClassMethod : kMethod))
    refuse(std::string(unit.name) + ": " + qualified(e) +
           ": the stub declares it as another kind of function than the extension defines");
  // The member is a descriptor, not a PyCFunction, so native_function neither checks nor edits a
  // pybind11 record and routes calls through call_function.
  pyb::object declared = native_function(unit, scope, e, member.ptr(), owner);
  if (class_method) declared = pyb::reinterpret_steal<pyb::object>(PyClassMethod_New(declared.ptr()));
  if (!declared) throw pyb::error_already_set();
  pyb::setattr(owner, e.name, declared);
}

}  // namespace

// Returns the first matching entry's text, or null when the unit or the name is unknown or the
// entry has no text. The pointer belongs to the table, so the caller must not free it.
const char* declared_doc(std::string_view unit_name, std::string_view owner, std::string_view name) {
  const StubUnit* unit = find_unit(unit_name);
  if (unit == nullptr) return nullptr;
  for (std::size_t i = 0; i < unit->count; ++i)
    if (owner == unit->entries[i].owner && name == unit->entries[i].name) return unit->entries[i].doc;
  return nullptr;
}

void declare_from_stub(pyb::module_ scope, std::string_view unit_name) {
  const StubUnit* unit = find_unit(unit_name);
  if (unit == nullptr) refuse("the extension's unit '" + std::string(unit_name) + "' has no stub");
  if (unit->doc != nullptr) scope.attr("__doc__") = pyb::str(unit->doc);

  std::set<std::pair<std::string, std::string>> declared;  // (owner, name)
  for (std::size_t i = 0; i < unit->count; ++i) {
    const StubEntry& e = unit->entries[i];
    // Recorded before any of the early exits below, so attributes and redeclared inherited members
    // also count as declared in the second pass.
    declared.emplace(e.owner, e.name);
    const std::string where = std::string(unit->name) + ": " + qualified(e);
    pyb::object owner = scope;
    if (*e.owner) {
      std::string path = e.owner;
      // Walks the dotted path one class at a time. For "A.B" the dot is at 1, giving "A"; start
      // becomes 2 and, with no further dot, the end is 3, giving "B"; start is then 4 and the loop
      // ends.
      for (std::size_t start = 0; start <= path.size();) {
        const std::size_t dot = std::min(path.find('.', start), path.size());
        pyb::object next = own_member(owner, path.substr(start, dot - start).c_str());
        if (!next) refuse(where + " is declared in the stub, but the extension has no class " + e.owner);
        owner = next;
        start = dot + 1;
      }
    }
    pyb::object member = own_member(owner, e.name);
    if (e.kind == kAttribute) continue;  // a value or a property; the stub gives it no text
    if (e.kind == kClass) {
      if (!member || !PyType_Check(member.ptr()))
        refuse(where + " is a class in the stub, but the extension defines no such class");
      // Assigning an attribute on an immutable type raises TypeError, so such a class keeps the
      // text it was made with.
      if (e.doc != nullptr && (bound_class(member) || !(reinterpret_cast<PyTypeObject*>(member.ptr())->tp_flags &
                                                         Py_TPFLAGS_IMMUTABLETYPE)))
        member.attr("__doc__") = pyb::str(e.doc);
      continue;
    }
    if (!member) {
      // Declared again where the class inherits it (for the type checker): the defining class's
      // declaration holds.
      if (!PyModule_Check(owner.ptr()) && pyb::hasattr(owner, e.name)) continue;
      refuse(where + " is declared in the stub, but the extension does not define it");
    }
    if (e.kind == kProperty) {
      // A class made through the C API takes its properties' texts from declared_doc when it is made.
      if (!bound_class(owner)) continue;
      if (!PyObject_TypeCheck(member.ptr(), &PyProperty_Type))
        refuse(where + " is a property in the stub, but not in the extension");
      if (e.doc != nullptr) member.attr("__doc__") = pyb::str(e.doc);
      continue;
    }
    if (!bound_class(owner) && !PyModule_Check(owner.ptr())) {
      declare_c_api_member(*unit, scope, e, owner, member);
      continue;
    }
    int wrapped_as = 0;
    PyObject* function = function_of(member.ptr(), wrapped_as);
    if (function == nullptr) continue;  // Python code of its own, with its own text
    // Functions in a module are stored without a wrapper, whereas a class member must be wrapped
    // as its entry says.
    const int expected = PyModule_Check(owner.ptr()) ? kFunction : e.kind;
    if (wrapped_as != expected)
      refuse(where + ": the stub declares it as another kind of function than the extension defines");
    pyb::object declared_function =
        native_function(*unit, scope, e, function, PyModule_Check(owner.ptr()) ? pyb::handle() : pyb::handle(owner));
    pyb::object replacement = declared_function;
    // Static and class methods get their wrapper back, because a bare NativeFunction would bind
    // the instance. An ordinary method needs none: descr_get does the binding.
    if (wrapped_as == kStatic)
      replacement = pyb::reinterpret_steal<pyb::object>(PyStaticMethod_New(declared_function.ptr()));
    else if (wrapped_as == kClassMethod)
      replacement = pyb::reinterpret_steal<pyb::object>(PyClassMethod_New(declared_function.ptr()));
    if (!replacement) throw pyb::error_already_set();
    pyb::setattr(owner, e.name, replacement);
  }

  // Whatever the unit defines must be declared: a binding the stub leaves out would keep no names.
  std::string undeclared;
  // A work list that starts with the module and gains each class as it is found, so nested classes
  // are reached too.
  std::vector<std::pair<std::string, pyb::object>> owners{{"", scope}};
  for (std::size_t i = 0; i < owners.size(); ++i) {
    // Copies the pair rather than referring to it, because emplace_back below can move the
    // vector's storage.
    auto [qualname, owner] = owners[i];
    pyb::dict own = PyModule_Check(owner.ptr()) ? pyb::reinterpret_borrow<pyb::dict>(PyModule_GetDict(owner.ptr()))
                                                : pyb::dict(owner.attr("__dict__"));
    for (auto [key, value] : own) {
      const std::string name = pyb::str(key);
      if (pybind11_own(name)) continue;
      // A class is entered only under the path its __qualname__ gives. An alias, or a class
      // brought in from elsewhere under another path, is passed over, which also keeps a class
      // that refers to itself from being walked forever.
      if (bound_class(value) && pyb::str(value.attr("__qualname__")).cast<std::string>() ==
                                    (qualname.empty() ? name : qualname + "." + name)) {
        if (!declared.count({qualname, name})) undeclared += "\n  class " + name;
        owners.emplace_back(qualname.empty() ? name : qualname + "." + name, pyb::reinterpret_borrow<pyb::object>(value));
        continue;
      }
      int wrapped_as = 0;
      // Functions replaced above no longer count as bindings here, so what remains is what the
      // first pass left untouched. Properties count only inside a class.
      const bool binding = function_of(value.ptr(), wrapped_as) != nullptr ||
                           (!qualname.empty() && PyObject_TypeCheck(value.ptr(), &PyProperty_Type));
      if (binding && !declared.count({qualname, name}))
        undeclared += "\n  " + (qualname.empty() ? name : qualname + "." + name);
    }
  }
  // The names are gathered first so that a single error lists them all.
  if (!undeclared.empty())
    refuse(std::string("the stub of unit '") + unit->name +
           "' does not declare these bindings; declare each there with its parameters and docstring:" + undeclared);
}

}  // namespace vorn::py
