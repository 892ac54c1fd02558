// CalendarSpider.parse_calendar: decodes the reply, asserts the envelope's
// success fields and hands data.items to parse_items.
#include "spider.hpp"

namespace corvanta {

namespace {

Ref decode(PyObject *module, PyObject *content) {
    Ref json = global(module, "json");
    Ref loads = json ? attr(json.get(), "loads") : Ref();
    Ref encoding(PyString_FromString("utf-8"));
    if (!loads || !encoding) return Ref();
    return call(loads.get(), {content}, {{"encoding", encoding.get()}});
}

Ref item_of(PyObject *obj, const char *key) {
    Ref name(PyString_FromString(key));
    return name ? Ref(PyObject_GetItem(obj, name.get())) : Ref();
}

// assert envelope[key] == expected; false with an exception set otherwise.
bool assert_field(PyObject *envelope, const char *key, PyObject *expected) {
    Ref value = item_of(envelope, key);
    Ref equal = value ? Ref(PyObject_RichCompare(value.get(), expected, Py_EQ)) : Ref();
    int truth = equal ? PyObject_IsTrue(equal.get()) : -1;
    if (truth == 0) PyErr_SetNone(PyExc_AssertionError);
    return truth > 0;
}

// Like the assert statement, made only while the interpreter is not optimised.
bool assert_success(PyObject *envelope) {
    if (Py_OptimizeFlag) return true;
    Ref code(PyInt_FromLong(20000));
    Ref ok(PyString_FromString("OK"));
    return code && ok && assert_field(envelope, "code", code.get()) &&
           assert_field(envelope, "message", ok.get());
}

PyObject *parse_calendar(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("self"), pyref::mut("content"), nullptr};
    PyObject *self, *content;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:parse_calendar", kwlist, &self, &content))
        return nullptr;
    Ref envelope = decode(module, content);
    if (!envelope || !assert_success(envelope.get())) return nullptr;
    Ref data = item_of(envelope.get(), "data");
    Ref items = data ? item_of(data.get(), "items") : Ref();
    Ref stored = items ? call_method(self, "parse_items", {items.get()}) : Ref();
    if (!stored) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef parse_calendar_def = method_def<parse_calendar>("parse_calendar");

}  // namespace corvanta
