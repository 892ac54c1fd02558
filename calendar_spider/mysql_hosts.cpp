// The MySQL hosts of CORVANTA_MYSQL_HOST: host[:port], or a comma-separated
// list of them, read into MYSQL_HOSTS at import; and the connect that goes
// down that list to the first host that answers.
#include "storage.hpp"

#include <string>

namespace corvanta {

namespace {

// The connect's keywords an entry of the list replaces, the client's error
// class, and the name of the setting in its error.
const Name host_key{"host"};
const Name port_key{"port"};
const Name client_key{"MySQLdb"};
const Name operational_key{"OperationalError"};
constexpr const char *host_setting = "CORVANTA_MYSQL_HOST";
constexpr long largest_port = 65535;

// The client's errors of a host that is down, refuses the connection or does
// not answer within the connect timeout: the next host may answer.
constexpr long cannot_connect_local = 2002;
constexpr long cannot_connect = 2003;
constexpr long lost_connection = 2013;

bool bad_entry(const std::string &entry) {
    PyErr_Format(PyExc_ValueError,
                 "%s must be host[:port] or a comma-separated list of them, each port from 1 to "
                 "%ld: not '%s'",
                 host_setting, largest_port, entry.c_str());
    return false;
}

std::string trimmed(const std::string &text) {
    const char *blanks = " \t";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Decimal digits from 1 to 65535; -1 for anything else.
long port_number(const std::string &text) {
    if (text.empty() || text.size() > 5) return -1;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= largest_port ? value : -1;
}

// One entry split into its host and port text (empty: no port). An IPv6
// address takes its port in brackets, [::1]:3307; one without brackets is a
// host alone, as the client took it before ports were read here.
bool split_entry(const std::string &entry, std::string &host, std::string &port) {
    if (entry.empty()) return bad_entry(entry);
    if (entry[0] == '[') {
        std::string::size_type close = entry.find(']');
        if (close == std::string::npos) return bad_entry(entry);
        host = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return bad_entry(entry);
        port = rest.empty() ? "" : rest.substr(1);
        if (!rest.empty() && port.empty()) return bad_entry(entry);
    } else {
        std::string::size_type colon = entry.find(':');
        bool one_colon =
            colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos;
        host = one_colon ? entry.substr(0, colon) : entry;
        port = one_colon ? entry.substr(colon + 1) : "";
        if (one_colon && port.empty()) return bad_entry(entry);
    }
    if (host.empty()) return bad_entry(entry);
    return true;
}

// (host, port), port an int or None.
Ref host_pair(const std::string &entry) {
    std::string host, port;
    if (!split_entry(entry, host, port)) return {};
    long number = port.empty() ? 0 : port_number(port);
    if (number < 0) {
        bad_entry(entry);
        return {};
    }
    Ref host_text = Ref::steal(PyStr_FromStringAndSize(host.data(), host.size()));
    if (!host_text) return {};
    Ref port_value = number ? py::integer(number) : Ref::borrow(Py_None);
    if (!port_value) return {};
    return py::tuple({host_text, port_value});
}

// ---- connecting ----

// connect(**kwargs)
Ref call_connect(Handle connect, Handle kwargs) {
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return {};
    return Ref::steal(PyObject_Call(connect.ptr(), no_args.ptr(), kwargs.ptr()));
}

// A copy of kwargs with the host and port of an entry (host, port) of
// MYSQL_HOSTS; no port keyword for a port of None, so that the client's own
// default applies.
Ref kwargs_for(Handle kwargs, Handle entry) {
    Ref pair = Ref::steal(PySequence_Fast(entry, "MYSQL_HOSTS holds (host, port) pairs"));
    if (!pair) return {};
    if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) {
        PyErr_SetString(PyExc_TypeError, "MYSQL_HOSTS holds (host, port) pairs");
        return {};
    }
    Ref copy = Ref::steal(PyDict_Copy(kwargs.ptr()));
    if (!copy) return {};
    if (!py::set_item(copy, host_key, PySequence_Fast_GET_ITEM(pair.ptr(), 0))) return {};
    PyObject *port = PySequence_Fast_GET_ITEM(pair.ptr(), 1);  // borrowed
    if (port != Py_None) {
        if (!py::set_item(copy, port_key, port)) return {};
        return copy;
    }
    if (PyDict_DelItem(copy.ptr(), port_key) == 0) return copy;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return {};
    PyErr_Clear();
    return copy;
}

// MYSQL_HOSTS, and in count its length.
Ref host_list(Handle module, Py_ssize_t &count) {
    Ref hosts = py::lookup_global(module, hosts_key);
    if (!hosts) return {};
    count = PyObject_Length(hosts.ptr());
    if (count < 0) return {};
    return hosts;
}

// connect(**kwargs) with the host and port of hosts[index].
Ref connect_at(Handle hosts, Handle connect, Handle kwargs, Py_ssize_t index) {
    Ref entry = Ref::steal(PySequence_GetItem(hosts.ptr(), index));
    if (!entry) return {};
    Ref attempt = kwargs_for(kwargs, entry);
    if (!attempt) return {};
    return call_connect(connect, attempt);
}

// Whether the pending error is the client's OperationalError for a host
// that is down or silent. A lookup that fails here says no.
bool host_down(Handle module, py::PendingError &pending) {
    Ref client = py::lookup_global(module, client_key);
    if (!client) return false;
    Ref operational = py::attr(client, operational_key);
    if (!operational) return false;
    if (!pending.matches(operational)) return false;
    long number = error_number_of(pending.value());
    return number == cannot_connect_local || number == cannot_connect || number == lost_connection;
}

// The pending error dropped when it is a host down (the next may answer);
// otherwise left pending, and false.
bool drop_if_host_down(Handle module) {
    py::PendingError pending;
    bool down = host_down(module, pending);
    PyErr_Clear();
    if (down) return true;
    pending.restore();
    return false;
}

}  // namespace

Ref read_mysql_hosts(const char *setting) {
    Ref hosts = py::list();
    if (!hosts) return {};
    std::string text = setting;
    std::string::size_type begin = 0;
    while (true) {
        std::string::size_type comma = text.find(',', begin);
        Ref pair = host_pair(trimmed(text.substr(begin, comma - begin)));
        if (!pair) return {};
        if (!py::append(hosts, pair)) return {};
        if (comma == std::string::npos) return hosts;
        begin = comma + 1;
    }
}

Ref connect_to_host(Handle module, Handle connect, Handle kwargs, Py_ssize_t index) {
    Py_ssize_t count;
    Ref hosts = host_list(module, count);
    if (!hosts) return {};
    if (count < 2) return call_connect(connect, kwargs);
    return connect_at(hosts, connect, kwargs, (index % count + count) % count);
}

Ref connect_to_hosts(Handle module, Handle connect, Handle kwargs, Py_ssize_t first,
                     Py_ssize_t &index) {
    Py_ssize_t count;
    Ref hosts = host_list(module, count);
    if (!hosts) return {};
    index = 0;
    // One host, or none: WRITE_MYSQL_ARGS as they are.
    if (count < 2) return call_connect(connect, kwargs);
    Py_ssize_t start = (first % count + count) % count;
    for (Py_ssize_t tried = 0; tried < count; ++tried) {
        index = (start + tried) % count;
        Ref con = connect_at(hosts, connect, kwargs, index);
        if (con) return con;
        if (tried + 1 == count || !drop_if_host_down(module)) return {};
    }
    return {};  // not reached: the last attempt returns
}

}  // namespace corvanta
