// Class building: method entries, the functions a class namespace holds,
// and the class made from its namespace as a class statement makes it.
#ifndef PYCLASS_HPP
#define PYCLASS_HPP

#include "pycall.hpp"

namespace py {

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
//
// Its C-level self is not the instance (that comes as the first positional
// argument) but whatever state the method needs: the module for corvanta's
// methods, a module object holding the module and its default table for
// XpathBox's __init__, nothing for its __getitem__.
inline Ref instance_function(PyMethodDef *def, Handle self, Handle module_name) {
    Ref func = Ref::steal(PyCFunction_NewEx(def, self, module_name));
    if (!func) return {};
#if PY_MAJOR_VERSION >= 3
    return Ref::steal(PyInstanceMethod_New(func.ptr()));
#else
    PyObject *any = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    return Ref::steal(PyMethod_New(func.ptr(), nullptr, any));
#endif
}

// staticmethod(<C function>)
inline Ref static_function(PyMethodDef *def, Handle self, Handle module_name) {
    Ref func = Ref::steal(PyCFunction_NewEx(def, self, module_name));
    if (!func) return {};
    return Ref::steal(PyStaticMethod_New(func.ptr()));
}

inline const Name module_key{"__module__"};
// A class's or a module's docstring.
inline const Name doc_key{"__doc__"};

// A class namespace as a class statement with a docstring starts it.
inline Ref class_body(Handle module_name, Handle doc) {
    return dict({{module_key, module_name}, {doc_key, doc}});
}

// The modules' classes are made as a class statement makes them, by calling
// the base's metaclass with (name, bases, namespace), rather than as static C
// types: that way they behave as Python-defined classes do (a __dict__, any
// attribute settable, methods replaceable, subclassable in Python, pickled
// by reference), which is what their callers expect of them.
inline Ref new_class(const char *name, Handle base, Handle ns) {
    Ref class_name = str(name);
    if (!class_name) return {};
    Ref bases = tuple({base});
    if (!bases) return {};
    PyObject *metaclass = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
    return call(metaclass, {class_name, bases, ns});
}

}  // namespace py

#endif
