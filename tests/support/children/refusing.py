"""A finder for the child programs that make an import fail or go
elsewhere, in the finder protocol of Python 2 (find_module, load_module)
and of Python 3 (find_spec, exec_module) alike.

Finder(take) asks take(name) at each import that reaches it: None leaves
the name to the next finder; an exception raised refuses the import from
the finder itself; a function fill(module) loads a new module with it (an
exception from fill fails the import at loading). first(take) puts one
first on sys.meta_path, where it answers before the built-in finders.
"""
import sys
import types


class Finder(object):
    def __init__(self, take):
        self.take = take

    def find_module(self, name, path=None):  # Python 2
        fill = self.take(name)
        return None if fill is None else _Loader(fill)

    def find_spec(self, name, path=None, target=None):  # Python 3
        fill = self.take(name)
        if fill is None:
            return None
        import importlib.util
        return importlib.util.spec_from_loader(name, _Loader(fill))


class _Loader(object):
    def __init__(self, fill):
        self.fill = fill

    def load_module(self, name):  # Python 2
        module = sys.modules[name] = types.ModuleType(name)
        try:
            self.fill(module)
        except BaseException:
            del sys.modules[name]
            raise
        return module

    def create_module(self, spec):  # Python 3: the default module
        return None

    def exec_module(self, module):
        self.fill(module)


def first(take):
    """A Finder for take, first on sys.meta_path; returns it."""
    finder = Finder(take)
    sys.meta_path.insert(0, finder)
    return finder
