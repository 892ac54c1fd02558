# -*- coding: utf-8 -*-
"""Smoke test of the test harness: the servers every other test relies on."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402

JULY = (1530374400, 1533052800)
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
        resp = requests.get("https://localhost:%d/apiv1/finance/macrodatas?start=%d&end=%d"
                            % ((api.port,) + JULY), headers={"user-agent": "smoke"})
        self.assertEqual(resp.status_code, 200)
        doc = resp.json()
        self.assertEqual((doc["code"], doc["message"]), (20000, "OK"))
        items = harness.events_for(*JULY)
        self.assertEqual(doc["data"]["items"], items)
        self.assertTrue(all(JULY[0] <= i["public_date"] < JULY[1] for i in items))
        log = api.requests()
        self.assertEqual([(r["method"], r["path"], r["query"]) for r in log],
                         [("GET", "/apiv1/finance/macrodatas", "start=%d&end=%d" % JULY)])
        self.assertEqual(log[0]["headers"]["user-agent"], "smoke")

    def test_control_behaviours(self):
        import requests
        api.set_reply(status=404)
        self.assertEqual(requests.get(api.url, params={"start": 1, "end": 2}).status_code, 404)
        api.set_reply(envelope={"code": 40000, "message": None})
        doc = requests.get(api.url, params={"start": 1, "end": 2}).json()
        self.assertEqual(doc["code"], 40000)
        self.assertNotIn("message", doc)
        api.reset()
        self.assertEqual(api.requests(), [])
        for query in ("start=1", "start=1&end=x", "start=1&end=2&end=3"):
            self.assertEqual(requests.get(api.url + "?" + query).status_code, 400, query)
        self.assertRaises(TypeError, api.set_reply, stauts=500)


class MariaDBTest(unittest.TestCase):
    def test_develop_account_and_visibility(self):
        import MySQLdb  # after start_all: the client reads MYSQL_UNIX_PORT once
        args = dict(host=os.environ["CORVANTA_MYSQL_HOST"], user="develop",
                    passwd=os.environ["CORVANTA_MYSQL_PASSWORD"], db="spider_data",
                    charset="utf8mb4")
        self.assertEqual(len(args["passwd"]), 10)
        writer, reader = MySQLdb.connect(**args), MySQLdb.connect(**args)
        title = u'\U0001F4C8 "q" \'s\' \\ 美国'.encode("utf-8")
        country = u"中国".encode("utf-8")
        try:
            writer.cursor().execute(
                "INSERT INTO finance_calendar_global (id, `timestamp`, level, title, country)"
                " VALUES (%s, %s, %s, %s, %s)", (7, 1530374400, 0, title, country))
            writer.commit()
            cur = reader.cursor()
            cur.execute("SELECT id FROM finance_calendar_global")
            self.assertEqual(cur.fetchall(), ((7,),))
            self.assertRaises(MySQLdb.IntegrityError, writer.cursor().execute,
                              "INSERT INTO finance_calendar_global (id) VALUES (7)")
        finally:
            writer.close()
            reader.close()
        self.assertEqual(db.rows(), [(7, 1530374400, 0, title, country)])
        db.truncate()
        self.assertEqual(db.rows(), [])


class LifecycleTest(unittest.TestCase):
    def test_kill_restart_and_stop_leave_nothing(self):
        own_db, own_api = harness.MariaDB(), harness.StandIn()
        own_api.start()
        own_db.start()
        own_db.query("INSERT INTO %s (id) VALUES (1)" % harness.TABLE)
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
