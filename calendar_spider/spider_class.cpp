// The class CalendarSpider: its method table, and the methods that frame a
// spider's life: __init__ opens its MySQL connection, run collects one month
// through the other methods, close closes the connection.
#include "spider.hpp"

namespace corvanta {

namespace {

// The names __init__ and run look up, the keywords run passes on, and the
// request header's entry.
const Name connect_key{"connect"};
const Name autocommit_key{"autocommit"};
const Name host_index_key{"host_index"};
const Name get_wall_calendar_key{"get_wall_calendar"};
const Name parse_calendar_key{"parse_calendar"};
const Name start_key{"start"};
const Name end_key{"end"};
const Name user_agent_key{"user-agent"};
const Name user_agent{
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/65.0.3325.181 Safari/537.36"};

// run()'s month when none is given: August 2018.
constexpr long run_default_month = 8;
constexpr long run_default_year = 2018;

// ---- __init__ and close ----

// What `f(**obj)` hands the callee: a copy of a dict, dict(obj) otherwise.
Ref keyword_copy(Handle obj) {
    if (PyDict_Check(obj)) return Ref::steal(PyDict_Copy(obj));
    if (obj.ptr() == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        return {};
    }
    return py::call(reinterpret_cast<PyObject *>(&PyDict_Type), {obj});
}

// self.header = {"user-agent": <browser text>}
bool set_header(Handle self) {
    Ref header = py::dict({{user_agent_key, user_agent}});
    if (!header) return false;
    return py::set_attr(self, header_key, header);
}

}  // namespace

bool connection_settings(Handle module, Ref &connect, Ref &kwargs) {
    Ref client = py::lookup_global(module, mysqldb_key);
    if (!client) return false;
    connect = py::attr(client, connect_key);
    if (!connect) return false;
    Ref settings = py::lookup_global(module, settings_key);
    if (!settings) return false;
    kwargs = keyword_copy(settings);
    return bool(kwargs);
}

namespace {

// MySQLdb.connect(**WRITE_MYSQL_ARGS), on each host of MYSQL_HOSTS in turn
// from the one at first when it lists several.
bool connect_with_settings(Handle module, Py_ssize_t first, Connection &out) {
    Ref connect, kwargs;
    if (!connection_settings(module, connect, kwargs)) return false;
    return connect_to_hosts(module, connect, kwargs, first, out);
}

// con = MySQLdb.connect(**WRITE_MYSQL_ARGS); con.autocommit(True)
// The server commits each statement itself, so no statement of the spider's
// leaves a transaction (and the locks it took) open, however it ends. Set by
// a call on the connection rather than as connect's autocommit argument:
// connect still gets exactly the settings, and a connection that refuses it
// is closed here at once instead of living on in the error's traceback. A
// server of another kind than its list's first is left before anything is
// stored there. The error raised carries the hosts tried.
bool open_connection(Handle module, Py_ssize_t first, Connection &out) {
    bool opened = connect_with_settings(module, first, out) &&
                  py::call_method(out.con, autocommit_key, {Py_True}) &&
                  check_server_kind(module, out.con, out);
    if (opened) return true;
    if (out.con) close_keeping_error(out.con);
    mark_hosts_tried(out);
    return false;
}

// __init__'s arguments: self, and host_index by keyword only (2.7's format
// has no mark for that, so the count of positional ones is checked here).
bool parse_init(PyObject *args, PyObject *kw, PyObject *&self, Py_ssize_t &host_index) {
    static char *kwlist[] = {py::mut("self"), py::mut("host_index"), nullptr};
#if PY_MAJOR_VERSION >= 3
    return PyArg_ParseTupleAndKeywords(args, kw, "O|$n:__init__", kwlist, &self, &host_index);
#else
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_Format(PyExc_TypeError, "__init__() takes exactly 1 argument (%zd given)",
                     PyTuple_GET_SIZE(args));
        return false;
    }
    return PyArg_ParseTupleAndKeywords(args, kw, "O|n:__init__", kwlist, &self, &host_index);
#endif
}

PyObject *spider_init(PyObject *module, PyObject *args, PyObject *kw) {
    PyObject *self;
    Py_ssize_t first = 0;
    if (!parse_init(args, kw, self, first)) return nullptr;
    if (!set_header(self)) return nullptr;
    Connection opened;
    if (!open_connection(module, first, opened)) return nullptr;
    if (!py::set_attr(self, con_key, opened.con)) return nullptr;
    Ref host_index = Ref::steal(PyInt_FromSsize_t(opened.index));
    if (!host_index) return nullptr;
    if (!py::set_attr(self, host_index_key, host_index)) return nullptr;
    Py_RETURN_NONE;
}

// The kept HTTPS connection's session closed, then self.con.close(); the
// connection is closed when the session's close fails, and that error raised.
PyObject *spider_close(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), nullptr};
    PyObject *self;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:close", kwlist, &self)) return nullptr;
    if (!close_kept(self)) {
        py::keeping_error([&] {
            Ref con = py::attr(self, con_key);
            return con && py::call_method(con, close_key);
        });
        return nullptr;
    }
    Ref con = py::attr(self, con_key);
    if (!con) return nullptr;
    Ref done = py::call_method(con, close_key);
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// ---- run ----

// ValueError for a result that does not hold exactly two values.
void unpack_error(int got) {
#if PY_MAJOR_VERSION >= 3
    if (got > 2)
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    else
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
#else
    if (got > 2)
        PyErr_SetString(PyExc_ValueError, "too many values to unpack");
    else
        PyErr_Format(PyExc_ValueError, "need more than %d value%s to unpack", got,
                     got == 1 ? "" : "s");
#endif
}

}  // namespace

bool unpack_pair(Handle seq, Ref &first, Ref &second) {
    if ((PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq.ptr()) == 2) ||
        (PyList_CheckExact(seq) && PyList_GET_SIZE(seq.ptr()) == 2)) {
        first = Ref::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
        second = Ref::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1));
        return true;
    }
    Ref it = py::iter(seq);
    if (!it) {
#if PY_MAJOR_VERSION >= 3
        // Python 3's own wording for a value that cannot be iterated at all.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(seq.ptr())->tp_iter &&
            !PySequence_Check(seq)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(seq.ptr())->tp_name);
        }
#endif
        return false;
    }
    Ref *slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = py::next(it);
        if (*slots[i]) continue;
        if (!PyErr_Occurred()) unpack_error(i);
        return false;
    }
    Ref extra = py::next(it);
    if (extra) unpack_error(3);
    return !PyErr_Occurred();
}

Ref call_step(Handle self, Handle name, py::Kwargs kwargs) {
    Ref step = py::attr(self, name);
    if (!step) return {};
    return py::call(step, {}, kwargs);
}

namespace {

PyObject *spider_run(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("month"), py::mut("year"), nullptr};
    PyObject *self, *month = nullptr, *year = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|OO:run", kwlist, &self, &month, &year))
        return nullptr;
    Ref month_arg = arg_or_default(month, run_default_month);
    if (!month_arg) return nullptr;
    Ref year_arg = arg_or_default(year, run_default_year);
    if (!year_arg) return nullptr;
    // start, end = self.create_time(month=month, year=year)
    Ref window = call_step(self, create_time_key, {{month_key, month_arg}, {year_key, year_arg}});
    if (!window) return nullptr;
    Ref start, end;
    if (!unpack_pair(window, start, end)) return nullptr;
    // data = self.get_wall_calendar(start=start, end=end)
    Ref data = call_step(self, get_wall_calendar_key, {{start_key, start}, {end_key, end}});
    if (!data) return nullptr;
    // self.parse_calendar(content=data)
    Ref done = call_step(self, parse_calendar_key, {{content_key, data}});
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

constexpr auto init_doc =
    py::method_doc("__init__", "$module, ", "self, *, host_index=0",
                   "Open the spider's MySQL connection.\n"
                   "\n"
                   "Sets self.header, the request headers of every fetch (a browser's\n"
                   "user-agent), and self.con, the connection that\n"
                   "MySQLdb.connect(**WRITE_MYSQL_ARGS) opens, in autocommit mode. Raises\n"
                   "the client's error when the server cannot be reached, refuses the login\n"
                   "or refuses autocommit.\n"
                   "\n"
                   "When MYSQL_HOSTS lists several hosts, each is tried in turn, starting\n"
                   "at MYSQL_HOSTS[host_index % len(MYSQL_HOSTS)] and going round the list,\n"
                   "with WRITE_MYSQL_ARGS' host and port replaced by the entry's (no port\n"
                   "for None). A host down or silent (the client's error 2002, 2003 or\n"
                   "2013, within its connect timeout) passes to the next; any other\n"
                   "error, and the last host's, is raised. self.host_index is the index\n"
                   "of the host connected to (0 with a single host), so that\n"
                   "CalendarSpider(host_index=old.host_index + 1) starts at the next.\n"
                   "\n"
                   "The error raised once a connect was tried, of the client's own class,\n"
                   "has corvanta_hosts: the list of the hosts tried, in order, each as\n"
                   "\"host:port\" (\"[v6addr]:port\" for an IPv6 address), with localhost\n"
                   "and 3306, the client's defaults, where none is given (a localhost\n"
                   "without a port is still reached through the socket).\n"
                   "\n"
                   "Through a list, each connection asks its server (one statement) whether\n"
                   "it is a Galera node and of which cluster. The first connection of the\n"
                   "process through that list sets what its servers must be; a later one to\n"
                   "a server of another kind (a node where the first was not one, or of\n"
                   "another cluster) is closed and raises HostListError, a ValueError whose\n"
                   "host is that server's \"host:port\" and first_host the first's. A list\n"
                   "of servers none of which is a node (a primary and its standby) passes.");
constexpr auto run_doc = py::method_doc(
    "run", "$module, ", py::join("self, month=", run_default_month, ", year=", run_default_year),
    "Collect one month of events into MySQL.\n"
    "\n"
    "start, end = self.create_time(month=month, year=year), then\n"
    "data = self.get_wall_calendar(start=start, end=end), then\n"
    "self.parse_calendar(content=data); each step is looked up on the\n"
    "spider, so an override applies. Returns None. Prints what those steps\n"
    "print; whatever a step raises ends the run, and the rows stored before\n"
    "stay stored.");
constexpr auto close_doc =
    py::method_doc("close", "$module, ", "self",
                   "Close the spider's connections: its kept HTTPS connection, if any,\n"
                   "then its MySQL connection, self.con.close(). Returns None; the client\n"
                   "raises OperationalError for a connection already closed. A fetch\n"
                   "after it opens a new HTTPS connection.");
PyMethodDef init_def = py::method_def<spider_init>(init_doc);
PyMethodDef run_def = py::method_def<spider_run>(run_doc);
PyMethodDef close_def = py::method_def<spider_close>(close_doc);

// ---- the class ----

enum class Binding { instance, static_method };

// The methods in the order the class namespace receives them, with how
// each binds.
const struct {
    PyMethodDef *def;
    Binding binding;
} methods[] = {
    {&init_def, Binding::instance},
    {&get_wall_calendar_def, Binding::instance},
    {&create_time_def, Binding::static_method},
    {&parse_calendar_def, Binding::instance},
    {&parse_items_def, Binding::instance},
    {&store_def, Binding::instance},
    {&fetch_def, Binding::instance},
    {&collect_def, Binding::instance},
    {&stored_of_def, Binding::instance},
    {&check_access_def, Binding::instance},
    {&run_def, Binding::instance},
    {&close_def, Binding::instance},
};

const Name class_doc{
    "CalendarSpider()\n"
    "\n"
    "Collects the macro-economic event calendar into MySQL, a month at a\n"
    "time. Creating one opens its connection (self.con); call\n"
    "run(month, year) or collect(month, year) for each month wanted, then\n"
    "close(). collect's fetches share one HTTPS connection where the service\n"
    "keeps it open.\n"
    "CalendarSpider(host_index=i) tries the hosts of MYSQL_HOSTS from the\n"
    "i-th on.\n"
    "\n"
    "self.header holds the request headers of every fetch, self.host_index\n"
    "the index in MYSQL_HOSTS of the host connected to."};

Ref class_namespace(Handle module) {
    // The import name, not __name__ as XpathBox takes it: the class is
    // corvanta's even when the module runs as the main program.
    Ref module_name = py::str("corvanta");
    if (!module_name) return {};
    Ref ns = py::class_body(module_name, class_doc);
    if (!ns) return {};
    for (const auto &method : methods) {
        Ref entry = method.binding == Binding::static_method
                        ? py::static_function(method.def, module, module_name)
                        : py::instance_function(method.def, module, module_name);
        if (!entry) return {};
        Ref key = py::interned(method.def->ml_name);
        if (!key) return {};
        if (!py::set_item(ns, key, entry)) return {};
    }
    return ns;
}

}  // namespace

// CalendarSpider = type("CalendarSpider", (object,), namespace)
bool bind_class(Handle module) {
    Ref ns = class_namespace(module);
    if (!ns) return false;
    Ref cls = py::new_class("CalendarSpider", reinterpret_cast<PyObject *>(&PyBaseObject_Type), ns);
    if (!cls) return false;
    return py::bind(module, class_key, cls);
}

}  // namespace corvanta
