// pymain: starts an extension module as the main program.
//
//   pymain PATH/TO/MODULE.so [args...]
//
// Embeds the interpreter, sets sys.argv, sets the library's exported
// <module>_is_main flag and calls its entry point (init<module> on Python 2,
// PyInit_<module> on 3), so the module's own driver runs as it would for a
// script. Exit status: 0, 1 with the traceback when initialisation fails, a
// SystemExit's code as given, 2 for usage or load failures.
#include <Python.h>
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pycompat.hpp"

namespace {

using py::Ref;

#if PY_MAJOR_VERSION >= 3
using Entry = PyObject *(*)();
const char entry_prefix[] = "PyInit_";
#else
using Entry = void (*)();
const char entry_prefix[] = "init";
#endif

int usage(const std::string &why) {
    std::fprintf(stderr, "usage: pymain PATH/TO/MODULE.so [args...] (%s)\n", why.c_str());
    return 2;
}

// "dir/corvanta.cpython-311d-x86_64-linux-gnu.so", "dir/corvanta_d.so" ->
// "corvanta": the file name up to its first dot, without the suffix of a
// 2.7 debug build.
std::string module_name(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    std::string name = base.substr(0, base.find('.'));
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "_d") == 0)
        name.resize(name.size() - 2);
    return name;
}

std::string folder_of(const std::string &path) {
    char buf[PATH_MAX];
    std::string full = realpath(path.c_str(), buf) ? buf : path;
    std::size_t slash = full.find_last_of('/');
    return slash == std::string::npos ? "." : full.substr(0, slash);
}

#if PY_MAJOR_VERSION >= 3
// The interpreter configured as for a script: sys.argv from our arguments,
// nothing of them parsed as interpreter options.
bool start_interpreter(int argc, char **argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc - 1, argv + 1);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (!PyStatus_Exception(status)) return true;
    if (PyStatus_IsExit(status)) std::exit(status.exitcode);
    Py_ExitStatusException(status);  // prints the reason and exits
}

// A module is a new reference on 3; its init failed when it is null.
bool run_entry(Entry entry) {
    Ref module = Ref::steal(entry());
    return module && !PyErr_Occurred();
}

int finish(int code) { return Py_FinalizeEx() < 0 && code == 0 ? 120 : code; }
#else
bool start_interpreter(int argc, char **argv) {
    Py_SetProgramName(argv[0]);
    Py_Initialize();
    PySys_SetArgvEx(argc - 1, argv + 1, 0);
    return true;
}

bool run_entry(Entry entry) {
    entry();
    return !PyErr_Occurred();
}

int finish(int code) {
    Py_Finalize();
    return code;
}
#endif

// The library's folder goes first on sys.path, as a script's folder would.
// False with an exception set.
bool prepend_path(const std::string &folder) {
    PyObject *path = PySys_GetObject(py::mut("path"));  // borrowed
    if (!path) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.path");
        return false;
    }
    Ref entry = Ref::steal(PyStr_FromString(folder.c_str()));
    if (!entry) return false;
    return PyList_Insert(path, 0, entry.ptr()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage("no module given");
    const std::string lib = argv[1];
    const std::string name = module_name(lib);

    // dlopen searches the system's library folders for a bare file name;
    // the argument names a file, as for a script.
    const std::string file = lib.find('/') == std::string::npos ? "./" + lib : lib;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) return usage(dlerror());
    auto *flag = static_cast<int *>(dlsym(handle, (name + "_is_main").c_str()));
    auto entry = reinterpret_cast<Entry>(dlsym(handle, (entry_prefix + name).c_str()));
    if (!flag || !entry)
        return usage(lib + " lacks " + name + "_is_main or " + entry_prefix + name);

    if (!start_interpreter(argc, argv)) return 1;
    if (!prepend_path(folder_of(lib))) {
        PyErr_Print();
        return finish(1);
    }
    *flag = 1;
    if (run_entry(entry)) return finish(0);
    // Exits the process itself with the code of a SystemExit.
    PyErr_Print();
    return finish(1);
}
