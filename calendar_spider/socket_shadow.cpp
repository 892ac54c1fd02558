// The path to a reply's socket, and the shadows put over its methods.
#include "socket_shadow.hpp"

namespace corvanta {

namespace {

const Name raw_key{"raw"};
const Name original_response_key{"_original_response"};
const Name fp_key{"fp"};
const Name sock_key{"_sock"};
const Name dict_key{"__dict__"};

// The socket under a streamed reply: resp.raw._original_response.fp, then
// ._sock on 2 (a socket file) or .raw._sock on 3 (a buffered reader).
#if PY_MAJOR_VERSION >= 3
const Name *const socket_path[] = {&raw_key, &original_response_key, &fp_key, &raw_key, &sock_key};
#else
const Name *const socket_path[] = {&raw_key, &original_response_key, &fp_key, &sock_key};
#endif

// sock's own __dict__, the one place a shadow is put: the SSL sockets of 2
// and 3 have one. Null with no exception for a socket without one: on 3 a
// plain socket takes no attribute, and on 2.7 a socket object keeps its
// methods in slots, where a shadow would land and from which deleting it
// would leave none at all. Null with an exception on any other failure.
Ref instance_dict(Handle sock) {
    // Generic, so that a wrapper forwarding what it lacks cannot hand over
    // the dict of the socket inside it.
    Ref dict = Ref::steal(PyObject_GenericGetAttr(sock, dict_key));
    if (!dict) {
        lacked();
        return {};
    }
    if (!PyDict_Check(dict.ptr())) return {};
    return dict;
}

}  // namespace

bool lacked() {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

Ref reply_socket(Handle resp) {
    Ref obj = Ref::borrow(resp.ptr());
    for (const Name *name : socket_path) {
        obj = py::attr(obj, *name);
        if (!obj) {
            lacked();
            return {};
        }
        if (obj.ptr() == Py_None) return {};
    }
    return obj;
}

SocketShadows::~SocketShadows() {
    for (std::size_t i = 0; i < count_; ++i)
        py::keeping_error([&] { return restore(shadows_[i]); });
}

bool SocketShadows::open(Handle sock) {
    sock_ = Ref::borrow(sock.ptr());
    dict_ = instance_dict(sock);
    return dict_ || !PyErr_Occurred();
}

bool SocketShadows::shadow(const Name &name, PyMethodDef &def, Handle kept) {
    if (!dict_ || count_ == capacity) return true;
    Ref own = py::attr(sock_, name);
    if (!own) return lacked();
    Ref state = py::tuple({sock_, own, kept});
    if (!state) return false;
    Ref bounded = Ref::steal(PyCFunction_NewEx(&def, state.ptr(), nullptr));
    if (!bounded) return false;
    PyObject *prior = py::dict_lookup(dict_.ptr(), name);  // borrowed
    if (!prior && PyErr_Occurred()) return false;
    if (!py::set_item(dict_, name, bounded)) return false;
    shadows_[count_++] = {&name, Ref::borrow(prior), std::move(bounded)};
    return true;
}

// sock.__dict__[name] back as it was, where the shadow is still there.
bool SocketShadows::restore(Shadow &shadow) {
    const Name &name = *shadow.name;
    PyObject *entry = py::dict_lookup(dict_.ptr(), name);  // borrowed
    if (entry != shadow.bounded.ptr()) return !PyErr_Occurred();
    if (shadow.prior) return py::set_item(dict_, name, shadow.prior);
    return PyDict_DelItem(dict_.ptr(), name) == 0;
}

}  // namespace corvanta
