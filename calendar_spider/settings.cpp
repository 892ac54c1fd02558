// The deployment settings, read from the environment when the module starts:
// the calendar service's host, the MySQL hosts and password, and the fetch's
// time limit. They become URL, WRITE_MYSQL_ARGS and MYSQL_HOSTS.
#include "spider.hpp"

#include <cmath>
#include <cstdlib>

namespace corvanta {

namespace {

// Seconds the fetch waits to connect and for each read; held here rather
// than in the module namespace, which callers see as a fixed set of names.
double timeout_seconds = 30.0;

// A deployment setting; unset and empty both mean the default.
const char *setting(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

bool read_timeout() {
    const char *text = setting("CORVANTA_HTTP_TIMEOUT", nullptr);
    if (!text) return true;
    double value = PyOS_string_to_double(text, nullptr, nullptr);
    if (PyErr_Occurred()) PyErr_Clear();
    if (!(std::isfinite(value) && value > 0)) {
        PyErr_SetString(PyExc_ValueError,
                        "CORVANTA_HTTP_TIMEOUT must be a positive number of seconds");
        return false;
    }
    timeout_seconds = value;
    return true;
}

bool bind_url(Handle module) {
    Ref url = Ref::steal(PyStr_FromFormat("https://%s/apiv1/finance/macrodatas",
                                          setting("CORVANTA_API_HOST", "localhost")));
    if (!url) return false;
    return py::bind(module, url_key, url);
}

// args["host"] and, when it has one, args["port"]: the first of the hosts.
bool set_first_host(Handle args, Handle hosts) {
    PyObject *first = PyList_GET_ITEM(hosts.ptr(), 0);  // borrowed
    Ref key = py::interned("host");
    if (!key) return false;
    if (!py::set_item(args, key, PyTuple_GET_ITEM(first, 0))) return false;
    PyObject *port = PyTuple_GET_ITEM(first, 1);  // borrowed
    if (port == Py_None) return true;
    key = py::interned("port");
    if (!key) return false;
    return py::set_item(args, key, port);
}

bool bind_mysql_args(Handle module) {
    Ref hosts = read_mysql_hosts(setting("CORVANTA_MYSQL_HOST", "localhost"));
    if (!hosts) return false;
    const struct {
        const char *key, *value;
    } entries[] = {
        {"user", "develop"},
        // No built-in password: without the setting the login fails.
        {"passwd", setting("CORVANTA_MYSQL_PASSWORD", "")},
        {"db", "spider_data"},
        // Four-byte UTF-8, so that one emoji does not refuse an event.
        {"charset", "utf8mb4"},
    };
    Ref args = py::dict();
    if (!args) return false;
    if (!set_first_host(args, hosts)) return false;
    for (const auto &entry : entries) {
        Ref key = py::interned(entry.key);
        if (!key) return false;
        Ref value = py::str(entry.value);
        if (!value) return false;
        if (!py::set_item(args, key, value)) return false;
    }
    if (!py::bind(module, hosts_key, hosts)) return false;
    return py::bind(module, settings_key, args);
}

}  // namespace

bool bind_settings(Handle module) {
    if (!read_timeout()) return false;
    if (!bind_url(module)) return false;
    return bind_mysql_args(module);
}

double http_timeout() { return timeout_seconds; }

}  // namespace corvanta
