// CalendarSpider.store: the rows, lines and exception of parse_items, in a
// few statements. One SELECT reads what decides a batch (the table's engine
// and insert triggers, a unique key on id alone, the server's packet size)
// with the stored rows of the items' ids; the new rows then go in multi-row
// INSERTs. Wherever a batch could differ from one insert per item, the item
// goes alone, at its place: a table that is not InnoDB or has insert
// triggers, an id that is not an exact integer, a None value, an id stored
// with other values, an id met twice; a stored item where a CHECK, a
// generated column or a converted character set runs before the key. A batch the server refuses is
// sent again up to its failing row, which then goes alone with its own line or exception; one that
// ends in a deadlock (a cluster's conflict) is raised. Duplicates found by the SELECT are trusted
// only once an insert of this store has reached the server's key check (a read-only server refuses
// every insert). A connection lost during a batch leaves the whole batch in doubt.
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
const Name integrity_key{"IntegrityError"};

// What the SELECT reads besides the rows: whether the table batches exactly
// (InnoDB, no insert trigger), whether a stored id is a duplicate (a unique
// key on id alone), whether nothing the server checks before that key
// depends on the item (no CHECK constraint, no generated column, no text
// converted from the connection's character set), and the character set
// the server reads the connection's text in.
// The stored row's columns, in the order of CORVANTA_COLUMNS, texts as
// their bytes.
#define STORED_COLUMNS \
    "f.`id`, f.`timestamp`, f.`level`, CAST(f.`title` AS BINARY), CAST(f.`country` AS BINARY)"
static_assert(count_columns(STORED_COLUMNS) == column_count, "a stored row has every column");
constexpr Py_ssize_t facts_count = 4;  // the columns before the stored row's

constexpr char select_head[] =
    "SELECT m.fit, m.keyed, m.trusted, CAST(@@character_set_client AS BINARY), " STORED_COLUMNS
    " FROM (SELECT "
    "(SELECT COUNT(*) FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = DATABASE() "
    "AND t.TABLE_NAME = 'finance_calendar_global' AND t.ENGINE = 'InnoDB') AND NOT EXISTS "
    "(SELECT 1 FROM information_schema.TRIGGERS g WHERE g.EVENT_OBJECT_SCHEMA = DATABASE() "
    "AND g.EVENT_OBJECT_TABLE = 'finance_calendar_global' AND g.EVENT_MANIPULATION = 'INSERT') "
    "AS fit, EXISTS (SELECT 1 FROM information_schema.STATISTICS s "
    "WHERE s.TABLE_SCHEMA = DATABASE() AND s.TABLE_NAME = 'finance_calendar_global' "
    "AND s.NON_UNIQUE = 0 AND s.COLUMN_NAME = 'id' AND s.SEQ_IN_INDEX = 1 AND NOT EXISTS "
    "(SELECT 1 FROM information_schema.STATISTICS o WHERE o.TABLE_SCHEMA = s.TABLE_SCHEMA "
    "AND o.TABLE_NAME = s.TABLE_NAME AND o.INDEX_NAME = s.INDEX_NAME AND o.SEQ_IN_INDEX = 2)) "
    "AS keyed, NOT EXISTS (SELECT 1 FROM information_schema.CHECK_CONSTRAINTS c "
    "WHERE c.CONSTRAINT_SCHEMA = DATABASE() AND c.TABLE_NAME = 'finance_calendar_global') "
    "AND NOT EXISTS (SELECT 1 FROM information_schema.COLUMNS k WHERE k.TABLE_SCHEMA = "
    "DATABASE() AND k.TABLE_NAME = 'finance_calendar_global' AND (k.IS_GENERATED <> 'NEVER' "
    "OR k.CHARACTER_SET_NAME <> @@character_set_client)) "
    "AND @@character_set_connection = @@character_set_client AS trusted) AS m "
    "LEFT JOIN finance_calendar_global AS f ON f.`id` IN (";

constexpr char insert_head[] = CORVANTA_INSERT_INTO;
constexpr Py_ssize_t insert_head_size = sizeof insert_head - 1;

// The failing row of a refused multi-row insert, in two statements: the
// client sends one statement per query.
const Name diagnostics_sql{"GET DIAGNOSTICS CONDITION 1 @corvanta_row = ROW_NUMBER"};
const Name failing_row_sql{"SELECT @corvanta_row"};

// The largest statement the session takes. A statement over it makes the
// server close the connection, so it is read before the first SELECT.
const Name packet_sql{"SELECT @@max_allowed_packet"};

// The ids a chunk of items holds at most, as text: what is read ahead of
// the inserts.
constexpr std::size_t chunk_budget = 1 << 20;
// The client library sends no statement over 16 MiB; the rest leaves room
// for the command byte.
constexpr Py_ssize_t client_packet = 16 << 20;
constexpr Py_ssize_t packet_margin = 16;

// The connection whose packet size was read last, told by its address and
// the server's id of its session (so that a new connection at the same
// address is not taken for it), and that size: a session's
// max_allowed_packet is fixed when it connects, so it is read once.
struct PacketCache {
    const void *con = nullptr;
    long long thread_id = -1;
    Py_ssize_t packet = 0;
} last_packet;

// An item's route: how the store sends it. Every item starts alone; plan
// sets the route once from the first SELECT (route_new for an id not
// stored, route_stored for one stored), and restudy sets it again through
// route_stored for an id that another writer stored since (the batch that
// met it was refused for its key). Nothing else changes it.
enum class Route {
    alone,      // its own insert, as parse_items sends it: an id that is not an
                // exact integer, a value a batch would write otherwise, an id
                // met twice, an id stored with other values, a stored row that
                // a check before the key could refuse, a table that does not
                // batch exactly, a row too long for any batch
    batch,      // a new id, in a multi-row INSERT with its neighbours
    duplicate,  // a stored row equal to the item: "duplicate: <id>" without an
                // insert, once an insert of this store has passed the key check
};

struct Entry;
using Run = std::vector<Entry *>;

// One item, its parameters read, with what the store found for it.
struct Entry {
    Ref params;
    Route route = Route::alone;
    bool exact = false;  // an exact integer id and values a batch writes as one insert would
    bool stored_before =
        false;         // its id was in the table when the store last read it: never in doubt
    long long id = 0;  // when exact
    Ref row;           // the literal "(...)" of an insert
};

struct Facts {
    bool fit = false;
    bool keyed = false;
    Py_ssize_t packet = 0;  // the largest statement to send
};

// One store's state: where it writes, what it prints, what it has learnt.
struct Store {
    Handle module, self, con, cursor;
    bool quiet;
    Record &record;
    Ref client_error;
    Ref operational, integrity;
    Facts facts;
    bool verified = false;       // an insert of this store has passed the server's checks
    Ref unbatched;               // why no batch is possible for this chunk, if so
    bool charset_known = false;  // the server's character set read and the client's
};

// ---- reading items ----

Handle param(const Entry &entry, Py_ssize_t i) { return PyTuple_GET_ITEM(entry.params.ptr(), i); }

bool exact_int(Handle value) { return PyInt_CheckExact(value) || PyLong_CheckExact(value); }

// Text the server may read as NULL (an empty string, under
// EMPTY_STRING_IS_NULL), which a batch turns into the column's default where
// a single insert fails.
bool text_never_null(Handle value) {
    return PyBytes_CheckExact(value) && PyBytes_GET_SIZE(value.ptr()) > 0;
}

// An id the key compares exactly and values that a multi-row insert writes
// as a single one would: a number for public_date (no None, which NOT NULL
// turns into a default in a batch, and nothing the client refuses), the two
// texts as the encoder made them.
bool fits_a_batch(Entry &entry) {
    Handle item_id = param(entry, 0), public_date = param(entry, 1);
    if (!exact_int(item_id)) return false;
    if (!exact_int(public_date) && !PyFloat_CheckExact(public_date)) return false;
    if (!text_never_null(param(entry, 3)) || !text_never_null(param(entry, 4))) return false;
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
    while (text < chunk_budget) {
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

// The SELECT's rows by id; each holds the stored values from index 2 on.
using StoredRows = std::unordered_map<long long, Handle>;
constexpr Py_ssize_t row_size = facts_count + column_count, stored_from = facts_count;

// The SELECTs of the chunk's ids, each under the statement size; none when
// not even one id fits.
std::vector<std::string> select_statements(const Run &entries, Py_ssize_t packet) {
    constexpr Py_ssize_t head = sizeof select_head - 1, longest_id = 21;
    std::vector<std::string> statements;
    if (packet < head + longest_id) return statements;
    std::unordered_set<long long> listed;
    std::string sql;
    for (const Entry *entry : entries) {
        if (!entry->exact || !listed.insert(entry->id).second) continue;
        std::string id = std::to_string(entry->id);
        if (!sql.empty() && static_cast<Py_ssize_t>(sql.size() + id.size() + 2) > packet) {
            statements.push_back(sql + ")");
            sql.clear();
        }
        sql += sql.empty() ? select_head : ",";
        sql += id;
    }
    if (!sql.empty()) statements.push_back(sql + ")");
    return statements;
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

// The facts from a first row, the stored rows by id from every row.
void read_rows(Facts &facts, Handle rows, bool first, StoredRows &stored) {
    Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Handle row = PyList_GET_ITEM(rows.ptr(), i);
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row.ptr()) != row_size) continue;
        if (first && i == 0) {
            facts.fit = as_long(PyTuple_GET_ITEM(row.ptr(), 0)) == 1;
            facts.keyed = as_long(PyTuple_GET_ITEM(row.ptr(), 1)) == 1 &&
                          as_long(PyTuple_GET_ITEM(row.ptr(), 2)) == 1;
        }
        Handle stored_id = PyTuple_GET_ITEM(row.ptr(), stored_from);
        if (exact_int(stored_id)) stored.emplace(as_long(stored_id), row);
    }
}

// Whether the error pending is one of the client's: the statement reached
// the server, or the client would not send it. Anything else (a signal's
// exception, memory running out) is left pending.
bool client_failure(Store &s) { return PyErr_ExceptionMatches(s.client_error.ptr()) != 0; }

// The rows of one statement as a list; null with the client's error or
// another pending.
Ref fetch_rows(Store &s, Handle sql) {
    s.record.count_statement();
    if (!py::call_method(s.cursor, execute_key, {sql})) return {};
    Ref rows = py::call_method(s.cursor, fetchall_key);
    if (!rows || PyList_Check(rows.ptr())) return rows;
    return Ref::steal(PySequence_List(rows.ptr()));
}

// The largest statement to send, 0 when the server does not tell; false
// with the exception pending.
bool statement_size(Store &s, Py_ssize_t &size) {
    Py_ssize_t packet = 0;
    long long session = s.record.thread_id();
    bool cached =
        session >= 0 && last_packet.con == s.con.ptr() && last_packet.thread_id == session;
    if (cached) {
        packet = last_packet.packet;
    } else {
        Ref rows = fetch_rows(s, packet_sql);
        if (!rows) return false;
        if (PyList_GET_SIZE(rows.ptr()) == 1 && PyTuple_Check(PyList_GET_ITEM(rows.ptr(), 0)))
            packet = static_cast<Py_ssize_t>(
                as_long(PyTuple_GET_ITEM(PyList_GET_ITEM(rows.ptr(), 0), 0)));
        last_packet = {s.con.ptr(), session, packet};
    }
    size = std::max<Py_ssize_t>(std::min(packet, client_packet) - packet_margin, 0);
    return true;
}

// The server's character set, from the SELECT's first row, is the one the
// client writes; false with the client's ProgrammingError set when not.
bool charset_of_rows(Store &s, Handle rows) {
    if (PyList_GET_SIZE(rows.ptr()) == 0) return true;
    Handle row = PyList_GET_ITEM(rows.ptr(), 0);
    if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row.ptr()) != row_size) return true;
    if (!charset_tracked(s.module, s.con, PyTuple_GET_ITEM(row.ptr(), 3))) return false;
    s.charset_known = true;
    return true;
}

// Before an insert: the character set read by a query of its own where no
// SELECT of this store read it (no id for one, or no batch possible).
bool charset_checked(Store &s) {
    if (s.charset_known) return true;
    s.record.count_statement();
    if (!check_charset(s.module, s.con, s.cursor)) return false;
    s.charset_known = true;
    return true;
}

// The SELECT's error pending makes any batch impossible: the items then go
// alone, as one insert per item would send them, and why is its text.
// False for any other error, left pending.
bool batch_impossible(Store &s, Ref &why) {
    static constexpr long causes[] = {no_such_table, table_access_denied, column_access_denied,
                                      no_database_selected, unknown_database};
    if (!client_failure(s)) return false;
    py::PendingError error;
    long number = error_number_of(error.value());
    if (std::find(std::begin(causes), std::end(causes), number) == std::end(causes)) {
        error.restore();
        return false;
    }
    why = error_text(error.value());
    return bool(why);
}

// The SELECTs' rows, each list kept in lists (the stored rows point into
// them), or none when no batch is possible (no table, no right to read it,
// no database, a packet too small for any SELECT): why then says so and
// the chunk goes alone. False with the exception pending: any other error
// of a SELECT ends the store as an insert's would, nothing written.
bool select_stored(Store &s, const Run &entries, Facts &facts, std::vector<Ref> &lists,
                   StoredRows &stored, Ref &why) {
    if (!statement_size(s, facts.packet)) return false;
    std::vector<std::string> statements = select_statements(entries, facts.packet);
    if (statements.empty()) {
        why = Ref::steal(PyStr_FromFormat("max_allowed_packet %zd holds no SELECT", facts.packet));
        return bool(why);
    }
    for (const std::string &text : statements) {
        Ref sql = py::str(text.c_str());
        if (!sql) return false;
        Ref rows = fetch_rows(s, sql);
        if (!rows) {
            if (!batch_impossible(s, why)) return false;
            facts = Facts();
            stored.clear();
            return true;
        }
        if (!charset_of_rows(s, rows)) return false;
        read_rows(facts, rows, lists.empty(), stored);
        lists.push_back(std::move(rows));
    }
    return true;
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
    for (Py_ssize_t i = 1; i < column_count; ++i)
        if (!same_value(PyTuple_GET_ITEM(row.ptr(), stored_from + i), param(entry, i)))
            return false;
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

// The route of an id found stored: a duplicate where the stored row proves
// it (a unique key on id alone, nothing checked before it that depends on
// the item, the same five values), alone otherwise.
void route_stored(const Facts &facts, Entry &entry, Handle row) {
    entry.stored_before = true;
    entry.route = facts.keyed && same_row(row, entry) ? Route::duplicate : Route::alone;
}

// The route of an id not stored: a batch, unless the client cannot render
// its row or the row is too long for any batch (one insert per item would
// send it alone). False with an exception set.
bool route_new(Store &s, Entry &entry) {
    entry.row = literal_row(s, entry);
    if (!entry.row) return !PyErr_Occurred();
    if (insert_head_size + PyBytes_GET_SIZE(entry.row.ptr()) < s.facts.packet)
        entry.route = Route::batch;
    return true;
}

// How each item of the chunk goes. False with an exception set.
bool plan(Store &s, std::vector<Entry> &chunk, const StoredRows &stored) {
    std::unordered_set<long long> seen;
    for (Entry &entry : chunk) {
        if (!entry.exact) continue;
        auto found = stored.find(entry.id);
        if (!seen.insert(entry.id).second) {
            entry.stored_before = true;  // by its first occurrence, or before
            continue;
        }
        if (!s.facts.fit) {
            entry.stored_before = found != stored.end();
            continue;
        }
        if (found != stored.end())
            route_stored(s.facts, entry, found->second);
        else if (!route_new(s, entry))
            return false;
    }
    return true;
}

// ---- statements ----

// The error pending leaves the statement in flight in doubt: not the
// client's refusal but a lost connection, or no error of the client's at all.
bool error_leaves_in_doubt(Store &s) {
    if (!client_failure(s)) return true;
    if (!PyErr_ExceptionMatches(s.operational.ptr())) return false;
    py::PendingError error;
    long number = error_number_of(error.value());
    error.restore();
    return std::find(std::begin(lost_connection_numbers), std::end(lost_connection_numbers),
                     number) != std::end(lost_connection_numbers);
}

// The ids of a statement in flight, for a reader of the result; an empty
// list once it has ended.
bool mark_in_flight(Store &s, const Run &entries) {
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
bool record_in_doubt(Store &s, const Run &entries) {
    bool in_doubt = error_leaves_in_doubt(s);
    py::keeping_error([&] {
        for (const Entry *entry : entries) {
            Handle item_id = param(*entry, 0);
            if (in_doubt && !entry->stored_before && !s.record.was_stored(item_id) &&
                !s.record.in_doubt(item_id))
                return false;
        }
        return mark_in_flight(s, {}) && s.record.publish();
    });
    return false;
}

bool print_duplicate(Store &s, const Entry &entry) {
    return s.quiet || print_outcome({Verdict::duplicate, {}, {}}, param(entry, 0));
}

// One item's own insert, as parse_items sends it, with its line.
bool store_alone(Store &s, Entry &entry) {
    if (!charset_checked(s)) return false;
    if (!mark_in_flight(s, {&entry})) return false;
    if (!any_non_finite(entry.params)) s.record.count_statement();
    Outcome outcome = insert_one(s.module, s.self, s.cursor, entry.params);
    if (outcome.verdict == Verdict::raised) return record_in_doubt(s, {&entry});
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
            return s.quiet || print_outcome(outcome, item_id);
    }
    return s.record.publish();
}

enum class Sent { done, duplicate, refused, failed };

// The client's error pending is a duplicate key, in either of its forms.
bool duplicate_key(Store &s) {
    py::PendingError error;
    bool duplicate = error.matches(s.integrity) && duplicate_number(error_number_of(error.value()));
    error.restore();
    return duplicate;
}

// The client's error pending is a deadlock or a cluster's certification
// conflict: the other writer's rows, not a refused row of the batch.
bool conflict(Store &s) {
    if (!PyErr_ExceptionMatches(s.operational.ptr())) return false;
    py::PendingError error;
    bool found = error_number_of(error.value()) == deadlock;
    error.restore();
    return found;
}

Ref insert_statement(const Run &inserts) {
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
// applied none of them: the table is InnoDB, the statement one), for a
// duplicate key or otherwise, or failed with the error pending and the rows
// in doubt where that may be.
Sent send_batch(Store &s, const Run &inserts) {
    if (!charset_checked(s)) return Sent::failed;
    Ref sql = insert_statement(inserts);
    if (!sql) return Sent::failed;
    if (!mark_in_flight(s, inserts)) return Sent::failed;
    s.record.count_statement();
    if (py::call_method(s.cursor, execute_key, {sql})) {
        if (!mark_in_flight(s, {})) return Sent::failed;
        return Sent::done;
    }
    if (error_leaves_in_doubt(s)) {
        record_in_doubt(s, inserts);
        return Sent::failed;
    }
    if (conflict(s)) {
        // InnoDB rolled the whole statement back: nothing of it is stored or
        // in doubt, and the caller retries the month.
        py::keeping_error([&] { return mark_in_flight(s, {}) && s.record.publish(); });
        return Sent::failed;
    }
    bool duplicate = duplicate_key(s);
    PyErr_Clear();
    if (!mark_in_flight(s, {})) return Sent::failed;
    return duplicate ? Sent::duplicate : Sent::refused;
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

// The duplicates routed in run[lo, hi): each printed once an insert has
// passed the server's checks, and sent as its own insert until then.
bool settle_duplicates(Store &s, const Run &run, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
        Entry &entry = *run[i];
        if (entry.route != Route::duplicate) continue;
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

// After a batch refused for a duplicate key, the rows of its items are read
// again: those another writer stored since the SELECT (another node of a
// cluster, racing) then go as duplicates, or alone where the stored row
// differs, rather than a refused batch each. 1 when some were found, 0 when
// none, -1 with an exception that is not the client's.
int restudy(Store &s, const Run &inserts) {
    Facts facts;
    std::vector<Ref> lists;
    StoredRows stored;
    Ref why;
    if (!select_stored(s, inserts, facts, lists, stored, why)) return -1;
    int found = 0;
    for (Entry *entry : inserts) {
        auto row = stored.find(entry->id);
        if (row == stored.end()) continue;
        route_stored(facts, *entry, row->second);
        found = 1;
    }
    return found;
}

std::size_t first_alone(const Run &run, std::size_t lo, std::size_t hi) {
    while (lo < hi && run[lo]->route != Route::alone) ++lo;
    return lo;
}

bool store_run(Store &s, const Run &run, std::size_t lo, std::size_t hi);

// The batch of run[lo, ...) refused by the server (at: the index in run of
// each of its rows), replayed: the rows before the one the server names go
// again (store_run), that row alone with its own line or exception. next is
// the index after it, where the caller goes on. False with an exception set.
bool replay_refused(Store &s, const Run &run, std::size_t lo, const std::vector<std::size_t> &at,
                    std::size_t &next) {
    long failing = failing_row(s);
    if (failing < 0) return false;
    bool named = failing >= 1 && static_cast<std::size_t>(failing) <= at.size();
    std::size_t j = at[named ? static_cast<std::size_t>(failing - 1) : 0];
    if (!store_run(s, run, lo, j)) return false;
    if (!store_alone(s, *run[j])) return false;
    next = j + 1;
    return true;
}

// run[lo, hi): the inserts in one statement, then the duplicates; a
// refused statement is replayed (replay_refused) and the rest follows. An
// item found stored since the plan goes alone at its place.
bool store_run(Store &s, const Run &run, std::size_t lo, std::size_t hi) {
    while (lo < hi) {
        std::size_t alone = first_alone(run, lo, hi);
        if (alone < hi) {
            if (!store_run(s, run, lo, alone)) return false;
            if (!store_alone(s, *run[alone])) return false;
            lo = alone + 1;
            continue;
        }
        Run inserts;
        std::vector<std::size_t> at;
        for (std::size_t i = lo; i < hi; ++i) {
            if (run[i]->route != Route::batch) continue;
            inserts.push_back(run[i]);
            at.push_back(i);
        }
        if (inserts.empty()) return settle_duplicates(s, run, lo, hi);
        Sent sent = send_batch(s, inserts);
        if (sent == Sent::failed) return false;
        if (sent == Sent::done) {
            s.verified = true;
            for (const Entry *entry : inserts)
                if (!s.record.stored(param(*entry, 0))) return false;
            if (!s.record.publish()) return false;
            return settle_duplicates(s, run, lo, hi);
        }
        if (sent == Sent::duplicate) {
            int found = restudy(s, inserts);
            if (found < 0) return false;
            if (found) continue;
        }
        if (!replay_refused(s, run, lo, at, lo)) return false;
    }
    return true;
}

// The chunk in item order: runs of batched items and duplicates, each run's
// inserts in one statement under the packet size, the other items alone
// between them.
bool store_planned(Store &s, std::vector<Entry> &chunk) {
    Run run;
    Py_ssize_t size = insert_head_size;
    for (Entry &entry : chunk) {
        bool overflows = entry.route == Route::batch &&
                         size + PyBytes_GET_SIZE(entry.row.ptr()) + 1 > s.facts.packet;
        if (entry.route == Route::alone || overflows) {
            if (!store_run(s, run, 0, run.size())) return false;
            run.clear();
            size = insert_head_size;
        }
        if (entry.route == Route::alone) {
            if (s.unbatched && entry.exact && !s.record.one_by_one(s.unbatched)) return false;
            if (!store_alone(s, entry)) return false;
            continue;
        }
        run.push_back(&entry);
        if (entry.route == Route::batch) size += PyBytes_GET_SIZE(entry.row.ptr()) + 1;
    }
    return store_run(s, run, 0, run.size());
}

bool store_chunk(Store &s, std::vector<Entry> &chunk) {
    s.facts = Facts();
    s.unbatched = Ref();
    if (has_exact(chunk)) {
        std::vector<Ref> lists;  // what stored points into, to the end of the plan
        StoredRows stored;
        Run entries;
        for (Entry &entry : chunk) entries.push_back(&entry);
        if (!select_stored(s, entries, s.facts, lists, stored, s.unbatched)) return false;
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
    s.integrity = py::lookup_global(s.module, integrity_key);
    return bool(s.integrity);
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
    Store s{module, self, con, cursor, silent != 0, record, {}, {}, {}, {}, false, {}, false};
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
                   "stored row is trusted as a duplicate only where nothing the server\n"
                   "checks before the key depends on the item (no CHECK constraint, no\n"
                   "generated column, text columns in the connection's character set).\n"
                   "A connection whose @@character_set_client is not the client's raises\n"
                   "the client's ProgrammingError before anything is written. Only a\n"
                   "SELECT no batch can pass (no table, no right, no database, a packet\n"
                   "too small) sends the items alone (StoreResult.one_by_one); any other\n"
                   "error of the SELECT is raised, nothing written. A\n"
                   "batch the server refuses is sent again up to its failing row, which\n"
                   "then goes alone with its own line or exception. A batch that ends\n"
                   "in a deadlock (1213, a cluster's certification conflict) is rolled\n"
                   "back whole and raised at once, none of its ids stored or in doubt.\n"
                   "\n"
                   "quiet=True prints nothing. Returns a StoreResult, which is also\n"
                   "self.last_store from the moment the call starts, so that it can be\n"
                   "read when store raises: its in_doubt then lists the ids whose\n"
                   "insert was in flight (a lost connection, a signal's exception). A\n"
                   "connection lost during a batch leaves the whole batch in doubt.");
PyMethodDef store_def = py::method_def<store>(store_doc);

}  // namespace corvanta
