"""The quillery module: its table XPATH_DIC, the class XpathBox and the import."""
import ctypes
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from suite import PY3, integer_types, run_python, use_module_dir  # noqa: E402
from table_fixtures import (AddRaises, AwkwardKey, Backwards, KeyErrorChild,  # noqa: E402
                            Missing, RaisingTable, TaggedStr, box_subclasses)

use_module_dir()
import quillery  # noqa: E402
from quillery import XpathBox, XPATH_DIC  # noqa: E402

ART_BODY = "//div[@id='art_body']/p"
NEWS = "//div[@class='news']/div//"
LONGEST = "//div[@class='articleBox']/div[@id='text']/p[contains(@style, 'text-indent')]"


# One past the table's largest id: no source has it.
MISSING_ID = max(XPATH_DIC) + 1


class TableTest(unittest.TestCase):
    def test_keys_are_the_ints_from_1_without_a_gap(self):
        self.assertEqual(sorted(XPATH_DIC), list(range(1, MISSING_ID)))
        self.assertEqual(set(type(k) for k in XPATH_DIC), set([int]))
        for absent in (0, MISSING_ID, -1, "1"):
            self.assertNotIn(absent, XPATH_DIC)
        self.assertRaises(KeyError, lambda: XPATH_DIC["1"])

    def test_values_are_strings_or_lists_of_expressions(self):
        strings = [v for v in XPATH_DIC.values() if type(v) is str]
        lists = [v for v in XPATH_DIC.values() if type(v) is list]
        self.assertEqual(len(strings) + len(lists), len(XPATH_DIC))
        for v in lists:
            self.assertGreaterEqual(len(v), 2, v)
        in_lists = set(e for v in lists for e in v)
        self.assertEqual(set(type(e) for e in in_lists), set([str]))
        self.assertNotIn("", in_lists)
        for e in (set(strings) - set([""])) | in_lists:
            self.assertTrue(e.startswith("//") and len(e) > 2, e)
            self.assertFalse(set(e) & set('"\\'), e)
            e.encode("ascii")

    def test_each_list_valued_id_has_its_own_list(self):
        lists = [v for v in XPATH_DIC.values() if type(v) is list]
        self.assertEqual(len(set(map(id, lists))), len(lists))
        self.assertEqual(XPATH_DIC[290], XPATH_DIC[291])
        self.assertIsNot(XPATH_DIC[290], XPATH_DIC[291])
        XPATH_DIC[290].append("//x")
        try:
            self.assertEqual(len(XPATH_DIC[291]), 4)
        finally:
            XPATH_DIC[290].pop()

    def test_entries(self):
        cases = [
            (1, ART_BODY), (4, ART_BODY), (6, ART_BODY),
            (5, "//div[@id='art_body']/span/p"),
            (7, ""), (457, ""), (499, ""),
            (12, "//div[@id='articlebody']/"),
            (55, NEWS), (56, NEWS),
            (109, LONGEST), (228, LONGEST),
            (456, "//div[@id='dvContent']/p"),
            (19, ["//div[@id='content']/p", "//section[@class='textblock']/"]),
            (151, ["//p[@class='newtext']/", "//div[@class='clearfix contdiv']/p",
                   "//div[@class='clearfix cmsDiv']/"]),
            (273, ["//div[@id='contentText']/div/", "//div[@id='content']/article/p",
                   "//div[@class='text']/article[@id='mp-editor']/"]),
            (290, ["//div[@id='Content']", "//div[@id='Content']/p", "//div[@id='__content']/",
                   "//div[@class='Article']/"]),
            (295, ["//div[@id='Content']", "//div[@id='Content']/p", "//div[@id='__content']/",
                   "//div[@class='Article']/"]),
            (426, ["//div[@id='tdcontent']", "//div[@id='tdcontent']/"]),
            (446, ["//div[@id='artibody']/p", "//div[@id='artibody']/",
                   "//div[@class='art_contextBox']/"]),
        ]
        for key, value in cases:
            self.assertEqual(XPATH_DIC[key], value, key)


class DefaultTableTest(unittest.TestCase):
    def setUp(self):
        self.box = XpathBox()

    def test_lookups(self):
        cases = [
            (1, ART_BODY + "/text()"),
            (5, "//div[@id='art_body']/span/p/text()"),
            (12, "//div[@id='articlebody']//text()"),
            (7, "/text()"),
            (55, "//div[@class='news']/div//text()"),
            (56, "//div[@class='news']/div//text()"),
            (19, ["//div[@id='content']/p/text()", "//section[@class='textblock']//text()"]),
            (integer_types[-1](1), ART_BODY + "/text()"),  # a long on 2
            (1.0, ART_BODY + "/text()"), (True, ART_BODY + "/text()"),
            (0, None), (MISSING_ID, None), ("1", None),
        ]
        for item, expected in cases:
            self.assertEqual(self.box[item], expected, item)
        self.assertEqual(XPATH_DIC[55], NEWS)

    def test_list_results_are_new_lists(self):
        first, second = self.box[19], self.box[19]
        self.assertEqual(first, second)
        self.assertIsNot(first, second)
        self.assertIsNot(first, XPATH_DIC[19])
        first.append("x")
        self.assertEqual(len(XPATH_DIC[19]), 2)
        self.assertEqual(self.box[19], second)

    def test_box_content_stays_its_own(self):
        box = self.box
        self.assertEqual((len(box), 1 in box, box.get(1), bool(box)), (0, False, None, False))
        box[1] = "x"
        self.assertEqual(dict.__getitem__(box, 1), "x")
        self.assertEqual(box[1], ART_BODY + "/text()")

    def test_default_is_the_table_of_class_creation(self):
        self.assertIs(self.box.xpath_dic, XPATH_DIC)
        saved = XPATH_DIC[1]
        XPATH_DIC[1] = "//changed"
        quillery.XPATH_DIC = {}
        try:
            box = XpathBox()
            self.assertIs(box.xpath_dic, XPATH_DIC)
            self.assertEqual(box[1], "//changed/text()")
        finally:
            quillery.XPATH_DIC = XPATH_DIC
            XPATH_DIC[1] = saved


class CallerTableTest(unittest.TestCase):
    def test_completion(self):
        cases = [
            ("", "/text()"),
            ("/", "//text()"),
            ("//", "//text()"),
            ("//p/", "//p//text()"),
            (NEWS, "//div[@class='news']/div//text()"),
            (u"//p", u"//p/text()"),
            (u"//p/", u"//p//text()"),
            (u"//p//", u"//p//text()"),
            (["//a//", u"//b//", "//c/", u"//d"], ["//a//text()", u"//b//text()", "//c//text()",
                                                   u"//d/text()"]),
            (TaggedStr("//p"), ("tagged", "//p", "/text()")),
            (TaggedStr("//p//"), ("tagged", "//p//", "text()")),
            (Backwards(["//a", "//b"]), ["//b/text()", "//a/text()"]),
        ]
        def types(v):
            return (type(v), list(map(type, v))) if isinstance(v, list) else type(v)

        for value, expected in cases:
            got = XpathBox({1: value})[1]
            self.assertEqual((got, types(got)), (expected, types(expected)), repr(value))

    def test_bytes_value(self):
        box = XpathBox({1: b"//p", 2: [b"//q"]})
        if PY3:
            # The completion is text: bytes meet it as Python 3's + does.
            for item in (1, 2):
                self.assertRaises(TypeError, box.__getitem__, item)
        else:
            self.assertEqual((box[1], box[2]), ("//p/text()", ["//q/text()"]))

    def test_none_for_a_key_error_anywhere(self):
        cases = [
            {},
            RaisingTable(KeyError),
            RaisingTable(KeyErrorChild),
            {AwkwardKey(KeyErrorChild): "//p"},
            {1: AddRaises()},
            {1: ["//a", AddRaises()]},
        ]
        for table in cases:
            self.assertIsNone(XpathBox(table)[1], repr(table))
        for item in (0, 1, max(XPATH_DIC), "1"):
            self.assertIsNone(XpathBox({})[item])
        self.assertEqual(XpathBox(Missing())[3], "//missing/text()")

    def test_other_errors_reach_the_caller(self):
        cases = [
            ({1: (1,)}, 1, TypeError),
            ({1: 5}, 1, TypeError),
            ({1: None}, 1, TypeError),
            ({1: ["//a", (1,)]}, 1, TypeError),
            ({}, [1], TypeError),
            ({}, {}, TypeError),
            (XPATH_DIC, [1], TypeError),
            (5, 1, TypeError),
            (RaisingTable(ValueError), 1, ValueError),
            (RaisingTable(IndexError), 1, IndexError),
            (RaisingTable(LookupError), 1, LookupError),
            ({AwkwardKey(ValueError): "//p"}, 1, ValueError),
        ]
        for table, item, error in cases:
            with self.assertRaises(error) as caught:
                XpathBox(table)[item]
            self.assertIs(type(caught.exception), error, (table, item))

    def test_missing_xpath_dic(self):
        box = XpathBox()
        del box.xpath_dic
        self.assertRaises(AttributeError, lambda: box[1])

    def test_self_test_table(self):
        self.assertEqual(XpathBox({"1": "87"})["1"], "87/text()")


class ConstructionTest(unittest.TestCase):
    def test_argument_by_position_or_keyword(self):
        table = {1: "//p"}
        for box in (XpathBox(table), XpathBox(xpath_dic=table)):
            self.assertIs(box.xpath_dic, table)
            self.assertEqual((len(box), box[1]), (0, "//p/text()"))

    def test_bad_calls(self):
        box = XpathBox()
        calls = [
            lambda: XpathBox({}, {}),
            lambda: XpathBox(table={}),
            lambda: XpathBox({}, xpath_dic={}),
            lambda: box.__getitem__(),
            lambda: box.__getitem__(1, 2),
            lambda: box.__getitem__(key=1),
            lambda: box.__getitem__(1, item=1),
            lambda: XpathBox.__init__(),
        ]
        for call in calls:
            self.assertRaises(TypeError, call)

    def test_method_from_the_class_and_any_self(self):
        if PY3:
            # No unbound methods: 1 is self, and has no xpath_dic.
            self.assertRaisesRegex(AttributeError, "'int' object has no attribute 'xpath_dic'",
                                   XpathBox.__getitem__, 1, 1)
        else:
            self.assertRaises(TypeError, XpathBox.__getitem__, 1, 1)

    def test_init_again_rebinds(self):
        box = XpathBox()
        box.__init__({1: "//q"})
        self.assertEqual(box[1], "//q/text()")

    def test_class_name_is_looked_up_at_each_call(self):
        try:
            quillery.XpathBox = int
            self.assertRaises(TypeError, XpathBox)
            del quillery.XpathBox
            self.assertRaises(NameError, XpathBox)
        finally:
            quillery.XpathBox = XpathBox
        self.assertIs(XpathBox().xpath_dic, XPATH_DIC)


class MethodTest(unittest.TestCase):
    def test_bound_and_unbound(self):
        box = XpathBox({1: "//p"})
        method = box.__getitem__
        self.assertIs(method.__self__, box)
        self.assertEqual(method(1), "//p/text()")
        self.assertEqual(method(item=1), "//p/text()")
        self.assertEqual(XpathBox.__getitem__(box, 1), "//p/text()")
        self.assertEqual(XpathBox.__getitem__(box, item=1), "//p/text()")
        self.assertEqual(vars(XpathBox)["__getitem__"](box, 1), "//p/text()")
        self.assertRaises(TypeError, vars(XpathBox)["__getitem__"])
        # An instance attribute does not change subscription.
        box.__getitem__ = lambda item: "instance"
        self.assertEqual((box.__getitem__(1), box[1]), ("instance", "//p/text()"))

    def test_subclasses(self):
        Plain, Tagged = box_subclasses(XpathBox)
        self.assertEqual(Plain()[1], ART_BODY + "/text()")
        self.assertIsNone(Plain()[0])
        self.assertEqual(Tagged()[1], ("tagged", "//t/text()"))
        self.assertEqual(Tagged()[0], ("tagged", None))

    def test_table_read_by_ordinary_attribute_lookup(self):
        # Each subclass keeps the table it was made with in its __dict__ and
        # supplies another one through the attribute: the other one is used.
        supplied = {1: "//supplied"}

        class ByProperty(XpathBox):
            @property
            def xpath_dic(self):
                return supplied

            @xpath_dic.setter
            def xpath_dic(self, table):
                self.__dict__["xpath_dic"] = table

        class ByGetattribute(XpathBox):
            def __getattribute__(self, name):
                if name == "xpath_dic":
                    return supplied
                return XpathBox.__getattribute__(self, name)

        for cls in (ByProperty, ByGetattribute):
            box = cls({1: "//own"})
            self.assertEqual(vars(box)["xpath_dic"], {1: "//own"}, cls)
            self.assertEqual((box[1], box.__getitem__(1), box[2]),
                             ("//supplied/text()", "//supplied/text()", None), cls.__name__)

    def test_class_level_override(self):
        box = XpathBox({1: "//p"})
        original = vars(XpathBox)["__getitem__"]
        try:
            XpathBox.__getitem__ = lambda self, item: "patched"
            self.assertEqual(box[1], "patched")
            del XpathBox.__getitem__
            dict.__setitem__(box, 1, "own")
            self.assertEqual(box[1], "own")
            self.assertRaises(KeyError, lambda: box[2])
        finally:
            XpathBox.__getitem__ = original
        self.assertEqual(box[1], "//p/text()")


class ModuleTest(unittest.TestCase):
    def test_namespace(self):
        import time
        public = sorted(n for n in vars(quillery) if not n.startswith("__"))
        self.assertEqual(public, ["XPATH_DIC", "XpathBox", "time"])
        self.assertIs(quillery.time, time)
        self.assertEqual(quillery.__name__, "quillery")
        self.assertIn("XPATH_DIC", quillery.__doc__)
        self.assertEqual((XpathBox.__name__, XpathBox.__module__), ("XpathBox", "quillery"))
        self.assertEqual(XpathBox.__bases__, (dict,))
        self.assertIs(type(XpathBox), type)
        self.assertTrue(XpathBox.__doc__.startswith("XpathBox(xpath_dic=XPATH_DIC)\n"))
        self.assertFalse(hasattr(quillery, "start_t") or hasattr(quillery, "a"))

    def test_docstrings_and_signature(self):
        getitem = XpathBox.__getitem__
        self.assertIn("None", getitem.__doc__)
        self.assertTrue(XpathBox.__init__.__doc__.startswith(
            "__init__(self, xpath_dic=XPATH_DIC)\n\n"))
        if PY3:
            import inspect
            self.assertEqual(str(inspect.signature(getitem)), "(self, item)")
            self.assertEqual(str(inspect.signature(XpathBox().__getitem__)), "(item)")
            self.assertFalse(getitem.__doc__.startswith("__getitem__("))
        else:
            self.assertTrue(getitem.__doc__.startswith("__getitem__(self, item)\n\n"))
        self.assertNotIn("\n--\n", getitem.__doc__)
        # The names the signature shows are the ones a call takes.
        function = getattr(getitem, "__func__", getitem)
        self.assertEqual(function(self=XpathBox({5: "//a"}), item=5), "//a/text()")

    def test_help_shows_both_methods_as_the_class_own(self):
        import pydoc
        text = pydoc.plain(pydoc.render_doc(XpathBox))
        heads = [line.strip(" |") for line in text.splitlines()
                 if line.startswith(" |  __init__") or line.startswith(" |  __getitem__")]
        self.assertEqual(sorted(h.split("(")[0] for h in heads), ["__getitem__", "__init__"])
        for head in heads:
            self.assertNotIn(" from ", head)
            self.assertNotIn("method", head)

    def test_main_flag_is_exported_and_zero(self):
        lib = ctypes.CDLL(quillery.__file__)
        self.assertEqual(ctypes.c_int32.in_dll(lib, "quillery_is_main").value, 0)

    def test_failed_import_leaves_nothing_behind(self):
        # Two ways to make "import time" fail (None in sys.modules, a finder
        # raising OSError); each import must fail alike until the cause is
        # gone, and then succeed.
        for way, error in (("none", "ImportError"), ("finder", "OSError")):
            code, out, err = run_python("quillery_without_time.py", [way])
            self.assertEqual(code, 0, err)
            self.assertEqual(out.splitlines(), [error + " False"] * 2 + [
                "mended ['XPATH_DIC', 'XpathBox', 'time']"], way)

    def test_the_import_of_time_goes_through_a_replaced_builtin(self):
        # [name, fromlist, level]: the interpreter's default level.
        time_import = ["time", [], 0 if PY3 else -1]
        code, out, err = run_python("import_hook.py", ["quillery", "time"])
        self.assertEqual(code, 0, err)
        report = json.loads(out)
        self.assertEqual(report["refused"]["time"],
                         [[[time_import]] * 2, ["refused by the hook: time"] * 2, False])
        self.assertEqual((report["calls"], report["namespace"]), ([time_import], [True]))


if __name__ == "__main__":
    unittest.main()
