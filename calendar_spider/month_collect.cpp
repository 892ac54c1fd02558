// CalendarSpider.fetch and collect: one month fetched on the spider's kept
// connection and its envelope checked, with a reply other than 200 raised
// as ReplyError, which carries what a caller needs to decide on a retry (the
// status and Retry-After); collect stores what fetch returns.
#include "storage.hpp"

#include "pyprint.hpp"

namespace corvanta {

namespace {

// These first two are looked up as globals of the module, while last_store, store and fetch are
// attributes of the spider.
const Name reply_error_key{"ReplyError"};
const Name result_class_key{"StoreResult"};
const Name last_store_key{"last_store"};
const Name store_key{"store"};
const Name fetch_key{"fetch"};
const Name quiet_key{"quiet"};
const Name start_key{"start"};
const Name end_key{"end"};
const Name status_code_key{"status_code"};
const Name reason_key{"reason"};
const Name headers_key{"headers"};
const Name get_key{"get"};
const Name retry_after_header{"Retry-After"};
// The name set on the exception, as against status_code, the name read from the response; reason
// is the same on both sides.
const Name status_attr{"status"};
const Name retry_after_attr{"retry_after"};
const Name with_reason{"HTTP %s %s from the calendar service"};
const Name without_reason{"HTTP %s from the calendar service"};

// "HTTP 503 Service Unavailable from the calendar service"
Ref reply_message(Handle status, Handle reason) {
    // None is sorted out first, then an empty reason counts as none too: status 503 with an empty
    // reason gives "HTTP 503 from the calendar service".
    int has_reason = reason.ptr() == Py_None ? 0 : PyObject_IsTrue(reason);
    if (has_reason < 0) return {};
    Ref values = has_reason ? py::tuple({status, reason}) : py::tuple({status});
    if (!values) return {};
    // The format and the tuple are chosen by the same flag, as PyStr_Format raises TypeError when
    // the number of values differs from the number of %s.
    return Ref::steal(PyStr_Format(has_reason ? with_reason : without_reason, values.ptr()));
}

// raise ReplyError(<message>) with .status, .reason and .retry_after (the
// header's text, or None). Always false.
bool raise_reply_error(Handle module, Handle resp) {
    // Everything the exception carries is gathered before it is raised. If one of these steps
    // fails, that step's own error is left pending in place of ReplyError.
    Ref status = py::attr(resp, status_code_key);
    if (!status) return false;
    Ref reason = py::attr(resp, reason_key);
    if (!reason) return false;
    Ref headers = py::attr(resp, headers_key);
    if (!headers) return false;
    // get returns None for a header that is not there, so None is passed on as a value and only a
    // null Ref means failure.
    Ref retry_after = py::call_method(headers, get_key, {retry_after_header});
    if (!retry_after) return false;
    Ref message = reply_message(status, reason);
    if (!message) return false;
    Ref cls = py::lookup_global(module, reply_error_key);
    if (!cls) return false;
    return py::raise_new(cls, message, {{status_attr, status}, {reason_key, reason},
                                        {retry_after_attr, retry_after}});
}

// self.last_store = StoreResult(): a month that fails before its store
// shows nothing stored, not the month before.
bool clear_last_store(Handle module, Handle self) {
    // A fresh object replaces the attribute rather than the old one being reset, so a result that
    // an earlier collect returned to its caller keeps its numbers.
    Ref cls = py::lookup_global(module, result_class_key);
    if (!cls) return false;
    Ref empty = py::call(cls);
    if (!empty) return false;
    return py::set_attr(self, last_store_key, empty);
}

// The body of the month's reply; a reply other than 200 is printed (unless
// quiet) and raised.
Ref month_body(Handle module, Handle self, Handle month, Handle year, bool quiet) {
    // The window comes from the spider's own create_time step, called with keywords, and must
    // unpack into exactly a start and an end before anything is fetched.
    Ref window = call_step(self, create_time_key, {{month_key, month}, {year_key, year}});
    if (!window) return {};
    Ref start, end;
    if (!unpack_pair(window, start, end)) return {};
    Reply reply;
    if (!fetch_kept(module, self, start, end, reply)) return {};
    // Three outcomes: negative is a Python error already pending, zero is a reply other than 200,
    // positive goes on to the body.
    int ok = succeeded(reply.resp);
    if (ok < 0) return {};
    // body is a member of reply, not a local of its own, so it would be copied without the
    // explicit move.
    if (ok) return std::move(reply.body);
    // Printing runs Python code and so has to come before the raise, while no exception is
    // pending. If the print itself fails, the caller gets that error and not ReplyError.
    if (!quiet && !py::print({reply.resp})) return {};
    raise_reply_error(module, reply.resp);
    return {};
}

// The arguments of fetch and collect, which take the same: self, month,
// year, quiet=False; quiet as a truth value.
bool parse_month(PyObject *args, PyObject *kw, const char *format, PyObject *&self,
                 PyObject *&month, PyObject *&year, bool &quiet) {
    // The order must match both the format string and the pointers handed to the parser; the
    // closing nullptr ends the list.
    static char *kwlist[] = {py::mut("self"), py::mut("month"), py::mut("year"), py::mut("quiet"),
                             nullptr};
    // The parser leaves flag untouched when quiet is omitted, so this is the default.
    PyObject *flag = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kw, format, kwlist, &self, &month, &year, &flag))
        return false;
    // Any object is accepted for quiet: 0 gives false, a non-empty string true. An object whose
    // truth test raises gives -1, and the call fails.
    int truth = PyObject_IsTrue(flag);
    if (truth < 0) return false;
    quiet = truth != 0;
    return true;
}

// self arrives as the first of the parsed arguments, while module is the object the function is
// bound to. The parsed pointers are borrowed from the arguments and hold a value only once
// parse_month has returned true.
PyObject *fetch(PyObject *module, PyObject *args, PyObject *kw) {
    PyObject *self, *month, *year;
    bool quiet;
    if (!parse_month(args, kw, "OOO|O:fetch", self, month, year, quiet)) return nullptr;
    Ref body = month_body(module, self, month, year, quiet);
    if (!body) return nullptr;
    // release() hands the reference to the interpreter; when the envelope check fails it yields
    // null with the error pending, which is how a C function reports an exception.
    return envelope_items(module, body).release();
}

// Goes through the spider's fetch and store attributes rather than the C++ functions, so a
// subclass that overrides either one is respected.
PyObject *collect(PyObject *module, PyObject *args, PyObject *kw) {
    PyObject *self, *month, *year;
    bool quiet;
    if (!parse_month(args, kw, "OOO|O:collect", self, month, year, quiet)) return nullptr;
    // Done after the arguments are parsed, so a call with wrong arguments leaves last_store as it
    // was, and before the fetch, so that every later failure finds it empty.
    if (!clear_last_store(module, self)) return nullptr;
    // quiet was reduced to a bool once, so both steps get the same True or False and the caller's
    // object is not tested again by them.
    PyObject *quiet_flag = quiet ? Py_True : Py_False;  // borrowed
    // self.store(self.fetch(month, year, quiet=quiet), quiet=quiet)
    Ref items = py::call_method(self, fetch_key, {month, year}, {{quiet_key, quiet_flag}});
    // A failed fetch ends here: store is not called and last_store remains the empty result.
    if (!items) return nullptr;
    return py::call_method(self, store_key, {items}, {{quiet_key, quiet_flag}}).release();
}

const char reply_error_doc[] =
    "A reply of the calendar service with a status other than 200.\n"
    "\n"
    "status is its status code, reason its reason phrase, retry_after the\n"
    "text of its Retry-After header (None without one).";

// raise_reply_error finds the class by this global name, so it has to be bound before a month is
// fetched.
bool bind_reply_error(Handle module) {
    // The null base makes it a direct subclass of Exception, and the null dict adds no class
    // attributes: status, reason and retry_after exist only on instances raised by
    // raise_reply_error.
    Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(py::mut("corvanta.ReplyError"),
                                                   py::mut(reply_error_doc), nullptr, nullptr));
    if (!cls) return false;
    return py::bind(module, reply_error_key, cls);
}

}  // namespace

constexpr auto fetch_doc =
    py::method_doc("fetch", "$module, ", "self, month, year, quiet=False",
                   "Fetch one month of events and check the reply; store nothing.\n"
                   "\n"
                   "start, end = self.create_time(month=month, year=year); the window is\n"
                   "fetched as get_wall_calendar fetches it (the same deadline, timeouts\n"
                   "and certificate check), but on the spider's kept connection: one\n"
                   "HTTPS connection serves every month where the service keeps it open,\n"
                   "until close(). A kept connection that the service closed under the\n"
                   "request, before any byte of the reply came, is replaced by a new one,\n"
                   "once. A reply other than 200 is printed (unless quiet) and raised as\n"
                   "ReplyError, with its status and Retry-After. The reply's envelope is\n"
                   "checked as parse_calendar checks it; returns its items\n"
                   "(envelope[\"data\"][\"items\"]), which store() takes.\n"
                   "\n"
                   "Uses the spider's header and kept connection, never its MySQL\n"
                   "connection or last_store: it may run on one thread while store() runs\n"
                   "on another for the same spider (each releases the GIL while it waits),\n"
                   "but not on two threads at once.");
// Python keeps a pointer to a method definition for as long as the function made from it lives,
// hence an object of static lifetime.
PyMethodDef fetch_def = py::method_def<fetch>(fetch_doc);

constexpr auto collect_doc =
    py::method_doc("collect", "$module, ", "self, month, year, quiet=False",
                   "Collect one month of events into MySQL, and tell what was stored.\n"
                   "\n"
                   "self.store(self.fetch(month, year, quiet=quiet), quiet=quiet), whose\n"
                   "StoreResult is returned: the month fetched on the kept connection,\n"
                   "a reply other than 200 printed (unless quiet) and raised as\n"
                   "ReplyError, the envelope checked as parse_calendar checks it, the\n"
                   "items stored. self.last_store is a new StoreResult from the start of\n"
                   "the call, so a month that fails before its store shows nothing\n"
                   "stored.");
PyMethodDef collect_def = py::method_def<collect>(collect_doc);

// Called as the last step of the module's build; it binds the two classes that raise_reply_error
// and clear_last_store look up, and a false fails the import.
bool bind_collect_types(Handle module) {
    if (!bind_reply_error(module)) return false;
    return bind_store_result(module);
}

}  // namespace corvanta
