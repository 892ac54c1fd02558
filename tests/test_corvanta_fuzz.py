# -*- coding: utf-8 -*-
"""corvanta: parse_calendar fed a few thousand generated replies of random
shape (tests/support/reply_shapes.py), against the private MariaDB.

Every reply must end in an exception or a stored month, never in a crash;
the exception is the one the reply's shape calls for, and every well-formed
item reached before it is stored exactly. The seed is printed at the start
and in every failure; CORVANTA_FUZZ_SEED=<seed> replays a run and
CORVANTA_FUZZ_REPLIES=<n> changes its length.
"""
import collections
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
import reply_shapes  # noqa: E402
from reply_shapes import FAIL, SERVER, SLOTS, STORE  # noqa: E402
from spider_fixtures import INSERT_HEAD, SELECT_ROWS  # noqa: E402
from suite import captured  # noqa: E402

SEED = int(os.environ.get("CORVANTA_FUZZ_SEED") or random.SystemRandom().randrange(2 ** 32))
REPLIES = int(os.environ.get("CORVANTA_FUZZ_REPLIES") or 3000)
FETCHED = max(1, REPLIES // 30)  # replies that also go through the stand-in
FIRST_ID = 10 ** 9
REFUSAL_LINES = ("duplicate: ", INSERT_HEAD)

db = api = corvanta = MySQLdb = None  # bound by setUpModule


def setUpModule():
    # Also on stderr before anything runs, so a crash can be replayed too.
    sys.stderr.write("fuzz seed %d (replay: CORVANTA_FUZZ_SEED=%d)\n" % (SEED, SEED))
    harness.start_corvanta(globals())


def tracking_spider_class():
    class TrackingSpider(corvanta.CalendarSpider):
        """Counts the items the module takes from a list, so that the item an
        exception came from is known whatever the server made of earlier ones."""
        pulled = 0

        def parse_items(self, items):
            if isinstance(items, list):
                items = self.counted(items)
            return corvanta.CalendarSpider.parse_items(self, items)

        def counted(self, items):
            for it in items:
                self.pulled += 1
                yield it

    return TrackingSpider


class FuzzTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.spider = corvanta.CalendarSpider()
        cls.tracking = tracking_spider_class()()
        cls.reader = db.connect()
        cls.reader.autocommit(True)
        cls.outcomes = collections.Counter()

    @classmethod
    def tearDownClass(cls):
        for spider in (cls.spider, cls.tracking):
            spider.close()
        cls.reader.close()
        sys.stderr.write("fuzz seed %d outcomes: %s\n" % (
            SEED, ", ".join("%s %d" % kv for kv in sorted(cls.outcomes.items()))))

    def rows_of(self, base):
        cur = self.reader.cursor()
        cur.execute(SELECT_ROWS + " WHERE id BETWEEN %s AND %s OR id BETWEEN %s AND %s",
                    (base, base + SLOTS - 1, -(base + SLOTS - 1), -base))
        rows = dict((r[0], r) for r in cur.fetchall())
        cur.close()
        return rows

    def feed(self, index, fetched=False):
        rng = random.Random(SEED * 100003 + index)
        base = FIRST_ID + index * SLOTS
        raw = reply_shapes.body(rng, base)
        expected = reply_shapes.expect(raw, base, MySQLdb.DatabaseError)
        tracked = expected.plans is not None and any(p.kind == SERVER for p in expected.plans)
        spider = self.tracking if tracked else self.spider
        spider.pulled = 0
        if fetched:
            api.set_reply(body=raw)
        with captured() as out:
            try:
                if fetched:
                    spider.run(7, 2018)
                else:
                    spider.parse_calendar(raw)
                error = None
            except Exception as exc:
                error = exc
        where = "seed %d reply %d%s: %r\nexpected %r, raised %r" % (
            SEED, index, " (fetched)" if fetched else "", raw[:400], expected, error)
        rows = self.rows_of(base)
        self.check(where, expected, error, spider.pulled if tracked else None, rows, out.text)
        self.outcomes[type(error).__name__ if error else "stored"] += 1
        self.outcomes["rows exact"] += sum(1 for p in (expected.plans or ()) if p.kind == STORE
                                           and p.slot in rows)

    def check_error(self, where, error, wanted, key):
        if wanted is MySQLdb.DatabaseError:
            self.assertIsInstance(error, wanted, where)
            return
        self.assertIs(type(error), wanted, where)
        if wanted is KeyError:
            self.assertEqual(error.args, (key,), where)
        elif wanted is AssertionError:
            self.assertTrue(str(error).startswith("the reply is no success: code "), where)

    def check(self, where, expected, error, pulled, rows, printed):
        if expected.plans is None:  # refused before the first item
            self.check_error(where, error, expected.error, expected.key)
            self.assertEqual((rows, printed), ({}, ""), where)
            return
        plans = expected.plans
        first_fail = next((i for i, p in enumerate(plans) if p.kind == FAIL), len(plans))
        if pulled is None:
            stop = first_fail
        elif error is not None:
            self.assertGreater(pulled, 0, where)  # a list always gives its first item
            stop = pulled - 1
        else:
            stop = len(plans)
        self.assertLessEqual(stop, first_fail, where)
        if stop < len(plans):
            plan = plans[stop]
            if plan.kind == FAIL:
                self.check_error(where, error, plan.error, plan.key)
            else:
                self.assertIsInstance(error, Exception, where)
        else:
            self.assertIsNone(error, where)
        wanted = dict((p.slot, p.row) for p in plans[:stop] if p.kind == STORE)
        optional = dict((p.slot, p.row) for p in plans[:stop]
                        if p.kind == SERVER and p.slot is not None)
        for slot, row in sorted(rows.items()):
            if slot in wanted:
                self.assertEqual(row, wanted[slot], where)
            else:
                self.assertIn(slot, optional, where + "\nrow nobody should have stored: %r"
                              % (row,))
                self.assertEqual([r for r, o in zip(row, optional[slot]) if o is not None],
                                 [o for o in optional[slot] if o is not None], where)
        self.assertEqual(sorted(set(wanted) - set(rows)), [], where + "\nrows missing")
        # Only a newline ends a line: a title's own \x0b or \u2028 is text.
        lines = printed.split("\n")
        self.assertEqual(lines.pop(), "", where + "\nprinted %r" % printed)
        refusable = sum(1 for p in plans[:stop] if p.kind == SERVER)
        self.assertLessEqual(len(lines), refusable, where + "\nprinted %r" % printed)
        for line in lines:
            self.assertTrue(line.startswith(REFUSAL_LINES), where + "\nprinted %r" % line)

    def test_generated_replies(self):
        for index in range(REPLIES):
            self.feed(index)

    def test_generated_replies_through_the_fetch(self):
        api.reset()
        try:
            for index in range(REPLIES, REPLIES + FETCHED):
                self.feed(index, fetched=True)
        finally:
            api.reset()


if __name__ == "__main__":
    unittest.main()
