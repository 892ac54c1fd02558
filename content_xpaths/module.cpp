// quillery: the content-XPath pool. XPATH_DIC maps a source id to the
// expression(s) selecting an article body; XpathBox completes them with the
// text-node step on subscription.
#include <Python.h>

#include <cstring>

#include "pyprint.hpp"
#include "pyref.hpp"
#include "xpath_table.hpp"

// Raised by a host that starts the module as its main program.
extern "C" {
__attribute__((visibility("default"))) int quillery_is_main = 0;
}

namespace {

using pyref::Ref;
using pyref::mut;

// Interned names and suffixes, made once per process.
PyObject *s_xpath_dic, *s_getitem, *s_init, *s_slash_text, *s_text;

// XpathBox's own __getitem__ and the slot type() gave the class, so that
// subscription can skip the method call while that method is in place.
PyObject *g_getitem_method;
binaryfunc g_generic_subscript;

bool intern_names() {
    struct Name {
        PyObject **slot;
        const char *text;
    };
    const Name names[] = {{&s_xpath_dic, "xpath_dic"}, {&s_getitem, "__getitem__"},
                          {&s_init, "__init__"},       {&s_slash_text, "/text()"},
                          {&s_text, "text()"}};
    for (const Name &name : names)
        if (!*name.slot && !(*name.slot = PyString_InternFromString(name.text))) return false;
    return true;
}

// --- completion -----------------------------------------------------------

template <typename Char>
bool ends_in_two_slashes(const Char *s, Py_ssize_t n) {
    return n >= 2 && s[n - 1] == '/' && s[n - 2] == '/';
}

// A trailing "//" already is a descendant step: "text()" alone completes it,
// where "/text()" would make an expression no XPath engine accepts.
PyObject *suffix_for(PyObject *value) {
    bool twice = false;
    if (PyString_Check(value))
        twice = ends_in_two_slashes(PyString_AS_STRING(value), PyString_GET_SIZE(value));
    else if (PyUnicode_Check(value))
        twice = ends_in_two_slashes(PyUnicode_AS_UNICODE(value), PyUnicode_GET_SIZE(value));
    return twice ? s_text : s_slash_text;
}

// value + suffix, by the value's own "+" (plain concatenation for a str).
PyObject *complete(PyObject *value) {
    PyObject *suffix = suffix_for(value);
    if (!PyString_CheckExact(value)) return PyNumber_Add(value, suffix);
    Py_ssize_t n = PyString_GET_SIZE(value), k = PyString_GET_SIZE(suffix);
    PyObject *out = PyString_FromStringAndSize(nullptr, n + k);
    if (!out) return nullptr;
    std::memcpy(PyString_AS_STRING(out), PyString_AS_STRING(value), n);
    std::memcpy(PyString_AS_STRING(out) + n, PyString_AS_STRING(suffix), k);
    return out;
}

PyObject *complete_each(PyObject *iterable) {
    Ref it(PyObject_GetIter(iterable));
    Ref out(PyList_New(0));
    if (!it || !out) return nullptr;
    while (Ref element{PyIter_Next(it.get())}) {
        Ref done(complete(element.get()));
        if (!done || PyList_Append(out.get(), done.get()) != 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : out.release();
}

// A new list of completed elements; the stored list is left as it is.
PyObject *complete_list(PyObject *list) {
    // A subclass may iterate its own way.
    if (!PyList_CheckExact(list)) return complete_each(list);
    Ref out(PyList_New(0));
    if (!out) return nullptr;
    // Re-reads the size each time, as a list iterator does: an element's
    // "+" may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref element = Ref::borrow(PyList_GET_ITEM(list, i));
        Ref done(complete(element.get()));
        if (!done || PyList_Append(out.get(), done.get()) != 0) return nullptr;
    }
    return out.release();
}

// --- lookup ---------------------------------------------------------------

// A KeyError (of any subclass) means the table lacks the id: None.
PyObject *none_if_key_error() {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject *lookup(PyObject *self, PyObject *item) {
    Ref table(PyObject_GetAttr(self, s_xpath_dic));
    if (!table) return none_if_key_error();
    Ref value;
    if (PyDict_CheckExact(table.get())) {
        // An exact dict's subscription, without building the KeyError of a miss.
        value = Ref::borrow(_PyDict_GetItemWithError(table.get(), item));
        if (!value && !PyErr_Occurred()) Py_RETURN_NONE;
    } else {
        value = Ref(PyObject_GetItem(table.get(), item));
    }
    if (!value) return none_if_key_error();
    Ref done(PyList_Check(value.get()) ? complete_list(value.get()) : complete(value.get()));
    return done ? done.release() : none_if_key_error();
}

// --- XpathBox -------------------------------------------------------------

PyObject *box_getitem(PyObject *, PyObject *args, PyObject *kwargs) {
    // The interpreter's own calls come as a plain (self, item) pair.
    if (!kwargs && PyTuple_GET_SIZE(args) == 2)
        return lookup(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
    static char *kwlist[] = {mut("self"), mut("item"), nullptr};
    PyObject *self, *item;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__getitem__", kwlist, &self, &item))
        return nullptr;
    return lookup(self, item);
}

// The class's subscription slot: our lookup while XpathBox.__getitem__ is
// our method, else whatever a Python class would do.
PyObject *box_subscript(PyObject *self, PyObject *item) {
    if (_PyType_Lookup(Py_TYPE(self), s_getitem) == g_getitem_method) return lookup(self, item);
    return g_generic_subscript(self, item);
}

// A global of the module as a function body sees it: the module, then builtins.
PyObject *load_global(PyObject *globals, const char *name, const char *missing) {
    PyObject *value = PyDict_GetItemString(globals, name);  // borrowed
    if (!value) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) {
        PyErr_Format(PyExc_NameError, missing, name);
        return nullptr;
    }
    Py_INCREF(value);
    return value;
}

// state is (module globals, default table).
PyObject *box_init(PyObject *state, PyObject *args, PyObject *kwargs) {
    static char *kwlist[] = {mut("self"), mut("xpath_dic"), nullptr};
    PyObject *self, *table = PyTuple_GET_ITEM(state, 1);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:__init__", kwlist, &self, &table))
        return nullptr;
    if (PyObject_SetAttr(self, s_xpath_dic, table) != 0) return nullptr;
    Ref cls(load_global(PyTuple_GET_ITEM(state, 0), "XpathBox",
                        "global name '%.200s' is not defined"));
    if (!cls) return nullptr;
    Ref base(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type), cls.get(),
                                          self, nullptr));
    Ref base_init(base ? PyObject_GetAttr(base.get(), s_init) : nullptr);
    Ref result(base_init ? PyObject_CallObject(base_init.get(), nullptr) : nullptr);
    if (!result) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef init_def = {"__init__",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(box_init)),
                        METH_VARARGS | METH_KEYWORDS, nullptr};
PyMethodDef getitem_def = {"__getitem__",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(box_getitem)),
                           METH_VARARGS | METH_KEYWORDS, nullptr};

// A function that binds to any instance on attribute access, as a Python
// function in a class body does. Its class is object rather than none: an
// unbound method without a class crashes the interpreter when it is called
// straight from the class's __dict__.
PyObject *make_method(PyMethodDef *def, PyObject *state, PyObject *module_name) {
    Ref func(PyCFunction_NewEx(def, state, module_name));
    PyObject *any = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    return func ? PyMethod_New(func.get(), nullptr, any) : nullptr;
}

// type("XpathBox", (dict,), namespace) with the default table taken now.
PyObject *make_class(PyObject *globals) {
    Ref name(load_global(globals, "__name__", "name '%.200s' is not defined"));
    Ref table(load_global(globals, "XPATH_DIC", "name '%.200s' is not defined"));
    Ref state(name && table ? PyTuple_Pack(2, globals, table.get()) : nullptr);
    Ref init(state ? make_method(&init_def, state.get(), name.get()) : nullptr);
    Ref getitem(init ? make_method(&getitem_def, nullptr, name.get()) : nullptr);
    Ref ns(getitem ? PyDict_New() : nullptr);
    if (!ns || PyDict_SetItemString(ns.get(), "__module__", name.get()) != 0 ||
        PyDict_SetItem(ns.get(), s_init, init.get()) != 0 ||
        PyDict_SetItem(ns.get(), s_getitem, getitem.get()) != 0)
        return nullptr;
    Ref cls(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), mut("s(O)O"),
                                  "XpathBox", &PyDict_Type, ns.get()));
    if (!cls) return nullptr;
    PyMappingMethods *mapping = reinterpret_cast<PyTypeObject *>(cls.get())->tp_as_mapping;
    g_generic_subscript = mapping->mp_subscript;
    mapping->mp_subscript = box_subscript;
    Py_XSETREF(g_getitem_method, getitem.release());
    return cls.release();
}

// --- module ---------------------------------------------------------------

// Module-level code looks names up in the module, then in builtins.
PyObject *load_name(PyObject *globals, const char *name) {
    return load_global(globals, name, "name '%.200s' is not defined");
}

PyObject *call_time(PyObject *globals) {
    Ref time(load_name(globals, "time"));
    Ref now(time ? PyObject_GetAttrString(time.get(), "time") : nullptr);
    return now ? PyObject_CallObject(now.get(), nullptr) : nullptr;
}

// start_t = time.time(); a = XpathBox({"1": "87"}); print a["1"]
bool print_lookup(PyObject *globals) {
    Ref start(call_time(globals));
    if (!start || PyDict_SetItemString(globals, "start_t", start.get()) != 0) return false;
    Ref table(Py_BuildValue("{ss}", "1", "87"));
    Ref cls(table ? load_name(globals, "XpathBox") : nullptr);
    Ref box(cls ? PyObject_CallFunctionObjArgs(cls.get(), table.get(), nullptr) : nullptr);
    if (!box || PyDict_SetItemString(globals, "a", box.get()) != 0) return false;
    Ref a(load_name(globals, "a"));
    Ref key(a ? PyString_FromString("1") : nullptr);
    Ref found(key ? PyObject_GetItem(a.get(), key.get()) : nullptr);
    return found && pyprint::print({found.get()});
}

// print "use time: %s" % (time.time() - start_t)
bool print_elapsed(PyObject *globals) {
    Ref format(PyString_FromString("use time: %s"));
    Ref now(format ? call_time(globals) : nullptr);
    Ref start(now ? load_name(globals, "start_t") : nullptr);
    Ref elapsed(start ? PyNumber_Subtract(now.get(), start.get()) : nullptr);
    Ref line(elapsed ? PyString_Format(format.get(), elapsed.get()) : nullptr);
    return line && pyprint::print({line.get()});
}

// The block a module run as the main program ends with.
bool run_self_test(PyObject *globals) {
    return print_lookup(globals) && print_elapsed(globals);
}

// 1 when the module attribute __name__ is "__main__", -1 on an error.
int is_main(PyObject *globals) {
    Ref name(load_name(globals, "__name__"));
    Ref main(name ? PyString_FromString("__main__") : nullptr);
    return main ? PyObject_RichCompareBool(name.get(), main.get(), Py_EQ) : -1;
}

// "import NAME" as the statement does it, through builtins' __import__.
PyObject *import_module(PyObject *globals, const char *name) {
    Ref import = Ref::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "__import__"));
    if (!import) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return nullptr;
    }
    return PyObject_CallFunction(import.get(), mut("sOOOi"), name, globals, globals, Py_None, -1);
}

bool bind(PyObject *globals, const char *name, PyObject *owned) {
    Ref value(owned);
    return value && PyDict_SetItemString(globals, name, value.get()) == 0;
}

// The import sequence; false with the exception of the step that failed.
bool initialise(PyObject *module) {
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (!intern_names()) return false;
    if (quillery_is_main && !bind(globals, "__name__", PyString_FromString("__main__")))
        return false;
    if (!bind(globals, "time", import_module(globals, "time"))) return false;
    if (!bind(globals, "XPATH_DIC", xpath_table::build())) return false;
    if (!bind(globals, "XpathBox", make_class(globals))) return false;
    int main = is_main(globals);
    return main > 0 ? run_self_test(globals) : main == 0;
}

PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

// 2.7's PyMODINIT_FUNC leaves visibility alone, and the module is built hidden.
PyMODINIT_FUNC initquillery(void) __attribute__((visibility("default")));

PyMODINIT_FUNC initquillery(void) {
    PyObject *module =
        Py_InitModule4("quillery", no_functions, nullptr, nullptr, PYTHON_API_VERSION);
    if (!module) return;
    Ref keep = Ref::borrow(module);
    // Inside a package the module is registered under its dotted name.
    Ref created_as(PyObject_GetAttrString(module, "__name__"));
    if (!created_as) return;
    if (!initialise(module))
        pyref::forget_module(PyString_AsString(created_as.get()));
}
