// CalendarSpider.get_wall_calendar: one HTTPS GET for a time window; the
// body of a 200 reply, or the response printed and None.
#include "spider.hpp"

#include "pyprint.hpp"

namespace corvanta {

namespace {

Ref window_params(PyObject *start, PyObject *end) {
    Ref params(PyDict_New());
    if (!params || PyDict_SetItemString(params.get(), "start", start) != 0 ||
        PyDict_SetItemString(params.get(), "end", end) != 0)
        return Ref();
    return params;
}

// requests.get(URL, params=params, headers=self.header, timeout=<setting>)
Ref send(PyObject *module, PyObject *self, PyObject *params) {
    Ref requests = global(module, "requests");
    Ref get = requests ? attr(requests.get(), "get") : Ref();
    Ref url = get ? global(module, "URL") : Ref();
    Ref headers = url ? attr(self, "header") : Ref();
    // Without a bound a silent service would hold the caller for ever.
    Ref timeout(PyFloat_FromDouble(http_timeout()));
    if (!headers || !timeout) return Ref();
    return call(get.get(), {url.get()},
                {{"params", params}, {"headers", headers.get()}, {"timeout", timeout.get()}});
}

// 1 when resp.status_code == 200, 0 when not, -1 on error.
int status_ok(PyObject *resp) {
    Ref status = attr(resp, "status_code");
    Ref ok(PyInt_FromLong(200));
    if (!status || !ok) return -1;
    Ref equal(PyObject_RichCompare(status.get(), ok.get(), Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

PyObject *get_wall_calendar(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("self"), pyref::mut("start"), pyref::mut("end"), nullptr};
    PyObject *self, *start = nullptr, *end = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OO:get_wall_calendar", kwlist, &self, &start,
                                     &end))
        return nullptr;
    Ref start_arg = arg_or(start, 1530374400), end_arg = arg_or(end, 1533052799);
    Ref params = start_arg && end_arg ? window_params(start_arg.get(), end_arg.get()) : Ref();
    Ref resp = params ? send(module, self, params.get()) : Ref();
    int ok = resp ? status_ok(resp.get()) : -1;
    if (ok > 0) return PyObject_GetAttrString(resp.get(), "content");
    if (ok < 0 || !pyprint::print({resp.get()})) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef get_wall_calendar_def = method_def<get_wall_calendar>("get_wall_calendar");

}  // namespace corvanta
