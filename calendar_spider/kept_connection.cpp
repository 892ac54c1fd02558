// The spider's kept connection: the requests.Session that fetch (and so
// collect) sends through, made at the first fetch, and the socket of the
// connection that the last reply left open. A reply on it is bounded as one
// on a new connection is: the same deadline, per-read timeout, body read and
// certificate check. A kept connection that the service closed under the
// request, before any byte of the reply came, is replaced once.
#include "fetch_deadline.hpp"
#include "socket_shadow.hpp"

namespace corvanta {

namespace {

const Name session_key{"_session"};
const Name kept_socket_key{"_kept_socket"};
const Name session_class_key{"Session"};
const Name cookies_key{"cookies"};
const Name clear_key{"clear"};
const Name get_key{"get"};
const Name sendall_key{"sendall"};
const Name recv_key{"recv"};
const Name recv_into_key{"recv_into"};
const Name gettimeout_key{"gettimeout"};
const Name settimeout_key{"settimeout"};
const Name raw_key{"raw"};
const Name original_response_key{"_original_response"};
const Name will_close_key{"will_close"};
const Name connection_error_key{"ConnectionError"};
const Name timeout_error_key{"Timeout"};

// obj.<name>, or null with no exception where obj has none.
Ref attr_if_any(Handle obj, Handle name) {
    Ref value = py::attr(obj, name);
    if (!value) lacked();
    return value;
}

// self._session, made (requests.Session()) at the first call, without the
// cookies of the replies before: each fetch sends what requests.get sends.
Ref spider_session(Handle module, Handle self) {
    Ref session = attr_if_any(self, session_key);
    if (session && session.ptr() != Py_None) {
        Ref cookies = py::attr(session, cookies_key);
        if (!cookies || !py::call_method(cookies, clear_key)) return {};
        return session;
    }
    if (PyErr_Occurred()) return {};
    Ref requests = py::lookup_global(module, requests_key);
    if (!requests) return {};
    Ref session_class = py::attr(requests, session_class_key);
    if (!session_class) return {};
    session = py::call(session_class);
    if (!session) return {};
    if (!py::set_attr(self, session_key, session)) return {};
    return session;
}

// ---- what went over the kept socket ----

// The watch's state: a bytearray of two flags, the request sent on the
// socket and a byte of the reply read from it.
enum Flag { sent, answered };

void raise_flag(PyObject *flags, Flag flag) { PyByteArray_AS_STRING(flags)[flag] = 1; }

// sock.sendall(*args, **kw), noted as sent.
PyObject *watched_send(PyObject *state, PyObject *args, PyObject *kw) {
    raise_flag(PyTuple_GET_ITEM(state, 2), sent);
    return PyObject_Call(PyTuple_GET_ITEM(state, 1), args, kw);
}

// sock.recv(...) or sock.recv_into(...), noted as answered when it brought
// a byte (a non-empty string or a count above 0).
PyObject *watched_read(PyObject *state, PyObject *args, PyObject *kw) {
    Ref got = Ref::steal(PyObject_Call(PyTuple_GET_ITEM(state, 1), args, kw));
    if (!got) return nullptr;
    int some = PyObject_IsTrue(got.ptr());
    if (some < 0) return nullptr;
    if (some) raise_flag(PyTuple_GET_ITEM(state, 2), answered);
    return got.release();
}

PyMethodDef send_def = py::method_def<watched_send>("sendall");
PyMethodDef recv_def = py::method_def<watched_read>("recv");
PyMethodDef recv_into_def = py::method_def<watched_read>("recv_into");

// While it lives, the kept socket's sendall and reads note whether the
// request went out on it and whether any byte came back. A socket that
// requests found closed and replaced sends nothing.
class Traffic {
public:
    // Watches sock, where it is a socket that takes shadows.
    bool watch(Handle sock) {
        if (sock.ptr() == Py_None) return true;
        flags_ = Ref::steal(PyByteArray_FromStringAndSize("\0\0", 2));
        if (!flags_) return false;
        if (!shadows_.open(sock)) return false;
        return shadows_.shadow(sendall_key, send_def, flags_) &&
               shadows_.shadow(recv_key, recv_def, flags_) &&
               shadows_.shadow(recv_into_key, recv_into_def, flags_);
    }

    // The request went out on the kept connection and no byte came back.
    bool unanswered() const {
        if (!flags_) return false;
        const char *flags = PyByteArray_AS_STRING(flags_.ptr());
        return flags[sent] && !flags[answered];
    }

private:
    Ref flags_;
    SocketShadows shadows_;
};

// Whether the pending error is the service's close of the kept connection
// under the request: a requests ConnectionError that is not a timeout, with
// the request sent on it and nothing answered. 1, the error cleared, when it
// is; 0, the error kept, when not; -1 when the check itself failed.
int closed_under_request(Handle module, const Traffic &traffic) {
    if (!traffic.unanswered()) return 0;
    py::PendingError failure;
    Ref connection_error = requests_error(module, connection_error_key);
    if (!connection_error) return -1;
    Ref timeout = requests_error(module, timeout_error_key);
    if (!timeout) return -1;
    if (failure.matches(connection_error) && !failure.matches(timeout)) return 1;
    failure.restore();
    return 0;
}

// http_get's reply for the window, on the kept socket where requests takes
// it; a kept connection closed under the request is replaced by a new one,
// once. Null with the error otherwise.
Ref send_watched(Handle module, Handle self, Handle http_get, Handle start, Handle end,
                 Handle kept) {
    {
        Traffic traffic;
        if (!traffic.watch(kept)) return {};
        Ref resp = request_window(module, self, http_get, start, end);
        if (resp) return resp;
        if (closed_under_request(module, traffic) <= 0) return {};
    }
    return request_window(module, self, http_get, start, end);
}

// 1 when resp's connection stays open after it (its will_close is false),
// 0 when not or where the reply has no such record, -1 on error.
int leaves_open(Handle resp) {
    Ref raw = attr_if_any(resp, raw_key);
    if (!raw) return PyErr_Occurred() ? -1 : 0;
    Ref original = attr_if_any(raw, original_response_key);
    if (!original) return PyErr_Occurred() ? -1 : 0;
    Ref will_close = attr_if_any(original, will_close_key);
    if (!will_close) return PyErr_Occurred() ? -1 : 0;
    int closes = PyObject_IsTrue(will_close.ptr());
    return closes < 0 ? -1 : !closes;
}

// self._kept_socket = the reply's socket when its connection stays open,
// with the timeout requests gave its reads again (the deadline's reads
// left the last one's time left on it).
bool keep_socket(Handle self, Handle resp, Handle sock, Handle timeout) {
    if (!sock) return true;
    int open = leaves_open(resp);
    if (open <= 0) return open == 0;
    if (!py::call_method(sock, settimeout_key, {timeout})) return false;
    return py::set_attr(self, kept_socket_key, sock);
}

// self._kept_socket, or None; from now on None, so that a fetch that fails
// leaves no socket named.
Ref take_kept_socket(Handle self) {
    Ref kept = attr_if_any(self, kept_socket_key);
    if (!kept) {
        if (PyErr_Occurred()) return {};
        kept = Ref::borrow(Py_None);
    }
    if (!py::set_attr(self, kept_socket_key, Py_None)) return {};
    return kept;
}

}  // namespace

bool fetch_kept(Handle module, Handle self, Handle start, Handle end, Reply &out) {
    Deadline deadline = deadline_from_now();
    Ref session = spider_session(module, self);
    if (!session) return false;
    Ref http_get = py::attr(session, get_key);
    if (!http_get) return false;
    Ref kept = take_kept_socket(self);
    if (!kept) return false;
    out.resp = send_watched(module, self, http_get, start, end, kept);
    if (!out.resp) return false;
    // The socket and its timeout as requests left them for the reply's
    // reads: on 2 the path to it is gone once the body is read.
    Ref sock = reply_socket(out.resp);
    Ref timeout = sock ? py::call_method(sock, gettimeout_key) : Ref();
    if (PyErr_Occurred()) {
        close_keeping_error(out.resp);
        return false;
    }
    out.body = take_body(module, out.resp, deadline);
    if (!out.body) return false;
    return keep_socket(self, out.resp, sock, timeout);
}

bool close_kept(Handle self) {
    Ref session = attr_if_any(self, session_key);
    if (!session) return !PyErr_Occurred();
    if (session.ptr() == Py_None) return true;
    if (!py::set_attr(self, session_key, Py_None)) return false;
    if (!py::set_attr(self, kept_socket_key, Py_None)) return false;
    return bool(py::call_method(session, close_key));
}

}  // namespace corvanta
