// What the source units of the corvanta module share: the method tables of
// CalendarSpider and the small helpers their bodies are written with.
#ifndef CORVANTA_SPIDER_HPP
#define CORVANTA_SPIDER_HPP

#include <Python.h>

#include <initializer_list>

#include "pyref.hpp"

namespace corvanta {

using pyref::Ref;

// One keyword argument of a call; the value is borrowed.
struct Kw {
    const char *name;
    PyObject *value;
};

// A module-level name as a function of the module sees it: the module's
// namespace first, then the builtins; NameError when neither has it.
Ref global(PyObject *module, const char *name);

// Binds a name in the module's namespace.
bool bind(PyObject *module, const char *name, PyObject *value);

Ref attr(PyObject *obj, const char *name);

// Calls with the given positional arguments and keywords (borrowed values).
Ref call(PyObject *callable, std::initializer_list<PyObject *> args,
         std::initializer_list<Kw> kwargs = {});

// obj.name(*args)
Ref call_method(PyObject *obj, const char *name, std::initializer_list<PyObject *> args = {});

// The fetch's time limit in seconds, read from the environment when the
// module was initialised.
double http_timeout();

// An optional argument: the one given, or a new int holding the default.
Ref arg_or(PyObject *given, long fallback);

// Method bodies receive the module as the function's self; the spider, where
// there is one, is the first positional argument.
extern PyMethodDef init_def;               // module.cpp
extern PyMethodDef get_wall_calendar_def;  // calendar_fetch.cpp
extern PyMethodDef create_time_def;        // month_window.cpp
extern PyMethodDef parse_calendar_def;     // response_validation.cpp
extern PyMethodDef parse_items_def;        // event_storage.cpp
extern PyMethodDef run_def;                // module.cpp
extern PyMethodDef close_def;              // module.cpp

// The flags and the cast that a keyword-taking method entry needs.
template <PyObject *(*F)(PyObject *, PyObject *, PyObject *)>
inline PyMethodDef method_def(const char *name) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F)),
            METH_VARARGS | METH_KEYWORDS, nullptr};
}

}  // namespace corvanta

#endif
