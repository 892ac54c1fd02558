// pymain: starts a Python 2.7 extension module as the main program.
//
//   pymain PATH/TO/MODULE.so [args...]
//
// Embeds the interpreter, sets sys.argv, raises the library's exported
// <module>_is_main flag and calls init<module>, so the module's own driver
// runs as it would for a script.
#include <Python.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pyref.hpp"

namespace {

using pyref::Ref;

int usage(const std::string &why) {
    std::fprintf(stderr, "usage: pymain PATH/TO/MODULE.so [args...] (%s)\n", why.c_str());
    return 2;
}

// "dir/corvanta_d.so" -> "corvanta": the file name up to its first dot,
// without the suffix of a debug build.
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

// sys.argv is the library path and the remaining arguments; the library's
// folder goes first on sys.path, as a script's folder would.
bool prepare_sys(int argc, char **argv, const std::string &folder) {
    PySys_SetArgvEx(argc, argv, 0);
    PyObject *path = PySys_GetObject(pyref::mut("path"));  // borrowed
    Ref entry(PyString_FromString(folder.c_str()));
    return path && entry && PyList_Insert(path, 0, entry.get()) == 0;
}

int run_init(void (*init)()) {
    init();
    if (!PyErr_Occurred()) {
        Py_Finalize();
        return 0;
    }
    // Exits the process itself with the code of a SystemExit.
    PyErr_Print();
    Py_Finalize();
    return 1;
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
    auto init = reinterpret_cast<void (*)()>(dlsym(handle, ("init" + name).c_str()));
    if (!flag || !init) return usage(lib + " lacks " + name + "_is_main or init" + name);

    Py_SetProgramName(argv[0]);
    Py_Initialize();
    if (!prepare_sys(argc - 1, argv + 1, folder_of(lib))) {
        PyErr_Print();
        return 1;
    }
    *flag = 1;
    return run_init(init);
}
