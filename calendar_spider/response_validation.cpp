// CalendarSpider.parse_calendar: decodes the reply, asserts the envelope's
// success fields and hands data.items to parse_items.
#include "spider.hpp"

namespace corvanta {

namespace {

// The envelope's keys and expected message, and the names the decoding and
// the hand-over look up.
const Name json_key{"json"};
const Name loads_key{"loads"};
const Name code_key{"code"};
const Name message_key{"message"};
const Name data_key{"data"};
const Name items_key{"items"};
const Name parse_items_key{"parse_items"};
const Name ok_message{"OK"};
#if PY_MAJOR_VERSION < 3
const Name encoding_key{"encoding"};
const Name utf_8{"utf-8"};
#endif

// The envelope's code of a successful reply.
constexpr long success_code = 20000;

// json.loads(content), which on 2 also names the body's encoding (the
// argument is gone from Python 3.9 on, and there the body is bytes).
Ref decode(Handle module, Handle content) {
    Ref json = py::lookup_global(module, json_key);
    if (!json) return {};
    Ref loads = py::attr(json, loads_key);
    if (!loads) return {};
#if PY_MAJOR_VERSION >= 3
    return py::call(loads, {content});
#else
    return py::call(loads, {content}, {{encoding_key, utf_8}});
#endif
}

// assert envelope[key] == expected; false with an exception set otherwise.
bool assert_field(Handle envelope, Handle key, Handle expected) {
    Ref value = py::item(envelope, key);
    if (!value) return false;
    int truth = py::equal(value, expected);
    if (truth == 0) PyErr_SetNone(PyExc_AssertionError);
    return truth > 0;
}

// Like the assert statement, made only while the interpreter is not optimised.
bool assert_success(Handle envelope) {
    int optimised = py::optimize_flag();
    if (optimised < 0) return false;
    if (optimised) return true;
    Ref code = py::integer(success_code);
    if (!code) return false;
    if (!assert_field(envelope, code_key, code)) return false;
    return assert_field(envelope, message_key, ok_message);
}

PyObject *parse_calendar(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("content"), nullptr};
    PyObject *self, *content;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:parse_calendar", kwlist, &self, &content))
        return nullptr;
    Ref items = envelope_items(module, content);
    if (!items) return nullptr;
    // self.parse_items(envelope["data"]["items"])
    Ref stored = py::call_method(self, parse_items_key, {items});
    if (!stored) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

Ref envelope_items(Handle module, Handle content) {
    Ref envelope = decode(module, content);
    if (!envelope) return {};
    if (!assert_success(envelope)) return {};
    Ref data = py::item(envelope, data_key);
    if (!data) return {};
    return py::item(data, items_key);
}

constexpr auto parse_calendar_doc =
    py::method_doc("parse_calendar", "$module, ", "self, content",
                   "Decode a reply body and store its events.\n"
                   "\n"
                   "content is the JSON text of the reply envelope, as get_wall_calendar\n"
                   "returns it. Asserts that its \"code\" is 20000 and its \"message\" \"OK\"\n"
                   "(AssertionError otherwise; not checked under python -O), then calls\n"
                   "self.parse_items(envelope[\"data\"][\"items\"]). Returns None.\n"
                   "\n"
                   "Raises json's ValueError for a body that is not JSON, TypeError for\n"
                   "None (a failed fetch), KeyError for a missing field, and whatever\n"
                   "parse_items raises.");
PyMethodDef parse_calendar_def = py::method_def<parse_calendar>(parse_calendar_doc);

}  // namespace corvanta
