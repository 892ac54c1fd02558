// What the two ways of storing a reply share (parse_items, one insert per
// item, in event_storage.cpp; store, in batches, in batch_storage.cpp): the
// server's error numbers and the one reader of them, the row's columns, the
// duplicate rule, an item read into the insert's parameters, one item
// inserted alone with its refusal told apart, the printer of its line, and
// the record of what a store did (StoreResult).
#ifndef CORVANTA_STORAGE_HPP
#define CORVANTA_STORAGE_HPP

#include "spider.hpp"

namespace corvanta {

// ---- the server's error numbers the stores tell apart ----

// A duplicate key, and the same naming the key.
constexpr long duplicate_entry = 1062;
constexpr long duplicate_entry_with_key = 1586;
// The SELECT errors that make a batch impossible: no table, no right to
// read it, no database. The items then go one statement each. A missing
// table also ends parse_items: no item of any reply can be stored.
constexpr long no_such_table = 1146;
constexpr long table_access_denied = 1142;
constexpr long column_access_denied = 1143;
constexpr long no_database_selected = 1046;
constexpr long unknown_database = 1049;
// A deadlock, and a Galera certification conflict, which the server reports
// the same way; the statement is rolled back whole.
constexpr long deadlock = 1213;
// The client's errors after which the server may or may not have applied
// the statement in flight: the connection lost during the query or at a
// system call, the connection killed. (2006, the server gone away, comes
// when the statement could not be sent.)
constexpr long lost_connection_numbers[] = {2013, 2055, 1927};

// What error_number reads from a client's exception besides a number: no
// number (no args, a first argument that is not an int), an int beyond
// any error number, or args that could not be read (the error pending).
constexpr long no_error_number = -1;
constexpr long unreadable_error_number = -2;
constexpr long beyond_error_numbers = 0x7fffffffL;

// args[0] of a client's exception, where it puts the server's or the
// client's error number: the one reader of an error's number.
long error_number(Handle error);
// The same, args that cannot be read taken as no number; leaves no
// exception.
long error_number_of(Handle error);

// The duplicate rule of both stores: an IntegrityError with this number
// (or none, which cannot be told from a duplicate) is a key already stored.
inline bool duplicate_number(long number) {
    return number == duplicate_entry || number == duplicate_entry_with_key ||
           number == no_error_number;
}

inline const Name cursor_key{"cursor"};
inline const Name execute_key{"execute"};
inline const Name duplicate_label{"duplicate:"};

// The row's columns, once: the insert of one item and of a batch name them
// in this order, and the parameters of an item are as many.
#define CORVANTA_COLUMNS "`id`, `timestamp`, `level`, `title`, `country`"
#define CORVANTA_INSERT_INTO "INSERT INTO finance_calendar_global (" CORVANTA_COLUMNS ") VALUES "

constexpr Py_ssize_t count_columns(const char *list) {
    Py_ssize_t count = 1;
    for (; *list; ++list)
        if (*list == ',') ++count;
    return count;
}
constexpr Py_ssize_t column_count = count_columns(CORVANTA_COLUMNS);

// The statement of one item, made once; the client puts the values in
// their place.
inline const Name insert_sql{CORVANTA_INSERT_INTO "(%s, %s, %s, %s, %s)"};

// The insert's parameters (id, public_date, level, title, country), the
// item's fields read in the order id, country, public_date, title.
Ref read_item(Handle item);

// con = self.con; cursor = con.cursor(); it = iter(items), in this order.
bool open_cursor(Handle self, Handle items, Ref &con, Ref &cursor, Ref &it);

// NaN or an infinity among the parameters: the client cannot write it.
bool any_non_finite(Handle params);

// What became of one item's insert.
enum class Verdict {
    stored,     // the row is in the table
    duplicate,  // refused for a key already stored
    refused,    // refused otherwise: shown holds its statement, reason why
    raised,     // an error that ends the store, left pending
};

struct Outcome {
    Verdict verdict;
    Ref shown;
    Ref reason;
};

// cursor.execute(<statement>, params) for one item, as parse_items sends
// it. A value the client cannot write is refused before anything reaches
// the server.
Outcome insert_one(Handle module, Handle self, Handle cursor, Handle params);

// The server's @@character_set_client (as text) against the character set
// the client escapes literals for: a SET NAMES the client did not see makes
// a multibyte character able to end a literal. False with the client's
// ProgrammingError set when they differ, or another error.
bool charset_tracked(Handle module, Handle con, Handle server_charset);

// The same, the server's character set read with one query (charset_sql)
// through cursor.
bool check_charset(Handle module, Handle con, Handle cursor);
inline const Name charset_sql{"SELECT CAST(@@character_set_client AS BINARY)"};

// The line parse_items prints for an item's outcome ("duplicate: <id>", or
// the refused statement), if any: the one printer of both stores.
bool print_outcome(const Outcome &outcome, Handle item_id);

// "Class: message" of an exception instance, for a refusal's reason.
Ref error_text(Handle error);

// The record of one store, held in a StoreResult instance that the caller
// sees as it fills: its lists are the instance's own, the counts written at
// each step (publish), so that it can be read when the store raises or from
// another thread while it runs.
class Record {
public:
    // A new StoreResult, bound as self.last_store. Null with an exception set.
    static bool open(Handle module, Handle self, Record &out);

    bool stored(Handle item_id) { return py::append(stored_ids_, item_id); }
    bool duplicate(Handle item_id) { return py::append(duplicate_ids_, item_id); }
    bool refused(Handle item_id, Handle reason);
    bool in_doubt(Handle item_id) { return py::append(in_doubt_, item_id); }
    bool was_stored(Handle item_id) const;
    // Before a statement: the ids it carries (an empty list after it).
    bool in_flight(Handle ids);
    void count_statement() { ++statements_; }
    // An item sent alone because no SELECT could be read; reason says why
    // (the first reason of the call is kept).
    bool one_by_one(Handle reason);
    // The counts and the list of ids in flight, written to the instance.
    bool publish();

    Handle result() const { return result_; }
    // The server's id of the connection's session, -1 when it does not tell.
    long long thread_id() const { return thread_id_; }

private:
    Ref result_, stored_ids_, duplicate_ids_, refusals_, in_doubt_;
    long statements_ = 0;
    long one_by_one_ = 0;
    bool one_by_one_told_ = false;
    long long thread_id_ = -1;
};

// Binds StoreResult in the module (store_result.cpp).
bool bind_store_result(Handle module);

// The class of the MySQL client's errors, MySQLdb.Error.
Ref client_error(Handle module);

}  // namespace corvanta

#endif
