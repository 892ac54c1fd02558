// One free function per C-API verb the modules use, each returning a Ref or,
// for a write, a bool (null or false with an exception set on failure), so
// that a function body reads one step per line, each followed by its own
// check.
#ifndef PYCALL_HPP
#define PYCALL_HPP

#include "pycompat.hpp"

#include <cstddef>
#include <initializer_list>

namespace py {

// One keyword argument of a call, or one entry of a dict; both borrowed.
struct Kw {
    Handle name;
    Handle value;
};

using Args = std::initializer_list<Handle>;
using Kwargs = std::initializer_list<Kw>;

// obj.name
inline Ref attr(Handle obj, Handle name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

// obj[key]
inline Ref item(Handle obj, Handle key) { return Ref::steal(PyObject_GetItem(obj, key)); }

// obj.name = value
inline bool set_attr(Handle obj, Handle name, Handle value) {
    return PyObject_SetAttr(obj, name, value) == 0;
}

// obj[key] = value
inline bool set_item(Handle obj, Handle key, Handle value) {
    return PyObject_SetItem(obj, key, value) == 0;
}

// A new str from C text.
inline Ref str(const char *text) { return Ref::steal(PyStr_FromString(text)); }

// A new str from C text, interned as the names of a class statement are.
inline Ref interned(const char *text) { return Ref::steal(PyStr_InternFromString(text)); }

inline Ref integer(long value) { return Ref::steal(PyInt_FromLong(value)); }

// (values...)
inline Ref tuple(std::initializer_list<Handle> values) {
    Ref result = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!result) return {};
    Py_ssize_t i = 0;
    for (Handle value : values) {
        Py_INCREF(value.ptr());
        PyTuple_SET_ITEM(result.ptr(), i++, value.ptr());
    }
    return result;
}

// {key: value, ...}
inline Ref dict(std::initializer_list<Kw> entries = {}) {
    Ref result = Ref::steal(PyDict_New());
    if (!result) return {};
    for (const Kw &entry : entries)
        if (!set_item(result, entry.name, entry.value)) return {};
    return result;
}

// []
inline Ref list() { return Ref::steal(PyList_New(0)); }

// list.append(value)
inline bool append(Handle list, Handle value) { return PyList_Append(list, value) == 0; }

// iter(obj)
inline Ref iter(Handle obj) { return Ref::steal(PyObject_GetIter(obj)); }

// next(iterator): null at the end, with an exception set only when the
// iteration failed, so a loop over it is followed by a PyErr_Occurred().
inline Ref next(Handle iterator) { return Ref::steal(PyIter_Next(iterator)); }

namespace detail {

// Calls beyond this many arguments are not made by these modules.
constexpr std::size_t max_args = 8;

inline Ref keyword_names(Kwargs kwargs) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    if (!names) return {};
    Py_ssize_t i = 0;
    for (const Kw &kw : kwargs) {
        Py_INCREF(kw.name.ptr());
        PyTuple_SET_ITEM(names.ptr(), i++, kw.name.ptr());
    }
    return names;
}

#if PY_VERSION_HEX >= 0x03090000
// The arguments as a vectorcall stack: one free slot in front (which lets
// the callee prepend a bound self cheaply), then self if given, the
// positional values and the keyword values.
struct Stack {
    PyObject *slots[max_args + 2];
    std::size_t size = 1;

    Stack(PyObject *self, Args args, Kwargs kwargs) {
        slots[0] = nullptr;
        if (self) slots[size++] = self;
        for (Handle arg : args) slots[size++] = arg;
        for (const Kw &kw : kwargs) slots[size++] = kw.value;
    }
    PyObject *const *args() const { return slots + 1; }
    std::size_t nargsf(Kwargs kwargs) const {
        return (size - 1 - kwargs.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    }
};
#endif

// Calls from C are written out in the source; one with more arguments than
// the stack holds is a mistake there, not a state to run on.
inline bool fits(Args args, Kwargs kwargs) {
    if (args.size() + kwargs.size() <= max_args) return true;
    PyErr_SetString(PyExc_SystemError, "too many arguments for a call from C");
    return false;
}

#if PY_VERSION_HEX >= 0x03090000
// PyObject_Vectorcall(callable, ...) or PyObject_VectorcallMethod(name, ...).
using Vectorcall = PyObject *(*)(PyObject *, PyObject *const *, std::size_t, PyObject *);

// The arguments put on the stack, with their keyword names, and target
// called through invoke; self, when given, goes first on the stack.
inline Ref vectorcall(Vectorcall invoke, Handle target, PyObject *self, Args args, Kwargs kwargs) {
    if (!fits(args, kwargs)) return {};
    Ref names;
    if (kwargs.size() != 0) {
        names = keyword_names(kwargs);
        if (!names) return {};
    }
    Stack stack(self, args, kwargs);
    return Ref::steal(invoke(target, stack.args(), stack.nargsf(kwargs), names.ptr()));
}
#endif

}  // namespace detail

// callable(*args, **kwargs)
inline Ref call(Handle callable, Args args = {}, Kwargs kwargs = {}) {
#if PY_VERSION_HEX >= 0x03090000
    return detail::vectorcall(PyObject_Vectorcall, callable, nullptr, args, kwargs);
#else
    if (!detail::fits(args, kwargs)) return {};
    Ref positional = tuple(args);
    if (!positional) return {};
    Ref keywords;
    if (kwargs.size() != 0) {
        keywords = dict(kwargs);
        if (!keywords) return {};
    }
    return Ref::steal(PyObject_Call(callable, positional.ptr(), keywords.ptr()));
#endif
}

// raise cls(message), with each (name, value) of attrs set on the
// exception first. Always false, for `return raise_new(...)`.
inline bool raise_new(Handle cls, Handle message, Kwargs attrs = {}) {
    Ref error = call(cls, {message});
    if (!error) return false;
    for (const Kw &attr : attrs)
        if (!set_attr(error, attr.name, attr.value)) return false;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    return false;
}

// obj.name(*args, **kwargs)
inline Ref call_method(Handle obj, Handle name, Args args = {}, Kwargs kwargs = {}) {
#if PY_VERSION_HEX >= 0x03090000
    return detail::vectorcall(PyObject_VectorcallMethod, name, obj, args, kwargs);
#else
    Ref method = attr(obj, name);
    if (!method) return {};
    return call(method, args, kwargs);
#endif
}

// bool(a == b), as the operator and the truth test decide it (no shortcut
// for identical objects): 1, 0, or -1 with an exception set.
inline int equal(Handle a, Handle b) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!result) return -1;
    return PyObject_IsTrue(result.ptr());
}

// A module-level name as a function of the module sees it: the module's
// namespace, then the builtins; NameError when neither has it.
inline Ref lookup_global(Handle module, Handle name) {
    PyObject *value = dict_lookup(PyModule_GetDict(module), name);  // borrowed
    if (value || PyErr_Occurred()) return Ref::borrow(value);
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    value = builtins ? dict_lookup(builtins, name) : nullptr;
    if (value || PyErr_Occurred()) return Ref::borrow(value);
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyStr_AsString(name));
    return {};
}

// Binds a name in the module's namespace; the value is borrowed.
inline bool bind(Handle module, Handle name, Handle value) {
    return set_item(PyModule_GetDict(module), name, value);
}

inline const Name import_key{"__import__"};

// __import__(name, <module namespace>, {}, fromlist, level), through the
// builtin, so that a replaced __import__ sees it as it sees an import
// statement. fromlist may be None.
inline Ref import(Handle module, const char *name, Handle fromlist) {
    PyObject *builtins = PyEval_GetBuiltins();                                // borrowed
    PyObject *hook = builtins ? dict_lookup(builtins, import_key) : nullptr;  // borrowed
    if (!hook) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref keep = Ref::borrow(hook);
    Ref module_name = str(name);
    if (!module_name) return {};
    Ref locals = dict();
    if (!locals) return {};
    Ref level = integer(import_level);
    if (!level) return {};
    return call(keep, {module_name, PyModule_GetDict(module), locals, fromlist, level});
}

}  // namespace py

#endif
