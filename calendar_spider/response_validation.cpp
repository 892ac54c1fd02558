// CalendarSpider.parse_calendar: decodes the reply, asserts the envelope's
// success fields and hands data.items to parse_items.
#include "spider.hpp"

#include <string>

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

// Longest text of the reply shown in an error, in characters.
constexpr Py_ssize_t longest_shown = 200;

// A text's UTF-8, anything it holds that UTF-8 cannot written as escapes.
bool append_text(std::string &out, Handle text) {
    Ref bytes = PyUnicode_Check(text.ptr())
                    ? Ref::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"))
                    : Ref::borrow(text.ptr());
    if (!bytes) return false;
    out.append(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()));
    return true;
}

// A value of the reply as an error shows it, by JSON's names, so that 2 and
// 3 say the same: a string quoted (cut at longest_shown), a number as it
// is, null, true, false, an array, an object; " (a string)" or " (a
// number)" after one of the other kind than wanted.
bool describe(std::string &out, Handle value, bool want_string) {
    PyObject *v = value.ptr();
    bool text = PyUnicode_Check(v) || PyBytes_Check(v);
    bool number = !PyBool_Check(v) && (PyInt_Check(v) || PyLong_Check(v) || PyFloat_Check(v));
    if (text) {
        Ref cut = Ref::steal(PySequence_GetSlice(v, 0, longest_shown));
        if (!cut) return false;
        out += "'";
        if (!append_text(out, cut)) return false;
        out += PySequence_Length(v) > longest_shown ? "...'" : "'";
    } else if (number) {
        Ref repr = Ref::steal(PyObject_Repr(v));
        if (!repr) return false;
        if (!append_text(out, repr)) return false;
    } else {
        out += v == Py_None      ? "null"
               : v == Py_True    ? "true"
               : v == Py_False   ? "false"
               : PyList_Check(v) ? "an array"
               : PyDict_Check(v) ? "an object"
                                 : Py_TYPE(v)->tp_name;
    }
    if (text && !want_string) out += " (a string)";
    if (number && want_string) out += " (a number)";
    return true;
}

// AssertionError telling what the envelope held: its code, and its message
// when it has one. Always false.
bool refuse_envelope(Handle envelope, Handle code) {
    std::string text = "the reply is no success: code ";
    if (!describe(text, code, false)) return false;
    PyObject *message = PyDict_Check(envelope.ptr())
                            ? PyDict_GetItem(envelope.ptr(), message_key)  // borrowed
                            : nullptr;
    text += ", message ";
    if (message) {
        if (!describe(text, message, true)) return false;
    } else {
        text += "missing";
    }
    text += " (a success is code 20000, message 'OK')";
    Ref shown = Ref::steal(PyStr_FromStringAndSize(text.data(), text.size()));
    if (!shown) return false;
    PyErr_SetObject(PyExc_AssertionError, shown.ptr());
    return false;
}

// Like `assert envelope["code"] == 20000 and envelope["message"] == "OK"`,
// made only while the interpreter is not optimised, with a text.
bool assert_success(Handle envelope) {
    int optimised = py::optimize_flag();
    if (optimised < 0) return false;
    if (optimised) return true;
    Ref success = py::integer(success_code);
    if (!success) return false;
    Ref code = py::item(envelope, code_key);
    if (!code) return false;
    int truth = py::equal(code, success);
    if (truth < 0) return false;
    if (!truth) return refuse_envelope(envelope, code);
    Ref message = py::item(envelope, message_key);
    if (!message) return false;
    truth = py::equal(message, ok_message);
    if (truth < 0) return false;
    return truth ? true : refuse_envelope(envelope, code);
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
                   "(not checked under python -O), then calls\n"
                   "self.parse_items(envelope[\"data\"][\"items\"]). Returns None. A failed\n"
                   "assertion is an AssertionError whose text tells the reply's code and\n"
                   "message (or that it has none).\n"
                   "\n"
                   "Raises json's ValueError for a body that is not JSON, TypeError for\n"
                   "None (a failed fetch), KeyError for a missing field, and whatever\n"
                   "parse_items raises.");
PyMethodDef parse_calendar_def = py::method_def<parse_calendar>(parse_calendar_doc);

}  // namespace corvanta
