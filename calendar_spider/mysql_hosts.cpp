// The MySQL hosts of CORVANTA_MYSQL_HOST: host[:port], or a comma-separated
// list of them, read into MYSQL_HOSTS at import; the connect that goes down
// that list to the first host that answers, and the check that the hosts of
// a list are servers of one kind.
#include "storage.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace corvanta {

namespace {

// The connect's keywords an entry of the list replaces, the client's error
// class, and the name of the setting in its error.
const Name host_key{"host"};
const Name port_key{"port"};
const Name tried_attr{"corvanta_hosts"};
const Name odd_host_attr{"host"};
const Name first_host_attr{"first_host"};
const Name host_list_error_key{"HostListError"};
const Name fetchone_key{"fetchone"};
const Name localhost{"localhost"};
const Name default_port{"3306"};
const Name not_galera{"not a Galera node"};
// Whether the server is a Galera node, and its cluster: one statement, at
// each connection through a list. The UUID comes as bytes: the client's
// decoding of a text value keeps a reference at each one.
const Name server_kind_sql{
    "SELECT @@GLOBAL.wsrep_on, CAST((SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATE_UUID') AS BINARY)"};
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

// Letters, digits, '.', '-' and '_': a host name or an IPv4 address. A
// scheme, a path, a blank or a ';' has no place in one.
bool name_chars(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// An IPv6 address, with a zone (%eth0) or not.
bool ipv6_address(const std::string &text) {
    std::string::size_type percent = text.find('%');
    if (percent != std::string::npos && !name_chars(text.substr(percent + 1))) return false;
    std::string address = text.substr(0, percent);
    unsigned char parsed[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, address.c_str(), parsed) == 1;
}

}  // namespace

std::string trimmed(const std::string &text) {
    const char *blanks = " \t";
    std::string::size_type first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool split_host(const std::string &entry, bool bare_ipv6, std::string &host, long &port) {
    std::string port_text;
    bool has_port;
    bool v6;
    if (!entry.empty() && entry[0] == '[') {
        // [v6addr] or [v6addr]:port, nothing else after the bracket.
        std::string::size_type close = entry.find(']');
        if (close == std::string::npos) return false;
        host = entry.substr(1, close - 1);
        std::string rest = entry.substr(close + 1);
        has_port = !rest.empty();
        if (has_port && rest[0] != ':') return false;
        port_text = has_port ? rest.substr(1) : "";
        v6 = true;
    } else {
        std::string::size_type colon = entry.find(':');
        bool one_colon =
            colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos;
        has_port = one_colon;
        host = one_colon ? entry.substr(0, colon) : entry;
        port_text = one_colon ? entry.substr(colon + 1) : "";
        // Two colons or more, unbracketed: an IPv6 address alone, as the
        // client took it before ports were read here.
        v6 = !one_colon && colon != std::string::npos;
        if (v6 && !bare_ipv6) return false;
    }
    if (!(v6 ? ipv6_address(host) : name_chars(host))) return false;
    port = has_port ? port_number(port_text) : 0;
    return port >= 0;
}

namespace {

// (host, port), port an int or None.
Ref host_pair(const std::string &entry) {
    std::string host;
    long number;
    if (!split_host(entry, true, host, number)) {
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

// "host:port" of the host connect(**kwargs) goes to, "[host]:port" for an
// IPv6 address; the client's defaults, localhost and 3306, where kwargs name
// none.
Ref host_label(Handle kwargs) {
    PyObject *host = PyDict_GetItem(kwargs, host_key);  // borrowed
    PyObject *port = PyDict_GetItem(kwargs, port_key);  // borrowed
    Ref host_text =
        host && host != Py_None ? Ref::steal(PyObject_Str(host)) : Ref::borrow(localhost);
    if (!host_text) return {};
    bool no_port = !port || port == Py_None ||
                   ((PyInt_Check(port) || PyLong_Check(port)) && PyLong_AsLong(port) == 0);
    if (PyErr_Occurred()) PyErr_Clear();  // a port past a long is no port 0
    Ref port_text = no_port ? Ref::borrow(default_port) : Ref::steal(PyObject_Str(port));
    if (!port_text) return {};
    const char *host_chars = PyStr_AsString(host_text.ptr());
    if (!host_chars) return {};
    const char *port_chars = PyStr_AsString(port_text.ptr());
    if (!port_chars) return {};
    return Ref::steal(PyStr_FromFormat(std::strchr(host_chars, ':') ? "[%s]:%s" : "%s:%s",
                                       host_chars, port_chars));
}

// connect(**kwargs), its host's label appended to out.tried first.
bool attempt(Handle connect, Handle kwargs, Connection &out) {
    Ref label = host_label(kwargs);
    if (!label) return false;
    if (!py::append(out.tried, label)) return false;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return false;
    out.con = Ref::steal(PyObject_Call(connect.ptr(), no_args.ptr(), kwargs.ptr()));
    return bool(out.con);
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

// Whether the pending error is the client's OperationalError for a host
// that is down or silent. A lookup that fails here says no.
bool host_down(Handle module, py::PendingError &pending) {
    Ref client = py::lookup_global(module, mysqldb_key);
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
    Ref hosts = py::lookup_global(module, hosts_key);
    if (!hosts) return {};
    Py_ssize_t count = PyObject_Length(hosts.ptr());
    if (count < 0) return {};
    Connection out;
    out.tried = py::list();
    if (!out.tried) return {};
    Ref kwargs_now = Ref::borrow(kwargs.ptr());
    if (count >= 2) {
        Ref entry = Ref::steal(PySequence_GetItem(hosts.ptr(), (index % count + count) % count));
        if (!entry) return {};
        kwargs_now = kwargs_for(kwargs, entry);
        if (!kwargs_now) return {};
    }
    if (!attempt(connect, kwargs_now, out)) mark_hosts_tried(out);
    return std::move(out.con);
}

bool connect_to_hosts(Handle module, Handle connect, Handle kwargs, Py_ssize_t first,
                      Connection &out) {
    out.tried = py::list();
    if (!out.tried) return false;
    Ref hosts = py::lookup_global(module, hosts_key);
    if (!hosts) return false;
    Py_ssize_t count = PyObject_Length(hosts.ptr());
    if (count < 0) return false;
    out.index = 0;
    // One host, or none: WRITE_MYSQL_ARGS as they are.
    if (count < 2) return attempt(connect, kwargs, out);
    out.hosts = Ref::steal(PySequence_Tuple(hosts.ptr()));
    if (!out.hosts) return false;
    Py_ssize_t start = (first % count + count) % count;
    for (Py_ssize_t tried = 0; tried < count; ++tried) {
        out.index = (start + tried) % count;
        Ref entry = Ref::steal(PySequence_GetItem(hosts.ptr(), out.index));
        if (!entry) return false;
        Ref kwargs_now = kwargs_for(kwargs, entry);
        if (!kwargs_now) return false;
        if (attempt(connect, kwargs_now, out)) return true;
        if (tried + 1 == count || !drop_if_host_down(module)) return false;
    }
    return false;  // not reached: the last attempt returns
}

void mark_hosts_tried(const Connection &out) {
    if (!out.tried || PyList_GET_SIZE(out.tried.ptr()) == 0) return;
    py::PendingError pending;
    Handle error = pending.value();
    if (error && PyObject_SetAttr(error, tried_attr, out.tried.ptr()) < 0) PyErr_Clear();
    pending.restore();
}

// ---- one kind of server in a list ----

namespace {

// The first connection through a list in this process: the list as it was
// (a tuple), the label of its host and what that server is. Kept for the
// process's life, as Names are.
PyObject *seen_hosts = nullptr;
PyObject *seen_host = nullptr;
PyObject *seen_kind = nullptr;

// A column's value as native text: on 3 the client may hand bytes.
Ref column_text(Handle value) {
#if PY_MAJOR_VERSION >= 3
    if (PyBytes_Check(value.ptr()))
        return Ref::steal(PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "replace"));
#endif
    return Ref::steal(PyObject_Str(value.ptr()));
}

// "not a Galera node", or "a node of Galera cluster <its state UUID>".
Ref server_kind(Handle con) {
    Ref cursor = py::call_method(con, cursor_key);
    if (!cursor) return {};
    Ref row;
    if (py::call_method(cursor, execute_key, {server_kind_sql}))
        row = py::call_method(cursor, fetchone_key);
    if (!row) {
        close_keeping_error(cursor);
        return {};
    }
    if (!py::call_method(cursor, close_key)) return {};
    Ref wsrep_on, cluster;
    if (!unpack_pair(row, wsrep_on, cluster)) return {};
    int on = PyObject_IsTrue(wsrep_on.ptr());
    if (on < 0) return {};
    if (!on) return Ref::borrow(not_galera);
    Ref uuid = column_text(cluster);
    if (!uuid) return {};
    return Ref::steal(PyStr_FromFormat("a node of Galera cluster %s", PyStr_AsString(uuid.ptr())));
}

void remember(PyObject *&slot, Handle value) {
    Py_INCREF(value.ptr());
    // Apart from the macro: 2.7's evaluates its argument more than once.
    PyObject *old = std::exchange(slot, value.ptr());
    Py_XDECREF(old);
}

// raise HostListError: host is kind, but other (how it was seen) is
// other_kind. first_host is the host the process connected to first through
// the list. Always false.
bool raise_host_list_error(Handle module, Handle host, Handle kind, Handle other, const char *seen,
                           Handle other_kind, Handle first_host) {
    Ref message = Ref::steal(
        PyStr_FromFormat("%s mixes servers: %s is %s, but %s (%s) is %s", host_setting,
                         PyStr_AsString(host.ptr()), PyStr_AsString(kind.ptr()),
                         PyStr_AsString(other.ptr()), seen, PyStr_AsString(other_kind.ptr())));
    if (!message) return false;
    Ref cls = py::lookup_global(module, host_list_error_key);
    if (!cls) return false;
    return py::raise_new(cls, message, {{odd_host_attr, host}, {first_host_attr, first_host}});
}

// raise HostListError: host is not of the kind the first host was.
bool raise_not_first_kind(Handle module, Handle host, Handle kind) {
    return raise_host_list_error(module, host, kind, seen_host, "connected to first", seen_kind,
                                 seen_host);
}

// The kind of the server at entry of the list, on a connection of its own
// closed at once; kind left null, with no error, when the host is down.
// probe.tried holds its label.
bool probe_kind(Handle module, Handle connect, Handle kwargs, Handle entry, Connection &probe,
                Ref &kind) {
    probe.tried = py::list();
    if (!probe.tried) return false;
    Ref kwargs_now = kwargs_for(kwargs, entry);
    if (!kwargs_now) return false;
    if (!attempt(connect, kwargs_now, probe)) return drop_if_host_down(module);
    kind = server_kind(probe.con);
    if (!kind) {
        close_keeping_error(probe.con);
        return false;
    }
    return bool(py::call_method(probe.con, close_key));
}

// A server first through a list that is not a node: raise HostListError,
// naming it, when another entry of the list is a Galera node. Those it
// cannot reach are skipped: a host down cannot be told.
bool no_node_among_others(Handle module, const Connection &out, Handle host, Handle kind) {
    Ref connect, kwargs;
    if (!connection_settings(module, connect, kwargs)) return false;
    long read_seconds = 0;
    if (!bound_timeouts(kwargs, read_seconds)) return false;
    Py_ssize_t count = PyTuple_GET_SIZE(out.hosts.ptr());
    for (Py_ssize_t index = 0; index < count; ++index) {
        if (index == out.index) continue;
        Connection probe;
        Ref other_kind;
        Handle entry = PyTuple_GET_ITEM(out.hosts.ptr(), index);
        if (!probe_kind(module, connect, kwargs, entry, probe, other_kind)) return false;
        if (!other_kind || other_kind.ptr() == not_galera.ptr()) continue;
        Handle other = PyList_GET_ITEM(probe.tried.ptr(), 0);
        return raise_host_list_error(module, host, kind, other, "another of the list", other_kind,
                                     host);
    }
    return true;
}

const char host_list_error_doc[] =
    "A host list whose servers are not of one kind: Galera nodes and a server\n"
    "that is not one, or nodes of two clusters.\n"
    "\n"
    "host is the \"host:port\" of the server that differs, first_host the one\n"
    "the process first connected to through the same list. A first server that\n"
    "is not a node is refused itself (host and first_host alike) when another\n"
    "host of the list answers as a node.";

}  // namespace

bool check_server_kind(Handle module, Handle con, const Connection &out) {
    if (!out.hosts) return true;  // a single host: nothing to tell apart
    Ref kind = server_kind(con);
    if (!kind) return false;
    Handle host = PyList_GET_ITEM(out.tried.ptr(), PyList_GET_SIZE(out.tried.ptr()) - 1);
    int same_list = seen_hosts ? py::equal(seen_hosts, out.hosts) : 0;
    if (same_list < 0) return false;
    if (!same_list) {
        // Checked now, as nothing of this run may be stored on a server
        // that is not a node beside nodes.
        if (kind.ptr() == not_galera.ptr() && !no_node_among_others(module, out, host, kind))
            return false;
        remember(seen_hosts, out.hosts);
        remember(seen_host, host);
        remember(seen_kind, kind);
        return true;
    }
    int same_kind = py::equal(seen_kind, kind);
    if (same_kind < 0) return false;
    return same_kind ? true : raise_not_first_kind(module, host, kind);
}

bool bind_host_list_error(Handle module) {
    Ref cls = Ref::steal(PyErr_NewExceptionWithDoc(py::mut("corvanta.HostListError"),
                                                   py::mut(host_list_error_doc), PyExc_ValueError,
                                                   nullptr));
    if (!cls) return false;
    return py::bind(module, host_list_error_key, cls);
}

}  // namespace corvanta
