// The deadline of a fetch and the body read under it: every read of the
// reply's socket waits at most for the time left, and the time is checked
// again between the pieces of the body.
#include "fetch_deadline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

namespace corvanta {

namespace {

// The names the body read looks up, and the path to the reply's socket.
const Name iter_content_key{"iter_content"};
const Name join_key{"join"};
const Name request_key{"request"};
const Name exceptions_key{"exceptions"};
const Name read_timeout_key{"ReadTimeout"};
const Name connection_error_key{"ConnectionError"};
const Name raw_key{"raw"};
const Name original_response_key{"_original_response"};
const Name fp_key{"fp"};
const Name sock_key{"_sock"};
const Name settimeout_key{"settimeout"};
const Name dict_key{"__dict__"};

// What requests reads the body in when it reads it whole.
constexpr long body_piece = 10 * 1024;

// Added to each socket read's time left, so that a read cut off by the
// deadline ends at or after it (2.7 rounds socket waits to milliseconds).
constexpr double read_slack = 0.001;

// Seconds on the steady clock.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double seconds_left(Deadline deadline) { return deadline.at - now(); }

// requests.exceptions.<name>
Ref requests_error(Handle module, Handle name) {
    Ref requests = py::lookup_global(module, requests_key);
    if (!requests) return {};
    Ref exceptions = py::attr(requests, exceptions_key);
    if (!exceptions) return {};
    return py::attr(exceptions, name);
}

// Raises requests.exceptions.ReadTimeout for a fetch past its deadline, with
// the fetch's request and, on 3, the error that ended it (if any) as its
// context. Always null.
Ref deadline_passed(Handle module, Handle resp, py::PendingError *cause) {
    Ref timeout_class = requests_error(module, read_timeout_key);
    if (!timeout_class) return {};
    Ref request = py::attr(resp, request_key);
    if (!request) return {};
    char text[120];
    std::snprintf(text, sizeof text, "Read timed out: the fetch took longer than %g seconds",
                  http_timeout());
    Ref message = py::str(text);
    if (!message) return {};
    Ref error = py::call(timeout_class, {message}, {{request_key, request}});
    if (!error) return {};
#if PY_MAJOR_VERSION >= 3
    if (cause) PyException_SetContext(error.ptr(), Ref::borrow(cause->value()).release());
#else
    (void)cause;
#endif
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    return {};
}

// A requests ConnectionError raised once the deadline has passed is a socket
// read cut off by it (requests reports a read timeout inside the body so):
// it becomes the deadline's ReadTimeout. Any other error stays as it is.
// Always null.
Ref body_read_failed(Handle module, Handle resp, Deadline deadline) {
    if (seconds_left(deadline) > 0) return {};
    py::PendingError failure;
    Ref connection_error = requests_error(module, connection_error_key);
    if (!connection_error) return {};
    if (!failure.matches(connection_error)) {
        failure.restore();
        return {};
    }
    return deadline_passed(module, resp, &failure);
}

// ---- the socket's reads ----

// sock.<read>(*args, **kw) after sock.settimeout(<time left>): the state is
// (sock, the socket's own method, the deadline's seconds). A service sending
// the body a few bytes at a time, each piece inside the per-read timeout, is
// then cut off at the deadline.
PyObject *bounded_read(PyObject *state, PyObject *args, PyObject *kw) {
    PyObject *sock = PyTuple_GET_ITEM(state, 0);  // borrowed
    PyObject *own = PyTuple_GET_ITEM(state, 1);   // borrowed
    Deadline deadline{PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(state, 2))};
    Ref wait = Ref::steal(PyFloat_FromDouble(std::max(seconds_left(deadline), 0.0) + read_slack));
    if (!wait) return nullptr;
    if (!py::call_method(sock, settimeout_key, {wait})) return nullptr;
    return PyObject_Call(own, args, kw);
}

// A socket method that the reply's file reads through, and the entry of the
// shadow that bounds it.
struct Read {
    explicit Read(const char *text) : name(text), def(py::method_def<bounded_read>(text)) {}
    Name name;
    PyMethodDef def;
};

// recv on 2, recv_into on 3: both shadowed, whichever is used.
Read reads[] = {Read{"recv"}, Read{"recv_into"}};

// The socket under a streamed reply: resp.raw._original_response.fp, then
// ._sock on 2 (a socket file) or .raw._sock on 3 (a buffered reader).
#if PY_MAJOR_VERSION >= 3
const Name *const socket_path[] = {&raw_key, &original_response_key, &fp_key, &raw_key, &sock_key};
#else
const Name *const socket_path[] = {&raw_key, &original_response_key, &fp_key, &sock_key};
#endif

// After a failed look-up: true, the exception cleared, when it was an
// AttributeError (what the object lacks is not there to use); false, the
// exception kept, for any other (running out of memory, say).
bool lacked() {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
}

// The socket under resp; null with no exception where a step of
// socket_path is missing (another transport), with one on any other failure.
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

// sock's own __dict__, the one place a shadow is put: the SSL sockets of 2
// and 3 have one. Null with no exception for a socket without one: on 3 a
// plain socket takes no attribute, and on 2.7 a socket object keeps its
// reads in slots, where a shadow would land and from which deleting it
// would leave no read at all. Such a socket keeps its per-read timeout.
// Null with an exception on any other failure.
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

// While it lives, every read of the reply's socket waits at most for the
// time left: each read method is shadowed in the socket's __dict__ by
// bounded_read, and when it ends the entry that was there before comes
// back (or none), whatever is pending, unless the socket has replaced the
// shadow itself since (2.7 does when its file closes it). The timeout of
// the last read stays: requests.get's connection serves this one reply and
// is closed with it.
class BoundedSocket {
public:
    BoundedSocket() = default;
    BoundedSocket(const BoundedSocket &) = delete;
    BoundedSocket &operator=(const BoundedSocket &) = delete;
    ~BoundedSocket() {
        for (std::size_t i = 0; i < std::size(reads); ++i)
            if (shadows_[i].bounded) py::keeping_error([&] { return restore(i); });
    }

    // Shadows the reads of resp's socket, where it has a __dict__; false
    // with an exception on failure.
    bool bound(Handle resp, Deadline deadline) {
        Ref sock = reply_socket(resp);
        if (!sock) return !PyErr_Occurred();
        dict_ = instance_dict(sock);
        if (!dict_) return !PyErr_Occurred();
        Ref when = Ref::steal(PyFloat_FromDouble(deadline.at));
        if (!when) return false;
        for (std::size_t i = 0; i < std::size(reads); ++i)
            if (!shadow(i, sock, when)) return false;
        return true;
    }

private:
    struct Shadow {
        Ref prior;    // the __dict__ entry it replaced, if any
        Ref bounded;  // the shadow itself
    };

    // sock.__dict__[name] = bounded_read over (sock, sock.<name>, when); a
    // method the socket lacks is left out.
    bool shadow(std::size_t i, Handle sock, Handle when) {
        Read &read = reads[i];
        Ref own = py::attr(sock, read.name);
        if (!own) return lacked();
        Ref state = py::tuple({sock, own, when});
        if (!state) return false;
        Ref bounded = Ref::steal(PyCFunction_NewEx(&read.def, state.ptr(), nullptr));
        if (!bounded) return false;
        PyObject *prior = py::dict_lookup(dict_.ptr(), read.name);  // borrowed
        if (!prior && PyErr_Occurred()) return false;
        if (!py::set_item(dict_, read.name, bounded)) return false;
        shadows_[i] = {Ref::borrow(prior), std::move(bounded)};
        return true;
    }

    // sock.__dict__[name] back as it was, where the shadow is still there.
    bool restore(std::size_t i) {
        const Name &name = reads[i].name;
        Shadow &shadow = shadows_[i];
        PyObject *entry = py::dict_lookup(dict_.ptr(), name);  // borrowed
        if (entry != shadow.bounded.ptr()) return !PyErr_Occurred();
        if (shadow.prior) return py::set_item(dict_, name, shadow.prior);
        return PyDict_DelItem(dict_.ptr(), name) == 0;
    }

    Ref dict_;
    Shadow shadows_[std::size(reads)];
};

// b"".join(resp.iter_content(<piece>)), as requests reads a body whole, but
// given up once the deadline has passed.
Ref read_body(Handle module, Handle resp, Deadline deadline) {
    BoundedSocket socket;
    if (!socket.bound(resp, deadline)) return {};
    Ref size = py::integer(body_piece);
    if (!size) return {};
    Ref it = py::call_method(resp, iter_content_key, {size});
    if (!it) return {};
    Ref pieces = py::list();
    if (!pieces) return {};
    for (;;) {
        if (seconds_left(deadline) <= 0) return deadline_passed(module, resp, nullptr);
        Ref piece = py::next(it);
        if (!piece) break;
        if (!py::append(pieces, piece)) return {};
    }
    if (PyErr_Occurred()) return body_read_failed(module, resp, deadline);
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return {};
    return py::call_method(empty, join_key, {pieces});
}

// resp.close() when it goes, the connection released on every path; a
// pending error stays the one the caller sees.
class Closing {
public:
    explicit Closing(Handle resp) : resp_(resp) {}
    Closing(const Closing &) = delete;
    Closing &operator=(const Closing &) = delete;
    ~Closing() {
        if (resp_) close_keeping_error(resp_);
    }
    // Closed now, its own error reported.
    bool close() {
        PyObject *resp = std::exchange(resp_, nullptr);
        return bool(py::call_method(resp, close_key));
    }

private:
    PyObject *resp_;  // borrowed from the caller's Ref
};

}  // namespace

Deadline deadline_from_now() { return {now() + http_timeout()}; }

// The deadline also holds when the headers came in after it.
Ref take_body(Handle module, Handle resp, Deadline deadline) {
    Closing closing(resp);
    if (seconds_left(deadline) <= 0) return deadline_passed(module, resp, nullptr);
    Ref body = read_body(module, resp, deadline);
    if (!body) return {};
    if (!closing.close()) return {};
    return body;
}

}  // namespace corvanta
