// CalendarSpider.store: the rows, lines and exception of parse_items, in a
// few statements. One SELECT reads what decides a batch (the table's engine
// and insert triggers, a unique key on id alone, the server's packet size)
// with the stored rows of the items' ids; the new rows then go in multi-row
// INSERTs. Wherever a batch could differ from one insert per item, the item
// goes alone, at its place: a table that is not InnoDB or has insert
// triggers, an id that is not an exact integer, a None value, an id stored
// with other values, an id met twice. A batch the server refuses is sent
// again up to its failing row, which then goes alone with its own line or
// exception. Duplicates found by the SELECT are trusted only once an insert
// of this store has reached the server's key check (a read-only server
// refuses every insert). A connection lost during a batch leaves the whole
// batch in doubt.
#include "storage.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pyprint.hpp"

namespace corvanta {

namespace {

const Name literal_key{"literal"};
const Name fetchall_key{"fetchall"};
const Name fetchone_key{"fetchone"};
const Name args_key{"args"};
const Name operational_key{"OperationalError"};
const Name interface_key{"InterfaceError"};
const Name mysqldb_key{"MySQLdb"};

// What the SELECT reads besides the rows: whether the table batches exactly
// (InnoDB, no insert trigger), whether a stored id is a duplicate (a unique
// key on id alone) and the largest statement the server takes.
constexpr const char *select_head =
    "SELECT m.fit, m.keyed, m.packet, f.`id`, f.`timestamp`, f.`level`, "
    "CAST(f.`title` AS BINARY), CAST(f.`country` AS BINARY) FROM (SELECT "
    "(SELECT COUNT(*) FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = DATABASE() "
    "AND t.TABLE_NAME = 'finance_calendar_global' AND t.ENGINE = 'InnoDB') AND NOT EXISTS "
    "(SELECT 1 FROM information_schema.TRIGGERS g WHERE g.EVENT_OBJECT_SCHEMA = DATABASE() "
    "AND g.EVENT_OBJECT_TABLE = 'finance_calendar_global' AND g.EVENT_MANIPULATION = 'INSERT') "
    "AS fit, EXISTS (SELECT 1 FROM information_schema.STATISTICS s "
    "WHERE s.TABLE_SCHEMA = DATABASE() AND s.TABLE_NAME = 'finance_calendar_global' "
    "AND s.NON_UNIQUE = 0 AND s.COLUMN_NAME = 'id' AND s.SEQ_IN_INDEX = 1 AND NOT EXISTS "
    "(SELECT 1 FROM information_schema.STATISTICS o WHERE o.TABLE_SCHEMA = s.TABLE_SCHEMA "
    "AND o.TABLE_NAME = s.TABLE_NAME AND o.INDEX_NAME = s.INDEX_NAME AND o.SEQ_IN_INDEX = 2)) "
    "AS keyed, @@max_allowed_packet AS packet) AS m "
    "LEFT JOIN finance_calendar_global AS f ON f.`id` IN (";

constexpr char insert_head[] =
    "INSERT INTO finance_calendar_global (`id`, `timestamp`, `level`, `title`, `country`) "
    "VALUES ";
constexpr Py_ssize_t insert_head_size = sizeof insert_head - 1;

// The failing row of a refused multi-row insert, in two statements: the
// client sends one statement per query.
const Name diagnostics_sql{"GET DIAGNOSTICS CONDITION 1 @corvanta_row = ROW_NUMBER"};
const Name failing_row_sql{"SELECT @corvanta_row"};

// The ids one SELECT carries, as text, before the server's packet size is
// known: under the smallest default a server has had.
constexpr std::size_t select_budget = 1 << 20;
// The client library sends no statement over 16 MiB; the rest leaves room
// for the protocol's own bytes.
constexpr Py_ssize_t client_packet = 16 << 20;
constexpr Py_ssize_t packet_margin = 4096;

// The client's errors after which the server may or may not have applied
// the statement in flight: the server gone away, the connection lost during
// the query or at a system call, the connection killed.
constexpr long lost_connection[] = {2006, 2013, 2055, 1927};

enum class Kind { alone, insert, known };

// One item, its parameters read, with what the SELECT found for it.
struct Entry {
    Ref params;
    Kind kind = Kind::alone;
    bool exact = false;    // an exact integer id and values a batch writes as one insert would
    bool present = false;  // its id was stored when the SELECT read the table
    long long id = 0;      // when exact
    Ref row;               // the literal "(...)" of an insert
};

struct Facts {
    bool fit = false;
    bool keyed = false;
    Py_ssize_t packet = 0;
};

// One store's state: where it writes, what it prints, what it has learnt.
struct Store {
    Handle module, self, con, cursor;
    bool quiet;
    Record &record;
    Ref client_error;
    Ref operational, interface;
    Facts facts;
    bool verified = false;  // an insert of this store has passed the server's checks
};

// ---- reading items ----

Handle param(const Entry &entry, Py_ssize_t i) { return PyTuple_GET_ITEM(entry.params.ptr(), i); }

bool exact_int(Handle value) { return PyInt_CheckExact(value) || PyLong_CheckExact(value); }

// An id the key compares exactly and values that a multi-row insert writes
// as a single one would: no None (NOT NULL turns it into a default in a
// batch), nothing the client refuses, the two texts as the encoder made them.
bool fits_a_batch(Entry &entry) {
    Handle item_id = param(entry, 0), public_date = param(entry, 1);
    if (!exact_int(item_id) || public_date.ptr() == Py_None) return false;
    if (!PyBytes_CheckExact(param(entry, 3)) || !PyBytes_CheckExact(param(entry, 4))) return false;
    if (any_non_finite(entry.params)) return false;
    int overflow = 0;
    entry.id = PyLong_AsLongLongAndOverflow(item_id, &overflow);
    if (entry.id == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;  // out of BIGINT: the server clips or refuses it
}

enum class Read { more, end, failed };

// Items read until the end, an error, or as many ids as one SELECT carries.
Read read_chunk(Handle it, std::vector<Entry> &chunk) {
    std::size_t text = 0;
    while (text < select_budget) {
        Ref item = py::next(it);
        if (!item) return PyErr_Occurred() ? Read::failed : Read::end;
        Entry entry;
        entry.params = read_item(item);
        if (!entry.params) return Read::failed;
        entry.exact = fits_a_batch(entry);
        if (entry.exact) text += std::to_string(entry.id).size() + 1;
        chunk.push_back(std::move(entry));
    }
    return Read::more;
}

// ---- what is stored ----

// The SELECT's rows by id; each holds the stored values from index 3 on.
using StoredRows = std::unordered_map<long long, Handle>;

std::string select_statement(const std::vector<Entry> &chunk) {
    std::string sql = select_head;
    std::unordered_set<long long> listed;
    for (const Entry &entry : chunk) {
        if (!entry.exact || !listed.insert(entry.id).second) continue;
        if (listed.size() > 1) sql += ',';
        sql += std::to_string(entry.id);
    }
    return sql + ")";
}

bool has_exact(const std::vector<Entry> &chunk) {
    return std::any_of(chunk.begin(), chunk.end(), [](const Entry &e) { return e.exact; });
}

long long as_long(Handle value) {
    if (!exact_int(value)) return 0;
    long long number = PyLong_AsLongLong(value);
    if (number == -1 && PyErr_Occurred()) PyErr_Clear();
    return number;
}

// The facts from the first row, the stored rows by id from every row.
void read_rows(Store &s, Handle rows, StoredRows &stored) {
    Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Handle row = PyList_GET_ITEM(rows.ptr(), i);
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row.ptr()) != 8) continue;
        if (i == 0) {
            s.facts.fit = as_long(PyTuple_GET_ITEM(row.ptr(), 0)) == 1;
            s.facts.keyed = as_long(PyTuple_GET_ITEM(row.ptr(), 1)) == 1;
            long long packet =
                std::min<long long>(as_long(PyTuple_GET_ITEM(row.ptr(), 2)), client_packet);
            s.facts.packet = static_cast<Py_ssize_t>(packet) - packet_margin;
        }
        Handle stored_id = PyTuple_GET_ITEM(row.ptr(), 3);
        if (exact_int(stored_id)) stored.emplace(as_long(stored_id), row);
    }
}

// Whether the error pending is one of the client's: the statement reached
// the server, or the client would not send it. Anything else (a signal's
// exception, memory running out) is left pending.
bool client_failure(Store &s) { return PyErr_ExceptionMatches(s.client_error.ptr()) != 0; }

// rows = the SELECT's rows, or null with no exception when the server
// would not read them (no table, no right to read it): the chunk then goes
// alone, as one insert per item would. Null with an exception otherwise.
Ref select_stored(Store &s, const std::vector<Entry> &chunk) {
    Ref sql = py::str(select_statement(chunk).c_str());
    if (!sql) return {};
    s.record.count_statement();
    Ref done = py::call_method(s.cursor, execute_key, {sql});
    Ref rows = done ? py::call_method(s.cursor, fetchall_key) : Ref();
    if (!rows && client_failure(s)) PyErr_Clear();
    if (rows && !PyList_Check(rows.ptr())) rows = Ref::steal(PySequence_List(rows.ptr()));
    return rows;
}

// a == b for two exact ints or two exact byte strings; nothing else is the
// same stored value byte for byte.
bool same_value(Handle stored, Handle given) {
    bool ints = exact_int(stored) && exact_int(given);
    bool bytes = PyBytes_CheckExact(stored) && PyBytes_CheckExact(given);
    if (!ints && !bytes) return false;
    int same = PyObject_RichCompareBool(stored, given, Py_EQ);
    if (same < 0) PyErr_Clear();
    return same > 0;
}

// The stored row holds the item's five values.
bool same_row(Handle row, const Entry &entry) {
    for (Py_ssize_t i = 1; i < 5; ++i)
        if (!same_value(PyTuple_GET_ITEM(row.ptr(), 3 + i), param(entry, i))) return false;
    return true;
}

// con.literal(params): the row as the client writes it, or null with no
// exception for a connection that cannot render it (the item goes alone).
Ref literal_row(Store &s, const Entry &entry) {
    Ref row = py::call_method(s.con, literal_key, {entry.params});
    if (row && PyBytes_Check(row.ptr())) return row;
    if (row || PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return {};
    }
    return row;  // null with a BaseException pending
}

// How each item of the chunk goes. False with an exception set.
bool plan(Store &s, std::vector<Entry> &chunk, const StoredRows &stored) {
    std::unordered_set<long long> seen;
    for (Entry &entry : chunk) {
        if (!entry.exact) continue;
        auto found = stored.find(entry.id);
        bool first = seen.insert(entry.id).second;
        entry.present = found != stored.end() || !first;
        if (!s.facts.fit || !first) continue;
        if (found != stored.end()) {
            if (s.facts.keyed && same_row(found->second, entry)) entry.kind = Kind::known;
            continue;
        }
        entry.row = literal_row(s, entry);
        if (!entry.row && PyErr_Occurred()) return false;
        // A row too long for any batch is sent alone, as one insert per item
        // would send it.
        if (entry.row && insert_head_size + PyBytes_GET_SIZE(entry.row.ptr()) < s.facts.packet)
            entry.kind = Kind::insert;
    }
    return true;
}

// ---- statements ----

// The error pending leaves the statement in flight in doubt: not the
// client's refusal but a lost connection, or no error of the client's at all.
bool in_doubt(Store &s) {
    if (!client_failure(s)) return true;
    if (PyErr_ExceptionMatches(s.interface.ptr())) return true;
    if (!PyErr_ExceptionMatches(s.operational.ptr())) return false;
    py::PendingError error;
    Ref args = py::attr(error.value(), args_key);
    bool lost = false;
    if (args && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0) {
        long long number = as_long(PyTuple_GET_ITEM(args.ptr(), 0));
        for (long listed : lost_connection) lost = lost || number == listed;
    }
    if (!args) PyErr_Clear();
    error.restore();
    return lost;
}

// The ids of a statement in flight, for a reader of the result; an empty
// list once it has ended.
bool mark_in_flight(Store &s, const std::vector<const Entry *> &entries) {
    Ref ids = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (!ids) return false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Handle item_id = param(*entries[i], 0);
        Py_INCREF(item_id.ptr());
        PyList_SET_ITEM(ids.ptr(), static_cast<Py_ssize_t>(i), item_id.ptr());
    }
    return s.record.in_flight(ids);
}

// The statement in flight has ended in an error: its ids are in doubt
// unless stored before, and the error stays pending. Always false.
bool end_in_doubt(Store &s, const std::vector<const Entry *> &entries) {
    bool doubtful = in_doubt(s);
    py::keeping_error([&] {
        for (const Entry *entry : entries) {
            Handle item_id = param(*entry, 0);
            if (doubtful && !entry->present && !s.record.was_stored(item_id) &&
                !s.record.doubtful(item_id))
                return false;
        }
        return mark_in_flight(s, {}) && s.record.publish();
    });
    return false;
}

bool print_duplicate(Store &s, const Entry &entry) {
    return s.quiet || py::print({duplicate_label, param(entry, 0)});
}

// One item's own insert, as parse_items sends it, with its line.
bool store_alone(Store &s, const Entry &entry) {
    if (!mark_in_flight(s, {&entry})) return false;
    if (!any_non_finite(entry.params)) s.record.count_statement();
    Outcome outcome = insert_one(s.module, s.self, s.cursor, entry.params);
    if (outcome.verdict == Verdict::raised) return end_in_doubt(s, {&entry});
    if (!mark_in_flight(s, {})) return false;
    Handle item_id = param(entry, 0);
    switch (outcome.verdict) {
        case Verdict::stored:
            s.verified = true;
            if (!s.record.stored(item_id)) return false;
            break;
        case Verdict::duplicate:
            s.verified = true;
            if (!s.record.duplicate(item_id)) return false;
            if (!s.record.publish()) return false;
            return print_duplicate(s, entry);
        default:
            if (!s.record.refused(item_id, outcome.reason)) return false;
            if (!s.record.publish()) return false;
            return s.quiet || py::print({outcome.shown});
    }
    return s.record.publish();
}

enum class Sent { done, refused, failed };

Ref insert_statement(const std::vector<const Entry *> &inserts) {
    std::string sql = insert_head;
    for (std::size_t i = 0; i < inserts.size(); ++i) {
        if (i) sql += ',';
        Handle row = inserts[i]->row;
        sql.append(PyBytes_AS_STRING(row.ptr()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(row.ptr())));
    }
    return Ref::steal(PyBytes_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
}

// The rows in one INSERT: done, refused by the client or the server (which
// applied none of them: the table is InnoDB, the statement one), or failed
// with the error pending and the rows in doubt where that may be.
Sent send_batch(Store &s, const std::vector<const Entry *> &inserts) {
    Ref sql = insert_statement(inserts);
    if (!sql) return Sent::failed;
    if (!mark_in_flight(s, inserts)) return Sent::failed;
    s.record.count_statement();
    if (py::call_method(s.cursor, execute_key, {sql})) {
        if (!mark_in_flight(s, {})) return Sent::failed;
        return Sent::done;
    }
    if (in_doubt(s)) {
        end_in_doubt(s, inserts);
        return Sent::failed;
    }
    PyErr_Clear();
    if (!mark_in_flight(s, {})) return Sent::failed;
    return Sent::refused;
}

// The 1-based row the server named for the last refusal, 0 when it named
// none; -1 with an exception set for an error that is not the client's.
long failing_row(Store &s) {
    s.record.count_statement();
    Ref done = py::call_method(s.cursor, execute_key, {diagnostics_sql});
    if (done) {
        s.record.count_statement();
        done = py::call_method(s.cursor, execute_key, {failing_row_sql});
    }
    Ref row = done ? py::call_method(s.cursor, fetchone_key) : Ref();
    if (!row) {
        if (!client_failure(s)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) < 1) return 0;
    return static_cast<long>(as_long(PyTuple_GET_ITEM(row.ptr(), 0)));
}

using Run = std::vector<const Entry *>;

// The known duplicates of run[lo, hi): each printed once an insert has
// passed the server's checks, and sent as its own insert until then.
bool settle_known(Store &s, const Run &run, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
        const Entry &entry = *run[i];
        if (entry.kind != Kind::known) continue;
        if (!s.verified) {
            if (!store_alone(s, entry)) return false;
            continue;
        }
        if (!s.record.duplicate(param(entry, 0))) return false;
        if (!s.record.publish()) return false;
        if (!print_duplicate(s, entry)) return false;
    }
    return true;
}

// run[lo, hi): the inserts in one statement, then the known duplicates; a
// refused statement is sent again up to its failing row, that row alone,
// and the rest after it.
bool store_run(Store &s, const Run &run, std::size_t lo, std::size_t hi) {
    while (lo < hi) {
        Run inserts;
        std::vector<std::size_t> at;
        for (std::size_t i = lo; i < hi; ++i) {
            if (run[i]->kind != Kind::insert) continue;
            inserts.push_back(run[i]);
            at.push_back(i);
        }
        if (inserts.empty()) return settle_known(s, run, lo, hi);
        Sent sent = send_batch(s, inserts);
        if (sent == Sent::failed) return false;
        if (sent == Sent::done) {
            s.verified = true;
            for (const Entry *entry : inserts)
                if (!s.record.stored(param(*entry, 0))) return false;
            if (!s.record.publish()) return false;
            return settle_known(s, run, lo, hi);
        }
        long failing = failing_row(s);
        if (failing < 0) return false;
        bool named = failing >= 1 && static_cast<std::size_t>(failing) <= inserts.size();
        std::size_t j = at[named ? static_cast<std::size_t>(failing - 1) : 0];
        if (!store_run(s, run, lo, j)) return false;
        if (!store_alone(s, *run[j])) return false;
        lo = j + 1;
    }
    return true;
}

// The chunk in item order: runs of inserts and known duplicates, each run's
// inserts in one statement under the packet size, the other items alone
// between them.
bool store_planned(Store &s, const std::vector<Entry> &chunk) {
    Run run;
    Py_ssize_t size = insert_head_size;
    for (const Entry &entry : chunk) {
        bool overflows = entry.kind == Kind::insert &&
                         size + PyBytes_GET_SIZE(entry.row.ptr()) + 1 > s.facts.packet;
        if (entry.kind == Kind::alone || overflows) {
            if (!store_run(s, run, 0, run.size())) return false;
            run.clear();
            size = insert_head_size;
        }
        if (entry.kind == Kind::alone) {
            if (!store_alone(s, entry)) return false;
            continue;
        }
        run.push_back(&entry);
        if (entry.kind == Kind::insert) size += PyBytes_GET_SIZE(entry.row.ptr()) + 1;
    }
    return store_run(s, run, 0, run.size());
}

bool store_chunk(Store &s, std::vector<Entry> &chunk) {
    s.facts = Facts();
    if (has_exact(chunk)) {
        Ref rows = select_stored(s, chunk);
        if (!rows && PyErr_Occurred()) return false;
        StoredRows stored;
        if (rows) read_rows(s, rows, stored);
        // The rows are read from the list, which lives to the end of the plan.
        if (!plan(s, chunk, stored)) return false;
    }
    return store_planned(s, chunk);
}

// The chunk read before an item failed to read is stored first; its own
// error, should it fail, is the one raised, as it came first.
bool store_then_fail(Store &s, std::vector<Entry> &chunk) {
    py::PendingError reading;
    if (!store_chunk(s, chunk)) return false;
    reading.restore();
    return false;
}

bool store_all(Store &s, Handle it) {
    for (;;) {
        std::vector<Entry> chunk;
        Read read = read_chunk(it, chunk);
        if (read == Read::failed) return store_then_fail(s, chunk);
        if (!store_chunk(s, chunk)) return false;
        if (read == Read::end) return true;
    }
}

// The client's error classes the store tells apart.
bool client_classes(Store &s) {
    s.client_error = client_error(s.module);
    if (!s.client_error) return false;
    Ref client = py::lookup_global(s.module, mysqldb_key);
    if (!client) return false;
    s.operational = py::attr(client, operational_key);
    if (!s.operational) return false;
    s.interface = py::attr(client, interface_key);
    return bool(s.interface);
}

PyObject *store(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("items"), py::mut("quiet"), nullptr};
    PyObject *self, *items, *quiet = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO|O:store", kwlist, &self, &items, &quiet))
        return nullptr;
    int silent = PyObject_IsTrue(quiet);
    if (silent < 0) return nullptr;
    Record record;
    if (!Record::open(module, self, record)) return nullptr;
    Ref con, cursor, it;
    if (!open_cursor(self, items, con, cursor, it)) return nullptr;
    Store s{module, self, con, cursor, silent != 0, record, {}, {}, {}, {}};
    if (!client_classes(s)) return nullptr;
    if (!store_all(s, it)) {
        py::keeping_error([&] { return record.publish(); });
        return nullptr;
    }
    if (!py::call_method(cursor, close_key)) return nullptr;
    if (!record.publish()) return nullptr;
    return Ref::borrow(record.result()).release();
}

}  // namespace

constexpr auto store_doc =
    py::method_doc("store", "$module, ", "self, items, quiet=False",
                   "Store calendar items as parse_items does, in a few statements.\n"
                   "\n"
                   "Stores the same rows, prints the same lines in the same order and\n"
                   "raises the same exception as self.parse_items(items), through\n"
                   "self.con.cursor(). A month takes about two round trips: one SELECT\n"
                   "of the stored rows of its ids (with what decides a batch), then\n"
                   "multi-row INSERTs of the new rows under the server's\n"
                   "max_allowed_packet. Items a batch cannot store exactly go one\n"
                   "statement each, at their place: on a table that is not InnoDB or\n"
                   "has insert triggers, and for an id that is not an exact integer, a\n"
                   "value that is None, an id stored with other values or met twice. A\n"
                   "batch the server refuses is sent again up to its failing row, which\n"
                   "then goes alone with its own line or exception.\n"
                   "\n"
                   "quiet=True prints nothing. Returns a StoreResult, which is also\n"
                   "self.last_store from the moment the call starts, so that it can be\n"
                   "read when store raises: its in_doubt then lists the ids whose\n"
                   "insert was in flight (a lost connection, a signal's exception). A\n"
                   "connection lost during a batch leaves the whole batch in doubt.");
PyMethodDef store_def = py::method_def<store>(store_doc);

}  // namespace corvanta
