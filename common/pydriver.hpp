// The drivers' timing: a module run as the main program notes when it
// started and ends by printing how long it ran.
#ifndef PYDRIVER_HPP
#define PYDRIVER_HPP

#include "pycall.hpp"
#include "pyprint.hpp"

namespace py {

inline const Name time_key{"time"};
inline const Name start_t_key{"start_t"};
inline const Name elapsed_format{"use time: %s"};

// time.time(), with time looked up in the module's namespace.
inline Ref time_now(Handle module) {
    Ref clock = lookup_global(module, time_key);
    if (!clock) return {};
    return call_method(clock, time_key);
}

// start_t = time.time()
inline bool bind_start_time(Handle module) {
    Ref now = time_now(module);
    if (!now) return false;
    return bind(module, start_t_key, now);
}

// print "use time: %s" % (time.time() - start_t)
inline bool print_elapsed(Handle module) {
    Ref now = time_now(module);
    if (!now) return false;
    Ref start = lookup_global(module, start_t_key);
    if (!start) return false;
    Ref elapsed = Ref::steal(PyNumber_Subtract(now.ptr(), start.ptr()));
    if (!elapsed) return false;
    Ref line = Ref::steal(PyStr_Format(elapsed_format, elapsed.ptr()));
    if (!line) return false;
    return print({line});
}

}  // namespace py

#endif
