// The corvanta module's start-up: the imports it relies on, its settings,
// the class CalendarSpider, then, when started as the main program, its job.
#include "spider.hpp"

#include "pymodule.hpp"

namespace corvanta {

namespace {

// import NAME
bool import_as(Handle module, const char *name) {
    // Py_None as the from-list asks for what a plain import statement gives. For a dotted name
    // that would be the top package, so binding the result under the whole name is right only
    // because the names passed here have no dots.
    Ref imported = py::import(module, name, Py_None);
    if (!imported) return false;
    Ref key = py::str(name);
    if (!key) return false;
    return py::bind(module, key, imported);
}

// Builds the from-list as a tuple of native strings, or returns a null Ref with the Python error
// pending. On an early return the Ref frees the half-filled tuple; its unset slots are null, which
// a tuple's deallocation accepts.
Ref name_tuple(std::initializer_list<const char *> names) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return {};
    Py_ssize_t i = 0;
    for (const char *name : names) {
        Ref text = py::str(name);
        if (!text) return {};
        // PyTuple_SET_ITEM takes over the reference, so release() has to give it up; otherwise
        // text would drop a reference the tuple still counts on.
        PyTuple_SET_ITEM(tuple.ptr(), i++, text.release());
    }
    return tuple;
}

// Each name of the from-list bound under its own name.
bool bind_from(Handle module, Handle source, Handle names) {
    // The unchecked tuple macros need a real tuple, which both callers get from name_tuple. Names
    // bound before a failure stay bound in the module.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        PyObject *name = PyTuple_GET_ITEM(names.ptr(), i);  // borrowed
        Ref value = py::attr(source, name);
        if (!value) {
            // Only a missing attribute turns into ImportError, as Python's own from-import reports
            // it; any other error raised by the lookup passes through unchanged. The name is cut
            // at 230 characters in the message.
            if (PyErr_ExceptionMatches(PyExc_AttributeError))
                PyErr_Format(PyExc_ImportError, "cannot import name %.230s", PyStr_AsString(name));
            return false;
        }
        if (!py::bind(module, name, value)) return false;
    }
    return true;
}

// from NAME import <names>
bool import_from(Handle module, const char *name, std::initializer_list<const char *> names) {
    // One tuple serves twice: it is the from-list of the import and then the list of names that
    // bind_from copies over.
    Ref fromlist = name_tuple(names);
    if (!fromlist) return false;
    Ref source = py::import(module, name, fromlist);
    if (!source) return false;
    return bind_from(module, source, fromlist);
}

// from _mysql_exceptions import IntegrityError, ProgrammingError; mysqlclient
// 1.4 and later keep the classes in MySQLdb._exceptions only.
bool import_exceptions(Handle module) {
    Ref fromlist = name_tuple({"IntegrityError", "ProgrammingError"});
    if (!fromlist) return false;
    Ref source = py::import(module, "_mysql_exceptions", fromlist);
    // The source test comes first because PyErr_ExceptionMatches may be called only with an error
    // pending. Only an ImportError leads to the second module name; another failure inside the
    // first module is reported as it is.
    if (!source && PyErr_ExceptionMatches(PyExc_ImportError)) {
        // The first error has to be dropped before more Python code runs, or a successful second
        // import would return with an exception still set.
        PyErr_Clear();
        // The non-empty from-list matters for this dotted name: with it the import yields the
        // submodule that holds the classes, without it the MySQLdb package.
        source = py::import(module, "MySQLdb._exceptions", fromlist);
    }
    if (!source) return false;
    return bind_from(module, source, fromlist);
}

// Runs in order and stops at the first import that fails, with its error pending. MySQLdb comes
// before import_exceptions, so without the client the failure names MySQLdb itself and not one of
// its exception modules.
bool import_all(Handle module) {
    if (!import_as(module, "time")) return false;
    if (!import_as(module, "json")) return false;
    if (!import_as(module, "MySQLdb")) return false;
    if (!import_exceptions(module)) return false;
    if (!import_from(module, "datetime", {"datetime", "timedelta"})) return false;
    if (!import_from(module, "calendar", {"monthrange"})) return false;
    return import_as(module, "requests");
}

// Bound as the module's docstring by build. The defaults and rules it lists are what users read
// through help(), so it has to change along with the code that reads the settings.
const Name module_doc{
    "A calendar spider for macro-economic events.\n"
    "\n"
    "CalendarSpider fetches the events of a month from the calendar\n"
    "service's HTTPS JSON API through requests and stores each as a row of\n"
    "the MySQL table finance_calendar_global through MySQLdb.\n"
    "\n"
    "URL, WRITE_MYSQL_ARGS and MYSQL_HOSTS are made when the module is\n"
    "imported, from these environment variables (unset or empty means the\n"
    "default):\n"
    "\n"
    "CORVANTA_API_HOST        host, or host:port, of the calendar service\n"
    "                         ([v6addr]:port for an IPv6 address; no\n"
    "                         scheme, no path; default localhost)\n"
    "CORVANTA_MYSQL_HOST      the MySQL server as host[:port] ([v6addr]:port\n"
    "                         for an IPv6 address with a port), or a\n"
    "                         comma-separated list of them (default\n"
    "                         localhost); no scheme, path, blank or ';' in\n"
    "                         an entry\n"
    "CORVANTA_MYSQL_USER      the MySQL account (default develop)\n"
    "CORVANTA_MYSQL_DATABASE  the database of the table (default spider_data)\n"
    "CORVANTA_MYSQL_PASSWORD  the account's password (never printed)\n"
    "CORVANTA_MYSQL_PASSWORD_FILE  a file holding it instead (one trailing\n"
    "                         newline dropped); setting both is an error\n"
    "CREDENTIALS_DIRECTORY    where neither is set, the file\n"
    "                         corvanta-mysql-password there is read the same\n"
    "                         way (systemd's LoadCredential=); without any\n"
    "                         of the three, no password: the login fails\n"
    "CORVANTA_HTTP_TIMEOUT    seconds a whole fetch may take, body included\n"
    "                         (default 30), a positive number\n"
    "\n"
    "A value that cannot work (and a password file that cannot be read)\n"
    "fails the import with ValueError: its text begins with the setting's\n"
    "name and quotes the value refused (for a password, its file: never\n"
    "the password).\n"
    "\n"
    "MYSQL_HOSTS is the list of (host, port) of CORVANTA_MYSQL_HOST, port\n"
    "None where none is given; WRITE_MYSQL_ARGS holds the first host, and\n"
    "its port only when one is given. A spider connects to the first host\n"
    "of a list that answers (see CalendarSpider.__init__). Without a port the\n"
    "MySQL client's own MYSQL_TCP_PORT applies, and MYSQL_UNIX_PORT chooses\n"
    "the socket of localhost. A list whose servers are not of one kind\n"
    "(Galera nodes and a server that is not one, or nodes of two clusters)\n"
    "is refused when a spider connects, with HostListError."};

// Every step of an import; the first that fails ends it.
bool build(Handle module) {
    if (!py::bind(module, py::doc_key, module_doc)) return false;
    // The imports go before the settings and classes because later code finds modules and classes
    // as globals of this module at run time. A false from here on leaves the remaining names
    // unbound.
    if (!import_all(module)) return false;
    // URL, WRITE_MYSQL_ARGS
    if (!bind_settings(module)) return false;
    // class CalendarSpider(object): ...
    if (!bind_class(module)) return false;
    // class HostListError(ValueError)
    if (!bind_host_list_error(module)) return false;
    // class ReplyError(Exception), class StoreResult(object)
    return bind_collect_types(module);
}

}  // namespace

}  // namespace corvanta

// The entry point is given both functions; run_driver looks up the class in the module namespace,
// so it can work only after build has bound it there.
PYMODULE_ENTRY(corvanta, corvanta::build, corvanta::run_driver)
