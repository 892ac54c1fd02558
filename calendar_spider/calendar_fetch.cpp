// CalendarSpider.get_wall_calendar: one HTTPS GET for a time window; the
// body of a 200 reply, or the response printed and None. The time limit
// bounds the whole fetch, from the connect to the last byte of the body.
#include "spider.hpp"

#include "fetch_deadline.hpp"
#include "pyprint.hpp"

namespace corvanta {

namespace {

// The names the fetch looks up and the keywords of its call.
const Name get_key{"get"};
const Name params_key{"params"};
const Name headers_key{"headers"};
const Name timeout_key{"timeout"};
const Name status_code_key{"status_code"};
const Name stream_key{"stream"};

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
    Reply reply;
    if (!fetch_window(module, self, start_arg, end_arg, reply)) return nullptr;
    int ok = succeeded(reply.resp);
    if (ok < 0) return nullptr;
    if (ok) return reply.body.release();
    if (!py::print({reply.resp})) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

// get(URL, params=params, headers=self.header, timeout=<setting>,
//     stream=True)
// The timeout bounds the connect and each read; the body is left for
// take_body, which holds it to the deadline.
Ref request_window(Handle module, Handle self, Handle http_get, Handle start, Handle end) {
    Ref params = window_params(start, end);
    if (!params) return {};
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

bool fetch_window(Handle module, Handle self, Handle start, Handle end, Reply &out) {
    Deadline deadline = deadline_from_now();
    Ref requests = py::lookup_global(module, requests_key);
    if (!requests) return false;
    Ref http_get = py::attr(requests, get_key);
    if (!http_get) return false;
    out.resp = request_window(module, self, http_get, start, end);
    if (!out.resp) return false;
    // Read whatever the status, as requests does without stream=True, so
    // that a reply in time fails or succeeds as it always did.
    out.body = take_body(module, out.resp, deadline);
    return bool(out.body);
}

int succeeded(Handle resp) {
    Ref status = py::attr(resp, status_code_key);
    if (!status) return -1;
    Ref ok = py::integer(status_ok);
    if (!ok) return -1;
    return py::equal(status, ok);
}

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
