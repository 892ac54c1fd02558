// CalendarSpider.create_time: a calendar month as the epoch seconds of its
// first local midnight and of the next month's first local midnight.
#include "spider.hpp"

namespace corvanta {

namespace {

// The functions and keywords of the window's date arithmetic.
const Name time_key{"time"};
const Name mktime_key{"mktime"};
const Name timetuple_key{"timetuple"};
const Name datetime_key{"datetime"};
const Name timedelta_key{"timedelta"};
const Name monthrange_key{"monthrange"};
// day is datetime's keyword and days is timedelta's; they are not interchangeable.
const Name day_key{"day"};
const Name days_key{"days"};

// create_time()'s year when none is given.
constexpr long default_year = 2018;

Ref mktime_function(Handle module) {
    Ref clock = py::lookup_global(module, time_key);
    if (!clock) return {};
    return py::attr(clock, mktime_key);
}

// int(mktime(moment.timetuple())): the moment read as local time.
Ref epoch_seconds(Handle mktime, Handle moment) {
    // A naive datetime's timetuple leaves the daylight-saving flag at -1, so mktime works out for
    // itself which offset applies on that date.
    Ref fields = py::call_method(moment, timetuple_key);
    if (!fields) return {};
    Ref seconds = py::call(mktime, {fields});
    if (!seconds) return {};
    // mktime returns a float, while the window promises ints. No fraction is lost, because a
    // timetuple holds whole seconds.
    return Ref::steal(py::number_to_int(seconds.ptr()));
}

// start_dt + timedelta(days=monthrange(year=year, month=month)[1])
Ref next_month(Handle module, Handle start_dt, Handle month, Handle year) {
    Ref timedelta = py::lookup_global(module, timedelta_key);
    if (!timedelta) return {};
    Ref monthrange = py::lookup_global(module, monthrange_key);
    if (!monthrange) return {};
    // monthrange gives the weekday of the 1st and the number of days, hence index 1 below: August
    // 2018 gives (2, 31), and 31 days after 1 August is 1 September.
    Ref range = py::call(monthrange, {}, {{year_key, year}, {month_key, month}});
    if (!range) return {};
    Ref index = py::integer(1);
    if (!index) return {};
    Ref days = py::item(range, index);
    if (!days) return {};
    Ref delta = py::call(timedelta, {}, {{days_key, days}});
    if (!delta) return {};
    // Adding to a naive datetime moves the calendar date and keeps the clock at midnight, even
    // across a daylight-saving change. The year rolls over by itself: 1 December 2018 plus 31 days
    // is 1 January 2019. December 9999 has no next month and raises OverflowError.
    return Ref::steal(PyNumber_Add(start_dt, delta.ptr()));
}

// Both bounds look time.mktime up before the moment is worked out, in the
// order int(time.mktime(...)) evaluates.
Ref window(Handle module, Handle start_dt, Handle month, Handle year) {
    Ref mktime = mktime_function(module);
    if (!mktime) return {};
    Ref start = epoch_seconds(mktime, start_dt);
    if (!start) return {};
    Ref end_mktime = mktime_function(module);
    if (!end_mktime) return {};
    Ref following = next_month(module, start_dt, month, year);
    if (!following) return {};
    // The end is converted on its own, not as start plus days times 86400. Where clocks go forward
    // an hour in March, that month spans 2674800 seconds, not 2678400.
    Ref end = epoch_seconds(end_mktime, following);
    if (!end) return {};
    return py::tuple({start, end});
}

// Being a static method, it takes no spider; module serves only to look up the date functions in
// its globals.
PyObject *create_time(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("month"), py::mut("year"), nullptr};
    PyObject *month, *year = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:create_time", kwlist, &month, &year))
        return nullptr;
    // Only an omitted year gets the default. An explicit None is passed on, and datetime rejects
    // it with TypeError.
    Ref year_arg = arg_or_default(year, default_year);
    if (!year_arg) return nullptr;
    Ref day = py::integer(1);
    if (!day) return nullptr;
    // start_dt = datetime(year=year, month=month, day=1)
    Ref datetime = py::lookup_global(module, datetime_key);
    if (!datetime) return nullptr;
    // datetime checks month and year before monthrange sees them, so month 13 raises datetime's
    // ValueError and not the calendar module's own error. The hour is left out and defaults to
    // midnight.
    Ref start_dt =
        py::call(datetime, {}, {{year_key, year_arg}, {month_key, month}, {day_key, day}});
    if (!start_dt) return nullptr;
    return window(module, start_dt, month, year_arg).release();
}

}  // namespace

constexpr auto create_time_doc =
    py::method_doc("create_time", "$module, ", py::join("month, year=", default_year),
                   "The time window of a calendar month (a static method).\n"
                   "\n"
                   "Returns (start, end), two ints: the epoch seconds of the first local\n"
                   "midnight of month in year and of the first local midnight of the next\n"
                   "month, in the process's time zone. Raises datetime's ValueError for a\n"
                   "month outside 1 to 12 and TypeError for a month or year that is not an\n"
                   "integer.");
PyMethodDef create_time_def = py::method_def<create_time>(create_time_doc);

}  // namespace corvanta
