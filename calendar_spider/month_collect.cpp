// CalendarSpider.collect: one month fetched, checked and stored, with a
// reply other than 200 raised as ReplyError, which carries what a caller
// needs to decide on a retry (the status and Retry-After).
#include "storage.hpp"

#include "pyprint.hpp"

namespace corvanta {

namespace {

// Turns a month and year into stored events by chaining the spider's own overridable steps with
// the shared fetch and envelope check. collect resets last_store, month_body yields the body of a
// 200 reply or raises, envelope_items takes the items out, and self.store has the last word on the
// result. A null Ref or a false return means a Python exception is already set, so each caller
// just stops and passes the failure up. ReplyError is looked up in the module's globals when
// raised, so bind_collect_types has to run before collect.
const Name reply_error_key{"ReplyError"};
const Name result_class_key{"StoreResult"};
const Name last_store_key{"last_store"};
const Name store_key{"store"};
const Name quiet_key{"quiet"};
const Name start_key{"start"};
const Name end_key{"end"};
const Name status_code_key{"status_code"};
const Name reason_key{"reason"};
const Name headers_key{"headers"};
const Name get_key{"get"};
const Name retry_after_header{"Retry-After"};
const Name status_attr{"status"};
const Name retry_after_attr{"retry_after"};
const Name with_reason{"HTTP %s %s from the calendar service"};
const Name without_reason{"HTTP %s from the calendar service"};

// "HTTP 503 Service Unavailable from the calendar service"
Ref reply_message(Handle status, Handle reason) {
    // None skips the truth test, and an empty reason counts as absent: 503 with "" gives "HTTP 503
    // from the calendar service". The test itself may raise, which is the negative case.
    int has_reason = reason.ptr() == Py_None ? 0 : PyObject_IsTrue(reason);
    if (has_reason < 0) return {};
    // The tuple's length must match the number of %s in the format chosen below, or the formatting
    // raises TypeError.
    Ref values = has_reason ? py::tuple({status, reason}) : py::tuple({status});
    if (!values) return {};
    return Ref::steal(PyStr_Format(has_reason ? with_reason : without_reason, values.ptr()));
}

// raise ReplyError(<message>) with .status, .reason and .retry_after (the
// header's text, or None). Always false.
bool raise_reply_error(Handle module, Handle resp) {
    // Everything is read from the reply before the error is built, so a failed lookup surfaces as
    // its own exception and never as a half-filled ReplyError.
    Ref status = py::attr(resp, status_code_key);
    if (!status) return false;
    Ref reason = py::attr(resp, reason_key);
    if (!reason) return false;
    Ref headers = py::attr(resp, headers_key);
    if (!headers) return false;
    Ref retry_after = py::call_method(headers, get_key, {retry_after_header});
    if (!retry_after) return false;
    Ref message = reply_message(status, reason);
    if (!message) return false;
    Ref cls = py::lookup_global(module, reply_error_key);
    if (!cls) return false;
    Ref error = py::call(cls, {message});
    if (!error) return false;
    if (!py::set_attr(error, status_attr, status)) return false;
    if (!py::set_attr(error, reason_key, reason)) return false;
    if (!py::set_attr(error, retry_after_attr, retry_after)) return false;
    // The type comes from the instance itself, so the pair handed over agrees. PyErr_SetObject
    // takes its own references, and error can be released on return.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    return false;
}

// self.last_store = StoreResult(): a month that fails before its store
// shows nothing stored, not the month before.
bool clear_last_store(Handle module, Handle self) {
    Ref cls = py::lookup_global(module, result_class_key);
    if (!cls) return false;
    // A new object each time, so a result that a caller kept from an earlier month is not altered.
    Ref empty = py::call(cls);
    if (!empty) return false;
    return py::set_attr(self, last_store_key, empty);
}

// The body of the month's reply; a reply other than 200 is printed (unless
// quiet) and raised.
Ref month_body(Handle module, Handle self, Handle month, Handle year, bool quiet) {
    Ref window = call_step(self, create_time_key, {{month_key, month}, {year_key, year}});
    if (!window) return {};
    Ref start, end;
    // Any iterable of exactly two values will do, which leaves an overriding create_time free in
    // what it returns; another count raises ValueError.
    if (!unpack_pair(window, start, end)) return {};
    Reply reply;
    if (!fetch_window(module, self, start, end, reply)) return {};
    // Three outcomes: negative is a failed status check with its exception set, zero a reply to
    // raise, positive a 200.
    int ok = succeeded(reply.resp);
    if (ok < 0) return {};
    // body is a member of the local reply, so a plain return would not move it.
    if (ok) return std::move(reply.body);
    // Printing comes before the raise because it runs Python code, which must not start with an
    // exception pending. If it fails, its error is raised in place of ReplyError.
    if (!quiet && !py::print({reply.resp})) return {};
    raise_reply_error(module, reply.resp);
    return {};
}

PyObject *collect(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("month"), py::mut("year"), py::mut("quiet"),
                             nullptr};
    PyObject *self, *month, *year, *quiet = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOO|O:collect", kwlist, &self, &month, &year,
                                     &quiet))
        return nullptr;
    // quiet may be any object; its truth value is settled here, before last_store is touched, and
    // store later receives a real bool.
    int silent = PyObject_IsTrue(quiet);
    if (silent < 0) return nullptr;
    // This has to precede the window and the fetch, since either may fail and would otherwise
    // leave the previous month's result showing.
    if (!clear_last_store(module, self)) return nullptr;
    Ref body = month_body(module, self, month, year, silent != 0);
    if (!body) return nullptr;
    // A 200 reply can still fail here on its JSON or its envelope; nothing has been stored by
    // then, and last_store stays empty.
    Ref items = envelope_items(module, body);
    if (!items) return nullptr;
    // self.store(items, quiet=quiet)
    return py::call_method(self, store_key, {items}, {{quiet_key, silent ? Py_True : Py_False}})
        .release();
}

const char reply_error_doc[] =
    "A reply of the calendar service with a status other than 200.\n"
    "\n"
    "status is its status code, reason its reason phrase, retry_after the\n"
    "text of its Retry-After header (None without one).";

bool bind_reply_error(Handle module) {
    // With no base and no dict given, the class derives from Exception. The part of the name
    // before the dot becomes its __module__.
    Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(py::mut("corvanta.ReplyError"),
                                                   py::mut(reply_error_doc), nullptr, nullptr));
    if (!cls) return false;
    return py::bind(module, reply_error_key, cls);
}

}  // namespace

constexpr auto collect_doc =
    py::method_doc("collect", "$module, ", "self, month, year, quiet=False",
                   "Collect one month of events into MySQL, and tell what was stored.\n"
                   "\n"
                   "start, end = self.create_time(month=month, year=year); the window is\n"
                   "fetched as get_wall_calendar fetches it. A reply other than 200 is\n"
                   "printed (unless quiet) and raised as ReplyError, with its status and\n"
                   "Retry-After. The reply's envelope is checked as parse_calendar checks\n"
                   "it, and its items stored by self.store(items, quiet=quiet), whose\n"
                   "StoreResult is returned. self.last_store is a new StoreResult from the\n"
                   "start of the call, so a month that fails before its store shows\n"
                   "nothing stored.");
PyMethodDef collect_def = py::method_def<collect>(collect_doc);

bool bind_collect_types(Handle module) {
    if (!bind_reply_error(module)) return false;
    return bind_store_result(module);
}

}  // namespace corvanta
