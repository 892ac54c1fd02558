// Ownership of Python objects, shared by both extension modules. Header-only
// so that neither library links anything of the other; like every header of
// common/, it puts its names in the namespace py.
//
//   Ref      one strong reference, dropped at the end of its scope; made by
//            Ref::steal (a new reference, the usual result of the C API) or
//            Ref::borrow (adds one).
//   Handle   a non-owning view; every helper takes its objects as Handles,
//            from a Ref or a raw pointer alike.
//   Name     an interned constant str, made once per process and kept for
//            its life: attribute and key names, and the fixed texts used
//            with them (a statement, a format, a printed label).
//   PendingError  the pending exception, taken out and held.
#ifndef PYREF_HPP
#define PYREF_HPP

#include <Python.h>
#include <py3c.h>  // PyStr_*: the native str on 2 and on 3

#include <utility>

namespace py {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference; null stays null.
    static Ref steal(PyObject *owned) noexcept { return Ref(owned); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *ptr() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Hands the reference to the caller (for returning it to Python).
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject *owned) noexcept : p_(owned) {}
    void reset(PyObject *owned) noexcept {
        PyObject *old = std::exchange(p_, owned);
        Py_XDECREF(old);
    }

    PyObject *p_ = nullptr;
};

class Name;

class Handle {
public:
    Handle(PyObject *p) noexcept : p_(p) {}         // NOLINT: implicit by design
    Handle(const Ref &r) noexcept : p_(r.ptr()) {}  // NOLINT
    inline Handle(const Name &n) noexcept;          // NOLINT
    PyObject *ptr() const noexcept { return p_; }
    operator PyObject *() const noexcept { return p_; }  // NOLINT

private:
    PyObject *p_;
};

// Declared at file scope; every Name of a library is made by
// Name::make_all() when its module starts, so uses need no check.
class Name {
public:
    explicit Name(const char *text) noexcept : text_(text), next_(first()) { first() = this; }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    PyObject *ptr() const noexcept { return obj_; }
    operator PyObject *() const noexcept { return obj_; }  // NOLINT

    // False with an exception set when memory ran out. The strings live as
    // long as the process: a module's names outlive any one import of it.
    static bool make_all() {
        for (Name *n = first(); n; n = n->next_)
            if (!n->obj_ && !(n->obj_ = PyStr_InternFromString(n->text_))) return false;
        return true;
    }

private:
    static Name *&first() noexcept {
        static Name *head = nullptr;
        return head;
    }

    const char *text_;
    Name *next_;
    mutable PyObject *obj_ = nullptr;  // made by make_all()
};

inline Handle::Handle(const Name &n) noexcept : p_(n.ptr()) {}

// Takes the pending exception out of the interpreter on construction; it is
// dropped with the object unless restore() puts it back.
class PendingError {
public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &tb_);
#endif
    }
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    ~PendingError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }

    // Whether it is an instance of exc (a class or a tuple of classes).
    bool matches(Handle exc) const noexcept {
        return PyErr_GivenExceptionMatches(type_ ? type_ : value_, exc) != 0;
    }

    // The exception instance (made now if it was raised as a class and args).
    Handle value() noexcept {
#if PY_VERSION_HEX < 0x030C0000
        PyErr_NormalizeException(&type_, &value_, &tb_);
#endif
        return value_;
    }

    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(std::exchange(value_, nullptr));
#else
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                      std::exchange(tb_, nullptr));
#endif
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// Runs cleanup (which returns false with an exception set when it fails)
// with the pending exception set aside, then puts that exception back: the
// caller still sees the error that made it clean up, not the cleanup's own.
template <class F>
void keeping_error(F cleanup) {
    PendingError pending;
    if (!cleanup()) PyErr_Clear();
    pending.restore();
}

}  // namespace py

#endif
