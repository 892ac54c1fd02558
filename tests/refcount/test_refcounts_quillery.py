"""quillery under the debug interpreter: every path of XpathBox and of the
import leaves the total reference count where it was."""
import ctypes
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
MODULE_DIR = os.path.abspath(os.environ.get("MODULE_DIR") or os.path.join(SOURCE_DIR, "build"))
sys.path[:0] = [MODULE_DIR, HERE, os.path.join(SOURCE_DIR, "tests", "support")]

import refcheck  # noqa: E402
from table_fixtures import (AddRaises, AwkwardKey, Backwards, KeyErrorChild,  # noqa: E402
                            Missing, RaisingTable, TaggedStr)
from refcheck import raises  # noqa: E402

N = 100

quillery = XpathBox = None


def setUpModule():
    global quillery, XpathBox
    if not hasattr(sys, "gettotalrefcount"):
        raise unittest.SkipTest("needs the debug interpreter")
    import quillery
    XpathBox = quillery.XpathBox


def expect(value, func, *args, **kwargs):
    """A scenario: func(*args, **kwargs) must return value."""
    def scenario():
        got = func(*args, **kwargs)
        if got != value:
            raise AssertionError("%r, not %r" % (got, value))
    return scenario


def without_attribute(error, owner, name, func, *args):
    """A scenario: with owner.name deleted, func(*args) raises error; restored after."""
    def scenario():
        saved = getattr(owner, name)
        delattr(owner, name)
        try:
            raises(error, func, *args)()
        finally:
            setattr(owner, name, saved)
    return scenario


class XpathBoxTest(unittest.TestCase):
    def test_lookups(self):
        box = XpathBox()
        get = lambda table, item: XpathBox(table)[item]
        listed = ["//a//", u"//b", TaggedStr("//c")]
        scenarios = [
            ("hit: string", expect("//div[@id='art_body']/p/text()", box.__getitem__, 1)),
            ("hit: list", lambda: box[19]),
            ("hit: empty value", expect("/text()", box.__getitem__, 7)),
            ("hit: value ending in //", expect("//div[@class='news']/div//text()",
                                               box.__getitem__, 55)),
            ("hit: long and bool ids", lambda: (box[1L], box[True], box[1.0])),
            ("hit: unicode values", lambda: (get({1: u"//p"}, 1), get({1: u"//p//"}, 1))),
            ("hit: str subclass value", lambda: get({1: TaggedStr("//p")}, 1)),
            ("hit: mixed list", lambda: get({1: listed}, 1)),
            ("hit: list subclass", lambda: get({1: Backwards(["//a", "//b"])}, 1)),
            ("hit: __missing__ table", lambda: get(Missing(), 3)),
            ("miss: default table", expect(None, box.__getitem__, 0)),
            ("miss: str id", expect(None, box.__getitem__, "1")),
            ("miss: empty table", expect(None, get, {}, 1)),
            ("miss: KeyError from the table", expect(None, get, RaisingTable(KeyError), 1)),
            ("miss: KeyError subclass table", expect(None, get, RaisingTable(KeyErrorChild), 1)),
            ("miss: key comparison KeyError", expect(None, get,
                                                     {AwkwardKey(KeyErrorChild): "//p"}, 1)),
            ("miss: completion KeyError", expect(None, get, {1: AddRaises()}, 1)),
            ("miss: KeyError mid-list", expect(None, get, {1: ["//a", AddRaises()]}, 1)),
            ("unhashable id: list", raises(TypeError, box.__getitem__, [1])),
            ("unhashable id: dict", raises(TypeError, get, {}, {})),
            ("bad table: tuple value", raises(TypeError, get, {1: (1,)}, 1)),
            ("bad table: None value", raises(TypeError, get, {1: None}, 1)),
            ("bad table: tuple in list", raises(TypeError, get, {1: ["//a", (1,)]}, 1)),
            ("bad table: not subscriptable", raises(TypeError, get, 5, 1)),
            ("bad table: ValueError", raises(ValueError, get, RaisingTable(ValueError), 1)),
            ("bad table: key comparison ValueError",
             raises(ValueError, get, {AwkwardKey(ValueError): "//p"}, 1)),
            ("bad table: xpath_dic missing",
             without_attribute(AttributeError, box, "xpath_dic", box.__getitem__, 1)),
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def test_construction_and_methods(self):
        table = {1: "//p"}
        box = XpathBox(table)

        class Plain(XpathBox):
            pass

        class Tagged(XpathBox):
            def __init__(self):
                super(Tagged, self).__init__({1: "//t"})

            def __getitem__(self, item):
                return ("tagged", super(Tagged, self).__getitem__(item))

        plain, tagged = Plain(), Tagged()
        scenarios = [
            ("XpathBox()", XpathBox),
            ("XpathBox(table)", lambda: XpathBox(table)),
            ("XpathBox(xpath_dic=table)", lambda: XpathBox(xpath_dic=table)),
            ("__init__ again", lambda: box.__init__(table)),
            ("XpathBox: too many arguments", raises(TypeError, XpathBox, {}, {})),
            ("XpathBox: unknown keyword", raises(TypeError, XpathBox, table={})),
            ("XpathBox: class name deleted",
             without_attribute(NameError, quillery, "XpathBox", XpathBox)),
            ("XpathBox: class name rebound", self.rebound_class),
            ("bound __getitem__", expect("//p/text()", box.__getitem__, 1)),
            ("__getitem__ by keyword", expect("//p/text()", lambda: box.__getitem__(item=1))),
            ("__getitem__ from the class", expect("//p/text()", XpathBox.__getitem__, box, 1)),
            ("__getitem__: no argument", raises(TypeError, box.__getitem__)),
            ("__getitem__: unknown keyword", raises(TypeError, lambda: box.__getitem__(key=1))),
            ("__getitem__: not an instance", raises(TypeError, XpathBox.__getitem__, 1, 1)),
            ("subclass: subscription", lambda: (plain[1], plain[0])),
            ("subclass: construction", Plain),
            ("subclass: overriding __getitem__", lambda: (tagged[1], tagged[0], Tagged())),
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def rebound_class(self):
        quillery.XpathBox = int
        try:
            raises(TypeError, XpathBox)()
        finally:
            quillery.XpathBox = XpathBox


class ImportTest(unittest.TestCase):
    def test_failed_import(self):
        # Only an import that never succeeded in the process runs the
        # module's initialisation, so each way of failing gets a child.
        breakers = [
            ("time missing", "sys.modules['time'] = None", "del sys.modules['time']",
             "ImportError"),
            ("time finder raising", """\
class NoTime(object):
    def find_module(self, name, path=None):
        if name == 'time':
            raise OSError('no clock')
# The helper's own imports brought time in already.
saved_time = sys.modules.pop('time')
sys.meta_path.append(NoTime())""", "sys.meta_path.pop(); sys.modules['time'] = saved_time",
             "OSError"),
        ]
        results = []
        for name, breaking, mending, error in breakers:
            source = refcheck.child_prelude(MODULE_DIR) + """
def attempt():
    try:
        import quillery
    except %(error)s:
        assert 'quillery' not in sys.modules
    else:
        raise AssertionError('imported')
%(breaking)s
results = refcheck.measure([(%(name)r, attempt)], %(n)d)
%(mending)s
import quillery
assert quillery.XpathBox()[1] == "//div[@id='art_body']/p/text()"
refcheck.report(results)
""" % dict(error=error, breaking=breaking, mending=mending, name="import: " + name, n=N)
            results += refcheck.run_child(self, source)
        refcheck.assert_flat(self, results)


class CheckTest(unittest.TestCase):
    def test_one_kept_reference_per_call_is_seen(self):
        kept, calls = object(), []

        def keep():
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
            calls.append(None)

        results = refcheck.measure([("leak", keep)], N)
        for _ in calls:
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(kept))
        # calls itself holds one more None per call.
        self.assertEqual(results, [("leak", 2 * N, 2 * 4 * N)])
        self.assertEqual(len(refcheck.faults(results)), 1)


if __name__ == "__main__":
    unittest.main()
