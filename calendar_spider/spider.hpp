// What the source units of the corvanta module share: the names several of
// them look up, the method entries of CalendarSpider and the steps of the
// module's start-up that live in units of their own.
#ifndef CORVANTA_SPIDER_HPP
#define CORVANTA_SPIDER_HPP

#include "pydoc.hpp"

#include <string>

namespace corvanta {

using py::Handle;
using py::Kw;
using py::Name;
using py::Ref;

// Names looked up by more than one unit, made once per process.
inline const Name con_key{"con"};
inline const Name header_key{"header"};
inline const Name url_key{"URL"};
inline const Name settings_key{"WRITE_MYSQL_ARGS"};
inline const Name hosts_key{"MYSQL_HOSTS"};
inline const Name class_key{"CalendarSpider"};
inline const Name close_key{"close"};
inline const Name month_key{"month"};
inline const Name year_key{"year"};
inline const Name content_key{"content"};
inline const Name requests_key{"requests"};
// The MySQL client the module imported, and its error of a connection.
inline const Name mysqldb_key{"MySQLdb"};
inline const Name operational_key{"OperationalError"};
inline const Name create_time_key{"create_time"};

// An optional argument: the one given, or a new int holding the default.
inline Ref arg_or_default(PyObject *given, long fallback) {
    return given ? Ref::borrow(given) : py::integer(fallback);
}

// obj.close(), the pending exception set aside and put back: the error that
// made the caller close obj stays the one raised.
inline void close_keeping_error(Handle obj) {
    py::keeping_error([&] { return bool(py::call_method(obj, close_key)); });
}

// settings.cpp: reads the deployment settings and binds URL and
// WRITE_MYSQL_ARGS.
bool bind_settings(Handle module);
// The fetch's time limit in seconds, as read by bind_settings.
double http_timeout();

// mysql_hosts.cpp: text without the blanks (spaces, tabs) around it.
std::string trimmed(const std::string &text);
// An entry host[:port] read into host and port (0: none given): a host
// name, an IPv4 address or a bracketed IPv6 one ([::1]:3307), and with
// bare_ipv6 also an IPv6 address without brackets (and then without a
// port). False for anything else, with no exception set.
bool split_host(const std::string &entry, bool bare_ipv6, std::string &host, long &port);
// CORVANTA_MYSQL_HOST's text as a list of (host, port),
// port an int or None; null with ValueError naming the setting for a bad one.
Ref read_mysql_hosts(const char *setting);
// A spider's connection as connect_to_hosts made it.
struct Connection {
    Ref con;
    Py_ssize_t index = 0;  // the entry of MYSQL_HOSTS tried last
    Ref tried;             // "host:port" of each host tried, in order
    Ref hosts;             // MYSQL_HOSTS as a tuple when it lists two or more
};
// connect(**kwargs) with the host and port of each entry of MYSQL_HOSTS in
// turn, from the one at first (taken modulo their number), until a host
// answers. With fewer than two entries, connect(**kwargs) as they are.
bool connect_to_hosts(Handle module, Handle connect, Handle kwargs, Py_ssize_t first,
                      Connection &out);
// The pending error given out.tried as its corvanta_hosts (when a host was tried).
void mark_hosts_tried(const Connection &out);
// Through a list, whether con's server is of the kind (not Galera, or a node
// of one cluster) of the first the process connected to through that list;
// HostListError when not. The first, when not a node, is refused as well
// when another host of the list is one (each asked on a short connection of
// its own; a host down is skipped). A single host is not checked.
bool check_server_kind(Handle module, Handle con, const Connection &out);
// Binds HostListError.
bool bind_host_list_error(Handle module);

// connect(**kwargs) on the entry of MYSQL_HOSTS at index (taken modulo
// their number) alone, as connect_to_hosts would try it there.
Ref connect_to_host(Handle module, Handle connect, Handle kwargs, Py_ssize_t index);

// spider_class.cpp: MySQLdb.connect and a copy of WRITE_MYSQL_ARGS as
// __init__ passes it (the caller may change the copy).
bool connection_settings(Handle module, Ref &connect, Ref &kwargs);
// stored_lookup.cpp: connect keywords with short bounds, connect_timeout
// at most 2 s; read_seconds the read timeout so chosen.
bool bound_timeouts(Handle kwargs, long &read_seconds);
// binds CalendarSpider.
bool bind_class(Handle module);
// `first, second = seq` as the interpreter unpacks it.
bool unpack_pair(Handle seq, Ref &first, Ref &second);
// self.<name>(**kwargs), looked up on the instance so that overrides apply.
Ref call_step(Handle self, Handle name, py::Kwargs kwargs);

// calendar_fetch.cpp: one fetch of a window, the reply and its body read
// under the fetch's deadline, whatever its status.
struct Reply {
    Ref resp;
    Ref body;
};
bool fetch_window(Handle module, Handle self, Handle start, Handle end, Reply &out);
// http_get(URL, params=<window>, headers=self.header, timeout=<setting>,
// stream=True): requests.get, or a session's get.
Ref request_window(Handle module, Handle self, Handle http_get, Handle start, Handle end);

// kept_connection.cpp: fetch_window on the spider's kept connection, which
// a reply read whole leaves open where the service allows it.
bool fetch_kept(Handle module, Handle self, Handle start, Handle end, Reply &out);
// The spider's session closed and let go, if it has one; false with an
// exception when its close fails.
bool close_kept(Handle self);
// 1 when resp.status_code == 200, 0 when not, -1 on error.
int succeeded(Handle resp);

// response_validation.cpp: the items of a reply body, its envelope checked
// as parse_calendar checks it.
Ref envelope_items(Handle module, Handle content);

// month_collect.cpp: binds ReplyError and StoreResult.
bool bind_collect_types(Handle module);

// main_driver.cpp: the job of the module started as the main program.
bool run_driver(Handle module);

// Method bodies receive the module as the C function's self; the spider,
// where there is one, is the first positional argument.
extern PyMethodDef get_wall_calendar_def;  // calendar_fetch.cpp
extern PyMethodDef create_time_def;        // month_window.cpp
extern PyMethodDef parse_calendar_def;     // response_validation.cpp
extern PyMethodDef parse_items_def;        // item_storage.cpp
extern PyMethodDef store_def;              // batch_storage.cpp
extern PyMethodDef fetch_def;              // month_collect.cpp
extern PyMethodDef collect_def;            // month_collect.cpp
extern PyMethodDef stored_of_def;          // stored_lookup.cpp
extern PyMethodDef check_access_def;       // stored_lookup.cpp

}  // namespace corvanta

#endif
