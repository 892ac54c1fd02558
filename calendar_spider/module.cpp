// The corvanta module: its imports and settings, the CalendarSpider class
// with its constructor, close and run, and the job that runs when the module
// is started as the main program.
#include "spider.hpp"

#include <cmath>
#include <cstdlib>

#include "pyprint.hpp"

// Raised by a host that starts the module as its main program.
extern "C" {
__attribute__((visibility("default"))) int corvanta_is_main = 0;
}

namespace corvanta {

namespace {

const char kUserAgent[] =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/65.0.3325.181 Safari/537.36";

// Held here rather than in the namespace, which callers see as a fixed set.
double timeout_seconds = 30.0;

}  // namespace

// ---- helpers shared by the method bodies ----

Ref global(PyObject *module, const char *name) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module), name);  // borrowed
    if (!value) {
        PyObject *builtins = PyEval_GetBuiltins();  // borrowed
        value = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!value) PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", name);
    return Ref::borrow(value);
}

bool bind(PyObject *module, const char *name, PyObject *value) {
    return PyDict_SetItemString(PyModule_GetDict(module), name, value) == 0;
}

Ref attr(PyObject *obj, const char *name) {
    return Ref(PyObject_GetAttrString(obj, name));
}

Ref call(PyObject *callable, std::initializer_list<PyObject *> args,
         std::initializer_list<Kw> kwargs) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!tuple) return Ref();
    Py_ssize_t i = 0;
    for (PyObject *arg : args) {
        Py_INCREF(arg);
        PyTuple_SET_ITEM(tuple.get(), i++, arg);
    }
    Ref kw;
    if (kwargs.size() != 0) {
        kw.reset(PyDict_New());
        if (!kw) return Ref();
        for (const Kw &item : kwargs)
            if (PyDict_SetItemString(kw.get(), item.name, item.value) != 0) return Ref();
    }
    return Ref(PyObject_Call(callable, tuple.get(), kw.get()));
}

Ref call_method(PyObject *obj, const char *name, std::initializer_list<PyObject *> args) {
    Ref method = attr(obj, name);
    return method ? call(method.get(), args) : Ref();
}

Ref arg_or(PyObject *given, long fallback) {
    return given ? Ref::borrow(given) : Ref(PyInt_FromLong(fallback));
}

double http_timeout() { return timeout_seconds; }

// ---- __init__ and close ----

namespace {

// What `f(**obj)` hands the callee: a copy of a dict, dict(obj) otherwise.
Ref keyword_copy(PyObject *obj) {
    if (PyDict_Check(obj)) return Ref(PyDict_Copy(obj));
    if (obj == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return Ref();
    }
    PyObject *dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    return Ref(PyObject_CallFunctionObjArgs(dict_type, obj, nullptr));
}

bool set_header(PyObject *self) {
    Ref header(PyDict_New());
    Ref agent(PyString_FromString(kUserAgent));
    return header && agent && PyDict_SetItemString(header.get(), "user-agent", agent.get()) == 0 &&
           PyObject_SetAttrString(self, "header", header.get()) == 0;
}

Ref open_connection(PyObject *module) {
    Ref client = global(module, "MySQLdb");
    Ref connect = client ? attr(client.get(), "connect") : Ref();
    if (!connect) return Ref();
    Ref settings = global(module, "WRITE_MYSQL_ARGS");
    Ref kwargs = settings ? keyword_copy(settings.get()) : Ref();
    Ref no_args(PyTuple_New(0));
    if (!kwargs || !no_args) return Ref();
    return Ref(PyObject_Call(connect.get(), no_args.get(), kwargs.get()));
}

PyObject *spider_init(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("self"), nullptr};
    PyObject *self;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:__init__", kwlist, &self)) return nullptr;
    if (!set_header(self)) return nullptr;
    Ref con = open_connection(module);
    if (!con || PyObject_SetAttrString(self, "con", con.get()) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *spider_close(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("self"), nullptr};
    PyObject *self;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:close", kwlist, &self)) return nullptr;
    Ref con = attr(self, "con");
    Ref done = con ? call_method(con.get(), "close") : Ref();
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// ---- run ----

// `first, second = seq` as the interpreter unpacks it.
bool unpack_pair(PyObject *seq, Ref &first, Ref &second) {
    if ((PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) == 2) ||
        (PyList_CheckExact(seq) && PyList_GET_SIZE(seq) == 2)) {
        first = Ref::borrow(PySequence_Fast_GET_ITEM(seq, 0));
        second = Ref::borrow(PySequence_Fast_GET_ITEM(seq, 1));
        return true;
    }
    Ref it(PyObject_GetIter(seq));
    if (!it) return false;
    Ref *slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        slots[i]->reset(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "need more than %d value%s to unpack", i,
                             i == 1 ? "" : "s");
            return false;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) PyErr_SetString(PyExc_ValueError, "too many values to unpack");
    return !PyErr_Occurred();
}

// self.<name>(**kwargs), looked up on the instance so that overrides apply.
Ref call_step(PyObject *self, const char *name, std::initializer_list<Kw> kwargs) {
    Ref step = attr(self, name);
    return step ? call(step.get(), {}, kwargs) : Ref();
}

PyObject *spider_run(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("self"), pyref::mut("month"), pyref::mut("year"), nullptr};
    PyObject *self, *month = nullptr, *year = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OO:run", kwlist, &self, &month, &year))
        return nullptr;
    Ref month_arg = arg_or(month, 8), year_arg = arg_or(year, 2018);
    if (!month_arg || !year_arg) return nullptr;
    Ref window =
        call_step(self, "create_time", {{"month", month_arg.get()}, {"year", year_arg.get()}});
    Ref start, end;
    if (!window || !unpack_pair(window.get(), start, end)) return nullptr;
    Ref data = call_step(self, "get_wall_calendar", {{"start", start.get()}, {"end", end.get()}});
    if (!data) return nullptr;
    Ref done = call_step(self, "parse_calendar", {{"content", data.get()}});
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef init_def = method_def<spider_init>("__init__");
PyMethodDef run_def = method_def<spider_run>("run");
PyMethodDef close_def = method_def<spider_close>("close");

// ---- initialisation ----

namespace {

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

// __import__(name, <module namespace>, {}, fromlist, -1)
Ref import(PyObject *module, const char *name, PyObject *fromlist) {
    Ref locals(PyDict_New());
    if (!locals) return Ref();
    return Ref(PyImport_ImportModuleLevel(pyref::mut(name), PyModule_GetDict(module), locals.get(),
                                          fromlist, -1));
}

bool import_as(PyObject *module, const char *name) {
    Ref imported = import(module, name, Py_None);
    return imported && bind(module, name, imported.get());
}

// `from source import <names>`: each name is bound under its own name.
bool bind_from(PyObject *module, PyObject *source, PyObject *names) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);  // borrowed
        Ref value(PyObject_GetAttr(source, name));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Format(PyExc_ImportError, "cannot import name %.230s",
                             PyString_AS_STRING(name));
            return false;
        }
        if (PyDict_SetItem(PyModule_GetDict(module), name, value.get()) != 0) return false;
    }
    return true;
}

Ref name_tuple(std::initializer_list<const char *> names) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char *name : names) {
        if (!tuple) break;
        PyObject *text = PyString_FromString(name);
        if (!text) return Ref();
        PyTuple_SET_ITEM(tuple.get(), i++, text);
    }
    return tuple;
}

bool import_from(PyObject *module, const char *name, std::initializer_list<const char *> names) {
    Ref fromlist = name_tuple(names);
    Ref source = fromlist ? import(module, name, fromlist.get()) : Ref();
    return source && bind_from(module, source.get(), fromlist.get());
}

// mysqlclient 1.4 and later keep the classes in MySQLdb._exceptions only.
bool import_exceptions(PyObject *module) {
    Ref fromlist = name_tuple({"IntegrityError", "ProgrammingError"});
    if (!fromlist) return false;
    Ref source = import(module, "_mysql_exceptions", fromlist.get());
    if (!source && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        source = import(module, "MySQLdb._exceptions", fromlist.get());
    }
    return source && bind_from(module, source.get(), fromlist.get());
}

bool import_all(PyObject *module) {
    return import_as(module, "time") && import_as(module, "json") &&
           import_as(module, "MySQLdb") && import_exceptions(module) &&
           import_from(module, "datetime", {"datetime", "timedelta"}) &&
           import_from(module, "calendar", {"monthrange"}) && import_as(module, "requests");
}

// A deployment setting; unset and empty both mean the default.
const char *setting(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool read_timeout() {
    const char *text = setting("CORVANTA_HTTP_TIMEOUT", nullptr);
    double value = 30.0;
    if (text) {
        value = PyOS_string_to_double(text, nullptr, nullptr);
        if (PyErr_Occurred()) PyErr_Clear();
        if (!(std::isfinite(value) && value > 0)) {
            PyErr_SetString(PyExc_ValueError,
                            "CORVANTA_HTTP_TIMEOUT must be a positive number of seconds");
            return false;
        }
    }
    timeout_seconds = value;
    return true;
}

bool bind_url(PyObject *module) {
    Ref url(PyString_FromFormat("https://%s/apiv1/finance/macrodatas",
                                setting("CORVANTA_API_HOST", "localhost")));
    return url && bind(module, "URL", url.get());
}

bool bind_mysql_args(PyObject *module) {
    const struct {
        const char *key, *value;
    } entries[] = {
        {"host", setting("CORVANTA_MYSQL_HOST", "localhost")},
        {"user", "develop"},
        {"passwd", setting("CORVANTA_MYSQL_PASSWORD", "")},
        {"db", "spider_data"},
        // Four-byte UTF-8, so that one emoji does not refuse an event.
        {"charset", "utf8mb4"},
    };
    Ref args(PyDict_New());
    if (!args) return false;
    for (const auto &entry : entries) {
        Ref value(PyString_FromString(entry.value));
        if (!value || PyDict_SetItemString(args.get(), entry.key, value.get()) != 0) return false;
    }
    return bind(module, "WRITE_MYSQL_ARGS", args.get());
}

// A function of the module that binds to an instance as a Python one would.
// Its class is object rather than none: an unbound method without a class
// crashes the interpreter when it is called straight from the class __dict__.
Ref instance_method(PyMethodDef *def, PyObject *module, PyObject *modname) {
    Ref func(PyCFunction_NewEx(def, module, modname));
    PyObject *any = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    return func ? Ref(PyMethod_New(func.get(), nullptr, any)) : Ref();
}

Ref static_method(PyMethodDef *def, PyObject *module, PyObject *modname) {
    Ref func(PyCFunction_NewEx(def, module, modname));
    return func ? Ref(PyStaticMethod_New(func.get())) : Ref();
}

Ref class_namespace(PyObject *module) {
    Ref ns(PyDict_New());
    Ref modname(PyString_FromString("corvanta"));
    if (!ns || !modname || PyDict_SetItemString(ns.get(), "__module__", modname.get()) != 0)
        return Ref();
    PyMethodDef *methods[] = {&init_def,        &get_wall_calendar_def, &create_time_def,
                              &parse_calendar_def, &parse_items_def,    &run_def,
                              &close_def};
    for (PyMethodDef *def : methods) {
        Ref entry = def == &create_time_def ? static_method(def, module, modname.get())
                                            : instance_method(def, module, modname.get());
        if (!entry || PyDict_SetItemString(ns.get(), def->ml_name, entry.get()) != 0) return Ref();
    }
    return ns;
}

bool bind_class(PyObject *module) {
    Ref ns = class_namespace(module);
    Ref name(PyString_FromString("CalendarSpider"));
    PyObject *base = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    Ref bases(PyTuple_Pack(1, base));
    if (!ns || !name || !bases) return false;
    PyObject *metaclass = reinterpret_cast<PyObject *>(Py_TYPE(base));
    Ref cls = call(metaclass, {name.get(), bases.get(), ns.get()});
    return cls && bind(module, "CalendarSpider", cls.get());
}

// ---- the main program: September to December 2017 ----

Ref time_now(PyObject *module) {
    Ref clock = global(module, "time");
    return clock ? call_method(clock.get(), "time") : Ref();
}

bool driver_month(PyObject *module, long month) {
    Ref number(PyInt_FromLong(month));
    if (!number || !bind(module, "m", number.get())) return false;
    Ref spider = global(module, "cs");
    Ref run = spider ? attr(spider.get(), "run") : Ref();
    Ref arg = run ? global(module, "m") : Ref();
    Ref year(PyInt_FromLong(2017));
    return arg && year && call(run.get(), {arg.get()}, {{"year", year.get()}});
}

bool print_elapsed(PyObject *module) {
    Ref now = time_now(module);
    Ref start = now ? global(module, "start_t") : Ref();
    Ref elapsed = start ? Ref(PyNumber_Subtract(now.get(), start.get())) : Ref();
    Ref format(PyString_FromString("use time: %s"));
    if (!elapsed || !format) return false;
    Ref text(PyString_Format(format.get(), elapsed.get()));
    return text && pyprint::print({text.get()});
}

bool run_driver(PyObject *module) {
    Ref start = time_now(module);
    if (!start || !bind(module, "start_t", start.get())) return false;
    Ref cls = global(module, "CalendarSpider");
    Ref spider = cls ? call(cls.get(), {}) : Ref();
    if (!spider || !bind(module, "cs", spider.get())) return false;
    for (long month = 9; month < 13; ++month)
        if (!driver_month(module, month)) return false;
    Ref last = global(module, "cs");
    Ref closed = last ? call_method(last.get(), "close") : Ref();
    return closed && print_elapsed(module);
}

// 1 when __name__ == "__main__", 0 when not, -1 on error.
int named_main(PyObject *module) {
    Ref name = global(module, "__name__");
    Ref main(PyString_FromString("__main__"));
    if (!name || !main) return -1;
    Ref equal(PyObject_RichCompare(name.get(), main.get(), Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
}

bool set_main_name(PyObject *module) {
    Ref main(PyString_FromString("__main__"));
    return main && bind(module, "__name__", main.get());
}

bool build(PyObject *module) {
    if (corvanta_is_main && !set_main_name(module)) return false;
    if (!import_all(module) || !read_timeout() || !bind_url(module) || !bind_mysql_args(module) ||
        !bind_class(module))
        return false;
    int is_main = named_main(module);
    return is_main == 0 || (is_main > 0 && run_driver(module));
}

}  // namespace

}  // namespace corvanta

extern "C" __attribute__((visibility("default"))) void initcorvanta(void) {
    PyObject *module = Py_InitModule4("corvanta", corvanta::no_functions, nullptr, nullptr,
                                      PYTHON_API_VERSION);  // borrowed
    if (!module) return;
    // The name it was registered under; __name__ may be rebound below.
    const char *registered = PyModule_GetName(module);
    pyref::Ref name(registered ? PyString_FromString(registered) : nullptr);
    if (name && corvanta::build(module)) return;
    pyref::forget_module(name ? PyString_AS_STRING(name.get()) : "corvanta");
}
