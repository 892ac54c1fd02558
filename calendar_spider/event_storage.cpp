// CalendarSpider.parse_items: one row of finance_calendar_global per
// calendar item, a line printed for each insert the server refuses; and the
// one-item insert that the batched store falls back on.
#include "storage.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "pyprint.hpp"

namespace corvanta {

namespace {

// The item's keys, and the names of the methods and exception classes used.
const Name id_key{"id"};
const Name country_key{"country"};
const Name public_date_key{"public_date"};
const Name title_key{"title"};
const Name encode_key{"encode"};
const Name utf8{"utf8"};
const Name literal_key{"literal"};
const Name args_key{"args"};
const Name integrity_key{"IntegrityError"};
const Name programming_key{"ProgrammingError"};
#if PY_MAJOR_VERSION >= 3
const Name encoding_key{"encoding"};
const Name decode_key{"decode"};
#endif

// The level column of every row: the replies carry no ranking the spider
// keeps, so every event is stored at the same one.
constexpr long stored_level = 0;

// item[key].encode("utf8")
Ref utf8_field(Handle item, Handle key) {
    Ref value = py::item(item, key);
    if (!value) return {};
    return py::call_method(value, encode_key, {utf8});
}

}  // namespace

static_assert(column_count == 5, "read_item makes one parameter a column");

Ref read_item(Handle item) {
    Ref item_id = py::item(item, id_key);
    if (!item_id) return {};
    Ref country = utf8_field(item, country_key);
    if (!country) return {};
    Ref public_date = py::item(item, public_date_key);
    if (!public_date) return {};
    Ref title = utf8_field(item, title_key);
    if (!title) return {};
    Ref level = py::integer(stored_level);
    if (!level) return {};
    return py::tuple({item_id, public_date, level, title, country});
}

// NaN or an infinity: the client cannot write it as a number (-inf would
// reach the server as a column name).
bool non_finite(Handle value) {
    return PyFloat_Check(value) && !std::isfinite(PyFloat_AS_DOUBLE(value.ptr()));
}

bool any_non_finite(Handle params) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params.ptr()); ++i)
        if (non_finite(PyTuple_GET_ITEM(params.ptr(), i))) return true;
    return false;
}

namespace {

// The client's literal of a value as text: on 3 it is bytes in the
// connection's encoding.
Ref literal_text(Handle con, Handle value) {
    Ref literal = py::call_method(con, literal_key, {value});
#if PY_MAJOR_VERSION >= 3
    if (!literal || !PyBytes_Check(literal.ptr())) return literal;
    Ref encoding = py::attr(con, encoding_key);
    if (!encoding) return {};
    return py::call_method(literal, decode_key, {encoding});
#else
    return literal;
#endif
}

// A value as the printed statement shows it. One that the client cannot or
// will not render (a NaN, which is also what refused the insert, or one
// whose literal() raises the class unrenderable) shows as its str(), so that
// the item is still reported and skipped rather than ending the month.
Ref shown_value(Handle con, Handle value, Handle unrenderable) {
    if (non_finite(value)) return Ref::steal(PyObject_Str(value));
    Ref literal = literal_text(con, value);
    if (literal || !PyErr_ExceptionMatches(unrenderable)) return literal;
    PyErr_Clear();
    return Ref::steal(PyObject_Str(value));
}

// The statement with the values in place, rendered as the client does
// before it sends one.
Ref rendered_statement(Handle self, Handle params, Handle unrenderable) {
    Ref con = py::attr(self, con_key);
    if (!con) return {};
    Ref shown = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(params.ptr())));
    if (!shown) return {};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params.ptr()); ++i) {
        Ref text = shown_value(con, PyTuple_GET_ITEM(params.ptr(), i), unrenderable);
        if (!text) return {};
        PyTuple_SET_ITEM(shown.ptr(), i, text.release());
    }
    return Ref::steal(PyStr_Format(insert_sql, shown.ptr()));
}

// Why the client or the server refused a value it never sent.
const Name non_finite_reason{"ValueError: a value that is not a finite number"};

// A refusal: the item's statement as printed, and why.
Outcome refusal(Handle self, Handle params, Handle unrenderable, Handle reason) {
    Ref shown = rendered_statement(self, params, unrenderable);
    if (!shown) return {Verdict::raised, {}, {}};
    return {Verdict::refused, std::move(shown), Ref::borrow(reason)};
}

// An IntegrityError: a duplicate key is reported by the item's id, and so
// is one without a number, which cannot be told from a duplicate; any
// other number (a foreign key, a column that must not be NULL, a CHECK)
// refuses the item's statement: no row with that id exists.
Outcome integrity_outcome(Handle module, Handle self, Handle params, Handle error) {
    long number = error_number(error);
    if (number == unreadable_error_number) return {Verdict::raised, {}, {}};
    if (duplicate_number(number)) return {Verdict::duplicate, {}, {}};
    Ref programming = py::lookup_global(module, programming_key);
    if (!programming) return {Verdict::raised, {}, {}};
    Ref reason = error_text(error);
    if (!reason) return {Verdict::raised, {}, {}};
    return refusal(self, params, programming, reason);
}

// The refusals that skip an item: a duplicate, or a statement the server or
// client will not take (not for a missing table, which no item can mend).
// Any other error is put back and ends the store.
Outcome refusal_outcome(Handle module, Handle self, Handle params) {
    py::PendingError error;
    Ref integrity = py::lookup_global(module, integrity_key);
    if (!integrity) return {Verdict::raised, {}, {}};
    if (error.matches(integrity)) return integrity_outcome(module, self, params, error.value());
    Ref programming = py::lookup_global(module, programming_key);
    if (!programming) return {Verdict::raised, {}, {}};
    if (!error.matches(programming)) {
        error.restore();
        return {Verdict::raised, {}, {}};
    }
    long number = error_number(error.value());
    if (number == unreadable_error_number) return {Verdict::raised, {}, {}};
    if (number == no_such_table) {
        error.restore();
        return {Verdict::raised, {}, {}};
    }
    Ref reason = error_text(error.value());
    if (!reason) return {Verdict::raised, {}, {}};
    return refusal(self, params, programming, reason);
}

// False with an exception set when the item ends the method.
bool store_item(Handle module, Handle self, Handle cursor, Handle item) {
    Ref params = read_item(item);
    if (!params) return false;
    Outcome outcome = insert_one(module, self, cursor, params);
    if (outcome.verdict == Verdict::raised) return false;
    return print_outcome(outcome, PyTuple_GET_ITEM(params.ptr(), 0));
}

PyObject *parse_items(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), py::mut("items"), nullptr};
    PyObject *self, *items;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:parse_items", kwlist, &self, &items))
        return nullptr;
    Ref con, cursor, it;
    if (!open_cursor(self, items, con, cursor, it)) return nullptr;
    bool checked = false;  // the connection's character set, before the first insert
    while (Ref item = py::next(it)) {
        if (!checked && !check_charset(module, con, cursor)) return nullptr;
        checked = true;
        if (!store_item(module, self, cursor, item)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    if (!py::call_method(cursor, close_key)) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

bool print_outcome(const Outcome &outcome, Handle item_id) {
    if (outcome.verdict == Verdict::duplicate) return py::print({duplicate_label, item_id});
    if (outcome.verdict == Verdict::refused) return py::print({outcome.shown});
    return true;
}

long error_number(Handle error) {
    Ref args = py::attr(error, args_key);
    if (!args) return unreadable_error_number;
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return no_error_number;
    PyObject *first = PyTuple_GET_ITEM(args.ptr(), 0);  // borrowed
    if (!PyInt_Check(first) && !PyLong_Check(first)) return no_error_number;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(first, &overflow);
    if (value == -1 && PyErr_Occurred()) return unreadable_error_number;
    if (overflow || value < 0 || value > beyond_error_numbers) return beyond_error_numbers;
    return value;
}

long error_number_of(Handle error) {
    long number = error_number(error);
    if (number != unreadable_error_number) return number;
    PyErr_Clear();
    return no_error_number;
}

bool open_cursor(Handle self, Handle items, Ref &con, Ref &cursor, Ref &it) {
    con = py::attr(self, con_key);
    if (!con) return false;
    cursor = py::call_method(con, cursor_key);
    if (!cursor) return false;
    it = py::iter(items);
    return bool(it);
}

Outcome insert_one(Handle module, Handle self, Handle cursor, Handle params) {
    if (any_non_finite(params)) {
        Ref programming = py::lookup_global(module, programming_key);
        if (!programming) return {Verdict::raised, {}, {}};
        return refusal(self, params, programming, non_finite_reason);
    }
    // Committed by the server itself: the spider's connection runs in
    // autocommit mode.
    if (py::call_method(cursor, execute_key, {insert_sql, params}))
        return {Verdict::stored, {}, {}};
    return refusal_outcome(module, self, params);
}

namespace {

const Name character_set_name_key{"character_set_name"};
const Name fetchone_key{"fetchone"};
// A character set's name as bytes; utf8 and utf8mb3 are one set.
Ref charset_bytes(Handle name) {
    Ref text = Ref::borrow(name);
#if PY_MAJOR_VERSION >= 3
    if (PyUnicode_Check(name.ptr())) text = Ref::steal(PyUnicode_AsUTF8String(name.ptr()));
    if (!text) return {};
#endif
    if (!PyBytes_Check(text.ptr())) return Ref::steal(PyBytes_FromString(""));
    if (std::strcmp(PyBytes_AS_STRING(text.ptr()), "utf8") == 0)
        return Ref::steal(PyBytes_FromString("utf8mb3"));
    return text;
}

}  // namespace

bool charset_tracked(Handle module, Handle con, Handle server_charset) {
    Ref client_name = py::call_method(con, character_set_name_key);
    if (!client_name) return false;
    Ref client = charset_bytes(client_name), server = charset_bytes(server_charset);
    if (!client || !server) return false;
    int same = PyObject_RichCompareBool(client.ptr(), server.ptr(), Py_EQ);
    if (same != 0) return same > 0;
    Ref programming = py::lookup_global(module, programming_key);
    if (!programming) return false;
    Ref message = Ref::steal(
        PyStr_FromFormat("the server reads this connection's text as %s, the "
                         "client writes it as %s: a character set changed "
                         "where the client could not see it (SET NAMES with "
                         "session_track_system_variables off); nothing is "
                         "written through it",
                         PyBytes_AS_STRING(server.ptr()), PyBytes_AS_STRING(client.ptr())));
    if (!message) return false;
    PyErr_SetObject(programming.ptr(), message.ptr());
    return false;
}

bool check_charset(Handle module, Handle con, Handle cursor) {
    if (!py::call_method(cursor, execute_key, {charset_sql})) return false;
    Ref row = py::call_method(cursor, fetchone_key);
    if (!row) return false;
    Handle name = PyTuple_Check(row.ptr()) && PyTuple_GET_SIZE(row.ptr()) == 1
                      ? Handle(PyTuple_GET_ITEM(row.ptr(), 0))
                      : Handle(Py_None);
    return charset_tracked(module, con, name);
}

// A message that cannot be made (str() failing on 2.7's unicode args)
// leaves the class name alone: the reason must not end the store.
Ref error_text(Handle error) {
    const char *name = Py_TYPE(error.ptr())->tp_name;
    const char *dot = std::strrchr(name, '.');
    const char *short_name = dot ? dot + 1 : name;
    Ref message = Ref::steal(PyObject_Str(error));
    const char *text = message ? PyStr_AsString(message.ptr()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return py::str(short_name);
    }
    return Ref::steal(PyStr_FromFormat("%s: %s", short_name, text));
}

constexpr auto parse_items_doc =
    py::method_doc("parse_items", "$module, ", "self, items",
                   "Store calendar items as rows of finance_calendar_global.\n"
                   "\n"
                   "items is an iterable of mappings with the keys \"id\", \"country\",\n"
                   "\"public_date\" and \"title\". Each is inserted through one cursor of\n"
                   "self.con, which commits every statement itself. Returns None.\n"
                   "\n"
                   "Prints \"duplicate: <id>\" for an event already stored (an IntegrityError\n"
                   "for a duplicate key, 1062 or 1586, or one without an error number),\n"
                   "and the statement with its values for an insert that the client or\n"
                   "the server refuses (any other IntegrityError, such as a foreign key's\n"
                   "1452; a ProgrammingError; an id or public_date that is NaN or\n"
                   "infinite); such an item is skipped and the next one follows.\n"
                   "\n"
                   "Before the first insert it reads the server's @@character_set_client\n"
                   "and raises the client's ProgrammingError, nothing written, when it is\n"
                   "not the character set the client writes (a SET NAMES the client did\n"
                   "not see would let a title end its literal).\n"
                   "\n"
                   "Raises the client's ProgrammingError for a missing table (error 1146),\n"
                   "any other error of the client, KeyError for an item without one of its\n"
                   "keys, and the encoder's error for a title or country that cannot be\n"
                   "encoded to UTF-8.");
PyMethodDef parse_items_def = py::method_def<parse_items>(parse_items_doc);

}  // namespace corvanta
