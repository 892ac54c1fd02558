// CalendarSpider.create_time: a calendar month as the epoch seconds of its
// first local midnight and of the next month's first local midnight.
#include "spider.hpp"

namespace corvanta {

namespace {

Ref mktime_function(PyObject *module) {
    Ref clock = global(module, "time");
    return clock ? attr(clock.get(), "mktime") : Ref();
}

// int(mktime(moment.timetuple())): the moment read as local time.
Ref epoch_seconds(PyObject *mktime, PyObject *moment) {
    Ref fields = call_method(moment, "timetuple");
    Ref seconds = fields ? call(mktime, {fields.get()}) : Ref();
    return seconds ? Ref(PyNumber_Int(seconds.get())) : Ref();
}

// start_dt + timedelta(days=monthrange(year=year, month=month)[1])
Ref next_month(PyObject *module, PyObject *start_dt, PyObject *month, PyObject *year) {
    Ref timedelta = global(module, "timedelta");
    Ref monthrange = timedelta ? global(module, "monthrange") : Ref();
    Ref range = monthrange ? call(monthrange.get(), {}, {{"year", year}, {"month", month}}) : Ref();
    Ref index(PyInt_FromLong(1));
    if (!range || !index) return Ref();
    Ref days(PyObject_GetItem(range.get(), index.get()));
    Ref delta = days ? call(timedelta.get(), {}, {{"days", days.get()}}) : Ref();
    return delta ? Ref(PyNumber_Add(start_dt, delta.get())) : Ref();
}

// Both bounds look time.mktime up before the moment is worked out, in the
// order int(time.mktime(...)) evaluates.
Ref window(PyObject *module, PyObject *start_dt, PyObject *month, PyObject *year) {
    Ref mktime = mktime_function(module);
    Ref start = mktime ? epoch_seconds(mktime.get(), start_dt) : Ref();
    Ref end_mktime = start ? mktime_function(module) : Ref();
    Ref following = end_mktime ? next_month(module, start_dt, month, year) : Ref();
    Ref end = following ? epoch_seconds(end_mktime.get(), following.get()) : Ref();
    return end ? Ref(PyTuple_Pack(2, start.get(), end.get())) : Ref();
}

PyObject *create_time(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("month"), pyref::mut("year"), nullptr};
    PyObject *month, *year = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:create_time", kwlist, &month, &year))
        return nullptr;
    Ref year_arg = arg_or(year, 2018);
    Ref day(PyInt_FromLong(1));
    Ref datetime = year_arg && day ? global(module, "datetime") : Ref();
    if (!datetime) return nullptr;
    Ref start_dt = call(datetime.get(), {},
                        {{"year", year_arg.get()}, {"month", month}, {"day", day.get()}});
    return start_dt ? window(module, start_dt.get(), month, year_arg.get()).release() : nullptr;
}

}  // namespace

PyMethodDef create_time_def = method_def<create_time>("create_time");

}  // namespace corvanta
