// One free function per C-API verb the modules use, each returning a Ref
// (null with an exception set on failure), so that a function body reads one
// step per line, each followed by its own check.
#ifndef PYCALL_HPP
#define PYCALL_HPP

#include "pyref.hpp"

#include <cstddef>
#include <initializer_list>

namespace pyref {

// One keyword argument of a call; both borrowed.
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

// A new str from C text.
inline Ref str(const char *text) { return Ref::steal(PyStr_FromString(text)); }

inline Ref integer(long value) { return Ref::steal(PyInt_FromLong(value)); }

namespace detail {

// Calls beyond this many arguments are not made by these modules.
constexpr std::size_t max_args = 8;

inline Ref keyword_names(Kwargs kwargs) {
    Ref names = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    if (!names) return {};
    Py_ssize_t i = 0;
    for (const Kw &kw : kwargs) {
        Py_INCREF(kw.name.ptr());
        PyTuple_SET_ITEM(names.get(), i++, kw.name.ptr());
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
#else
inline Ref arg_tuple(PyObject *self, Args args) {
    Py_ssize_t offset = self ? 1 : 0;
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size()) + offset));
    if (!tuple) return {};
    if (self) {
        Py_INCREF(self);
        PyTuple_SET_ITEM(tuple.get(), 0, self);
    }
    Py_ssize_t i = offset;
    for (Handle arg : args) {
        Py_INCREF(arg.ptr());
        PyTuple_SET_ITEM(tuple.get(), i++, arg.ptr());
    }
    return tuple;
}

inline Ref kwarg_dict(Kwargs kwargs) {
    if (kwargs.size() == 0) return {};
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (const Kw &kw : kwargs)
        if (PyDict_SetItem(dict.get(), kw.name, kw.value) != 0) return {};
    return dict;
}
#endif

// Calls from C are written out in the source; one with more arguments than
// the stack holds is a mistake there, not a state to run on.
inline bool fits(Args args, Kwargs kwargs) {
    if (args.size() + kwargs.size() <= max_args) return true;
    PyErr_SetString(PyExc_SystemError, "too many arguments for a call from C");
    return false;
}

}  // namespace detail

// callable(*args, **kwargs)
inline Ref call(Handle callable, Args args = {}, Kwargs kwargs = {}) {
    if (!detail::fits(args, kwargs)) return {};
    Ref names;
    if (kwargs.size() != 0) {
        names = detail::keyword_names(kwargs);
        if (!names) return {};
    }
#if PY_VERSION_HEX >= 0x03090000
    detail::Stack stack(nullptr, args, kwargs);
    return Ref::steal(
        PyObject_Vectorcall(callable, stack.args(), stack.nargsf(kwargs), names.get()));
#else
    Ref tuple = detail::arg_tuple(nullptr, args);
    if (!tuple) return {};
    Ref dict = detail::kwarg_dict(kwargs);
    if (kwargs.size() != 0 && !dict) return {};
    return Ref::steal(PyObject_Call(callable, tuple.get(), dict.get()));
#endif
}

// obj.name(*args, **kwargs)
inline Ref call_method(Handle obj, Handle name, Args args = {}, Kwargs kwargs = {}) {
#if PY_VERSION_HEX >= 0x03090000
    if (!detail::fits(args, kwargs)) return {};
    Ref names;
    if (kwargs.size() != 0) {
        names = detail::keyword_names(kwargs);
        if (!names) return {};
    }
    detail::Stack stack(obj, args, kwargs);
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack.args(), stack.nargsf(kwargs), names.get()));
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
    return PyObject_IsTrue(result.get());
}

// A module-level name as a function of the module sees it: the module's
// namespace, then the builtins; NameError when neither has it.
inline Ref lookup_global(Handle module, Handle name) {
    PyObject *value = pycompat::dict_lookup(PyModule_GetDict(module), name);  // borrowed
    if (value || PyErr_Occurred()) return Ref::borrow(value);
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    value = builtins ? pycompat::dict_lookup(builtins, name) : nullptr;
    if (value || PyErr_Occurred()) return Ref::borrow(value);
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyStr_AsString(name));
    return {};
}

// Binds a name in the module's namespace; the value is borrowed.
inline bool bind(Handle module, Handle name, Handle value) {
    return PyDict_SetItem(PyModule_GetDict(module), name, value) == 0;
}

// __import__(name, <module namespace>, {}, fromlist, level), through the
// builtin, so that a replaced __import__ sees it as it sees an import
// statement. fromlist may be None.
inline Ref import(Handle module, const char *name, Handle fromlist) {
    PyObject *builtins = PyEval_GetBuiltins();  // borrowed
    PyObject *hook = builtins ? PyDict_GetItemString(builtins, "__import__") : nullptr;
    if (!hook) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return {};
    }
    Ref keep = Ref::borrow(hook);
    Ref module_name = str(name);
    if (!module_name) return {};
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return {};
    Ref level = integer(pycompat::import_level);
    if (!level) return {};
    return call(keep, {module_name, PyModule_GetDict(module), locals, fromlist, level});
}

// The flags and the cast that a keyword-taking method entry needs.
template <PyObject *(*F)(PyObject *, PyObject *, PyObject *)>
constexpr PyMethodDef method_def(const char *name, const char *doc = nullptr) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// A C function stored in a class namespace that binds to an instance as a
// Python function does. On 2 its class is object rather than none: an
// unbound method without a class crashes the interpreter when it is called
// straight from the class __dict__.
inline Ref instance_function(PyMethodDef *def, Handle self, Handle module_name) {
    Ref func = Ref::steal(PyCFunction_NewEx(def, self, module_name));
    if (!func) return {};
#if PY_MAJOR_VERSION >= 3
    return Ref::steal(PyInstanceMethod_New(func.get()));
#else
    PyObject *any = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    return Ref::steal(PyMethod_New(func.get(), nullptr, any));
#endif
}

// staticmethod(<C function>)
inline Ref static_function(PyMethodDef *def, Handle self, Handle module_name) {
    Ref func = Ref::steal(PyCFunction_NewEx(def, self, module_name));
    if (!func) return {};
    return Ref::steal(PyStaticMethod_New(func.get()));
}

// The modules' classes are made as a class statement makes them, by calling
// the base's metaclass with (name, bases, namespace), rather than as static C
// types: that way they behave as Python-defined classes do (a __dict__, any
// attribute settable, methods replaceable, subclassable in Python, pickled
// by reference), which is what their callers expect of them. The namespace
// names its module under module_key.
inline const Name module_key{"__module__"};
// A class's or a module's docstring.
inline const Name doc_key{"__doc__"};

inline Ref new_class(const char *name, Handle base, Handle ns) {
    Ref class_name = str(name);
    if (!class_name) return {};
    Ref bases = Ref::steal(PyTuple_Pack(1, base.ptr()));
    if (!bases) return {};
    PyObject *metaclass = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
    return call(metaclass, {class_name, bases, ns});
}

// The interpreter's -O level: the C global on 2, sys.flags.optimize on 3
// (where the global is deprecated). -1 with an exception set.
inline int optimize_flag() {
#if PY_MAJOR_VERSION >= 3
    PyObject *flags = PySys_GetObject("flags");  // borrowed
    if (!flags) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.flags");
        return -1;
    }
    Ref level = Ref::steal(PyObject_GetAttrString(flags, "optimize"));
    if (!level) return -1;
    long value = PyLong_AsLong(level.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    return static_cast<int>(value);
#else
    return Py_OptimizeFlag;
#endif
}

}  // namespace pyref

#endif
