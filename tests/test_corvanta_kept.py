# -*- coding: utf-8 -*-
"""corvanta: CalendarSpider.fetch and collect on one kept HTTPS connection
against the stand-in allowing keep-alive: handshakes per spider, a kept
connection the service ends between months, the bounds of a reply on a
kept connection, the certificate of its replacement, and fetch on one
thread while store runs on another. Counts are read with COUNT(*)."""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import window_query  # noqa: E402
from spider_fixtures import TABLE, item, rows  # noqa: E402
from suite import captured  # noqa: E402

# Seconds the whole fetch may take here; read once, when corvanta is imported.
HTTP_TIMEOUT = 2.0
# A fetch cut off by the deadline ends past it by 40 % at most (as in the
# fetch tests): a bound on the bound, not a speed target.
CUT_OFF_WITHIN = 1.4 * HTTP_TIMEOUT
# A liveness bound on a thread that has to end.
WATCHDOG = 30
YEAR = 2018
COUNT = 5  # events per month, as the stand-in generates them

db = api = corvanta = MySQLdb = requests = None  # bound by setUpModule


def setUpModule():
    os.environ["CORVANTA_HTTP_TIMEOUT"] = str(HTTP_TIMEOUT)
    harness.start_corvanta(globals(), also=["requests"])


def window(month):
    return corvanta.CalendarSpider.create_time(month=month, year=YEAR)


def events(*months):
    return [it for m in months for it in harness.events_for(*window(m), count=COUNT)]


def table_count():
    return db.query("SELECT COUNT(*) FROM " + TABLE)[0][0]


def month_requests(month):
    """The stand-in's log of the requests for month: (connection, dropped)."""
    query = window_query(*window(month))
    return [(r["connection"], r.get("dropped", False)) for r in api.requests()
            if r["query"] == query]


class KeptCase(unittest.TestCase):
    def setUp(self):
        api.reset()
        db.truncate()
        self.addCleanup(api.reset)
        self.spider = corvanta.CalendarSpider()
        self.addCleanup(self.end_spider)

    def end_spider(self):
        """The spider of the test's end closed, as far as the test left it open."""
        if self.spider.con.open:
            self.spider.close()
        elif getattr(self.spider, "_session", None) is not None:
            self.spider._session.close()

    def new_spider(self):
        self.end_spider()
        self.spider = corvanta.CalendarSpider()

    def start_over(self, end=None):
        """A new spider, an empty table and a stand-in that keeps
        connections; with end, month 1's reply ends its connection so."""
        api.reset()
        db.truncate()
        self.new_spider()
        api.set_reply(keep_alive=True)
        if end:
            api.script(window(1), [{"kept_then": end}])

    def collect(self, month, printed=""):
        with captured() as out:
            result = self.spider.collect(month, YEAR)
        self.assertEqual(out.text, printed, month)
        return result

    def assert_stored(self, *months):
        self.assertEqual(db.rows(), rows(sorted(events(*months), key=lambda it: it["id"])))
        self.assertEqual(table_count(), COUNT * len(months))


class HandshakeTest(KeptCase):
    def test_one_handshake_per_spider_with_keep_alive_one_per_month_without(self):
        months = (1, 2, 3, 4)
        # (the service's replies, TLS handshakes for the months)
        for reply, handshakes in (({"keep_alive": True}, 1), ({}, len(months))):
            api.reset()
            db.truncate()
            api.set_reply(**reply)
            for month in months:
                self.assertEqual(self.collect(month).stored, COUNT, (reply, month))
            self.assertEqual(api.handshakes(), handshakes, reply)
            self.assertEqual(len(set(c for m in months for c, _ in month_requests(m))),
                             handshakes, reply)
            self.assert_stored(*months)
            self.assertEqual(table_count(), COUNT * len(months))
            # A kept connection waits with the per-read timeout of the
            # setting, not what the last read of its body had left.
            kept = self.spider._kept_socket
            if reply:
                self.assertEqual(kept.gettimeout(), HTTP_TIMEOUT)
            else:
                self.assertIsNone(kept)
            self.new_spider()

    def test_close_ends_the_kept_connection(self):
        api.set_reply(keep_alive=True)
        self.collect(1)
        self.spider.close()
        self.assertIsNone(self.spider._session)
        # A fetch needs no MySQL connection: it opens a new HTTPS one.
        self.assertEqual(self.spider.fetch(2, YEAR), events(2))
        self.assertEqual(api.handshakes(), 2)

    def test_get_wall_calendar_and_run_open_a_connection_each(self):
        api.set_reply(keep_alive=True)
        with captured() as out:
            self.spider.run(1, YEAR)
            self.spider.run(2, YEAR)
            self.assertEqual(json.loads(self.spider.get_wall_calendar(*window(3)))["data"]["items"],
                             events(3))
        self.assertEqual(out.text, "")
        self.assertEqual(api.handshakes(), 3)
        self.assertFalse(hasattr(self.spider, "_session"))
        self.assert_stored(1, 2)

    def test_session_close_failing_still_closes_mysql(self):
        # No real session fails to close; a stand-in for one shows the order.
        class Failing(object):
            def close(self):
                raise IOError("close refused for the test")

        con = self.spider.con
        self.spider._session = Failing()
        self.assertRaises(IOError, self.spider.close)
        self.assertFalse(con.open)
        self.assertIsNone(self.spider._session)


class BetweenMonthsTest(KeptCase):
    ENDS = ("close", "drop", "reset")

    def test_kept_connection_ended_between_months_is_replaced(self):
        for end in self.ENDS:
            self.start_over(end)
            self.assertEqual(self.collect(1).stored, COUNT, end)
            result = self.collect(2)
            self.assertEqual((result.items, result.stored), (COUNT, COUNT), end)
            first = month_requests(1)[0][0]
            # A connection closed at once is seen closed by requests before
            # the request; the others take the request and answer nothing.
            unanswered = [] if end == "close" else [(first, True)]
            later = month_requests(2)
            self.assertEqual(later[:-1], unanswered, end)
            self.assertNotEqual(later[-1][0], first, end)
            self.assertFalse(later[-1][1], end)
            self.assertEqual(api.handshakes(), 2, end)
            self.assert_stored(1, 2)
            # The new connection is the kept one from now on.
            self.collect(3)
            self.assertEqual(month_requests(3), [(later[-1][0], False)], end)

    def test_replaced_once_and_only_before_any_byte(self):
        body = json.dumps(harness.envelope(events(2))).encode("utf-8")
        # (the month's reply after its kept connection was ended or not, the
        #  error, the requests of the month: the unanswered one and the rest)
        cases = [
            # The new connection reset as well: its error, no third try.
            ("drop", {"reset": True}, requests.exceptions.ConnectionError, 2),
            ("reset", {"reset": True}, requests.exceptions.ConnectionError, 2),
            # Part of the reply came on the kept connection: its error as on
            # a new one (the client hands back the short body).
            (None, {"body": body, "close_after": 10, "keep_alive": True}, ValueError, 1),
            (None, {"body": body, "close_after": 0, "keep_alive": True}, ValueError, 1),
        ]
        for end, reply, error, count in cases:
            self.start_over(end)
            api.script(window(2), [reply])
            self.collect(1)
            with captured() as out:
                self.assertRaises(error, self.spider.collect, 2, YEAR)
            self.assertEqual(out.text, "", reply)
            self.assertEqual(len(month_requests(2)), count, (end, reply))
            self.assert_stored(1)
            self.assertEqual(self.spider.last_store.items, 0)
            # The same spider goes on with the next month.
            self.collect(3)
            self.assert_stored(1, 3)

    def test_replacement_met_by_an_untrusted_certificate_is_refused(self):
        for end in self.ENDS:
            self.start_over(end)
            self.collect(1)
            api.present_untrusted_certificate()
            with captured() as out:
                self.assertRaises(requests.exceptions.SSLError, self.spider.collect, 2, YEAR)
            self.assertEqual(out.text, "", end)
            # The refused handshake carried no request.
            self.assertEqual(month_requests(2), [] if end == "close" else
                             [(month_requests(1)[0][0], True)], end)
            self.assert_stored(1)
        # A connection kept open was checked at its own handshake.
        self.start_over()
        self.collect(1)
        api.present_untrusted_certificate()
        self.collect(2)
        self.assert_stored(1, 2)
        self.assertEqual(api.handshakes(), 1)


class ReplyBoundsTest(KeptCase):
    def test_second_reply_bounded_as_the_first(self):
        size = len(json.dumps(harness.envelope(events(2))))
        stalls = [
            ({"stall_after": size // 2}, requests.exceptions.ReadTimeout),
            ({"trickle": [size // 60 + 1, 0.33]}, requests.exceptions.ReadTimeout),
            ({"delay": 600}, requests.exceptions.Timeout),  # not even the headers
        ]
        for stall, error in stalls:
            for position in ("first", "second"):
                self.start_over()
                if position == "second":
                    self.collect(1)
                api.script(window(2), [dict(stall, keep_alive=True)])
                what = (stall, position)
                began = time.time()
                with captured() as out:
                    with self.assertRaises(error) as caught:
                        self.spider.collect(2, YEAR)
                elapsed = time.time() - began
                self.assertIsInstance(caught.exception, error, what)
                self.assertGreater(elapsed, HTTP_TIMEOUT - 0.05, what)
                self.assertLess(elapsed, CUT_OFF_WITHIN, what)
                self.assertEqual(out.text, "", what)
                self.assertEqual(len(month_requests(2)), 1, what)  # not replaced
                self.assertEqual(table_count(), COUNT if position == "second" else 0, what)
                self.collect(3)
                self.assertEqual(table_count(), COUNT * (2 if position == "second" else 1), what)

    def test_each_reply_has_its_own_deadline(self):
        # Two replies each taking most of the bound, on one connection.
        api.set_reply(keep_alive=True, delay=0.6 * HTTP_TIMEOUT)
        self.collect(1)
        self.collect(2)
        self.assert_stored(1, 2)
        self.assertEqual(api.handshakes(), 1)


class FetchTest(KeptCase):
    def test_collect_is_store_of_fetch(self):
        api.set_reply(keep_alive=True)
        # A new month, then one stored before (its duplicate lines).
        for again in (False, True):
            db.truncate()
            if again:
                self.collect(1)
            with captured() as collected:
                by_collect = self.spider.collect(1, YEAR)
            rows_after = db.rows()
            db.truncate()
            if again:
                self.collect(1)
            with captured() as fetched:
                items = self.spider.fetch(1, YEAR)
                by_parts = self.spider.store(items)
            self.assertEqual(items, events(1))
            self.assertEqual(fetched.text, collected.text, again)
            self.assertEqual(db.rows(), rows_after, again)
            # (statements differ: the first store on a connection reads its
            # packet size)
            for name in ("items", "stored", "duplicates", "refused"):
                self.assertEqual(getattr(by_parts, name), getattr(by_collect, name), name)
            self.assertEqual(table_count(), COUNT)

    def test_fetch_raises_as_collect_raises(self):
        cases = [
            # (reply, error, printed unless quiet)
            ({"status": 503, "headers": {"Retry-After": "7"}}, corvanta.ReplyError,
             "<Response [503]>\n"),
            ({"status": 404}, corvanta.ReplyError, "<Response [404]>\n"),
            ({"envelope": {"code": 1}}, AssertionError, ""),
            ({"body": b"not json"}, ValueError, ""),
            ({"envelope": {"data": None}}, KeyError, ""),  # the key left out
            ({"envelope": {"data": []}}, TypeError, ""),
        ]
        for reply, error, printed in cases:
            api.set_reply(keep_alive=True, **reply)
            for quiet in (False, True):
                outcomes = []
                for call in (self.spider.fetch, self.spider.collect):
                    with captured() as out:
                        with self.assertRaises(error) as caught:
                            call(1, YEAR, quiet=quiet)
                    exc = caught.exception
                    outcomes.append((type(exc), str(exc), out.text,
                                     getattr(exc, "retry_after", None)))
                self.assertEqual(outcomes[0], outcomes[1], (reply, quiet))
                self.assertEqual(outcomes[0][2], "" if quiet else printed, (reply, quiet))
        self.assertEqual(table_count(), 0)
        self.assertEqual(api.handshakes(), 1)

    def test_each_request_as_a_new_connection_sends_it(self):
        # A cookie of one reply is not sent with the next month's request.
        api.set_reply(keep_alive=True, headers={"Set-Cookie": "route=a1; Path=/"})
        self.spider.fetch(1, YEAR)
        with captured():
            self.spider.get_wall_calendar(*window(2))
        self.spider.fetch(3, YEAR)
        log = api.requests()
        self.assertEqual([sorted(r["headers"]) for r in log[1:]], [sorted(log[0]["headers"])] * 2)
        self.assertNotIn("cookie", log[2]["headers"])
        self.assertEqual(len(set(r["connection"] for r in log)), 2)

    def test_fetch_leaves_the_store_alone(self):
        api.set_reply(keep_alive=True)
        stored = self.spider.store([item(7)], quiet=True)
        self.assertEqual(self.spider.fetch(1, YEAR, quiet=True), events(1))
        self.assertIs(self.spider.last_store, stored)
        self.assertEqual(table_count(), 1)

    def test_collect_calls_the_spiders_own_fetch(self):
        calls = []

        def fetch(month, year, quiet=False):
            calls.append((month, year, quiet))
            return [item(9)]

        self.spider.fetch = fetch
        try:
            result = self.spider.collect(3, YEAR, quiet=True)
        finally:
            del self.spider.fetch
        self.assertEqual(calls, [(3, YEAR, True)])
        self.assertEqual((result.items, result.stored), (1, 1))
        self.assertEqual(table_count(), 1)
        self.assertEqual(api.requests(), [])


class ThreadsTest(KeptCase):
    def run_thread(self, target):
        outcome = {}

        def run():
            try:
                outcome["result"] = target()
            except Exception as exc:
                outcome["error"] = exc

        thread = threading.Thread(target=run)
        thread.daemon = True
        thread.start()
        return thread, outcome

    def waiting_statements(self):
        return db.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                        " WHERE USER = 'develop' AND STATE LIKE 'Waiting for table%'")[0][0]

    def await_true(self, check, what):
        deadline = time.time() + WATCHDOG
        while not check():
            if time.time() > deadline:
                self.fail("%s not within %ss" % (what, WATCHDOG))
            time.sleep(0.02)

    def test_fetch_while_store_waits_on_the_server(self):
        api.set_reply(keep_alive=True)
        items = self.spider.fetch(1, YEAR)
        # The table locked by another session: the store waits in the server.
        locker = db.connect(db="spider_data")
        self.addCleanup(locker.close)
        locker.cursor().execute("LOCK TABLES finance_calendar_global WRITE")
        with captured() as out:
            thread, outcome = self.run_thread(lambda: self.spider.store(items))
            self.await_true(lambda: self.waiting_statements() > 0, "a store waiting")
            # Meanwhile the next month comes in on the same spider.
            following = self.spider.fetch(2, YEAR)
            self.assertTrue(thread.is_alive())
            locker.cursor().execute("UNLOCK TABLES")
            thread.join(WATCHDOG)
            self.assertFalse(thread.is_alive())
            self.assertEqual(outcome["result"].stored, COUNT)
            self.spider.store(following)
        self.assertEqual(out.text, "")
        self.assertEqual(following, events(2))
        self.assert_stored(1, 2)
        self.assertEqual(api.handshakes(), 1)

    def test_store_while_fetch_waits_on_the_service(self):
        api.set_reply(keep_alive=True)
        items = self.spider.fetch(1, YEAR)
        api.script(window(2), [{"hold": True, "keep_alive": True}])
        with captured() as out:
            thread, outcome = self.run_thread(lambda: self.spider.fetch(2, YEAR))
            api.await_request(window(2))
            result = self.spider.store(items)
            self.assertTrue(thread.is_alive())
            self.assertEqual(result.stored, COUNT)
            self.assertEqual(table_count(), COUNT)
            api.release()
            thread.join(WATCHDOG)
            self.assertFalse(thread.is_alive())
            self.spider.store(outcome["result"])
        self.assertEqual(out.text, "")
        self.assert_stored(1, 2)
        self.assertEqual(api.handshakes(), 1)

    def test_fetch_failing_while_store_runs(self):
        api.set_reply(keep_alive=True)
        items = self.spider.fetch(1, YEAR)
        api.script(window(2), [{"hold": True, "status": 503, "keep_alive": True}])
        with captured() as out:
            thread, outcome = self.run_thread(lambda: self.spider.fetch(2, YEAR, quiet=True))
            api.await_request(window(2))
            result = self.spider.store(items)
            api.release()
            thread.join(WATCHDOG)
        self.assertEqual(out.text, "")
        self.assertIsInstance(outcome["error"], corvanta.ReplyError)
        self.assertEqual(outcome["error"].status, 503)
        self.assertIs(self.spider.last_store, result)
        self.assert_stored(1)


if __name__ == "__main__":
    unittest.main()
