# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.check_access, the table and the rights a run
needs checked on the spider's connection with nothing written: each way it
fails raised as the client raises it, and its cursor closed on every path."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from spider_fixtures import TABLE, ConnectionSpy  # noqa: E402
from suite import rebound  # noqa: E402

db = api = corvanta = MySQLdb = None  # bound by setUpModule

EMPTY_DB = "check_access_empty"
# Accounts with one of the two rights a run needs on the spider's database.
SELECT_ONLY, INSERT_ONLY = "access_reader", "access_writer"


def setUpModule():
    harness.start_corvanta(globals())
    db.query("CREATE DATABASE %s" % EMPTY_DB)
    db.query("GRANT ALL PRIVILEGES ON %s.* TO 'develop'@'localhost'" % EMPTY_DB)
    database = TABLE.split(".")[0]
    for user, right in ((SELECT_ONLY, "SELECT"), (INSERT_ONLY, "INSERT")):
        db.query("CREATE USER '%s'@'localhost' IDENTIFIED BY %%s" % user, (db.password,))
        db.query("GRANT %s ON %s.* TO '%s'@'localhost'" % (right, database, user))


def row_count():
    return db.query("SELECT COUNT(*) FROM %s" % TABLE)[0][0]


class CheckAccessTest(harness.SpiderTest):

    def spied(self, **settings):
        """A spider connected with WRITE_MYSQL_ARGS changed by settings, its
        connection inside a ConnectionSpy."""
        args = dict(corvanta.WRITE_MYSQL_ARGS, **settings)
        with rebound(corvanta, WRITE_MYSQL_ARGS=args):
            spider = self.spider()
        spider.con = ConnectionSpy(spider.con)
        return spider

    def assert_cursors_closed(self, spy):
        self.assertEqual(spy.count("cursor.close"), spy.count("cursor"))

    def assert_none_prepared(self, spider):
        """No statement it prepared is left in the session."""
        cursor = spider.con.con.cursor()
        with self.assertRaises(MySQLdb.Error) as caught:
            cursor.execute("EXECUTE corvanta_check_access")
        self.assertEqual(caught.exception.args[0], 1243)  # unknown prepared statement
        cursor.close()

    def test_ok_writes_nothing(self):
        before = row_count()
        spider = self.spied()
        self.assertIsNone(spider.check_access())
        self.assertEqual(spider.con.count("cursor"), 1)
        self.assert_cursors_closed(spider.con)
        self.assertEqual(spider.con.count("cursor.execute"), 3)
        self.assertEqual(spider.con.count("cursor.insert"), 0)
        self.assertEqual(row_count(), before)
        self.assert_none_prepared(spider)
        # The connection is still the spider's to store on.
        self.assertIsNone(spider.check_access())

    def test_each_refusal_raised_as_the_client_raises_it(self):
        cases = [
            # (settings, error class, number, the word the message names)
            ({"db": EMPTY_DB}, MySQLdb.ProgrammingError, 1146, "finance_calendar_global"),
            ({"user": SELECT_ONLY}, MySQLdb.OperationalError, 1142, "INSERT"),
            ({"user": INSERT_ONLY}, MySQLdb.OperationalError, 1142, "SELECT"),
        ]
        for settings, error, number, named in cases:
            spider = self.spied(**settings)
            with self.assertRaises(error) as caught:
                spider.check_access()
            self.assertIs(type(caught.exception), error, settings)
            self.assertEqual(caught.exception.args[0], number, settings)
            self.assertIn(named, caught.exception.args[1], settings)
            self.assert_cursors_closed(spider.con)
            self.assert_none_prepared(spider)

    def test_a_session_ended_by_the_server(self):
        spider = self.spied()
        thread_id = spider.con.thread_id()
        db.query("KILL %d" % thread_id)
        with self.assertRaises(MySQLdb.OperationalError) as caught:
            spider.check_access()
        self.assertIn(caught.exception.args[0], (2006, 2013))
        self.assert_cursors_closed(spider.con)

    def test_a_closed_connection(self):
        spider = self.spied()
        spider.con.close()
        # What the client raises for it, asked directly.
        try:
            spider.con.con.cursor().execute("SELECT 1")
        except MySQLdb.Error as exc:
            expected = exc
        else:
            self.fail("a closed connection ran a statement")
        with self.assertRaises(MySQLdb.Error) as caught:
            spider.check_access()
        self.assertIs(type(caught.exception), type(expected))
        self.assertEqual(caught.exception.args, expected.args)
        self.assert_cursors_closed(spider.con)

    def test_bad_calls(self):
        spider = self.spider()
        with self.assertRaises(TypeError):
            spider.check_access(1)
        bare = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
        with self.assertRaises(AttributeError):
            bare.check_access()  # no connection


if __name__ == "__main__":
    unittest.main()
