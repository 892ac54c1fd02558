# -*- coding: utf-8 -*-
"""corvanta: its settings, read from the environment at import and by
their module names at each construction."""
import binascii
import json
import os
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH  # noqa: E402
from spider_fixtures import ConnectionSpy  # noqa: E402
from suite import PY3, rebound, run_python  # noqa: E402

db = api = corvanta = MySQLdb = None  # bound by setUpModule


def setUpModule():
    harness.start_corvanta(globals())


class SettingsTest(unittest.TestCase):
    def test_settings_come_from_the_environment(self):
        cases = [
            ({"CORVANTA_API_HOST": "calendar.test:8443", "CORVANTA_MYSQL_HOST": "db.test",
              "CORVANTA_MYSQL_PASSWORD": "pw0123456x"},
             "https://calendar.test:8443" + API_PATH, "db.test", "pw0123456x"),
            ({"CORVANTA_API_HOST": None, "CORVANTA_MYSQL_HOST": None,
              "CORVANTA_MYSQL_PASSWORD": None},
             "https://localhost" + API_PATH, "localhost", ""),
        ]
        for env, url, host, passwd in cases:
            rc, out, err = run_python("print_settings.py", env=env)
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out), [
                "str", url, ["str"], {"host": host, "user": "develop", "passwd": passwd,
                                      "db": "spider_data", "charset": "utf8mb4"},
                [[host, None]]], env)

    # CORVANTA_MYSQL_HOST, and the first host and port of WRITE_MYSQL_ARGS
    # (no port: none given) and MYSQL_HOSTS it makes.
    HOST_SETTINGS = [
        ("db.test:3307", "db.test", 3307, [["db.test", 3307]]),
        ("db.test:65535", "db.test", 65535, [["db.test", 65535]]),
        # Blanks around an entry are not part of it.
        (" a:1 , b\t,c:2 ", "a", 1, [["a", 1], ["b", None], ["c", 2]]),
        ("b,a:1", "b", None, [["b", None], ["a", 1]]),
        # An IPv6 address takes a port in brackets; without them it is a host
        # alone, as the client took it before.
        ("[::1]:3307,[fe80::1%eth0]", "::1", 3307, [["::1", 3307], ["fe80::1%eth0", None]]),
        ("::1", "::1", None, [["::1", None]]),
        ("localhost,localhost", "localhost", None, [["localhost", None]] * 2),
        # Names of letters, digits, '.', '-' and '_'; IPv4 and IPv6 addresses.
        ("db-1.example_x.test:03306,10.0.0.1", "db-1.example_x.test", 3306,
         [["db-1.example_x.test", 3306], ["10.0.0.1", None]]),
        ("[::1],[fe80::1%eth0]:1,::ffff:10.0.0.1,fe80::1%eth0", "::1", None,
         [["::1", None], ["fe80::1%eth0", 1], ["::ffff:10.0.0.1", None],
          ["fe80::1%eth0", None]]),
    ]

    def test_host_lists(self):
        for setting, host, port, hosts in self.HOST_SETTINGS:
            rc, out, err = run_python("print_settings.py", env={"CORVANTA_MYSQL_HOST": setting,
                                                                "CORVANTA_MYSQL_PASSWORD": None})
            self.assertEqual(rc, 0, err)
            types, settings, listed = json.loads(out)[2:]
            expected = {"host": host, "user": "develop", "passwd": "",
                        "db": "spider_data", "charset": "utf8mb4"}
            if port is not None:
                expected["port"] = port
            self.assertEqual(settings, expected, setting)
            self.assertEqual(types, ["int", "str"] if port else ["str"], setting)
            self.assertEqual(listed, hosts, setting)

    # Refused values; a value of a list is quoted by its bad entry.
    REFUSED = [
        ("CORVANTA_HTTP_TIMEOUT", ["abc", "0", "-2", "nan", "inf", "1e999", " 5", "5s"],
         "0.25"),
        ("CORVANTA_MYSQL_HOST", ["a,,b", "a,", ",a", " ", "a:", "a:0", "a:65536", "a:3x",
                                "a:+1", "a:-1", ":3306", "[::1", "[]", "[]:3", "[::1]x",
                                "[::1]:", "a:99999999999999999999",
                                # No ';', blank, scheme or path in an entry.
                                "db1;db2", "db1 db2", "db1\tdb2", "db\n1", "a:3306;b",
                                "http://db1:3306", "mysql://db1", "db1/spider_data",
                                "db1:3306/x", "//db1",
                                # A bracket holds an IPv6 address, and only a port follows it.
                                "[::1]3306", "[::1]x3306", "[::1]:3306:4", "[::1]]:3306",
                                "[db1]:3306", "[10.0.0.1]", "[::1%]",
                                # Two colons and more, unbracketed: an IPv6 address alone.
                                "db1:abc:3", "::1:3306x", "fe80::1%eth 0"],
         "a:3306,b"),
        ("CORVANTA_API_HOST", ["https://calendar.test", "http://h:443/x", "h/apiv1", "h:0",
                               "h:x", "h:", "a b", "h;x", "::1", "[::1", "[::1]8443", "[h]",
                               "h:443:1"],
         "calendar.test:8443"),
    ]
    # Which entry of a list each value of REFUSED is quoted by, where not the value.
    QUOTED = {"a,,b": "", "a,": "", ",a": "", " ": "", "a:3306;b": "a:3306;b"}

    def test_invalid_settings_fail_the_import_without_secrets(self):
        for name, bad, good in self.REFUSED:
            rc, out, err = run_python("bad_settings.py", [name] + bad + [good],
                                      env={"CORVANTA_MYSQL_PASSWORD": "Secret9876"})
            self.assertEqual(rc, 0, err)
            report = json.loads(out)
            self.assertEqual([r[0] for r in report], bad + [good])
            for value, message, left in report[:-1]:
                self.assertTrue(message.startswith(name + " must be "), (value, message))
                # The value itself ends the line, as the command prints it.
                self.assertTrue(message.endswith(": not '%s'" % self.QUOTED.get(value, value)),
                                (value, message))
                self.assertNotIn("Secret9876", message)
                self.assertFalse(left, value)
            self.assertEqual(report[-1], [good, None])

    def test_accepted_service_hosts(self):
        cases = [("calendar.test", "calendar.test"), ("10.0.0.7:8443", "10.0.0.7:8443"),
                 ("[::1]:8443", "[::1]:8443"), ("[fe80::1%eth0]", "[fe80::1%eth0]"),
                 (" api_2.example-x.test:1 ", "api_2.example-x.test:1"), ("", "localhost")]
        for setting, host in cases:
            rc, out, err = run_python("print_settings.py", env={"CORVANTA_API_HOST": setting})
            self.assertEqual(rc, 0, err)
            self.assertEqual(json.loads(out)[1], "https://" + host + API_PATH, setting)

    def test_account_and_database(self):
        cases = [({"CORVANTA_MYSQL_USER": "collector", "CORVANTA_MYSQL_DATABASE": "calendar"},
                  "collector", "calendar"),
                 ({"CORVANTA_MYSQL_USER": "", "CORVANTA_MYSQL_DATABASE": ""},
                  "develop", "spider_data"),
                 ({"CORVANTA_MYSQL_USER": None, "CORVANTA_MYSQL_DATABASE": None},
                  "develop", "spider_data")]
        for env, user, database in cases:
            rc, out, err = run_python("print_settings.py", env=env)
            self.assertEqual(rc, 0, err)
            settings = json.loads(out)[3]
            self.assertEqual((settings["user"], settings["db"]), (user, database), env)

    def test_settings_are_read_at_each_construction(self):
        settings = corvanta.WRITE_MYSQL_ARGS
        root = dict(settings, user="root", passwd="", db="mysql")
        pairs = sorted(root.items())
        for value in (root, pairs):
            with rebound(corvanta, WRITE_MYSQL_ARGS=value):
                spider = corvanta.CalendarSpider()
            self.addCleanup(lambda s=spider: s.con.open and s.con.close())
            cur = spider.con.cursor()
            cur.execute("SELECT CURRENT_USER(), DATABASE()")
            self.assertEqual(cur.fetchone(), ("root@localhost", "mysql"))
        self.assertEqual(root, dict(settings, user="root", passwd="", db="mysql"))
        self.assertEqual(pairs, sorted(root.items()))
        self.assertEqual(corvanta.WRITE_MYSQL_ARGS["user"], "develop")


# Imports corvanta; prints ["passwd", its hex bytes] or ["error", the ValueError's text].
PASSWORD_PROGRAM = """
import binascii, json, os, sys
sys.path.insert(0, os.environ["MODULE_DIR"])
try:
    import corvanta
except ValueError as exc:
    print(json.dumps(["error", str(exc)]))
else:
    passwd = corvanta.WRITE_MYSQL_ARGS["passwd"]
    if not isinstance(passwd, bytes):
        passwd = passwd.encode("utf-8")
    print(json.dumps(["passwd", binascii.hexlify(passwd).decode("ascii")]))
"""

CREDENTIAL = "corvanta-mysql-password"
LONGEST = 65536


class PasswordTest(unittest.TestCase):
    """Where the password comes from: CORVANTA_MYSQL_PASSWORD, else the file
    CORVANTA_MYSQL_PASSWORD_FILE names, else systemd's credential
    corvanta-mysql-password in $CREDENTIALS_DIRECTORY."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cvpw-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.creds = os.path.join(self.dir, "creds")
        os.mkdir(self.creds)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, path, content):
        with open(path, "wb") as f:
            f.write(content)
        return path

    def run_with(self, env):
        full = {"CORVANTA_MYSQL_PASSWORD": None, "CORVANTA_MYSQL_PASSWORD_FILE": None,
                "CREDENTIALS_DIRECTORY": None}
        full.update(env)
        rc, out, err = run_python(PASSWORD_PROGRAM, env=full)
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def test_sources_in_their_order(self):
        pw = self.path("pw")
        cred = os.path.join(self.creds, CREDENTIAL)
        cases = [
            # (files written, settings, password)
            ({pw: b"s3cret\n"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret"),
            ({pw: b"s3cret"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret"),
            # One newline goes, no more; blanks are the password's.
            ({pw: b"s3cret\n\n"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret\n"),
            ({pw: b"s3cret\r\n"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret"),
            ({pw: b" s3 \t\n"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b" s3 \t"),
            ({pw: b""}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b""),
            ({pw: b"\n"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b""),
            ({pw: u"p\u00e4ss\u20ac\n".encode("utf-8")}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw},
             u"p\u00e4ss\u20ac".encode("utf-8")),
            ({pw: b"x" * LONGEST}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"x" * LONGEST),
            # The credential when neither setting is set; an empty setting is unset.
            ({cred: b"fromcred\n"}, {"CREDENTIALS_DIRECTORY": self.creds}, b"fromcred"),
            ({cred: b"fromcred", pw: b"fromfile"},
             {"CREDENTIALS_DIRECTORY": self.creds, "CORVANTA_MYSQL_PASSWORD_FILE": pw},
             b"fromfile"),
            ({cred: b"fromcred"},
             {"CREDENTIALS_DIRECTORY": self.creds, "CORVANTA_MYSQL_PASSWORD": "fromenv"},
             b"fromenv"),
            ({pw: b"fromfile"},
             {"CORVANTA_MYSQL_PASSWORD": "", "CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"fromfile"),
            ({}, {"CORVANTA_MYSQL_PASSWORD": "fromenv", "CORVANTA_MYSQL_PASSWORD_FILE": ""},
             b"fromenv"),
            # A service given other credentials only, or none at all.
            ({os.path.join(self.creds, "other"): b"x"}, {"CREDENTIALS_DIRECTORY": self.creds},
             b""),
            ({}, {"CREDENTIALS_DIRECTORY": ""}, b""),
            ({}, {}, b""),
        ]
        if not PY3:
            # The native str on 2 is bytes: the client sends them as they are.
            cases.append(({pw: b"\xff\xfe\n"}, {"CORVANTA_MYSQL_PASSWORD_FILE": pw},
                          b"\xff\xfe"))
        for files, env, password in cases:
            for path in (pw, cred):
                if os.path.exists(path):
                    os.remove(path)
            for path, content in files.items():
                self.write(path, content)
            got = self.run_with(env)
            self.assertEqual(got, ["passwd", binascii.hexlify(password).decode("ascii")],
                             (files, env))

    def test_the_password_file_logs_in(self):
        # As a unit's credential arrives: the file and nothing in the environment.
        self.write(os.path.join(self.creds, CREDENTIAL), db.password.encode("ascii") + b"\n")
        program = ("import os, sys; sys.path.insert(0, os.environ['MODULE_DIR']); "
                   "import corvanta; s = corvanta.CalendarSpider(); c = s.con.cursor(); "
                   "c.execute('SELECT CURRENT_USER(), DATABASE()'); print(c.fetchone()[0]); "
                   "s.close()")
        for env in ({"CREDENTIALS_DIRECTORY": self.creds},
                    {"CORVANTA_MYSQL_PASSWORD_FILE": os.path.join(self.creds, CREDENTIAL)}):
            full = dict({"CORVANTA_MYSQL_PASSWORD": None, "CORVANTA_MYSQL_PASSWORD_FILE": None,
                         "CREDENTIALS_DIRECTORY": None}, **env)
            rc, out, err = run_python(program, env=full)
            self.assertEqual((rc, out.strip()), (0, "develop@localhost"), err)

    def test_a_password_that_cannot_be_read_fails_the_import(self):
        pw = self.path("pw")
        not_a_folder = self.write(self.path("plain"), b"x")
        os.mkdir(os.path.join(self.dir, "folder"))
        cred_folder = os.path.join(self.dir, "credfolder")
        os.makedirs(os.path.join(cred_folder, CREDENTIAL))
        cases = [
            ({"CORVANTA_MYSQL_PASSWORD": "s3cret-env", "CORVANTA_MYSQL_PASSWORD_FILE": pw},
             b"s3cret-file", "CORVANTA_MYSQL_PASSWORD and CORVANTA_MYSQL_PASSWORD_FILE are both"
             " set: set one of them"),
            ({"CORVANTA_MYSQL_PASSWORD_FILE": pw + ".missing"}, None,
             "CORVANTA_MYSQL_PASSWORD_FILE: '%s.missing' cannot be read: No such file or"
             " directory" % pw),
            ({"CORVANTA_MYSQL_PASSWORD_FILE": self.path("folder")}, None,
             "CORVANTA_MYSQL_PASSWORD_FILE: '%s' cannot be read: Is a directory"
             % self.path("folder")),
            ({"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret\x00rest",
             "CORVANTA_MYSQL_PASSWORD_FILE: '%s' holds a NUL byte" % pw),
            ({"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret" * (LONGEST // 6) + b"s3cret",
             "CORVANTA_MYSQL_PASSWORD_FILE: '%s' is longer than 65536 bytes" % pw),
            ({"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"x" * LONGEST + b"\n",
             "CORVANTA_MYSQL_PASSWORD_FILE: '%s' is longer than 65536 bytes" % pw),
            # A credential that is there but cannot be read is no missing one.
            ({"CREDENTIALS_DIRECTORY": cred_folder}, None,
             "CREDENTIALS_DIRECTORY: '%s/%s' cannot be read: Is a directory"
             % (cred_folder, CREDENTIAL)),
            ({"CREDENTIALS_DIRECTORY": not_a_folder}, None,
             "CREDENTIALS_DIRECTORY: '%s/%s' cannot be read: Not a directory"
             % (not_a_folder, CREDENTIAL)),
        ]
        if PY3:
            cases += [({"CORVANTA_MYSQL_PASSWORD_FILE": pw}, b"s3cret\xff\n",
                       "CORVANTA_MYSQL_PASSWORD_FILE: the password is not UTF-8 text"),
                      # The byte 0xff in the environment, as os.environ holds it.
                      ({"CORVANTA_MYSQL_PASSWORD": "s3cret\udcff"}, None,
                       "CORVANTA_MYSQL_PASSWORD: the password is not UTF-8 text")]
        for env, content, message in cases:
            if content is not None:
                self.write(pw, content)
            self.assertEqual(self.run_with(env), ["error", message], env)
            self.assertNotIn("s3cret", message)


def closed_port():
    """A loopback port where nothing listens: a connect there is refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class HostListTest(unittest.TestCase):
    """Which host of MYSQL_HOSTS a spider connects to. The server listens on
    its socket only ("localhost"); the other hosts are loopback ports that
    refuse, or take the connection and never answer."""

    def setUp(self):
        self.refused = ("127.0.0.1", closed_port())
        silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        self.silent = ("127.0.0.1", silent.getsockname()[1])
        self.server = ("localhost", None)

    def spider(self, hosts, settings=None, **kwargs):
        settings = dict(settings or corvanta.WRITE_MYSQL_ARGS, connect_timeout=1)
        with rebound(corvanta, MYSQL_HOSTS=hosts, WRITE_MYSQL_ARGS=settings):
            spider = corvanta.CalendarSpider(**kwargs)
        self.addCleanup(lambda: spider.con.open and spider.con.close())
        return spider

    def test_first_host_that_answers(self):
        refused, silent, server = self.refused, self.silent, self.server
        cases = [
            ([refused, server], {}, 1),
            ([silent, refused, server], {}, 2),
            ([server, refused], {}, 0),
            # From host_index on, round the list, the index taken modulo its length.
            ([server, refused], {"host_index": 1}, 0),
            ([refused, server, refused], {"host_index": 2}, 1),
            ([server, refused], {"host_index": 4}, 0),
            ([refused, server], {"host_index": -1}, 1),
            # Tuples or lists, any sequence of pairs.
            ((list(refused), list(server)), {}, 1),
        ]
        for hosts, kwargs, index in cases:
            before = db.connections()
            spider = self.spider(hosts, **kwargs)
            self.assertEqual(spider.host_index, index, (hosts, kwargs))
            cur = spider.con.cursor()
            cur.execute("SELECT CURRENT_USER()")
            self.assertEqual(cur.fetchone(), ("develop@localhost",))
            # One login on the server: the hosts before it never reached it.
            self.assertEqual(db.connections() - before, 2, (hosts, kwargs))

    def test_one_host_takes_the_settings_as_they_are(self):
        # WRITE_MYSQL_ARGS name the server; a list of one (or none) is not read.
        for hosts in ([self.refused], [], [("nowhere.invalid", 1)]):
            spider = self.spider(hosts, host_index=3)
            self.assertEqual(spider.host_index, 0)
            self.assertTrue(spider.con.open)

    def test_errors_that_end_the_attempts(self):
        refused, silent, server = self.refused, self.silent, self.server
        wrong = dict(corvanta.WRITE_MYSQL_ARGS, passwd="wrong")
        label = "127.0.0.1:%d"
        cases = [
            # A login refused: raised at once, the next host is not tried.
            ([server, server], wrong, MySQLdb.OperationalError, 1045, {}, ["localhost:3306"]),
            # Every host down: the last one's error.
            ([refused, silent], None, MySQLdb.OperationalError, 2013, {},
             [label % refused[1], label % silent[1]]),
            ([silent, refused], None, MySQLdb.OperationalError, 2002, {},
             [label % silent[1], label % refused[1]]),
            # In the order tried, from host_index on.
            ([refused, silent], None, MySQLdb.OperationalError, 2002, {"host_index": 1},
             [label % silent[1], label % refused[1]]),
            # A name that does not resolve is no host down.
            ([("nowhere.invalid", None), server], None, MySQLdb.OperationalError, 2005, {},
             ["nowhere.invalid:3306"]),
            ([("::1", refused[1]), ("nowhere.invalid", 7)], None, MySQLdb.OperationalError,
             2005, {}, ["[::1]:%d" % refused[1], "nowhere.invalid:7"]),
            ([refused, "localhost"], None, TypeError, None, {}, [label % refused[1]]),
            ([refused, (server, 1, 2)], None, TypeError, None, {}, [label % refused[1]]),
            # One host: the settings' own host and port, or the client's defaults.
            ([], dict(corvanta.WRITE_MYSQL_ARGS, host="127.0.0.1", port=refused[1]),
             MySQLdb.OperationalError, 2002, {}, [label % refused[1]]),
            ([refused], dict(wrong, port=0), MySQLdb.OperationalError, 1045, {},
             ["localhost:3306"]),
            ([refused], dict((k, v) for k, v in wrong.items() if k != "host"),
             MySQLdb.OperationalError, 1045, {}, ["localhost:3306"]),
        ]
        for hosts, settings, error, number, kwargs, tried in cases:
            before = db.connections()
            spider = corvanta.CalendarSpider.__new__(corvanta.CalendarSpider)
            with rebound(corvanta, MYSQL_HOSTS=hosts,
                         WRITE_MYSQL_ARGS=dict(settings or corvanta.WRITE_MYSQL_ARGS,
                                               connect_timeout=1)):
                with self.assertRaises(error) as caught:
                    spider.__init__(**kwargs)
            if number is not None:
                self.assertEqual(caught.exception.args[0], number, hosts)
            # The client's own class, telling where it tried.
            self.assertIs(type(caught.exception), error)
            self.assertEqual(caught.exception.corvanta_hosts, tried, hosts)
            self.assertEqual(sorted(vars(spider)), ["header"])
            self.assertLessEqual(db.connections() - before, 2, hosts)

    def test_a_connection_that_fails_after_the_connect(self):
        # Closed at once, its error telling the host. Through a list the
        # server is asked what it is, in one statement; a single host is not.
        made = []

        class Client(object):
            OperationalError = MySQLdb.OperationalError

            def __init__(self, failing):
                self.failing = failing

            def connect(self, **kwargs):
                lost = MySQLdb.OperationalError(2013, "Lost connection for the test")
                made.append(ConnectionSpy(MySQLdb.connect(**kwargs), failing={self.failing: lost}))
                return made[-1]

        server = self.server
        for failing, hosts, raised in [("autocommit", [server, server], True),
                                       ("autocommit", [server], True),
                                       ("cursor.execute", [server, server], True),
                                       ("cursor.execute", [server], False)]:
            del made[:]
            with rebound(corvanta, MySQLdb=Client(failing), MYSQL_HOSTS=hosts):
                if raised:
                    with self.assertRaises(MySQLdb.OperationalError) as caught:
                        corvanta.CalendarSpider()
                    self.assertEqual(caught.exception.corvanta_hosts, ["localhost:3306"])
                    self.assertFalse(made[0].con.open, (failing, hosts))
                else:
                    spider = corvanta.CalendarSpider()
                    self.addCleanup(spider.close)
            self.assertEqual(len(made), 1)
            self.assertEqual(made[0].count("cursor.execute"),
                             1 if len(hosts) > 1 and failing != "autocommit" else 0,
                             (failing, hosts))

    def test_entries_replace_host_and_port(self):
        seen = []

        class Client(object):
            OperationalError = MySQLdb.OperationalError

            def connect(self, **kwargs):
                seen.append(kwargs)
                if len(seen) < 3:
                    raise MySQLdb.OperationalError(2003, "refused for the test")
                return MySQLdb.connect(**dict(kwargs, host="localhost"))

        settings = dict(corvanta.WRITE_MYSQL_ARGS, port=1, connect_timeout=1)
        hosts = [("a", 7), ("b", None), ("c", 9)]
        with rebound(corvanta, MySQLdb=Client(), MYSQL_HOSTS=hosts, WRITE_MYSQL_ARGS=settings):
            spider = corvanta.CalendarSpider()
        self.addCleanup(spider.close)
        self.assertEqual(spider.host_index, 2)
        others = dict((k, v) for k, v in settings.items() if k not in ("host", "port"))
        # Then, the server not being a Galera node, the other entries asked
        # what they are, each on a connection of short bounds.
        probe = dict(others, connect_timeout=1, read_timeout=10, write_timeout=10)
        self.assertEqual(seen, [dict(others, host="a", port=7), dict(others, host="b"),
                                dict(others, host="c", port=9),
                                dict(probe, host="a", port=7), dict(probe, host="b")])
        # The caller's settings are left as they were.
        self.assertEqual(settings["port"], 1)

    def test_list_from_the_environment(self):
        program = ("import os, sys; sys.path.insert(0, os.environ['MODULE_DIR']); "
                   "import corvanta; s = corvanta.CalendarSpider(); print(s.host_index); "
                   "s.close()")
        rc, out, err = run_python(program, env={
            "CORVANTA_MYSQL_HOST": "127.0.0.1:%d, localhost" % self.refused[1]})
        self.assertEqual((rc, out.strip()), (0, "1"), err)


if __name__ == "__main__":
    unittest.main()
