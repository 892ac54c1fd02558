// The deadline of a fetch and the body read under it: every read of the
// reply's socket waits at most for the time left, and the time is checked
// again between the pieces of the body.
#include "fetch_deadline.hpp"

#include "socket_shadow.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace corvanta {

namespace {

// The names the body read looks up.
const Name iter_content_key{"iter_content"};
const Name join_key{"join"};
const Name request_key{"request"};
const Name exceptions_key{"exceptions"};
const Name read_timeout_key{"ReadTimeout"};
const Name connection_error_key{"ConnectionError"};
const Name settimeout_key{"settimeout"};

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

// Every read of resp's socket, where it has a __dict__, waits at most for
// the time left while the shadows live. The timeout of the last read stays:
// the caller that keeps the connection sets its own again.
bool bound_reads(SocketShadows &shadows, Handle resp, Deadline deadline) {
    Ref sock = reply_socket(resp);
    if (!sock) return !PyErr_Occurred();
    if (!shadows.open(sock)) return false;
    Ref when = Ref::steal(PyFloat_FromDouble(deadline.at));
    if (!when) return false;
    for (Read &read : reads)
        if (!shadows.shadow(read.name, read.def, when)) return false;
    return true;
}

// b"".join(resp.iter_content(<piece>)), as requests reads a body whole, but
// given up once the deadline has passed.
Ref read_body(Handle module, Handle resp, Deadline deadline) {
    SocketShadows shadows;
    if (!bound_reads(shadows, resp, deadline)) return {};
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

Ref requests_error(Handle module, Handle name) {
    Ref requests = py::lookup_global(module, requests_key);
    if (!requests) return {};
    Ref exceptions = py::attr(requests, exceptions_key);
    if (!exceptions) return {};
    return py::attr(exceptions, name);
}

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
