"""Tables, keys and values that exercise every error path of an XpathBox lookup."""


class RaisingTable(object):
    def __init__(self, error):
        self.error = error

    def __getitem__(self, item):
        raise self.error("from the table")


class KeyErrorChild(KeyError):
    pass


class AwkwardKey(object):
    """Hashes like 1; comparing it raises."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash(1)

    def __eq__(self, other):
        raise self.error("compared")


class AddRaises(object):
    def __add__(self, other):
        raise KeyErrorChild("added")


class TaggedStr(str):
    def __add__(self, other):
        return ("tagged", str(self), other)


class Backwards(list):
    def __iter__(self):
        return iter(self[::-1])


class Missing(dict):
    def __missing__(self, key):
        return "//missing"


def box_subclasses(base):
    """Two subclasses of the class base (XpathBox): Plain adds nothing;
    Tagged builds over its own table and wraps every lookup."""
    class Plain(base):
        pass

    class Tagged(base):
        def __init__(self):
            super(Tagged, self).__init__({1: "//t"})

        def __getitem__(self, item):
            return ("tagged", super(Tagged, self).__getitem__(item))

    return Plain, Tagged
