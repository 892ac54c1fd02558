"""quillery under the debug interpreter: every path of XpathBox and of the
import leaves the total reference count where it was."""
import ctypes
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "support")]
import refcheck  # noqa: E402
from refcheck import patched, raises, returns  # noqa: E402
from suite import DELETE, PY3, rebound, use_module_dir  # noqa: E402
from table_fixtures import (AddRaises, AwkwardKey, Backwards, KeyErrorChild,  # noqa: E402
                            Missing, RaisingTable, TaggedStr, box_subclasses)

N = 100
# Python 2's long; on 3 every int is one.
LONG_ONE = 1 if PY3 else long(1)  # noqa: F821
# A class attribute read from the class: on 2 an unbound method, which
# checks its first argument; on 3 the plain function, which does not.
NOT_AN_INSTANCE = AttributeError if PY3 else TypeError

quillery = XpathBox = None


def setUpModule():
    global quillery, XpathBox
    refcheck.skip_unless_debug()
    use_module_dir()
    import quillery
    refcheck.debug_builds(quillery)
    XpathBox = quillery.XpathBox


class XpathBoxTest(unittest.TestCase):
    def test_lookups(self):
        box = XpathBox()
        get = lambda table, item: XpathBox(table)[item]
        listed = ["//a//", u"//b", TaggedStr("//c")]
        scenarios = [
            ("hit: string", returns("//div[@id='art_body']/p/text()", box.__getitem__, 1)),
            ("hit: list", lambda: box[19]),
            ("hit: empty value", returns("/text()", box.__getitem__, 7)),
            ("hit: value ending in //", returns("//div[@class='news']/div//text()",
                                                box.__getitem__, 55)),
            ("hit: long and bool ids", lambda: (box[LONG_ONE], box[True], box[1.0])),
            ("hit: unicode values", lambda: (get({1: u"//p"}, 1), get({1: u"//p//"}, 1))),
            ("hit: str subclass value", lambda: get({1: TaggedStr("//p")}, 1)),
            ("hit: mixed list", lambda: get({1: listed}, 1)),
            ("hit: list subclass", lambda: get({1: Backwards(["//a", "//b"])}, 1)),
            ("hit: __missing__ table", lambda: get(Missing(), 3)),
            ("miss: default table", returns(None, box.__getitem__, 0)),
            ("miss: str id", returns(None, box.__getitem__, "1")),
            ("miss: empty table", returns(None, get, {}, 1)),
            ("miss: KeyError from the table", returns(None, get, RaisingTable(KeyError), 1)),
            ("miss: KeyError subclass table", returns(None, get, RaisingTable(KeyErrorChild), 1)),
            ("miss: key comparison KeyError", returns(None, get,
                                                      {AwkwardKey(KeyErrorChild): "//p"}, 1)),
            ("miss: completion KeyError", returns(None, get, {1: AddRaises()}, 1)),
            ("miss: KeyError mid-list", returns(None, get, {1: ["//a", AddRaises()]}, 1)),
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
             patched(box, raises(AttributeError, box.__getitem__, 1), xpath_dic=DELETE)),
        ]
        # Bytes are the native str on 2; on 3 they meet a str "/text()".
        if PY3:
            scenarios += [
                ("bad table: bytes value", raises(TypeError, get, {1: b"//p"}, 1)),
                ("bad table: bytes ending in //", raises(TypeError, get, {1: b"//p//"}, 1)),
                ("bad table: bytes in list", raises(TypeError, get, {1: ["//a", b"//b"]}, 1)),
            ]
        else:
            scenarios += [
                ("hit: bytes value", returns("//p/text()", get, {1: b"//p"}, 1)),
            ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def test_construction_and_methods(self):
        table = {1: "//p"}
        box = XpathBox(table)
        Plain, Tagged = box_subclasses(XpathBox)
        plain, tagged = Plain(), Tagged()
        scenarios = [
            ("XpathBox()", XpathBox),
            ("XpathBox(table)", lambda: XpathBox(table)),
            ("XpathBox(xpath_dic=table)", lambda: XpathBox(xpath_dic=table)),
            ("__init__ again", lambda: box.__init__(table)),
            ("XpathBox: too many arguments", raises(TypeError, XpathBox, {}, {})),
            ("XpathBox: unknown keyword", raises(TypeError, XpathBox, table={})),
            ("XpathBox: class name deleted",
             patched(quillery, raises(NameError, XpathBox), XpathBox=DELETE)),
            ("XpathBox: class name rebound", self.rebound_class),
            ("bound __getitem__", returns("//p/text()", box.__getitem__, 1)),
            ("__getitem__ by keyword", returns("//p/text()", lambda: box.__getitem__(item=1))),
            ("__getitem__ from the class", returns("//p/text()", XpathBox.__getitem__, box, 1)),
            ("__getitem__: no argument", raises(TypeError, box.__getitem__)),
            ("__getitem__: unknown keyword", raises(TypeError, lambda: box.__getitem__(key=1))),
            ("__getitem__: not an instance", raises(NOT_AN_INSTANCE, XpathBox.__getitem__, 1, 1)),
            ("subclass: subscription", lambda: (plain[1], plain[0])),
            ("subclass: construction", Plain),
            ("subclass: overriding __getitem__", lambda: (tagged[1], tagged[0], Tagged())),
        ]
        refcheck.assert_flat(self, refcheck.measure(scenarios, N))

    def rebound_class(self):
        with rebound(quillery, XpathBox=int):
            raises(TypeError, XpathBox)()


class ImportTest(unittest.TestCase):
    def test_failed_import(self):
        # time missing, its finder raising something other than ImportError,
        # and a replaced __import__ refusing it.
        results = []
        for way in ("missing", "oserror", "hook"):
            results += refcheck.run_child(self, "failed_import.py",
                                          ["quillery", way, "time", str(N)])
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

    def test_a_release_build_is_refused(self):
        # What a debug Python 3 would load without a word: a library of the
        # same name without the debug suffix.
        class Loaded(object):
            def __init__(self, name, folder):
                self.__name__ = name
                self.__file__ = os.path.join(folder, name + ".so")

        module_dir = os.path.dirname(quillery.__file__)
        for fake in (Loaded("quillery", module_dir), Loaded("_mysql", module_dir)):
            self.assertRaises(AssertionError, refcheck.debug_builds, fake)
        refcheck.debug_builds(quillery)

if __name__ == "__main__":
    unittest.main()
