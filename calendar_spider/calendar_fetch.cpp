// CalendarSpider.get_wall_calendar: one HTTPS GET for a time window; the
// body of a 200 reply, or the response printed and None. The time limit
// bounds the whole fetch, from the connect to the last byte of the body.
#include "spider.hpp"

#include <chrono>
#include <cstdio>

#include "pyprint.hpp"

namespace corvanta {

namespace {

// The names the fetch looks up and the keywords of its call.
const Name requests_key{"requests"};
const Name get_key{"get"};
const Name params_key{"params"};
const Name headers_key{"headers"};
const Name timeout_key{"timeout"};
const Name status_code_key{"status_code"};
const Name stream_key{"stream"};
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
// The socket methods that the reply's file reads through: recv on 2,
// recv_into on 3 (both wrapped, whichever is used).
const Name recv_keys[] = {Name{"recv"}, Name{"recv_into"}};

// What requests reads the body in when it reads it whole.
constexpr long body_piece = 10 * 1024;

// Added to each socket read's time left, so that a read cut off by the
// deadline ends at or after it (2.7 rounds socket waits to milliseconds).
constexpr double read_slack = 0.001;

using Clock = std::chrono::steady_clock;

// The end of a fetch that starts now.
Clock::time_point deadline_from_now() {
    std::chrono::duration<double> limit(http_timeout());
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

double seconds_left(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// The window asked for when none is given: July 2018 in UTC+8, ending on
// its last second.
constexpr long default_start = 1530374400;
constexpr long default_end = 1533052799;

// The status of the one reply taken as a success.
constexpr long status_ok = 200;

// The query's keys: the same text as run()'s keywords, held apart so that
// either can change alone.
const Name query_start_key{"start"};
const Name query_end_key{"end"};

// {"start": start, "end": end}
Ref window_params(Handle start, Handle end) {
    return py::dict({{query_start_key, start}, {query_end_key, end}});
}

// requests.get(URL, params=params, headers=self.header, timeout=<setting>,
//              stream=True)
// The timeout bounds the connect and each read; the body is left for
// read_body, which holds it to the deadline.
Ref send(Handle module, Handle self, Handle params) {
    Ref requests = py::lookup_global(module, requests_key);
    if (!requests) return {};
    Ref http_get = py::attr(requests, get_key);
    if (!http_get) return {};
    Ref url = py::lookup_global(module, url_key);
    if (!url) return {};
    Ref headers = py::attr(self, header_key);
    if (!headers) return {};
    // Without a bound a silent service would hold the caller for ever.
    Ref timeout = Ref::steal(PyFloat_FromDouble(http_timeout()));
    if (!timeout) return {};
    return py::call(http_get, {url},
                    {{params_key, params},
                     {headers_key, headers},
                     {timeout_key, timeout},
                     {stream_key, Py_True}});
}

// ---- the deadline ----

// requests.exceptions.<name>
Ref requests_error(Handle module, Handle name) {
    Ref requests = py::lookup_global(module, requests_key);
    if (!requests) return {};
    Ref exceptions = py::attr(requests, exceptions_key);
    if (!exceptions) return {};
    return py::attr(exceptions, name);
}

// requests.exceptions.ReadTimeout for a fetch past its deadline, the error
// that ended it (if any) as its context on 3. Always returns null.
PyObject *deadline_passed(Handle module, Handle resp, py::PendingError *cause) {
    Ref timeout_class = requests_error(module, read_timeout_key);
    if (!timeout_class) return nullptr;
    Ref request = py::attr(resp, request_key);
    if (!request) return nullptr;
    char text[120];
    std::snprintf(text, sizeof text, "Read timed out: the fetch took longer than %g seconds",
                  http_timeout());
    Ref message = py::str(text);
    if (!message) return nullptr;
    Ref error = py::call(timeout_class, {message}, {{request_key, request}});
    if (!error) return nullptr;
#if PY_MAJOR_VERSION >= 3
    if (cause) PyException_SetContext(error.ptr(), Ref::borrow(cause->value()).release());
#else
    (void)cause;
#endif
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    return nullptr;
}

// A requests ConnectionError raised once the deadline has passed is a socket
// read cut off by it (requests reports a read timeout inside the body so):
// it becomes the deadline's ReadTimeout. Any other error stays as it is.
// Always returns null.
PyObject *body_read_failed(Handle module, Handle resp, Clock::time_point deadline) {
    if (seconds_left(deadline) > 0) return nullptr;
    py::PendingError failure;
    Ref connection_error = requests_error(module, connection_error_key);
    if (!connection_error) return nullptr;
    if (!failure.matches(connection_error)) {
        failure.restore();
        return nullptr;
    }
    return deadline_passed(module, resp, &failure);
}

// sock.<recv>(*args, **kw), after sock.settimeout(<time left>): the state is
// (sock, the socket's own method, the deadline in seconds of the steady
// clock). A service sending the body a few bytes at a time, each piece
// inside the per-read timeout, is then cut off at the deadline.
PyObject *bounded_recv(PyObject *state, PyObject *args, PyObject *kw) {
    PyObject *sock = PyTuple_GET_ITEM(state, 0);  // borrowed
    PyObject *own = PyTuple_GET_ITEM(state, 1);   // borrowed
    double deadline = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(state, 2));
    double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    double left = deadline > now ? deadline - now : 0.0;
    Ref wait = Ref::steal(PyFloat_FromDouble(left + read_slack));
    if (!wait) return nullptr;
    if (!py::call_method(sock, settimeout_key, {wait})) return nullptr;
    return PyObject_Call(own, args, kw);
}

PyMethodDef bounded_recv_def = py::method_def<bounded_recv>("recv");

// The socket under a streamed reply: resp.raw._original_response.fp, then
// ._sock on 2 (a socket file) or .raw._sock on 3 (a buffered reader).
#if PY_MAJOR_VERSION >= 3
const Name *const socket_path[] = {&raw_key, &original_response_key, &fp_key, &raw_key, &sock_key};
#else
const Name *const socket_path[] = {&raw_key, &original_response_key, &fp_key, &sock_key};
#endif

// Null, with no exception, where a step of socket_path is missing.
Ref reply_socket(Handle resp) {
    Ref obj = Ref::borrow(resp.ptr());
    for (const Name *name : socket_path) {
        obj = py::attr(obj, *name);
        if (!obj || obj.ptr() == Py_None) {
            PyErr_Clear();
            return {};
        }
    }
    return obj;
}

// While it lives, every read of the reply's socket waits at most for the
// time left: the socket's recv methods are shadowed on the instance by
// bounded_recv, and restored (the shadows deleted) when it ends, whatever
// is pending. A socket that takes no attributes keeps its per-read timeout;
// the deadline is then checked between the pieces only.
class BoundedSocket {
public:
    BoundedSocket(Handle resp, Clock::time_point deadline) : sock_(reply_socket(resp)) {
        if (!sock_) return;
        double at = std::chrono::duration<double>(deadline.time_since_epoch()).count();
        Ref when = Ref::steal(PyFloat_FromDouble(at));
        for (std::size_t i = 0; when && i < 2; ++i) shadowed_[i] = shadow(recv_keys[i], when);
        if (!when) PyErr_Clear();
    }
    BoundedSocket(const BoundedSocket &) = delete;
    BoundedSocket &operator=(const BoundedSocket &) = delete;
    ~BoundedSocket() {
        for (std::size_t i = 0; i < 2; ++i)
            if (shadowed_[i])
                py::keeping_error([&] { return PyObject_DelAttr(sock_.ptr(), recv_keys[i]) == 0; });
    }

private:
    // False, with no exception, where the socket keeps its own method.
    bool shadow(Handle name, Handle when) {
        if (bound(name, when)) return true;
        PyErr_Clear();
        return false;
    }

    // sock.<name> = bounded_recv over (sock, sock.<name>, when)
    bool bound(Handle name, Handle when) {
        Ref own = py::attr(sock_, name);
        if (!own) return false;
        Ref state = py::tuple({sock_, own, when});
        if (!state) return false;
        Ref bounded = Ref::steal(PyCFunction_NewEx(&bounded_recv_def, state.ptr(), nullptr));
        if (!bounded) return false;
        return py::set_attr(sock_, name, bounded);
    }

    Ref sock_;
    bool shadowed_[2] = {false, false};
};

// b"".join(resp.iter_content(<piece>)), as requests reads a body whole, but
// given up once the deadline has passed.
Ref read_body(Handle module, Handle resp, Clock::time_point deadline) {
    BoundedSocket bounded(resp, deadline);
    Ref size = py::integer(body_piece);
    if (!size) return {};
    Ref it = py::call_method(resp, iter_content_key, {size});
    if (!it) return {};
    Ref pieces = py::list();
    if (!pieces) return {};
    for (;;) {
        if (seconds_left(deadline) <= 0) return Ref::steal(deadline_passed(module, resp, nullptr));
        Ref piece = py::next(it);
        if (!piece) break;
        if (!py::append(pieces, piece)) return {};
    }
    if (PyErr_Occurred()) return Ref::steal(body_read_failed(module, resp, deadline));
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
        if (resp_) py::keeping_error([&] { return bool(py::call_method(resp_, close_key)); });
    }
    // Closed now, its own error reported.
    bool close() {
        PyObject *resp = std::exchange(resp_, nullptr);
        return bool(py::call_method(resp, close_key));
    }

private:
    PyObject *resp_;  // borrowed from the caller's Ref
};

// The body of the reply, read under the deadline, the reply then closed;
// the deadline also holds when the headers came in after it.
Ref take_body(Handle module, Handle resp, Clock::time_point deadline) {
    Closing closing(resp);
    if (seconds_left(deadline) <= 0) return Ref::steal(deadline_passed(module, resp, nullptr));
    Ref body = read_body(module, resp, deadline);
    if (!body) return {};
    if (!closing.close()) return {};
    return body;
}

// 1 when resp.status_code == 200, 0 when not, -1 on error.
int succeeded(Handle resp) {
    Ref status = py::attr(resp, status_code_key);
    if (!status) return -1;
    Ref ok = py::integer(status_ok);
    if (!ok) return -1;
    return py::equal(status, ok);
}

PyObject *get_wall_calendar(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("start"), py::mut("end"), nullptr};
    PyObject *self, *start = nullptr, *end = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OO:get_wall_calendar", kwlist, &self, &start,
                                     &end))
        return nullptr;
    Ref start_arg = arg_or_default(start, default_start);
    if (!start_arg) return nullptr;
    Ref end_arg = arg_or_default(end, default_end);
    if (!end_arg) return nullptr;
    Ref params = window_params(start_arg, end_arg);
    if (!params) return nullptr;
    Clock::time_point deadline = deadline_from_now();
    Ref resp = send(module, self, params);
    if (!resp) return nullptr;
    // Read whatever the status, as requests does without stream=True, so
    // that a reply in time fails or succeeds as it always did.
    Ref body = take_body(module, resp, deadline);
    if (!body) return nullptr;
    int ok = succeeded(resp);
    if (ok < 0) return nullptr;
    if (ok) return body.release();
    if (!py::print({resp})) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

constexpr auto get_wall_calendar_doc =
    py::method_doc("get_wall_calendar", "$module, ",
                   py::join("self, start=", default_start, ", end=", default_end),
                   "Fetch the calendar events of one time window.\n"
                   "\n"
                   "Sends one HTTPS GET to URL with start and end (epoch seconds) as the\n"
                   "query parameters and self.header as the request headers. The whole\n"
                   "fetch, body included, takes at most CORVANTA_HTTP_TIMEOUT seconds\n"
                   "(requests.exceptions.ReadTimeout past it). The default window is July\n"
                   "2018 in UTC+8.\n"
                   "\n"
                   "Returns the body of a reply with status 200 (response.content). For any\n"
                   "other status prints the response and returns None. Raises what\n"
                   "requests raises: a timeout, a refused connection, an untrusted\n"
                   "certificate.");
PyMethodDef get_wall_calendar_def = py::method_def<get_wall_calendar>(get_wall_calendar_doc);

}  // namespace corvanta
