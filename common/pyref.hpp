// Owning reference to a Python object, shared by both extension modules.
// Header-only so that neither library links anything of the other.
#ifndef PYREF_HPP
#define PYREF_HPP

#include <Python.h>

#include <utility>

namespace pyref {

// Holds one strong reference and drops it when it goes out of scope, so every
// early return on an error path releases what the function acquired.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (the usual result of the C API); may be null.
    explicit Ref(PyObject *owned) noexcept : p_(owned) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller (for returning it to Python).
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }

    void reset(PyObject *owned = nullptr) noexcept {
        PyObject *old = std::exchange(p_, owned);
        Py_XDECREF(old);
    }

private:
    PyObject *p_ = nullptr;
};

// The API's constant-string parameters are declared char *.
inline char *mut(const char *s) noexcept { return const_cast<char *>(s); }

// A failed initialisation leaves the half-built module in sys.modules, where
// the next import would find it; drop it so every import fails alike. Keeps
// the pending exception.
inline void forget_module(const char *name) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_DelItemString(modules, name) != 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

}  // namespace pyref

#endif
