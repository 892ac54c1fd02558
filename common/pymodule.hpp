// Module start-up shared by both libraries: the exported entry point and
// main-module flag, and the frame every initialisation runs in.
#ifndef PYMODULE_HPP
#define PYMODULE_HPP

#include "pycall.hpp"

#define PYMODULE_EXPORT __attribute__((visibility("default")))

// PYMODULE_ENTRY(name, build, driver) defines the library's entry point
// (init<name> on 2, PyInit_<name> on 3) and the flag <name>_is_main, which
// only a host that starts the module as its main program sets.
#if PY_MAJOR_VERSION >= 3
#define PYMODULE_ENTRY(name, build, driver)                     \
    extern "C" {                                                \
    PYMODULE_EXPORT int name##_is_main = 0;                     \
    PYMODULE_EXPORT PyObject *PyInit_##name(void) {             \
        return py::start(#name, name##_is_main, build, driver); \
    }                                                           \
    }
#else
#define PYMODULE_ENTRY(name, build, driver)                                                    \
    extern "C" {                                                                               \
    PYMODULE_EXPORT int name##_is_main = 0;                                                    \
    PYMODULE_EXPORT void init##name(void) { py::start(#name, name##_is_main, build, driver); } \
    }
#endif

namespace py {

// What a library's start-up runs: false with an exception set.
using Step = bool (*)(Handle module);

inline const Name name_key{"__name__"};
inline const Name main_name{"__main__"};

// 1 when the module's __name__ is "__main__", 0 when not, -1 on an error.
inline int is_main(Handle module) {
    Ref name = lookup_global(module, name_key);
    if (!name) return -1;
    return equal(name, main_name);
}

// The steps of an initialisation: __name__ from the main-module flag, the
// library's own build, then its driver when __name__ is "__main__".
inline bool run_steps(Handle module, int is_main_flag, Step build, Step driver) {
    if (is_main_flag && !bind(module, name_key, main_name)) return false;
    if (!build(module)) return false;
    int main = is_main(module);
    if (main < 0) return false;
    return main == 0 || driver(module);
}

// The library's one module: no functions of its own, no docstring. Static,
// as Python 3 keeps a pointer to it for the life of the process.
inline PyModuleDef &definition(const char *name) {
    static PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};
    static PyModuleDef def = {
        PyModuleDef_HEAD_INIT, name, nullptr, -1, no_functions, nullptr, nullptr, nullptr, nullptr};
    return def;
}

#if PY_MAJOR_VERSION >= 3
// Python 3 registers the module only after a successful init, so a failure
// needs no clean-up.
inline PyObject *start(const char *name, int is_main_flag, Step build, Step driver) {
    if (!Name::make_all()) return nullptr;
    Ref module = Ref::steal(PyModule_Create(&definition(name)));
    if (!module) return nullptr;
    if (!run_steps(module, is_main_flag, build, driver)) return nullptr;
    return module.release();
}
#else
// A failed initialisation leaves the half-built module in sys.modules, where
// the next import would find it; drop it so every import fails alike. Keeps
// the pending exception.
inline void forget_module(Handle name) {
    keeping_error([&] { return PyDict_DelItem(PyImport_GetModuleDict(), name) == 0; });
}

inline PyObject *start(const char *name, int is_main_flag, Step build, Step driver) {
    if (!Name::make_all()) return nullptr;
    PyObject *module = PyModule_Create(&definition(name));  // borrowed: sys.modules holds it
    if (!module) return nullptr;
    // The name it was registered under (dotted inside a package); __name__
    // may be rebound by the steps.
    Ref registered = Ref::borrow(PyDict_GetItem(PyModule_GetDict(module), name_key));
    if (run_steps(module, is_main_flag, build, driver)) return module;
    if (registered) forget_module(registered);
    return nullptr;
}
#endif

}  // namespace py

#endif
