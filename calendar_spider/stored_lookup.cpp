// CalendarSpider.stored_of: which of some ids the table holds, read on a new
// connection to the host the spider is on, once the spider's old session,
// where a statement of it may still run, has been ended. It settles the ids
// a store left in doubt. CalendarSpider.check_access: whether the spider's
// connection may read and insert the rows a run does, nothing written.
#include "storage.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace corvanta {

namespace {

const Name last_store_key{"last_store"};
const Name in_doubt_key{"in_doubt"};
const Name in_flight_key{"in_flight"};
const Name thread_id_key{"thread_id"};
const Name host_index_key{"host_index"};
const Name fetchall_key{"fetchall"};
const Name connect_timeout_key{"connect_timeout"};
const Name read_timeout_key{"read_timeout"};
const Name write_timeout_key{"write_timeout"};

// The look-up's own bounds in seconds, each taken when WRITE_MYSQL_ARGS sets
// none or a longer one: a host that does not answer costs about
// connect_bound, not the spider's read timeout a second time.
constexpr long connect_bound = 2;
constexpr long io_bound = 10;
// Ids in one SELECT: about 22 kB of statement at most.
constexpr std::size_t ids_per_select = 1000;
// Between two reads of the process list while the old session ends.
constexpr auto poll_interval = std::chrono::milliseconds(20);
// The server's error for a KILL of a session that has ended.
constexpr long unknown_thread = 1094;

// The key an id is stored under when the store sends it: an int as it is, a
// bool as 1 or 0, a float rounded half to even as the server rounds it into
// BIGINT. 1 with key set, 0 for an id not looked up (out of range, a text the
// server would parse by rules of its own, anything else), -1 on error.
int key_of(Handle id, long long &key) {
    PyObject *obj = id.ptr();
    if (PyBool_Check(obj)) {
        key = obj == Py_True;
        return 1;
    }
    if (PyLong_CheckExact(obj) || PyInt_CheckExact(obj)) {
        int overflow = 0;
        key = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (key == -1 && PyErr_Occurred()) return -1;
        return overflow == 0;
    }
    if (PyFloat_CheckExact(obj)) {
        double rounded = std::nearbyint(PyFloat_AS_DOUBLE(obj));
        // [-2^63, 2^63): both ends exact in a double.
        if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return 0;
        key = static_cast<long long>(rounded);
        return 1;
    }
    return 0;
}

// obj.<name>, None when obj has no such attribute.
Ref attr_or_none(Handle obj, Handle name) {
    Ref value = py::attr(obj, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

// The server's id of the spider's old session when a statement of it may
// still run (its last store left ids in doubt or in flight), else -1.
bool session_to_end(Handle self, long long &thread_id) {
    thread_id = -1;
    Ref last = attr_or_none(self, last_store_key);
    if (!last) return false;
    if (last.ptr() == Py_None) return true;
    bool pending = false;
    for (const Name *name : {&in_doubt_key, &in_flight_key}) {
        Ref ids = attr_or_none(last, *name);
        if (!ids) return false;
        int full = ids.ptr() == Py_None ? 0 : PyObject_IsTrue(ids.ptr());
        if (full < 0) return false;
        pending = pending || full;
    }
    if (!pending) return true;
    Ref id = attr_or_none(last, thread_id_key);
    if (!id) return false;
    if (!PyInt_Check(id.ptr()) && !PyLong_Check(id.ptr())) return true;
    thread_id = PyLong_AsLongLong(id.ptr());
    if (thread_id == -1 && PyErr_Occurred()) return false;
    return true;
}

}  // namespace

// The spider's connect keywords with the look-up's bounds: each timeout the
// smaller of the one set (a positive int) and its bound; read_seconds the
// read timeout so chosen.
bool bound_timeouts(Handle kwargs, long &read_seconds) {
    const struct {
        const Name *key;
        long bound;
    } timeouts[] = {
        {&connect_timeout_key, connect_bound},
        {&read_timeout_key, io_bound},
        {&write_timeout_key, io_bound},
    };
    for (const auto &timeout : timeouts) {
        Handle key = *timeout.key;
        PyObject *set = py::dict_lookup(kwargs, key);  // borrowed
        if (PyErr_Occurred()) return false;
        long value = timeout.bound;
        if (set && !PyBool_Check(set) && (PyInt_Check(set) || PyLong_Check(set))) {
            long given = PyLong_AsLong(set);
            if (given == -1 && PyErr_Occurred()) PyErr_Clear();  // too big: the bound
            if (given > 0 && given < value) value = given;
        }
        if (timeout.key == &read_timeout_key) read_seconds = value;
        Ref number = py::integer(value);
        if (!number) return false;
        if (!py::set_item(kwargs, key, number)) return false;
    }
    return true;
}

namespace {

// cursor.execute(sql); cursor.fetchall()
Ref rows_of(Handle cursor, const std::string &sql) {
    Ref text = Ref::steal(PyStr_FromStringAndSize(sql.data(), sql.size()));
    if (!text) return {};
    if (!py::call_method(cursor, execute_key, {text})) return {};
    Ref rows = py::call_method(cursor, fetchall_key);
    if (!rows) return {};
    return Ref::steal(PySequence_Fast(rows.ptr(), "fetchall() returned no sequence"));
}

// Whether the pending error is the client's for a session already gone.
// Dropped when it is; otherwise left pending. A look-up that fails says no.
bool session_gone(Handle module) {
    py::PendingError pending;
    Ref error = client_error(module);
    PyErr_Clear();
    bool gone =
        error && pending.matches(error) && error_number_of(pending.value()) == unknown_thread;
    if (!gone) pending.restore();
    return gone;
}

// KILL thread_id, then the process list read until the session has left it,
// for read_seconds at most: once it has gone, no insert of it can commit after
// the SELECT. The client's OperationalError when it has not gone by then.
bool end_session(Handle module, Handle cursor, long long thread_id, long read_seconds) {
    std::string id = std::to_string(thread_id);
    if (!rows_of(cursor, "KILL " + id) && !session_gone(module)) return false;
    std::string listed = "SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = " + id;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(read_seconds);
    while (true) {
        Ref rows = rows_of(cursor, listed);
        if (!rows) return false;
        if (PySequence_Fast_GET_SIZE(rows.ptr()) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) break;
        PyThreadState *state = PyEval_SaveThread();
        std::this_thread::sleep_for(poll_interval);
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() < 0) return false;
    }
    Ref client = py::lookup_global(module, mysqldb_key);
    if (!client) return false;
    Ref operational = py::attr(client, operational_key);
    if (!operational) return false;
    PyErr_Format(operational.ptr(), "session %lld still runs %ld s after KILL", thread_id,
                 read_seconds);
    return false;
}

// The ids given, and the keys that go to the server.
struct Wanted {
    Ref given;                         // the ids, as a list
    std::vector<long long> keys;       // each once, in the order first met
    std::vector<signed char> looked;   // per id: whether it is looked up,
    std::vector<long long> key_of_id;  // and under which key
};

bool read_ids(Handle ids, Wanted &out) {
    out.given = Ref::steal(PySequence_List(ids.ptr()));
    if (!out.given) return false;
    Py_ssize_t count = PyList_GET_SIZE(out.given.ptr());
    std::unordered_set<long long> seen;
    out.looked.assign(count, 0);
    out.key_of_id.assign(count, 0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        long long key;
        int found = key_of(PyList_GET_ITEM(out.given.ptr(), i), key);
        if (found < 0) return false;
        if (!found) continue;
        out.looked[i] = 1;
        out.key_of_id[i] = key;
        if (seen.insert(key).second) out.keys.push_back(key);
    }
    return true;
}

// SELECT id FROM the table WHERE id IN (...), a statement per ids_per_select
// keys; the keys found.
bool select_stored(Handle cursor, const std::vector<long long> &keys,
                   std::unordered_set<long long> &found) {
    for (std::size_t first = 0; first < keys.size(); first += ids_per_select) {
        std::string sql = "SELECT id FROM " CORVANTA_TABLE " WHERE id IN (";
        std::size_t end = std::min(keys.size(), first + ids_per_select);
        for (std::size_t i = first; i < end; ++i) {
            if (i > first) sql += ", ";
            sql += std::to_string(keys[i]);
        }
        sql += ")";
        Ref rows = rows_of(cursor, sql);
        if (!rows) return false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.ptr()); ++i) {
            PyObject *row = PySequence_Fast_GET_ITEM(rows.ptr(), i);  // borrowed
            Ref value = Ref::steal(PySequence_GetItem(row, 0));
            if (!value) return false;
            long long key = PyLong_AsLongLong(value.ptr());
            if (key == -1 && PyErr_Occurred()) return false;
            found.insert(key);
        }
    }
    return true;
}

// On the open connection: the old session ended where it must be, then the
// look-up.
bool look_up(Handle module, Handle con, long long thread_id, long read_seconds,
             const Wanted &wanted, std::unordered_set<long long> &found) {
    Ref cursor = py::call_method(con, cursor_key);
    if (!cursor) return false;
    if (thread_id >= 0 && !end_session(module, cursor, thread_id, read_seconds)) return false;
    return select_stored(cursor, wanted.keys, found);
}

PyObject *spider_stored_of(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("ids"), nullptr};
    PyObject *self, *ids;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:stored_of", kwlist, &self, &ids)) return nullptr;
    Wanted wanted;
    if (!read_ids(ids, wanted)) return nullptr;
    Ref result = py::list();
    if (!result) return nullptr;
    if (wanted.keys.empty()) return result.release();
    long long thread_id;
    if (!session_to_end(self, thread_id)) return nullptr;
    Ref index_value = py::attr(self, host_index_key);
    if (!index_value) return nullptr;
    Py_ssize_t index = PyNumber_AsSsize_t(index_value.ptr(), PyExc_OverflowError);
    if (index == -1 && PyErr_Occurred()) return nullptr;
    Ref connect, kwargs;
    if (!connection_settings(module, connect, kwargs)) return nullptr;
    long read_seconds = io_bound;
    if (!bound_timeouts(kwargs, read_seconds)) return nullptr;
    Ref con = connect_to_host(module, connect, kwargs, index);
    if (!con) return nullptr;
    std::unordered_set<long long> found;
    if (!look_up(module, con, thread_id, read_seconds, wanted, found)) {
        close_keeping_error(con);
        return nullptr;
    }
    if (!py::call_method(con, close_key)) return nullptr;
    for (std::size_t i = 0; i < wanted.looked.size(); ++i) {
        if (!wanted.looked[i] || !found.count(wanted.key_of_id[i])) continue;
        if (!py::append(result, PyList_GET_ITEM(wanted.given.ptr(), i))) return nullptr;
    }
    return result.release();
}

constexpr auto stored_of_doc =
    py::method_doc("stored_of", "$module, ", "self, ids",
                   "The ids of ids that finance_calendar_global holds, as a list in the\n"
                   "order given (an id given twice is listed twice); ids compared as the\n"
                   "store stores them: an int as it is, a bool as 1 or 0, a float rounded\n"
                   "half to even as the server rounds it into BIGINT. Any other id (a text,\n"
                   "which the server parses by rules a SELECT cannot repeat exactly, or a\n"
                   "value outside BIGINT's range) is not looked up and never listed.\n"
                   "\n"
                   "Settles the ids a store left in doubt. It opens a connection of its own\n"
                   "to MYSQL_HOSTS[self.host_index] with WRITE_MYSQL_ARGS otherwise, as the\n"
                   "spider connected, but with connect_timeout at most 2 s and read and\n"
                   "write timeouts at most 10 s (the smaller of those and the ones set).\n"
                   "When self.last_store lists ids in doubt or in flight and has a\n"
                   "thread_id, that session, whose statement may still run, is ended first\n"
                   "(KILL) and awaited until the process list no longer shows it, within\n"
                   "the read timeout (OperationalError if it is still there); an insert in\n"
                   "flight then cannot commit after the look-up. The spider's own\n"
                   "connection, when it was still that session, is ended with it.\n"
                   "\n"
                   "The connection is closed whatever happens, and what the client raises\n"
                   "is raised as it is: a host that does not answer raises OperationalError\n"
                   "(2002, 2003 or 2013) after the short connect timeout, and the ids stay\n"
                   "for a look-up elsewhere. No id to look up: [] without connecting.");

// Prepared, not run: the server opens the table and checks the statement's
// rights (on every column a store reads and writes) as for a run, and
// neither reads a row nor writes one. A statement of the same name is
// dropped when the next is prepared, even one that fails. Not EXPLAIN, nor
// a SELECT run: MySQLdb 1.4 leaks references on an answer's text columns.
#define CORVANTA_ACCESS_CHECK "corvanta_check_access"
static_assert(column_count == 5, "a placeholder per column");
constexpr const char *access_checks[] = {
    "PREPARE " CORVANTA_ACCESS_CHECK " FROM 'SELECT " CORVANTA_COLUMNS " FROM " CORVANTA_TABLE
    " WHERE 0'",
    "PREPARE " CORVANTA_ACCESS_CHECK " FROM 'INSERT INTO " CORVANTA_TABLE " (" CORVANTA_COLUMNS
    ") VALUES (?, ?, ?, ?, ?)'",
    "DEALLOCATE PREPARE " CORVANTA_ACCESS_CHECK,
};

bool run_checks(Handle cursor) {
    for (const char *sql : access_checks)
        if (!rows_of(cursor, sql)) return false;
    return true;
}

PyObject *spider_check_access(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), nullptr};
    PyObject *self;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:check_access", kwlist, &self)) return nullptr;
    Ref con = py::attr(self, con_key);
    if (!con) return nullptr;
    Ref cursor = py::call_method(con, cursor_key);
    if (!cursor) return nullptr;
    if (!run_checks(cursor)) {
        close_keeping_error(cursor);
        return nullptr;
    }
    if (!py::call_method(cursor, close_key)) return nullptr;
    Py_RETURN_NONE;
}

constexpr auto check_access_doc =
    py::method_doc("check_access", "$module, ", "self",
                   "Check on self.con that " CORVANTA_TABLE
                   " exists and that the\n"
                   "account may read and insert every column a run reads and inserts.\n"
                   "Returns None. No row is read or written: a SELECT and an INSERT are\n"
                   "prepared (PREPARE, then DEALLOCATE) but not run, so the server checks\n"
                   "the table and the rights as for a run. The cursor is closed\n"
                   "whatever happens, and what the client raises is raised as it is:\n"
                   "ProgrammingError 1146 for a missing table, OperationalError 1142 for a\n"
                   "right missing, OperationalError 2006 or 2013 for a connection gone.");
}  // namespace

PyMethodDef stored_of_def = py::method_def<spider_stored_of>(stored_of_doc);
PyMethodDef check_access_def = py::method_def<spider_check_access>(check_access_doc);

}  // namespace corvanta
