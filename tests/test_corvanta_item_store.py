# -*- coding: utf-8 -*-
"""corvanta: parse_calendar's checks of the reply, parse_items' rows in the
private MariaDB, and whole months collected by run()."""
import binascii
import contextlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from spider_fixtures import (FIELDS, JULY_2018, TABLE, ConnectionSpy,  # noqa: E402
                             SpyClient, envelope_json, item, printed_statement, row,
                             rows, unreadable_args)
from suite import (DELETE, PY3, SOFT_SPACE, captured, in_zone,  # noqa: E402
                   integer_types, rebound, run_python)

db = api = corvanta = MySQLdb = None  # bound by setUpModule


def setUpModule():
    harness.start_corvanta(globals())


@contextlib.contextmanager
def as_it_is():
    yield


class SpiderCase(harness.OneSpider):
    def setUp(self):
        db.truncate()
        api.reset()


class ValidationTest(SpiderCase):
    def test_envelopes(self):
        one = [item(1)]
        cases = [
            # (body, exception or None, ids stored)
            (envelope_json(one), None, [1]),
            (envelope_json([]), None, []),
            (envelope_json(one, code=20000.0), None, [1]),
            (envelope_json(one, message="ok"), AssertionError, []),
            (envelope_json(one, code="20000"), AssertionError, []),
            # Only the first assertion is made.
            (envelope_json(one, code=40000, message=DELETE), AssertionError, []),
            (envelope_json(one, code=DELETE), KeyError, []),
            (envelope_json(one, message=DELETE), KeyError, []),
            (envelope_json(one, data={}), KeyError, []),
            (envelope_json(one, data=DELETE), KeyError, []),
            (envelope_json(one, data=[1]), TypeError, []),
            (envelope_json(one, data_items=None), TypeError, []),
            ("[20000, \"OK\"]", TypeError, []),
            ("", ValueError, []),
            ("<html>maintenance</html>", ValueError, []),
            (None, TypeError, []),
        ]
        for body, error, ids in cases:
            db.truncate()
            with captured() as out:
                if error is None:
                    self.assertIsNone(self.spider.parse_calendar(body))
                else:
                    with self.assertRaises(error) as caught:
                        self.spider.parse_calendar(content=body)
                    if error is AssertionError:
                        self.assertEqual(caught.exception.args, (), body)
            self.assertEqual([r[0] for r in db.rows()], ids, body)
            self.assertEqual(out.text, "", body)

    def test_items_handed_to_parse_items_by_position(self):
        seen = []

        class Spider(corvanta.CalendarSpider):
            def parse_items(self, *args, **kw):
                seen.append((args, kw))
                return "ignored"

        spider = Spider.__new__(Spider)
        self.assertIsNone(spider.parse_calendar(envelope_json([item(3)])))
        self.assertEqual(seen, [(([item(3)],), {})])

    def test_decoding(self):
        # json.loads(content, encoding="utf-8") on 2; Python 3's json takes
        # bytes as they come (and finds UTF-16 by itself) and no encoding.
        calls = []

        class Json(object):
            def loads(self, *args, **kw):
                calls.append((args, kw))
                return json.loads(*args, **kw)

        body = envelope_json([item(1, title=u"美国")])
        with rebound(corvanta, json=Json()):
            self.spider.parse_calendar(body.encode("utf-8"))
        self.assertEqual(calls, [((body.encode("utf-8"),), {} if PY3 else {"encoding": "utf-8"})])
        utf16 = body.encode("utf-16")
        if PY3:
            self.spider.parse_calendar(utf16)
            self.assertEqual([r[0] for r in db.rows()], [1])
        else:
            self.assertRaises(ValueError, self.spider.parse_calendar, utf16)

    def test_optimised_interpreter_makes_no_assertions(self):
        for how in (["-O"], {"PYTHONOPTIMIZE": "1"}):
            db.truncate()
            env = how if isinstance(how, dict) else {}
            flags = how if isinstance(how, list) else []
            code, out, err = run_python("optimised_checks.py", env=env, flags=flags)
            self.assertEqual((code, out), (0, "KeyError 'data'\n"), err)
            self.assertEqual([r[0] for r in db.rows()], [41, 42])


class StorageTest(SpiderCase):
    def collect_july(self):
        with in_zone("Asia/Shanghai"):
            with captured() as out:
                self.assertIsNone(self.spider.run(7))
        return out.text

    def test_month_stored_exactly(self):
        # The generated titles hold CJK, both quotes, backslashes, an emoji.
        self.assertEqual(self.collect_july(), "")
        expected = [row(it) for it in harness.events_for(*JULY_2018)]
        self.assertEqual(db.rows(), expected)
        self.assertTrue(any(b"\xf0" in r[3] for r in expected))  # four-byte UTF-8

    def test_collecting_again_reports_every_item_in_order(self):
        self.collect_july()
        before = db.rows()
        ids = [it["id"] for it in harness.events_for(*JULY_2018)]
        self.assertEqual(self.collect_july(), "".join("duplicate: %d\n" % i for i in ids))
        self.assertEqual(db.rows(), before)

    def test_empty_reply(self):
        api.set_reply(items=[])
        self.assertEqual(self.collect_july(), "")
        self.assertEqual(db.rows(), [])

    def test_refused_reply_through_run(self):
        api.set_reply(envelope={"message": "ok"})
        with in_zone("Asia/Shanghai"):
            self.assertRaises(AssertionError, self.spider.run, 7)
        self.assertEqual(db.rows(), [])

    def test_duplicate_within_one_reply(self):
        items = [item(1, title=u"first"), item(2), item(1, title=u"second"), item(3)]
        with captured() as out:
            self.assertIsNone(self.spider.parse_items(items))
        self.assertEqual(out.text, "duplicate: 1\n")
        self.assertEqual(db.rows(), [row(items[0]), row(items[1]), row(items[3])])
        with captured(softspace=1) as out:
            self.spider.parse_items(items[:1])
        self.assertEqual(out.text, SOFT_SPACE + "duplicate: 1\n")

    def test_bad_item_ends_the_list(self):
        cases = [
            (dict(item(2)), "public_date", KeyError),
            (dict(item(2)), "id", KeyError),
            (dict(item(2), title=None), None, AttributeError),
            (dict(item(2), country=7), None, AttributeError),
            (5, None, TypeError),
        ]
        for bad, missing, error in cases:
            db.truncate()
            if missing:
                del bad[missing]
            with captured() as out:
                self.assertRaises(error, self.spider.parse_calendar,
                                  content=envelope_json([item(1), bad, item(3)]))
            self.assertEqual(db.rows(), [row(item(1))], bad)
            self.assertEqual(out.text, "")
        self.assertRaises(TypeError, self.spider.parse_items, None)

    def test_each_row_is_committed_as_it_is_inserted(self):
        spider = corvanta.CalendarSpider()
        seen = []

        def items():
            for i in (1, 2, 3):
                yield item(i)
                seen.append(len(db.rows()))  # through a connection of its own

        spider.parse_items(items())
        self.assertEqual(seen, [1, 2, 3])
        spider.close()
        self.assertEqual([r[0] for r in db.rows()], [1, 2, 3])

    def test_statement_printed_for_a_statement_the_server_refuses(self):
        items = [item(7, title=u"O'Neil \"q\" C:\\x", country=u"美国", public_date=1530000000),
                 item(8, title=u"t", country=u"c", public_date=1530000001)]
        # 1064, a parse error, is one of the client's ProgrammingErrors.
        with db.refusing("NEW.id IN (7, 8)", errno=1064):
            with captured() as out:
                self.assertIsNone(self.spider.parse_items(items))
        self.assertEqual(out.text.splitlines(), [
            printed_statement(items[0], title="'O\\'Neil \\\"q\\\" C:\\\\x'"),
            printed_statement(items[1])])
        self.assertEqual(db.rows(), [])

    def test_missing_table_is_no_refusal_of_an_item(self):
        # No item of any reply could be stored: the error ends the list
        # unprinted, through parse_items and through run.
        calls = [lambda: self.spider.parse_items([item(7), item(8)]),
                 lambda: self.spider.parse_calendar(envelope_json([item(7)])),
                 lambda: self.spider.run(7)]
        with db.without_table():
            for call in calls:
                with captured() as out:
                    with self.assertRaises(MySQLdb.ProgrammingError) as caught:
                        call()
                self.assertEqual(caught.exception.args[0], 1146)
                self.assertEqual(out.text, "")
        self.assertEqual(db.rows(), [])

    def test_refusals_matched_against_the_module_names_at_failure(self):
        self.spider.parse_items([item(1)])
        line = printed_statement(item(1)) + "\n"
        cases = [
            # (IntegrityError, ProgrammingError, printed, raised)
            (MySQLdb.DatabaseError, corvanta.ProgrammingError, "duplicate: 1\n", None),  # a base
            (KeyError, corvanta.ProgrammingError, "", MySQLdb.IntegrityError),
            (KeyError, MySQLdb.IntegrityError, line, None),
        ]
        for integrity, programming, printed, raised in cases:
            with rebound(corvanta, IntegrityError=integrity, ProgrammingError=programming):
                with captured() as out:
                    if raised:
                        self.assertRaises(raised, self.spider.parse_items, [item(1)])
                    else:
                        self.spider.parse_items([item(1)])
            self.assertEqual(out.text, printed, integrity)
        self.assertEqual(db.rows(), [row(item(1))])


class IntegrityTest(SpiderCase):
    """An IntegrityError is a duplicate only for a duplicate key; with any
    other number of the server the item is refused: its statement printed,
    no row, and the next item follows."""

    def test_foreign_key_refusals_print_statements(self):
        items = [item(1, country=u"美国"), item(2, country=u"Atlantis"), item(3, country=u"美国"),
                 item(1, country=u"美国"), item(4, country=u"日本"), item(5)]
        with db.countries_only([u"美国", u"Euro Zone"]):
            with captured() as out:
                self.assertIsNone(self.spider.parse_items(items))
        self.assertEqual(out.text.splitlines(), [
            printed_statement(items[1]), "duplicate: 1", printed_statement(items[4])])
        self.assertEqual(db.rows(), rows([items[0], items[2], items[5]]))

    def test_not_null_and_check_end_the_list(self):
        # The client raises these as OperationalError, not IntegrityError:
        # like any error of the server that refuses no one item, they end
        # the list with the client's error.
        cases = [
            # (a block to store in, the failing item, the server's error)
            (as_it_is, item(2, id=None), 1048),
            (lambda: db.checking("`timestamp` > 0"), item(2, public_date=-5), 4025),
        ]
        for block, bad, code in cases:
            db.truncate()
            with block():
                with captured() as out:
                    with self.assertRaises(MySQLdb.OperationalError) as caught:
                        self.spider.parse_items([item(1), bad, item(3)])
            self.assertEqual(caught.exception.args[0], code)
            self.assertEqual(out.text, "", code)
            self.assertEqual(db.rows(), [row(item(1))], code)

    def test_error_number_decides(self):
        # Errors the real server does not raise as IntegrityError through
        # this client, or not at all: injected into every insert.
        long_int = integer_types[-1]
        cases = [
            # (the IntegrityError's args, reported as a duplicate)
            ((1062, "Duplicate entry '1' for key 'PRIMARY'"), True),
            ((long_int(1062), "Duplicate entry '1' for key 'PRIMARY'"), True),
            ((1586, "Duplicate entry '1' for key 'PRIMARY'"), True),
            ((1452, "Cannot add or update a child row: a foreign key constraint fails"), False),
            ((1048, "Column 'title' cannot be null"), False),
            ((4025, "CONSTRAINT `checked` failed"), False),
            ((2 ** 70, "an int beyond any number of the server"), False),
            # No number: taken as a duplicate.
            ((), True),
            (("1452",), True),
            ((1452.0, "x"), True),
            ((None, "x"), True),
        ]
        real = self.spider.con
        self.addCleanup(setattr, self.spider, "con", real)
        items = [item(1), item(2)]
        for args, duplicate in cases:
            self.spider.con = ConnectionSpy(
                real, failing={"cursor.insert": lambda args=args: MySQLdb.IntegrityError(*args)})
            with captured() as out:
                self.assertIsNone(self.spider.parse_items(items))
            self.assertEqual(out.text.splitlines(),
                             ["duplicate: %d" % it["id"] if duplicate else printed_statement(it)
                              for it in items], args)
        self.assertEqual(db.rows(), [])

    def test_unreadable_error_number_ends_the_list(self):
        real = self.spider.con
        self.addCleanup(setattr, self.spider, "con", real)
        self.spider.con = ConnectionSpy(
            real, failing={"cursor.insert": unreadable_args(MySQLdb.IntegrityError)})
        with captured() as out:
            self.assertRaisesRegex(RuntimeError, "^no args$", self.spider.parse_items, [item(1)])
        self.assertEqual(out.text, "")


class TextTest(SpiderCase):
    def test_text_stored_as_its_utf8_bytes(self):
        texts = [u"\U0001F6E2\U0001F4C8 oil", u"\U00020BB7野家", u"美国 'q' \"d\" \\",
                 u"e\u0301 \u200f\u202e \ufeff \U0010ffff", u"\x00\x01\x1f \r\n\t"]
        items = [item(n, title=text, country=text[::-1]) for n, text in enumerate(texts)]
        with captured() as out:
            self.spider.parse_items(items)
        self.assertEqual(out.text, "")
        stored = db.query("SELECT HEX(title), HEX(country) FROM %s ORDER BY id" % TABLE)
        self.assertEqual([tuple(hexed.decode("ascii") for hexed in r) for r in stored],
                         [(binascii.hexlify(it["title"].encode("utf-8")).decode("ascii").upper(),
                           binascii.hexlify(it["country"].encode("utf-8")).decode("ascii").upper())
                          for it in items])

    def test_lone_surrogate(self):
        items = [item(1, title=u"x\ud800y"), item(2)]
        with captured() as out:
            if PY3:
                # Python 3's encode refuses it before anything is inserted.
                self.assertRaises(UnicodeEncodeError, self.spider.parse_items, items)
            else:
                # Python 2 encodes it as three bytes, and the server takes them.
                self.spider.parse_items(items)
        self.assertEqual(out.text, "")
        self.assertEqual(db.rows(), [] if PY3 else [
            row(items[0], title=b"x\xed\xa0\x80y"), row(items[1])])


class RefusedRowsTest(SpiderCase):
    """After refused inserts, or an error that ended a month, the open spider
    holds nothing: another session, waiting at most a second for any lock,
    updates, deletes and alters."""

    def other_session(self):
        con = db.connect()
        con.autocommit(True)
        self.addCleanup(con.close)
        cur = con.cursor()
        cur.execute("SET SESSION innodb_lock_wait_timeout = 1, lock_wait_timeout = 1")
        return cur

    def spider_transactions(self):
        return db.query("SELECT COUNT(*) FROM information_schema.INNODB_TRX"
                        " WHERE trx_mysql_thread_id = %s", (self.spider.con.thread_id(),))[0][0]

    def test_month_collected_again(self):
        ids = [it["id"] for it in harness.events_for(*JULY_2018)]
        with in_zone("Asia/Shanghai"):
            with captured() as out:
                self.spider.run(7)
                self.spider.run(7)
        self.assertEqual(out.text, "".join("duplicate: %d\n" % i for i in ids))
        self.assertEqual(self.spider_transactions(), 0)
        cur = self.other_session()
        self.assertEqual(cur.execute("UPDATE %s SET level = 1" % TABLE), len(ids))
        cur.execute("SELECT id, level FROM %s ORDER BY id" % TABLE)
        self.assertEqual(list(cur.fetchall()), [(i, 1) for i in ids])
        self.assertEqual(cur.execute("DELETE FROM %s WHERE id = %%s" % TABLE, (ids[0],)), 1)
        cur.execute("ALTER TABLE %s COMMENT = 'altered beside an open spider'" % TABLE)
        # The spider goes on storing.
        with in_zone("Asia/Shanghai"):
            with captured() as out:
                self.spider.run(7)
        self.assertEqual(out.text, "".join("duplicate: %d\n" % i for i in ids[1:]))
        self.assertEqual([r[0] for r in db.rows()], ids)

    @contextlib.contextmanager
    def row_locked_elsewhere(self, item_id):
        """Another session's uncommitted row with this id; the spider's
        insert of it waits a second, then fails with the server's 1205."""
        blocker = db.connect()
        self.addCleanup(blocker.close)
        cur = blocker.cursor()
        cur.execute("INSERT INTO %s (id) VALUES (%%s)" % TABLE, (item_id,))
        spider_cur = self.spider.con.cursor()
        spider_cur.execute("SET SESSION innodb_lock_wait_timeout = 1")
        try:
            yield
        finally:
            blocker.rollback()
            spider_cur.execute("SET SESSION innodb_lock_wait_timeout = DEFAULT")

    def test_month_ended_by_an_error_caller_carries_on(self):
        events = harness.events_for(*JULY_2018, count=8)
        # TEXT holds 65,535 bytes: the server's 1406, which the client
        # raises as DataError.
        too_long = events[:5] + [dict(events[5], title=u"x" * 65536)] + events[6:]
        cases = [
            # (reply, a block to run the month in, error class, server error)
            (too_long, as_it_is, MySQLdb.DataError, 1406),
            (events, lambda: self.row_locked_elsewhere(events[5]["id"]),
             MySQLdb.OperationalError, 1205),
        ]
        for items, block, error, code in cases:
            db.truncate()
            api.set_reply(items=items)
            with block():
                with in_zone("Asia/Shanghai"):
                    with captured() as out:
                        with self.assertRaises(MySQLdb.Error) as caught:
                            self.spider.run(7)
            # The caller sees the client's own error, and keeps the spider.
            self.assertIs(type(caught.exception), error, code)
            self.assertEqual(caught.exception.args[0], code)
            self.assertEqual(out.text, "")
            self.assertEqual(db.rows(), rows(items[:5]), code)
            self.assertEqual(self.spider_transactions(), 0, code)
            cur = self.other_session()
            self.assertEqual(cur.execute("UPDATE %s SET level = 3 WHERE id = %%s" % TABLE,
                                         (items[0]["id"],)), 1, code)
            cur.execute("ALTER TABLE %s COMMENT = 'altered beside a spider whose month failed'"
                        % TABLE)
            cur.execute("SELECT id, level FROM %s ORDER BY id" % TABLE)
            self.assertEqual(list(cur.fetchall()),
                             [(it["id"], 3 if it is items[0] else 0) for it in items[:5]], code)
        # The same spider collects the next month.
        api.reset()
        with in_zone("Asia/Shanghai"):
            with captured() as out:
                self.assertIsNone(self.spider.run(8))
        self.assertEqual(out.text, "")
        self.assertEqual(len(db.rows()), 5 + 5)

    def test_refusals_between_stored_rows(self):
        items = [item(1), item(2), item(1), item(3), item(2), item(4), item(5)]
        # 1064, a parse error: the statement's refusal, not the duplicate's.
        with db.refusing("NEW.id = 4", errno=1064):
            with captured() as out:
                self.spider.parse_items(items)
        self.assertEqual(out.text, "duplicate: 1\nduplicate: 2\n"
                         + printed_statement(item(4)) + "\n")
        self.assertEqual(self.spider_transactions(), 0)
        cur = self.other_session()
        # Every inserted row is there for another session, before and after
        # it changed the refused ones.
        cur.execute("SELECT id FROM %s ORDER BY id" % TABLE)
        self.assertEqual([r[0] for r in cur.fetchall()], [1, 2, 3, 5])
        self.assertEqual(cur.execute("UPDATE %s SET title = 'changed' WHERE id IN (1, 2)"
                                     % TABLE), 2)
        self.assertEqual(cur.execute("DELETE FROM %s WHERE id = 2" % TABLE), 1)
        self.assertEqual([r[0] for r in db.rows()], [1, 3, 5])


class NonFiniteTest(SpiderCase):
    def inserts(self):
        """The statements of kind INSERT the server has been sent so far."""
        return int(db.query("SHOW GLOBAL STATUS LIKE 'Com_insert'")[0][1])

    def test_value_the_client_cannot_write_is_printed_and_skipped(self):
        # (field, its value in the reply, the value as str() shows it)
        cases = [(field, text, shown) for field in ("id", "public_date")
                 for text, shown in (("NaN", "nan"), ("Infinity", "inf"), ("-Infinity", "-inf"))]
        column = dict((f, c) for c, f in FIELDS.items())
        for field, text, shown in cases:
            db.truncate()
            bad, good = (item(n, public_date=5, title=u"t", country=u"c") for n in (7, 8))
            bad[field] = float(text)
            body = envelope_json([bad, good])
            self.assertIn('"%s": %s' % (field, text), body)  # as the service would write it
            before = self.inserts()
            with captured() as out:
                self.assertIsNone(self.spider.parse_calendar(body))
            self.assertEqual(out.text, printed_statement(bad, **{column[field]: shown})
                             + "\n", (field, text))
            self.assertEqual(db.rows(), [row(good)], (field, text))
            # Only the good item's statement reached the server.
            self.assertEqual(self.inserts() - before, 1, (field, text))


class AutocommitTest(SpiderCase):
    def setUp(self):
        SpiderCase.setUp(self)
        self.real = self.spider.con
        self.addCleanup(setattr, self.spider, "con", self.real)

    def test_connection_set_to_autocommit_once_settings_unchanged(self):
        settings = dict(corvanta.WRITE_MYSQL_ARGS)
        client = SpyClient(MySQLdb)
        with rebound(corvanta, MySQLdb=client):
            spider = corvanta.CalendarSpider()
        self.addCleanup(spider.close)
        # connect gets exactly the settings; the setting is made on the
        # connection, once.
        self.assertEqual(client.calls, [((), settings)])
        self.assertEqual(client.spies[0].autocommits, [True])
        self.assertEqual(corvanta.WRITE_MYSQL_ARGS, settings)
        self.assertEqual(sorted(corvanta.WRITE_MYSQL_ARGS),
                         ["charset", "db", "host", "passwd", "user"])
        for con in (spider.con, self.real):
            self.assertTrue(con.get_autocommit())
            cur = con.cursor()
            cur.execute("SELECT @@autocommit")
            self.assertEqual(cur.fetchone(), (1,))

    def test_no_commit_or_rollback_after_a_row(self):
        error = MySQLdb.OperationalError(2013, "injected")
        spy = self.spider.con = ConnectionSpy(self.real,
                                              failing={"commit": error, "rollback": error})
        with captured() as out:
            self.spider.parse_items([])
            self.spider.parse_items([item(1), item(1), item(2)])
            with db.refusing("NEW.id = 3", errno=1064):
                self.spider.parse_items([item(3)])
        self.assertEqual((spy.commits, spy.rollbacks), (0, 0))
        self.assertEqual(out.text, "duplicate: 1\n" + printed_statement(item(3)) + "\n")
        self.assertEqual([r[0] for r in db.rows()], [1, 2])

    def test_refused_autocommit_fails_construction(self):
        error = MySQLdb.OperationalError(2013, "injected")
        client = SpyClient(MySQLdb, failing={"autocommit": error})
        spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        with rebound(corvanta, MySQLdb=client):
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                spider.__init__()
        self.assertIs(caught.exception, error)
        self.assertEqual(sorted(vars(spider)), ["header"])
        # The connection it refused on is closed, not left to the traceback.
        self.assertFalse(client.spies[0].con.open)

    def test_failing_cursor_close_propagates(self):
        # The close after the last item: every row is stored by then.
        error = MySQLdb.OperationalError(2013, "injected")
        self.spider.con = ConnectionSpy(self.real, failing={"cursor.close": error})
        with captured() as out:
            with self.assertRaises(type(error)) as caught:
                self.spider.parse_items([item(1), item(2)])
        self.assertIs(caught.exception, error)
        self.assertEqual(out.text, "")
        self.assertEqual([r[0] for r in db.rows()], [1, 2])

    def test_one_cursor_closed_once_after_the_last_item(self):
        def items(spy, ids, closes_seen):
            # What the spider has closed by the time it asks for each next item.
            for i in ids:
                closes_seen.append(spy.count("cursor.close"))
                yield item(i)
            closes_seen.append(spy.count("cursor.close"))

        with captured() as out:
            for ids in ([], [1], [2, 1, 3]):
                spy = self.spider.con = ConnectionSpy(self.real)
                closes_seen = []
                self.spider.parse_items(items(spy, ids, closes_seen))
                self.assertEqual(closes_seen, [0] * (len(ids) + 1), ids)
                # The connection's character set is read before the first insert.
                self.assertEqual([spy.count(name) for name in
                                  ("cursor", "cursor.execute", "cursor.insert", "cursor.close")],
                                 [1, len(ids) + (1 if ids else 0), len(ids), 1], ids)
        self.assertEqual(out.text, "duplicate: 1\n")
        self.assertEqual([r[0] for r in db.rows()], [1, 2, 3])

    def test_lost_connection_propagates(self):
        spider = corvanta.CalendarSpider()
        spider.close()
        with captured() as out:
            self.assertRaises(MySQLdb.OperationalError, spider.parse_items, [item(1)])
        self.assertEqual(out.text, "")
        self.assertEqual(db.rows(), [])


if __name__ == "__main__":
    unittest.main()
