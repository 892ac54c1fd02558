// The Python 2 print statement, for modules that print as a script would.
#ifndef PYPRINT_HPP
#define PYPRINT_HPP

#include <Python.h>

#include <initializer_list>

#include "pyref.hpp"

namespace pyprint {

// Writes the items to sys.stdout separated by one space, then a newline,
// honouring the stream's soft-space flag exactly as the statement does.
// Returns false with an exception set.
inline bool print(std::initializer_list<PyObject *> items) {
    PyObject *out = PySys_GetObject(pyref::mut("stdout"));  // borrowed
    if (!out) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.stdout");
        return false;
    }
    pyref::Ref keep = pyref::Ref::borrow(out);  // a write may rebind sys.stdout
    for (PyObject *item : items) {
        if (PyFile_SoftSpace(out, 0) && PyFile_WriteString(" ", out) != 0) return false;
        if (PyFile_WriteObject(item, out, Py_PRINT_RAW) != 0) return false;
        // A string ending in a tab or newline leaves no soft space behind.
        bool ends_in_space = false;
        if (PyString_Check(item) && PyString_GET_SIZE(item) > 0) {
            char last = PyString_AS_STRING(item)[PyString_GET_SIZE(item) - 1];
            ends_in_space = Py_ISSPACE(last) && last != ' ';
        } else if (PyUnicode_Check(item) && PyUnicode_GET_SIZE(item) > 0) {
            Py_UNICODE last = PyUnicode_AS_UNICODE(item)[PyUnicode_GET_SIZE(item) - 1];
            ends_in_space = Py_UNICODE_ISSPACE(last) && last != ' ';
        }
        if (!ends_in_space) PyFile_SoftSpace(out, 1);
    }
    if (PyFile_WriteString("\n", out) != 0) return false;
    PyFile_SoftSpace(out, 0);
    return true;
}

}  // namespace pyprint

#endif
