// print, as the modules' printed lines are written: the items separated by
// one space, then a newline, on sys.stdout.
#ifndef PYPRINT_HPP
#define PYPRINT_HPP

#include "pycompat.hpp"

#include <initializer_list>

namespace py {

#if PY_MAJOR_VERSION >= 3
// print(*items): like the function, nothing at all when sys.stdout is None.
inline bool print(std::initializer_list<Handle> items) {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return false;
    }
    if (out == Py_None) return true;
    Ref keep = Ref::borrow(out);  // a write may rebind sys.stdout
    bool first = true;
    for (Handle item : items) {
        if (!first && PyFile_WriteString(" ", out) != 0) return false;
        if (PyFile_WriteObject(item, out, Py_PRINT_RAW) != 0) return false;
        first = false;
    }
    return PyFile_WriteString("\n", out) == 0;
}
#else
// A string ending in white space other than a blank leaves no soft space.
inline bool ends_in_space(PyObject *item) {
    if (PyString_Check(item) && PyString_GET_SIZE(item) > 0) {
        char last = PyString_AS_STRING(item)[PyString_GET_SIZE(item) - 1];
        return Py_ISSPACE(last) && last != ' ';
    }
    if (PyUnicode_Check(item) && PyUnicode_GET_SIZE(item) > 0) {
        Py_UNICODE last = PyUnicode_AS_UNICODE(item)[PyUnicode_GET_SIZE(item) - 1];
        return Py_UNICODE_ISSPACE(last) && last != ' ';
    }
    return false;
}

// The print statement, honouring the stream's soft-space flag as it does.
inline bool print(std::initializer_list<Handle> items) {
    PyObject *out = PySys_GetObject(mut("stdout"));  // borrowed
    if (!out) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return false;
    }
    Ref keep = Ref::borrow(out);  // a write may rebind sys.stdout
    for (Handle item : items) {
        if (PyFile_SoftSpace(out, 0) && PyFile_WriteString(" ", out) != 0) return false;
        if (PyFile_WriteObject(item, out, Py_PRINT_RAW) != 0) return false;
        if (!ends_in_space(item)) PyFile_SoftSpace(out, 1);
    }
    if (PyFile_WriteString("\n", out) != 0) return false;
    PyFile_SoftSpace(out, 0);
    return true;
}
#endif

}  // namespace py

#endif
