// The job of the module started as the main program: one spider collects
// September to December 2017, is closed, and the running time is printed.
#include "spider.hpp"

#include "pydriver.hpp"

namespace corvanta {

namespace {

// The names the driver binds in the module namespace and the method it calls.
const Name spider_key{"cs"};
const Name month_number_key{"m"};
const Name run_key{"run"};

// The months collected: range(9, 13), of this year.
constexpr long first_month = 9;
constexpr long end_month = 13;
constexpr long driver_year = 2017;

// m = month; cs.run(m, year=2017)
bool run_month(Handle module, long month) {
    Ref number = py::integer(month);
    if (!number) return false;
    if (!py::bind(module, month_number_key, number)) return false;
    Ref spider = py::lookup_global(module, spider_key);
    if (!spider) return false;
    Ref run = py::attr(spider, run_key);
    if (!run) return false;
    Ref arg = py::lookup_global(module, month_number_key);
    if (!arg) return false;
    Ref year = py::integer(driver_year);
    if (!year) return false;
    return bool(py::call(run, {arg}, {{year_key, year}}));
}

}  // namespace

bool run_driver(Handle module) {
    // start_t = time.time(); cs = CalendarSpider()
    if (!py::bind_start_time(module)) return false;
    Ref cls = py::lookup_global(module, class_key);
    if (!cls) return false;
    Ref spider = py::call(cls);
    if (!spider) return false;
    if (!py::bind(module, spider_key, spider)) return false;
    for (long month = first_month; month < end_month; ++month)
        if (!run_month(module, month)) return false;
    // cs.close()
    Ref last = py::lookup_global(module, spider_key);
    if (!last) return false;
    if (!py::call_method(last, close_key)) return false;
    return py::print_elapsed(module);
}

}  // namespace corvanta
