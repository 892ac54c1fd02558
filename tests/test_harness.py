# -*- coding: utf-8 -*-
"""Smoke test of the test harness: the servers every other test relies on."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH, WINDOW_KEYS, window_query  # noqa: E402
from spider_fixtures import COLUMNS, JULY_2018, TABLE, item, row  # noqa: E402
db = api = None


def setUpModule():
    global db, api
    db, api = harness.start_all()


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    return True


class StandInTest(unittest.TestCase):
    def tearDown(self):
        api.reset()

    def test_generated_reply_matches_events_for(self):
        import requests
        resp = requests.get("https://localhost:%d%s?%s"
                            % (api.port, API_PATH, window_query(*JULY_2018)),
                            headers={"user-agent": "smoke"})
        self.assertEqual(resp.status_code, 200)
        doc = resp.json()
        self.assertEqual((doc["code"], doc["message"]), (20000, "OK"))
        items = harness.events_for(*JULY_2018)
        self.assertEqual(doc["data"]["items"], items)
        self.assertTrue(all(JULY_2018[0] <= i["public_date"] < JULY_2018[1] for i in items))
        log = api.requests()
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in log],
                         [("GET", API_PATH, window_query(*JULY_2018))])
        self.assertEqual(log[0]["headers"]["user-agent"], "smoke")

    def test_control_behaviours(self):
        import requests
        api.set_reply(status=404)
        window = dict(zip(WINDOW_KEYS, (1, 2)))
        self.assertEqual(requests.get(api.url, params=window).status_code, 404)
        api.set_reply(envelope={"code": 40000, "message": None})
        doc = requests.get(api.url, params=window).json()
        self.assertEqual(doc["code"], 40000)
        self.assertNotIn("message", doc)
        api.reset()
        self.assertEqual(api.requests(), [])
        first, last = WINDOW_KEYS
        # One key alone, a value not a number, a key twice.
        for query in ("%s=1" % first, "%s=1&%s=x" % (first, last),
                      "%s=1&%s=2&%s=3" % (first, last, last)):
            self.assertEqual(requests.get(api.url + "?" + query).status_code, 400, query)
        self.assertRaises(TypeError, api.set_reply, stauts=500)

    def test_kept_connections_and_handshakes(self):
        import requests
        window = dict(zip(WINDOW_KEYS, JULY_2018))
        body_size = len(requests.get(api.url, params=window).content)
        # (behaviour, its Connection header, handshakes for three requests
        #  on one session, the unanswered requests the log shows)
        cases = [
            ({}, "close", 3, 0),
            ({"keep_alive": True}, None, 1, 0),
            ({"kept_then": "close"}, None, 3, 0),
            ({"kept_then": "drop"}, None, 3, 2),
            ({"kept_then": "reset"}, None, 3, 2),
            # A body cut short ends its connection.
            ({"keep_alive": True, "close_after": 10}, None, 3, 0),
        ]
        for behaviour, header, handshakes, unanswered in cases:
            api.reset()
            api.set_reply(**behaviour)
            with requests.Session() as session:
                for n in range(3):
                    try:
                        resp = session.get(api.url, params=window)
                    except requests.exceptions.ConnectionError:
                        # A request taken unanswered; the next on a new connection.
                        resp = session.get(api.url, params=window)
                    self.assertEqual(resp.headers.get("Connection"), header, behaviour)
                    cut = behaviour.get("close_after")
                    self.assertEqual(len(resp.content), body_size if cut is None else cut)
            log = api.requests()
            self.assertEqual(api.handshakes(), handshakes, behaviour)
            self.assertEqual(len(set(r["connection"] for r in log)), handshakes, behaviour)
            self.assertEqual(sum(r.get("dropped", False) for r in log), unanswered, behaviour)
        api.reset()
        self.assertEqual(api.handshakes(), 0)
        api.present_untrusted_certificate()
        self.assertRaises(requests.exceptions.SSLError, requests.get, api.url, params=window)
        api.reset()
        self.assertEqual(requests.get(api.url, params=window).status_code, 200)


class MariaDBTest(unittest.TestCase):
    def test_develop_account_and_visibility(self):
        import MySQLdb  # after start_all: the client reads MYSQL_UNIX_PORT once
        args = dict(host=os.environ["CORVANTA_MYSQL_HOST"], user="develop",
                    passwd=os.environ["CORVANTA_MYSQL_PASSWORD"], db="spider_data",
                    charset="utf8mb4")
        self.assertEqual(len(args["passwd"]), 10)
        writer, reader = MySQLdb.connect(**args), MySQLdb.connect(**args)
        stored = row(item(7, public_date=JULY_2018[0], title=u'\U0001F4C8 "q" \'s\' \\ 美国',
                          country=u"中国"))
        insert = "INSERT INTO %s (%s) VALUES (%s)" % (
            TABLE, ", ".join("`%s`" % c for c in COLUMNS), ", ".join(["%s"] * len(COLUMNS)))
        try:
            writer.cursor().execute(insert, stored)
            writer.commit()
            cur = reader.cursor()
            cur.execute("SELECT id FROM finance_calendar_global")
            self.assertEqual(cur.fetchall(), ((7,),))
            self.assertRaises(MySQLdb.IntegrityError, writer.cursor().execute,
                              "INSERT INTO finance_calendar_global (id) VALUES (7)")
        finally:
            writer.close()
            reader.close()
        self.assertEqual(db.rows(), [stored])
        db.truncate()
        self.assertEqual(db.rows(), [])


class LifecycleTest(unittest.TestCase):
    def test_kill_restart_and_stop_leave_nothing(self):
        own_db, own_api = harness.MariaDB(), harness.StandIn()
        own_api.start()
        own_db.start()
        own_db.query("INSERT INTO %s (id) VALUES (1)" % TABLE)
        own_db.kill()
        own_db.restart()
        self.assertEqual([r[0] for r in own_db.rows()], [1])  # committed before the kill
        pids = [own_db.pid, own_api.proc.pid]
        dirs = [own_db.tmpdir, own_api.tmpdir]
        for server in (own_db, own_api, own_db, own_api):  # twice: stop is idempotent
            server.stop()
        self.assertEqual([p for p in pids if alive(p)], [])
        self.assertEqual([d for d in dirs if os.path.exists(d)], [])


if __name__ == "__main__":
    unittest.main()
