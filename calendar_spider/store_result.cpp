// StoreResult, what one store did: the outcome of every item it decided,
// the ids left in doubt, and how many statements it took. The store fills
// it as it goes, so that a caller reads it when the store raises, or from
// another thread while it runs (self.last_store).
#include "storage.hpp"

namespace corvanta {

namespace {

const Name result_class_key{"StoreResult"};
const Name last_store_key{"last_store"};
const Name thread_id_key{"thread_id"};
const Name items_key{"items"};
const Name stored_key{"stored"};
const Name duplicates_key{"duplicates"};
const Name refused_key{"refused"};
const Name stored_ids_key{"stored_ids"};
const Name duplicate_ids_key{"duplicate_ids"};
const Name refusals_key{"refusals"};
const Name in_doubt_key{"in_doubt"};
const Name in_flight_key{"in_flight"};
const Name statements_key{"statements"};
const Name one_by_one_key{"one_by_one"};
const Name one_by_one_reason_key{"one_by_one_reason"};
const Name error_key{"Error"};
const Name repr_format{"StoreResult(items=%r, stored=%r, duplicates=%r, refused=%r, in_doubt=%r)"};

// PyList_GET_SIZE does not check its argument's type; Record::open lets only real lists through,
// which is what makes its use in publish valid.
Py_ssize_t length(Handle list) { return PyList_GET_SIZE(list.ptr()); }

// self.<name> = <new int>
bool set_count(Handle self, Handle name, Py_ssize_t value) {
    Ref number = Ref::steal(PyInt_FromSsize_t(value));
    if (!number) return false;
    return py::set_attr(self, name, number);
}

// Each call makes a fresh list, so no two results share one.
bool set_new_list(Handle self, Handle name) {
    Ref list = py::list();
    if (!list) return false;
    return py::set_attr(self, name, list);
}

PyObject *result_init(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), nullptr};
    PyObject *self;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:__init__", kwlist, &self)) return nullptr;
    for (const Name *name :
         {&items_key, &stored_key, &duplicates_key, &refused_key, &statements_key, &one_by_one_key})
        if (!set_count(self, *name, 0)) return nullptr;
    if (!py::set_attr(self, one_by_one_reason_key, Py_None)) return nullptr;
    for (const Name *name :
         {&stored_ids_key, &duplicate_ids_key, &refusals_key, &in_doubt_key, &in_flight_key})
        if (!set_new_list(self, *name)) return nullptr;
    if (!py::set_attr(self, thread_id_key, Py_None)) return nullptr;
    Py_RETURN_NONE;
}

// The values are read from the instance at the time of the call: the counts are those last
// published, while in_doubt is the live list. After one id is appended to stored_ids but before
// publish, this still shows stored=0.
PyObject *result_repr(PyObject *, PyObject *args, PyObject *kw) {
    static char *kwlist[] = {py::mut("self"), nullptr};
    PyObject *self;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:__repr__", kwlist, &self)) return nullptr;
    // The size and the order of the names below must match the five %r of repr_format.
    Ref fields = Ref::steal(PyTuple_New(5));
    if (!fields) return nullptr;
    Py_ssize_t i = 0;
    for (const Name *name :
         {&items_key, &stored_key, &duplicates_key, &refused_key, &in_doubt_key}) {
        Ref value = py::attr(self, *name);
        if (!value) return nullptr;
        // PyTuple_SET_ITEM takes over the reference, so release() gives it up; otherwise it would
        // be dropped twice.
        PyTuple_SET_ITEM(fields.ptr(), i++, value.release());
    }
    return PyStr_Format(repr_format, fields.ptr());
}

constexpr auto result_init_doc =
    py::method_doc("__init__", "$module, ", "self",
                   "An empty result: every count 0, every list empty, thread_id and\n"
                   "one_by_one_reason None.");
constexpr auto result_repr_doc =
    py::method_doc("__repr__", "$module, ", "self", "The counts and the ids in doubt.");
PyMethodDef result_init_def = py::method_def<result_init>(result_init_doc);
PyMethodDef result_repr_def = py::method_def<result_repr>(result_repr_doc);

const Name result_doc{
    "What one CalendarSpider.store (or collect) did.\n"
    "\n"
    "items, stored, duplicates, refused  counts of the items whose outcome\n"
    "    was decided: items == stored + duplicates + refused\n"
    "stored_ids     the ids inserted, in item order\n"
    "duplicate_ids  the ids refused as already stored (\"duplicate: <id>\")\n"
    "refusals       (id, reason) of every item refused otherwise; reason is\n"
    "               \"ClassName: message\"\n"
    "in_doubt       the ids whose insert was in flight when the store raised\n"
    "               (a lost connection, a signal's exception) and that were\n"
    "               not stored before: the server may or may not have\n"
    "               applied them\n"
    "in_flight      the ids of the statement being executed now (empty\n"
    "               between statements and after the store)\n"
    "statements     the statements sent, each one round trip\n"
    "one_by_one     the items sent one statement each because the store\n"
    "               could not read the table (no table, no right to read\n"
    "               it, no database, a packet too small for any SELECT)\n"
    "one_by_one_reason  why, \"ClassName: message\" of the SELECT's error\n"
    "               or the packet size; None when one_by_one is 0\n"
    "thread_id      the server's id of the connection used (None when the\n"
    "               connection does not tell it)\n"
    "\n"
    "The store fills it as it goes and binds it as self.last_store when it\n"
    "starts, so it can be read when the store raises."};

// con.thread_id(), or None for a connection that cannot tell.
Ref connection_id(Handle self) {
    // A self without its connection attribute is an error for the caller; only a failing
    // thread_id() call is turned into None.
    Ref con = py::attr(self, con_key);
    if (!con) return {};
    Ref id = py::call_method(con, thread_id_key);
    // Only subclasses of Exception are absorbed. KeyboardInterrupt and SystemExit stay pending and
    // come back as null, so an interrupt still stops the store.
    if (id || !PyErr_ExceptionMatches(PyExc_Exception)) return id;
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

}  // namespace

bool Record::open(Handle module, Handle self, Record &out) {
    // The class is looked up by name at each store, so a StoreResult rebound in the module is the
    // one used; hence the list check below.
    Ref cls = py::lookup_global(module, result_class_key);
    if (!cls) return false;
    Ref result = py::call(cls);
    if (!result) return false;
    Ref thread_id = connection_id(self);
    if (!thread_id) return false;
    if (!py::set_attr(result, thread_id_key, thread_id)) return false;
    if (PyInt_Check(thread_id.ptr()) || PyLong_Check(thread_id.ptr())) {
        out.thread_id_ = PyLong_AsLongLong(thread_id.ptr());
        if (PyErr_Occurred()) PyErr_Clear();
    }
    const struct {
        Ref *list;
        const Name *name;
    } lists[] = {{&out.stored_ids_, &stored_ids_key},
                 {&out.duplicate_ids_, &duplicate_ids_key},
                 {&out.refusals_, &refusals_key},
                 {&out.in_doubt_, &in_doubt_key}};
    // Record holds references to the very lists the instance has, so an append through it shows on
    // the instance at once, without publish.
    for (const auto &entry : lists) {
        *entry.list = py::attr(result, *entry.name);
        if (!*entry.list) return false;
        if (!PyList_Check(entry.list->ptr())) {
            PyErr_SetString(PyExc_TypeError, "StoreResult() made no lists");
            return false;
        }
    }
    // Bound only once everything above has succeeded: an earlier failure leaves the previous
    // self.last_store in place.
    if (!py::set_attr(self, last_store_key, result)) return false;
    out.result_ = std::move(result);
    return true;
}

bool Record::refused(Handle item_id, Handle reason) {
    Ref entry = py::tuple({item_id, reason});
    if (!entry) return false;
    return py::append(refusals_, entry);
}

bool Record::was_stored(Handle item_id) const {
    // Searches the list from the start by identity or ==, so the cost grows with the number of ids
    // stored, and 7 matches 7.0. An error gives -1, which the last line turns into false.
    int found = PySequence_Contains(stored_ids_.ptr(), item_id);
    if (found < 0) PyErr_Clear();  // an id that cannot be compared was not stored
    return found > 0;
}

bool Record::one_by_one(Handle reason) {
    ++one_by_one_;
    if (one_by_one_told_) return true;
    one_by_one_told_ = true;
    return py::set_attr(result_, one_by_one_reason_key, reason);
}

// Replaces the attribute at once, without waiting for publish; result_ must have been set by open.
bool Record::in_flight(Handle ids) { return py::set_attr(result_, in_flight_key, ids); }

bool Record::publish() {
    Py_ssize_t stored = length(stored_ids_), duplicates = length(duplicate_ids_),
               refused = length(refusals_);
    if (!set_count(result_, items_key, stored + duplicates + refused)) return false;
    if (!set_count(result_, stored_key, stored)) return false;
    if (!set_count(result_, duplicates_key, duplicates)) return false;
    if (!set_count(result_, refused_key, refused)) return false;
    if (!set_count(result_, one_by_one_key, one_by_one_)) return false;
    return set_count(result_, statements_key, statements_);
}

Ref client_error(Handle module) {
    // Resolved through the module's globals at each call, so MySQLdb must be bound there by then,
    // or a NameError is set.
    Ref client = py::lookup_global(module, mysqldb_key);
    if (!client) return {};
    return py::attr(client, error_key);
}

// class StoreResult(object): __init__, __repr__
bool bind_store_result(Handle module) {
    Ref module_name = py::str("corvanta");
    if (!module_name) return false;
    Ref ns = py::class_body(module_name, result_doc);
    if (!ns) return false;
    for (PyMethodDef *def : {&result_init_def, &result_repr_def}) {
        // The function object keeps a pointer to its PyMethodDef instead of copying it, so the
        // entries must have static storage.
        Ref entry = py::instance_function(def, module, module_name);
        if (!entry) return false;
        Ref key = py::interned(def->ml_name);
        if (!key) return false;
        if (!py::set_item(ns, key, entry)) return false;
    }
    Ref cls = py::new_class("StoreResult", reinterpret_cast<PyObject *>(&PyBaseObject_Type), ns);
    if (!cls) return false;
    // Must have run before the first Record::open, which finds the class under this same key.
    return py::bind(module, result_class_key, cls);
}

}  // namespace corvanta
