// The one place where Python 2.7 and Python 3 differ for these modules.
// py3c gives the renamed types and functions (PyStr_* is the native str,
// PyInt_* is int); what it lacks is written here, once.
#ifndef PYCOMPAT_HPP
#define PYCOMPAT_HPP

#include <Python.h>
#include <py3c.h>

// The head of a method's docstring: PYDOC_SIGNATURE("run", "$module, ",
// "self, month=8") on 3 is the line that inspect.signature reads, the
// "$"-marked first name being the C function's own self, which binding hides
// (a module is always hidden); 2.7 shows a docstring as written, so there it
// is the plain call line.
#if PY_MAJOR_VERSION >= 3
#define PYDOC_SIGNATURE(name, c_self, params) name "(" c_self params ")\n--\n\n"
#else
#define PYDOC_SIGNATURE(name, c_self, params) name "(" params ")\n\n"
#endif

namespace pycompat {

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

}  // namespace pycompat

#endif
