// quillery: the content-XPath pool. XPATH_DIC maps a source id to the
// expression(s) selecting an article body; XpathBox completes them with the
// text-node step on subscription.
#include <Python.h>

#include "pydoc.hpp"
#include "pydriver.hpp"
#include "pymodule.hpp"
#include "pyprint.hpp"
#include "xpath_table.hpp"

namespace quillery {

namespace {

using py::Handle;
using py::Name;
using py::Ref;

// Attribute and key names, made once per process.
const Name xpath_dic_key{"xpath_dic"};
const Name getitem_key{"__getitem__"};
const Name init_key{"__init__"};
const Name table_key{"XPATH_DIC"};
const Name class_key{"XpathBox"};
const Name box_key{"a"};  // the self-test's box

// What a lookup appends: the text-node step, or only its node test after an
// expression that already ends in a descendant step "//".
const Name slash_text{"/text()"};
const Name bare_text{"text()"};

// ---- completion ----

// A trailing "//" already is a descendant step: "text()" alone completes it,
// where "/text()" would make an expression no XPath engine accepts. The
// suffix is borrowed, which is safe as Names live as long as the process.
Handle suffix_for(Handle value) {
    bool twice = false;
    if (PyBytes_Check(value)) {
        const char *s = PyBytes_AS_STRING(value.ptr());
        Py_ssize_t n = PyBytes_GET_SIZE(value.ptr());
        twice = n >= 2 && s[n - 1] == '/' && s[n - 2] == '/';
    } else if (PyUnicode_Check(value)) {
        Py_ssize_t n = py::unicode_length(value);
        twice = n >= 2 && py::unicode_char(value, n - 1) == '/' &&
                py::unicode_char(value, n - 2) == '/';
    }
    return twice ? bare_text : slash_text;
}

// value + suffix, by the value's own "+" (plain concatenation for a str).
Ref complete(Handle value) {
    Handle suffix = suffix_for(value);
    if (PyStr_CheckExact(value)) return Ref::steal(PyStr_Concat(value, suffix));
    return Ref::steal(PyNumber_Add(value, suffix));
}

Ref complete_each(Handle iterable) {
    Ref it = py::iter(iterable);
    if (!it) return {};
    Ref out = py::list();
    if (!out) return {};
    while (Ref element = py::next(it)) {
        Ref done = complete(element);
        if (!done) return {};
        if (!py::append(out, done)) return {};
    }
    if (PyErr_Occurred()) return {};
    return out;
}

// A new list of completed elements; the stored list is left as it is.
Ref complete_list(Handle list) {
    // A subclass may iterate its own way.
    if (!PyList_CheckExact(list)) return complete_each(list);
    Ref out = py::list();
    if (!out) return {};
    // Re-reads the size each time, as a list iterator does: an element's
    // "+" may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        Ref element = Ref::borrow(PyList_GET_ITEM(list.ptr(), i));
        Ref done = complete(element);
        if (!done) return {};
        if (!py::append(out, done)) return {};
    }
    return out;
}

// ---- lookup ----

// self.xpath_dic[item]; for an exact dict a miss is null with no exception,
// without building the KeyError.
Ref find(Handle self, Handle item) {
    Ref table = py::attr(self, xpath_dic_key);
    if (!table) return {};
    if (PyDict_CheckExact(table.ptr())) return Ref::borrow(py::dict_lookup(table.ptr(), item));
    return py::item(table, item);
}

// A missing id, or a KeyError (of any subclass) on the way: None.
PyObject *none_if_missing() {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject *lookup(PyObject *self, PyObject *item) {
    Ref value = find(self, item);
    if (!value) return none_if_missing();
    Ref done = PyList_Check(value.ptr()) ? complete_list(value) : complete(value);
    if (!done) return none_if_missing();
    return done.release();
}

// ---- XpathBox ----

PyObject *box_getitem(PyObject *, PyObject *args, PyObject *kwargs) {
    // The interpreter's own calls come as a plain (self, item) pair.
    if (!kwargs && PyTuple_GET_SIZE(args) == 2)
        return lookup(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
    static char *kwlist[] = {py::mut("self"), py::mut("item"), nullptr};
    PyObject *self, *item;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__getitem__", kwlist, &self, &item))
        return nullptr;
    return lookup(self, item);
}

// super(XpathBox, self).__init__(), XpathBox as the module has it now.
bool init_base(Handle module, Handle self) {
    Ref cls = py::lookup_global(module, class_key);
    if (!cls) return false;
    Ref base = py::call(reinterpret_cast<PyObject *>(&PySuper_Type), {cls, self});
    if (!base) return false;
    return bool(py::call_method(base, init_key));
}

// __init__'s state: a module object of its own whose attributes are the
// module and the default table. A module, since pydoc reads a C function
// bound to one as a plain function of the class that holds it, as it reads
// corvanta's methods; bound to anything else, as a method of that object's
// class ("from builtins.tuple").
const Name module_attr_key{"module"};

Ref init_state(Handle module, Handle table) {
    Ref state = Ref::steal(PyModule_New("XpathBox.__init__"));
    if (!state) return {};
    if (!py::set_attr(state, module_attr_key, module)) return {};
    if (!py::set_attr(state, xpath_dic_key, table)) return {};
    return state;
}

PyObject *box_init(PyObject *state, PyObject *args, PyObject *kwargs) {
    static char *kwlist[] = {py::mut("self"), py::mut("xpath_dic"), nullptr};
    PyObject *self, *given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:__init__", kwlist, &self, &given))
        return nullptr;
    Ref table = given ? Ref::borrow(given) : py::attr(state, xpath_dic_key);
    if (!table) return nullptr;
    if (!py::set_attr(self, xpath_dic_key, table)) return nullptr;
    Ref module = py::attr(state, module_attr_key);
    if (!module) return nullptr;
    if (!init_base(module, self)) return nullptr;
    Py_RETURN_NONE;
}

// The default table cannot be written in a signature line that inspect
// reads, so __init__ has the call line as plain text on both interpreters.
constexpr auto init_doc =
    py::call_line_doc("__init__", "self, xpath_dic=XPATH_DIC",
                      "Keep xpath_dic as self.xpath_dic, the table that subscription reads; by\n"
                      "default the XPATH_DIC that the module held when the class was made (a\n"
                      "later rebinding of the name does not change it).");
constexpr auto getitem_doc =
    py::method_doc("__getitem__", "", "self, item",
                   "box[item]: the XPath of source id item, completed for text nodes.\n"
                   "\n"
                   "Looks item up in self.xpath_dic and appends \"/text()\" to the\n"
                   "expression (only \"text()\" to one that ends in \"//\"); for a list\n"
                   "entry, returns a new list of completed expressions, the stored list\n"
                   "left as it is. Returns None for an id that the table lacks (or a\n"
                   "KeyError on the way). Other errors pass through: on Python 3 a bytes\n"
                   "entry raises TypeError.");
PyMethodDef init_def = py::method_def<box_init>(init_doc);
PyMethodDef getitem_def = py::method_def<box_getitem>(getitem_doc);

const Name class_doc{
    "XpathBox(xpath_dic=XPATH_DIC)\n"
    "\n"
    "A dict subclass that looks source ids up in a table of article-body\n"
    "XPath expressions: box[id] returns the id's expression, or list of\n"
    "expressions, completed with the text-node step, and None for an\n"
    "unknown id. The table is self.xpath_dic; the box's own items are not\n"
    "read by subscription."};

// Points the class's subscription straight at the lookup, past the method
// call. It holds only while the class's own __getitem__ is this one: setting
// or deleting XpathBox.__getitem__ gives the slot back to the interpreter,
// and a subclass, which finds __getitem__ as a method, starts with the
// interpreter's slot.
void take_subscript(Handle cls) {
    reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_as_mapping->mp_subscript = lookup;
}

// The namespace of XpathBox: __module__, __doc__, __init__ (its default
// table taken now), __getitem__.
Ref class_namespace(Handle module, Handle module_name, Handle getitem) {
    Ref table = py::lookup_global(module, table_key);
    if (!table) return {};
    Ref state = init_state(module, table);
    if (!state) return {};
    Ref init = py::instance_function(&init_def, state, module_name);
    if (!init) return {};
    Ref ns = py::class_body(module_name, class_doc);
    if (!ns) return {};
    if (!py::set_item(ns, init_key, init)) return {};
    if (!py::set_item(ns, getitem_key, getitem)) return {};
    return ns;
}

// XpathBox = type("XpathBox", (dict,), namespace)
bool bind_class(Handle module) {
    // __module__ is __name__, as a class statement takes it: "__main__" when
    // the module runs as the main program.
    Ref module_name = py::lookup_global(module, py::name_key);
    if (!module_name) return false;
    Ref getitem = py::instance_function(&getitem_def, nullptr, module_name);
    if (!getitem) return false;
    Ref ns = class_namespace(module, module_name, getitem);
    if (!ns) return false;
    Ref cls = py::new_class("XpathBox", reinterpret_cast<PyObject *>(&PyDict_Type), ns);
    if (!cls) return false;
    take_subscript(cls);
    return py::bind(module, class_key, cls);
}

// ---- module ----

// a = XpathBox({"1": "87"}); print a["1"]
bool print_lookup(Handle module) {
    Ref table = Ref::steal(Py_BuildValue("{ss}", "1", "87"));
    if (!table) return false;
    Ref cls = py::lookup_global(module, class_key);
    if (!cls) return false;
    Ref box = py::call(cls, {table});
    if (!box) return false;
    if (!py::bind(module, box_key, box)) return false;
    Ref a = py::lookup_global(module, box_key);
    if (!a) return false;
    Ref key = py::str("1");
    if (!key) return false;
    Ref found = py::item(a, key);
    if (!found) return false;
    return py::print({found});
}

// The block a module run as the main program ends with.
bool run_self_test(Handle module) {
    if (!py::bind_start_time(module)) return false;
    if (!print_lookup(module)) return false;
    return py::print_elapsed(module);
}

const Name module_doc{
    "The content-XPath pool of the news sources.\n"
    "\n"
    "XPATH_DIC maps a source id (a positive int) to the XPath expression,\n"
    "or list of expressions, that selects the article body on that\n"
    "source's pages, stored without the final text-node step.\n"
    "XpathBox looks ids up and completes the expressions with \"/text()\"."};

// The import sequence; false with the exception of the step that failed.
bool build(Handle module) {
    if (!py::bind(module, py::doc_key, module_doc)) return false;
    // import time
    Ref time = py::import(module, "time", Py_None);
    if (!time) return false;
    if (!py::bind(module, py::time_key, time)) return false;
    // XPATH_DIC = {...}
    Ref table = xpath_table::build();
    if (!table) return false;
    if (!py::bind(module, table_key, table)) return false;
    // class XpathBox(dict): ...
    return bind_class(module);
}

}  // namespace

}  // namespace quillery

PYMODULE_ENTRY(quillery, quillery::build, quillery::run_self_test)
