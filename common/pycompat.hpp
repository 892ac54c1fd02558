// The one place where Python 2.7 and Python 3 differ for these modules.
// py3c gives the renamed types and functions (PyStr_* is the native str,
// PyInt_* is int); what it lacks is written here, once.
#ifndef PYCOMPAT_HPP
#define PYCOMPAT_HPP

#include "pyref.hpp"

namespace py {

constexpr bool py3 = PY_MAJOR_VERSION >= 3;

// Python 2's implicit relative import first; Python 3 refuses -1.
constexpr int import_level = py3 ? 0 : -1;

// The API's constant-string parameters are declared char * on 2.7.
inline char *mut(const char *s) noexcept { return const_cast<char *>(s); }

// int(x): PyNumber_Int on 2 (an int where the value fits), int on 3.
inline PyObject *number_to_int(PyObject *x) {
#if PY_MAJOR_VERSION >= 3
    return PyNumber_Long(x);
#else
    return PyNumber_Int(x);
#endif
}

// dict[key] without building a KeyError: borrowed, null when absent, null
// with an exception set when hashing or comparing the key failed.
inline PyObject *dict_lookup(PyObject *dict, PyObject *key) {
#if PY_MAJOR_VERSION >= 3
    return PyDict_GetItemWithError(dict, key);
#else
    return _PyDict_GetItemWithError(dict, key);
#endif
}

// Length and characters of a unicode object, without widening it on 3.
inline Py_ssize_t unicode_length(PyObject *s) {
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_GET_LENGTH(s);
#else
    return PyUnicode_GET_SIZE(s);
#endif
}

inline Py_UCS4 unicode_char(PyObject *s, Py_ssize_t i) {
#if PY_MAJOR_VERSION >= 3
    return PyUnicode_READ_CHAR(s, i);
#else
    return PyUnicode_AS_UNICODE(s)[i];
#endif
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
    long value = PyLong_AsLong(level.ptr());
    if (value == -1 && PyErr_Occurred()) return -1;
    return static_cast<int>(value);
#else
    return Py_OptimizeFlag;
#endif
}

}  // namespace py

#endif
