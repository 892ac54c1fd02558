// CalendarSpider.parse_items: one row of finance_calendar_global per
// calendar item, a line printed for each insert the server refuses.
#include "spider.hpp"

#include "pyprint.hpp"

namespace corvanta {

namespace {

const char kInsert[] =
    "INSERT INTO finance_calendar_global (`id`, `timestamp`, `level`, `title`, `country`) "
    "VALUES (%s, %s, %s, %s, %s)";

Ref field(PyObject *item, const char *key) {
    Ref name(PyString_FromString(key));
    return name ? Ref(PyObject_GetItem(item, name.get())) : Ref();
}

// item[key].encode("utf8")
Ref utf8_field(PyObject *item, const char *key) {
    Ref value = field(item, key);
    Ref codec(PyString_FromString("utf8"));
    return value && codec ? call_method(value.get(), "encode", {codec.get()}) : Ref();
}

// The insert's parameters (id, public_date, 0, title, country), the item's
// fields read in the order id, country, public_date, title.
bool read_item(PyObject *item, Ref &item_id, Ref &params) {
    item_id = field(item, "id");
    Ref country = item_id ? utf8_field(item, "country") : Ref();
    Ref public_date = country ? field(item, "public_date") : Ref();
    Ref title = public_date ? utf8_field(item, "title") : Ref();
    Ref level(PyInt_FromLong(0));
    if (!title || !level) return false;
    params.reset(PyTuple_Pack(5, item_id.get(), public_date.get(), level.get(), title.get(),
                              country.get()));
    return bool(params);
}

bool insert(PyObject *cursor, PyObject *params) {
    Ref sql(PyString_FromString(kInsert));
    Ref execute = sql ? attr(cursor, "execute") : Ref();
    return execute && call(execute.get(), {sql.get(), params});
}

// The statement with the values in place, rendered as the client does
// before it sends one. A value the client refuses to render (a NaN, which
// is what made the insert fail) shows as its str(), so that the item is
// still reported and skipped rather than ending the month.
Ref rendered_statement(PyObject *self, PyObject *params, PyObject *refusal) {
    Ref con = attr(self, "con");
    Ref literals(PyTuple_New(PyTuple_GET_SIZE(params)));
    if (!con || !literals) return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(params); ++i) {
        PyObject *value = PyTuple_GET_ITEM(params, i);
        Ref literal = call_method(con.get(), "literal", {value});
        if (!literal && PyErr_ExceptionMatches(refusal)) {
            PyErr_Clear();
            literal.reset(PyObject_Str(value));
        }
        if (!literal) return Ref();
        PyTuple_SET_ITEM(literals.get(), i, literal.release());
    }
    Ref sql(PyString_FromString(kInsert));
    return sql ? Ref(PyString_Format(sql.get(), literals.get())) : Ref();
}

// The two refusals that skip an item. True when the pending exception was
// one of them and has been reported; otherwise false with an exception set.
bool report_refusal(PyObject *module, PyObject *self, PyObject *item_id, PyObject *params) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Ref type_ref(type), value_ref(value), tb_ref(tb);
    Ref integrity = global(module, "IntegrityError");
    if (!integrity) return false;
    if (PyErr_GivenExceptionMatches(type, integrity.get())) {
        Ref label(PyString_FromString("duplicate:"));
        return label && pyprint::print({label.get(), item_id});
    }
    Ref programming = global(module, "ProgrammingError");
    if (!programming) return false;
    if (PyErr_GivenExceptionMatches(type, programming.get())) {
        Ref statement = rendered_statement(self, params, programming.get());
        return statement && pyprint::print({statement.get()});
    }
    PyErr_Restore(type_ref.release(), value_ref.release(), tb_ref.release());
    return false;
}

// False with an exception set when the item ends the method.
bool store(PyObject *module, PyObject *self, PyObject *cursor, PyObject *item) {
    Ref item_id, params;
    if (!read_item(item, item_id, params)) return false;
    if (!insert(cursor, params.get()))
        return report_refusal(module, self, item_id.get(), params.get());
    // The client turns autocommit off; without this the row would be lost
    // with the connection.
    Ref con = attr(self, "con");
    return con && call_method(con.get(), "commit");
}

PyObject *parse_items(PyObject *module, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {pyref::mut("self"), pyref::mut("items"), nullptr};
    PyObject *self, *items;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:parse_items", kwlist, &self, &items))
        return nullptr;
    Ref con = attr(self, "con");
    Ref cursor = con ? call_method(con.get(), "cursor") : Ref();
    Ref it = cursor ? Ref(PyObject_GetIter(items)) : Ref();
    if (!it) return nullptr;
    while (Ref item{PyIter_Next(it.get())})
        if (!store(module, self, cursor.get(), item.get())) return nullptr;
    if (PyErr_Occurred() || !call_method(cursor.get(), "close")) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef parse_items_def = method_def<parse_items>("parse_items");

}  // namespace corvanta
