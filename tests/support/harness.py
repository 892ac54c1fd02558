# -*- coding: utf-8 -*-
"""Real servers for the tests: a private MariaDB and the calendar stand-in.

Typical use, in setUpModule and before MySQLdb or corvanta is imported (the
MySQL client reads MYSQL_UNIX_PORT once, when it is first loaded):

    db, api = harness.start_all()
    suite.use_module_dir()
    import corvanta

or, in a corvanta test file, harness.start_corvanta(globals()).

Both servers listen on loopback or a unix socket only, live in temporary
folders and are stopped when the process exits, even after a failure.
"""
import atexit
import base64
import itertools
import json
import os
import random
import shutil
import signal
import string
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import calendar_events  # noqa: E402
import spider_fixtures  # noqa: E402
import standin_behaviours  # noqa: E402
import suite  # noqa: E402

if suite.PY3:
    from urllib.request import HTTPError, ProxyHandler, Request, build_opener
else:
    from urllib2 import HTTPError, ProxyHandler, Request, build_opener

REPO = os.path.dirname(os.path.dirname(HERE))
SCHEMA = os.path.join(REPO, "schema", "finance_calendar_global.sql")
STANDIN = os.path.join(HERE, "standin.py")
PYTHON3 = "/usr/bin/python3"

events_for = calendar_events.events_for
envelope = calendar_events.envelope

DEFAULT_HTTP_TIMEOUT = "5"

# Small enough for many servers side by side under ctest -j; the same
# InnoDB sizes for the install and the server so nothing is resized at start.
INNODB_OPTS = ["--innodb-buffer-pool-size=32M", "--innodb-log-file-size=16M"]
# A commit reaches the OS at once, so it survives a SIGKILL of the server
# (what the fault tests do), without a disk flush per row.
LOCK_WAIT_TIMEOUT = 5
SERVER_OPTS = INNODB_OPTS + [
    "--innodb-flush-log-at-trx-commit=2",
    "--lock-wait-timeout=%d" % LOCK_WAIT_TIMEOUT,
    "--innodb-lock-wait-timeout=%d" % LOCK_WAIT_TIMEOUT,
    "--character-set-server=utf8mb4",
    "--collation-server=utf8mb4_bin",
]
START_TIMEOUT = 60.0


def _die_with_parent():
    # A test process killed outright (a ctest timeout) takes its servers along.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:
        pass


def _spawn(argv, log_path, env=None):
    with open(log_path, "ab") as log, open(os.devnull) as devnull:
        return subprocess.Popen(argv, stdin=devnull, stdout=log, stderr=log,
                                env=env if env is not None else suite.child_environ(server=True),
                                close_fds=True, preexec_fn=_die_with_parent)


def _tail(path, lines=30):
    try:
        with open(path, "rb") as f:
            return suite.as_text(b"".join(f.readlines()[-lines:]))
    except IOError:
        return ""


def _wait_for(ready, proc, what, log_path, timeout=START_TIMEOUT):
    deadline = time.time() + timeout
    while True:
        if ready():
            return
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %s:\n%s"
                               % (what, proc.returncode, _tail(log_path)))
        if time.time() > deadline:
            raise RuntimeError("%s did not start within %ss:\n%s"
                               % (what, timeout, _tail(log_path)))
        time.sleep(0.03)


def _end_process(proc, grace=30.0):
    """SIGTERM, then SIGKILL after grace seconds; always reaps."""
    if proc is None or proc.poll() is not None:
        return
    try:
        proc.terminate()
    except OSError:
        pass
    deadline = time.time() + grace
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.02)
    if proc.poll() is None:
        try:
            proc.kill()
        except OSError:
            pass
        proc.wait()


def _random_password(length=10):
    rng = random.SystemRandom()
    return "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(length))


def _sql_string(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


# A freshly installed data folder, copied for each server of this process.
_template = {"dir": None}


def _remove_template():
    if _template["dir"]:
        shutil.rmtree(os.path.dirname(_template["dir"]), ignore_errors=True)
        _template["dir"] = None


def _installed_datadir(target):
    if _template["dir"] is None:
        top = tempfile.mkdtemp(prefix="cvdb-template-")
        data = os.path.join(top, "data")
        log_path = os.path.join(top, "install.log")
        # A private tmpdir: servers bootstrapping side by side otherwise
        # trip over each other's temporary tables in /tmp.
        tmp = os.path.join(top, "tmp")
        os.mkdir(tmp)
        # --force: the install otherwise stops where the host's own name does
        # not resolve (a container without a hosts entry for it); the server
        # is reached over its socket only and never needs the name.
        with open(log_path, "wb") as log:
            rc = subprocess.call(
                ["mariadb-install-db", "--no-defaults", "--force", "--datadir=" + data,
                 "--auth-root-authentication-method=normal", "--user=root",
                 "--skip-test-db", "--tmpdir=" + tmp] + INNODB_OPTS,
                stdout=log, stderr=log, env=suite.child_environ(server=True), close_fds=True)
        if rc != 0:
            text = _tail(log_path)
            shutil.rmtree(top, ignore_errors=True)
            raise RuntimeError("mariadb-install-db failed:\n" + text)
        _template["dir"] = data
        atexit.register(_remove_template)
    shutil.copytree(_template["dir"], target, symlinks=True)


class MariaDB(object):
    """A private MariaDB server in a temporary folder, reached over a socket.

    start() installs it, loads the schema and creates the account 'develop'
    (password: $CORVANTA_TEST_PASSWORD, else 10 random letters and digits).
    """

    def __init__(self, password=None, server_args=()):
        self.password = password or os.environ.get("CORVANTA_TEST_PASSWORD") or _random_password()
        self.server_args = list(server_args)
        self.tmpdir = self.datadir = self.socket = None
        self.proc = None
        self._owner = os.getpid()

    # -- lifecycle -------------------------------------------------------
    def start(self):
        self.tmpdir = tempfile.mkdtemp(prefix="cvdb-")
        self.datadir = os.path.join(self.tmpdir, "data")
        self.socket = os.path.join(self.tmpdir, "mysqld.sock")
        self.pid_file = os.path.join(self.tmpdir, "mysqld.pid")
        self.log_file = os.path.join(self.tmpdir, "mysqld.log")
        os.mkdir(os.path.join(self.tmpdir, "tmp"))
        atexit.register(self.stop)
        _installed_datadir(self.datadir)
        self._launch()
        self.client(stdin_path=SCHEMA)
        self.client(
            "CREATE USER 'develop'@'localhost' IDENTIFIED BY %s;"
            " GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'localhost';"
            % _sql_string(self.password))
        return self

    def _launch(self):
        self.proc = _spawn(
            ["mariadbd", "--no-defaults", "--datadir=" + self.datadir,
             "--socket=" + self.socket, "--skip-networking", "--user=root",
             "--pid-file=" + self.pid_file, "--log-error=" + self.log_file,
             "--tmpdir=" + os.path.join(self.tmpdir, "tmp")]
            + SERVER_OPTS + self.server_args,
            self.log_file)
        _wait_for(self._answers, self.proc, "mariadbd", self.log_file)

    def _answers(self):
        if not os.path.exists(self.socket):
            return False
        with open(os.devnull, "w") as devnull:
            return subprocess.call(self._client_argv() + ["-e", "SELECT 1"],
                                   stdout=devnull, stderr=devnull,
                                   env=suite.child_environ(server=True), close_fds=True) == 0

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def kill(self):
        """SIGKILL the server, as a crash would; the data folder stays."""
        if self.running():
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def restart(self):
        """Start the server again on the same data folder and socket."""
        _end_process(self.proc)
        self._launch()

    def stop(self):
        """Shut the server down and remove its folder; safe to call twice."""
        if os.getpid() != self._owner:
            return  # a forked child must not stop its parent's server
        _end_process(self.proc)
        self.proc = None
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None

    def env(self):
        return {"MYSQL_UNIX_PORT": self.socket,
                "CORVANTA_MYSQL_HOST": "localhost",
                "CORVANTA_MYSQL_PASSWORD": self.password}

    # -- access ----------------------------------------------------------
    def _client_argv(self):
        return ["mariadb", "--no-defaults", "--user=root", "--socket=" + self.socket,
                "--default-character-set=utf8mb4", "--batch"]

    def client(self, sql=None, stdin_path=None):
        """Run SQL (or a file) through the mariadb client as root; its output."""
        argv = self._client_argv() + (["-e", sql] if sql is not None else [])
        stdin = open(stdin_path) if stdin_path else open(os.devnull)
        try:
            proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=suite.child_environ(server=True),
                                    close_fds=True)
            out, err = proc.communicate()
        finally:
            stdin.close()
        if proc.returncode != 0:
            raise RuntimeError("mariadb client failed: %s" % err.strip())
        return out

    def connect(self, user="root", passwd=None, **kwargs):
        """A new MySQLdb connection over this server's socket (utf8mb4, byte strings).

        MySQLdb is imported here, not when the harness is; when this is its
        first import in the process and MYSQL_UNIX_PORT is unset, it is set
        to this server first, so that later 'localhost' connections agree.
        """
        if "MySQLdb" not in sys.modules and "MYSQL_UNIX_PORT" not in os.environ:
            os.environ["MYSQL_UNIX_PORT"] = self.socket
        import MySQLdb
        if passwd is None:
            passwd = self.password if user == "develop" else ""
        kwargs.setdefault("charset", "utf8mb4")
        kwargs.setdefault("use_unicode", False)
        return MySQLdb.connect(unix_socket=self.socket, user=user, passwd=passwd, **kwargs)

    def query(self, sql, args=None):
        """Run one statement on a new root connection, commit; its rows as a list of tuples."""
        con = self.connect()
        try:
            cur = con.cursor()
            cur.execute(sql, args)
            rows = list(cur.fetchall()) if cur.description else []
            cur.close()
            con.commit()
            return rows
        finally:
            con.close()

    def rows(self):
        """All stored rows by id, their columns spider_fixtures.COLUMNS; text as UTF-8 bytes."""
        return self.query(spider_fixtures.SELECT_ROWS + " ORDER BY id")

    def connections(self):
        """The server's count of connections so far (this query's included)."""
        return int(self.query("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1])

    def refusing(self, condition, errno=1644, message="refused for the test", sqlstate="45000"):
        """A block in which the server refuses every insert into the table
        whose new row meets condition (SQL over NEW), with error errno: the
        client raises its class for that number (1644, a plain SIGNAL, is an
        OperationalError; 1064, a parse error, a ProgrammingError)."""
        name = "spider_data.refusal_%d" % next(_variants)
        return _Variant(self, [
            "CREATE TRIGGER %s BEFORE INSERT ON %s FOR EACH ROW"
            " BEGIN IF %s THEN SIGNAL SQLSTATE '%s' SET MYSQL_ERRNO = %d,"
            " MESSAGE_TEXT = %s; END IF; END"
            % (name, spider_fixtures.TABLE, condition, sqlstate, errno, _sql_string(message))],
            ["DROP TRIGGER " + name])

    def countries_only(self, countries):
        """A block in which the table takes only the given countries: a
        foreign key on its country into a small table of them, so that the
        server refuses a row naming another with its 1452 (an IntegrityError
        of the client). Rows already stored are not checked."""
        n = next(_variants)
        listed, key = "spider_data.countries_%d" % n, "country_listed_%d" % n
        return _Variant(self, [
            "CREATE TABLE %s (name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
            " NOT NULL PRIMARY KEY) ENGINE=InnoDB" % listed,
            "INSERT INTO %s (name) VALUES %s"
            % (listed, ", ".join("(%s)" % _sql_string(c) for c in countries)),
            "SET STATEMENT foreign_key_checks = 0 FOR"
            " ALTER TABLE %s ADD CONSTRAINT %s FOREIGN KEY (country) REFERENCES %s (name)"
            % (spider_fixtures.TABLE, key, listed)],
            ["ALTER TABLE %s DROP FOREIGN KEY %s, DROP INDEX %s"
             % (spider_fixtures.TABLE, key, key),
             "DROP TABLE " + listed])

    def checking(self, condition):
        """A block in which the table has the constraint CHECK (condition):
        the server refuses a row that fails it with its 4025."""
        key = "checked_%d" % next(_variants)
        return _Variant(self, ["ALTER TABLE %s ADD CONSTRAINT %s CHECK (%s)"
                               % (spider_fixtures.TABLE, key, condition)],
                        ["ALTER TABLE %s DROP CONSTRAINT %s" % (spider_fixtures.TABLE, key)])

    def without_table(self):
        """A block in which the table is renamed away: the server's "no such
        table" (1146) for every statement on it."""
        away = "spider_data.calendar_away"
        return _Variant(self, ["RENAME TABLE %s TO %s" % (spider_fixtures.TABLE, away)],
                        ["RENAME TABLE %s TO %s" % (away, spider_fixtures.TABLE)])

    def truncate(self):
        """Empty the table (a DELETE: an open reader elsewhere does not block it)."""
        self.query("DELETE FROM %s" % spider_fixtures.TABLE)

    def global_setting(self, name, value):
        """A block in which the server's global variable name holds value
        (for connections opened in it); the value before comes back after."""
        return _GlobalSetting(self, name, value)

    def fresh_database(self, name, statements=()):
        """Drop the database name, make it again (utf8mb4, binary collation,
        open to 'develop') and run statements in it (SQL, or a pair of SQL
        and its arguments), each on a root connection of its own."""
        self.query("DROP DATABASE IF EXISTS " + name)
        self.query("CREATE DATABASE %s DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin" % name)
        self.query("GRANT ALL PRIVILEGES ON %s.* TO 'develop'@'localhost'" % name)
        for sql in statements:
            sql, args = sql if isinstance(sql, tuple) else (sql, None)
            con = self.connect(db=name)
            try:
                con.cursor().execute(sql, args)
                con.commit()
            finally:
                con.close()

    def tables(self, database):
        """Every table of database and its rows, in the order of all their
        columns: {name: [row, ...]}, text as bytes."""
        names = [r[0].decode("utf-8") for r in self.query(
            "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = %s",
            (database,))]
        found = {}
        for table in names:
            width = int(self.query("SELECT COUNT(*) FROM information_schema.COLUMNS"
                                   " WHERE TABLE_SCHEMA = %s AND TABLE_NAME = %s",
                                   (database, table))[0][0])
            found[table] = self.query("SELECT * FROM %s.%s ORDER BY %s" % (
                database, table, ", ".join(str(n + 1) for n in range(width))))
        return found


# Numbers that keep the names of variants apart within a process.
_variants = itertools.count(1)


class _Variant(object):
    """The table changed for a block: the enter statements run on entry,
    the exit ones on exit, each on a root connection of its own."""

    def __init__(self, db, enter, exit):
        self.db, self.enter, self.exit = db, enter, exit

    def __enter__(self):
        for sql in self.enter:
            self.db.query(sql)
        return self

    def __exit__(self, *exc):
        for sql in self.exit:
            self.db.query(sql)


class _GlobalSetting(object):
    def __init__(self, db, name, value):
        self.db, self.name, self.value = db, name, value

    def __enter__(self):
        self.saved = self.db.query("SELECT @@GLOBAL." + self.name)[0][0]
        self.db.query("SET GLOBAL %s = %%s" % self.name, (self.value,))
        return self

    def __exit__(self, *exc):
        self.db.query("SET GLOBAL %s = %%s" % self.name, (self.saved,))


class StandIn(object):
    """The local HTTPS calendar stand-in (tests/support/standin.py under python3)."""

    def __init__(self):
        self.tmpdir = self.proc = None
        self.port = self.control_port = self.ca_file = self.host = None
        self._untrusted = None  # its certificate and key, once made
        self._owner = os.getpid()
        self._opener = build_opener(ProxyHandler({}))

    def start(self):
        self._launch()
        self._await()
        return self

    def _launch(self):
        self.tmpdir = tempfile.mkdtemp(prefix="cvapi-")
        atexit.register(self.stop)
        self.ca_file = os.path.join(self.tmpdir, "cert.pem")
        key = os.path.join(self.tmpdir, "key.pem")
        self.log_file = os.path.join(self.tmpdir, "standin.log")
        self._ready = os.path.join(self.tmpdir, "ready.json")
        with open(self.log_file, "wb") as log:
            rc = subprocess.call(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                 "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                 "-keyout", key, "-out", self.ca_file],
                stdout=log, stderr=log, env=suite.child_environ(server=True), close_fds=True)
        if rc != 0:
            raise RuntimeError("openssl failed:\n" + _tail(self.log_file))
        env = suite.child_environ({"PYTHONPATH": None, "PYTHONHOME": None}, server=True)
        self.proc = _spawn([PYTHON3, "-E", "-s", STANDIN, "--cert", self.ca_file,
                            "--key", key, "--ready", self._ready], self.log_file, env)

    def _await(self):
        _wait_for(lambda: os.path.exists(self._ready), self.proc, "stand-in", self.log_file)
        with open(self._ready) as f:
            ready = json.load(f)
        self.port = ready["port"]
        self.control_port = ready["control_port"]
        self.host = "localhost:%d" % self.port

    def env(self):
        return {"CORVANTA_API_HOST": self.host, "REQUESTS_CA_BUNDLE": self.ca_file}

    @property
    def url(self):
        return "https://%s%s" % (self.host, calendar_events.API_PATH)

    def _control(self, path, doc=None, method="POST"):
        data = json.dumps(doc) if doc is not None else ("" if method == "POST" else None)
        if data is not None:
            data = data.encode("utf-8")
        req = Request("http://127.0.0.1:%d%s" % (self.control_port, path), data,
                              {"Content-Type": "application/json"})
        try:
            resp = self._opener.open(req, timeout=10)
        except HTTPError as exc:
            raise RuntimeError("stand-in refused %s: %s" % (path, exc.read()))
        try:
            return json.loads(resp.read().decode("utf-8"))
        finally:
            resp.close()

    @staticmethod
    def _sent(behaviour):
        """A behaviour as the control API takes it; TypeError for an unknown name."""
        unknown = sorted(set(behaviour) - set(standin_behaviours.BEHAVIOURS))
        if unknown:
            raise TypeError("unknown stand-in behaviour: %s" % ", ".join(unknown))
        behaviour = dict(behaviour)
        if "body" in behaviour:
            body = behaviour["body"]
            if isinstance(body, suite.text_type):
                body = body.encode("utf-8")
            behaviour["body"] = base64.b64encode(body).decode("ascii")
        return behaviour

    def set_reply(self, **behaviour):
        """Answer every later API request this way, until reset() or the next set_reply.

        The behaviours are listed, with what each does, in
        standin_behaviours.BEHAVIOURS. Unknown names: TypeError.
        """
        self._control("/reply", self._sent(behaviour))

    def script(self, window, replies):
        """The next requests for window (start, end) answered by replies (a
        list of behaviour dicts) in turn; later ones as set_reply says."""
        self._control("/script", {"query": calendar_events.window_query(*window),
                                  "replies": [self._sent(b) for b in replies]})

    def release(self):
        """Let the replies held by the behaviour hold go."""
        self._control("/release")

    def handshakes(self):
        """The TLS handshakes the stand-in completed since the last reset."""
        return self._control("/counts", method="GET")["handshakes"]

    def present_untrusted_certificate(self):
        """Later connections are met by a certificate for localhost that
        REQUESTS_CA_BUNDLE does not hold (a key of its own), until reset();
        connections already open keep theirs."""
        if self._untrusted is None:
            cert = os.path.join(self.tmpdir, "untrusted.pem")
            key = os.path.join(self.tmpdir, "untrusted-key.pem")
            with open(self.log_file, "ab") as log:
                rc = subprocess.call(
                    ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                     "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                     "-keyout", key, "-out", cert],
                    stdout=log, stderr=log, env=suite.child_environ(server=True),
                    close_fds=True)
            if rc != 0:
                raise RuntimeError("openssl failed:\n" + _tail(self.log_file))
            self._untrusted = {"cert": cert, "key": key}
        self._control("/certificate", self._untrusted)

    def await_request(self, window, count=1, timeout=30):
        """Wait until count requests for window (start, end) have come."""
        query = calendar_events.window_query(*window)
        deadline = time.time() + timeout
        while sum(r["query"] == query for r in self.requests()) < count:
            if time.time() > deadline:
                raise RuntimeError("no request for %s within %ss" % (query, timeout))
            time.sleep(0.02)

    def requests(self):
        """API requests since the last reset: dicts of method, path, query, headers."""
        return self._control("/requests", method="GET")

    def reset(self):
        """Back to the generated replies, no scripts, held replies let go,
        the certificate of the start; empty the request log and the count
        of handshakes."""
        self._control("/reset")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Stop the stand-in and remove its folder; safe to call twice."""
        if os.getpid() != self._owner:
            return
        if self.running():
            try:
                self._control("/stop")
            except Exception:
                pass
            deadline = time.time() + 5
            while self.proc.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            _end_process(self.proc, grace=2)
        self.proc = None
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None


def _exit_on_sigterm():
    # Turn a polite kill into a normal exit, so the atexit handlers run.
    try:
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    except ValueError:
        pass  # not the main thread


def start_all():
    """Start a MariaDB and a stand-in, export their settings; (db, api)."""
    if "MySQLdb" in sys.modules and "MYSQL_UNIX_PORT" in os.environ:
        # The client kept a pointer to the first value; replacing it frees
        # that string under the client's feet.
        raise RuntimeError("start_all() once per process, before MySQLdb is imported")
    _exit_on_sigterm()
    api = StandIn()
    api._launch()          # its certificate and start-up overlap the database's
    db = MariaDB().start()
    api._await()
    os.environ.update(db.env())
    export_standin(api)
    return db, api


def export_standin(api):
    """The stand-in's settings into the environment, the fetch's bound by
    default, and no proxy for loopback."""
    os.environ.update(api.env())
    os.environ.setdefault("CORVANTA_HTTP_TIMEOUT", DEFAULT_HTTP_TIMEOUT)
    for name in ("no_proxy", "NO_PROXY"):
        # Never send the stand-in's traffic through a proxy from the environment.
        current = [p for p in os.environ.get(name, "").split(",") if p]
        os.environ[name] = ",".join(current + [h for h in ("localhost", "127.0.0.1")
                                               if h not in current])


def start_corvanta(namespace, also=()):
    """setUpModule of a corvanta test file: start the servers, then import
    MySQLdb and corvanta (in that order: the client reads MYSQL_UNIX_PORT
    once), and the modules named in also. Binds db, api and the modules in
    namespace, the file's globals()."""
    db, api = start_all()
    suite.use_module_dir()
    namespace.update(db=db, api=api)
    for name in ("MySQLdb",) + tuple(also) + ("corvanta",):
        namespace[name] = __import__(name)
    return db, api


class OneSpider(unittest.TestCase):
    """Test classes whose tests share one spider, closed after the last test.

    corvanta is taken from sys.modules: the test file imports it once the
    servers run.
    """

    @classmethod
    def setUpClass(cls):
        cls.spider = sys.modules["corvanta"].CalendarSpider()

    @classmethod
    def tearDownClass(cls):
        cls.spider.close()


class SpiderTest(unittest.TestCase):
    """Test classes that open spiders as they go, each closed after its test
    (corvanta and MySQLdb taken from sys.modules)."""

    def spider(self, **kwargs):
        spider = sys.modules["corvanta"].CalendarSpider(**kwargs)
        self.addCleanup(self.close, spider)
        return spider

    @staticmethod
    def close(spider):
        try:
            spider.close()
        except sys.modules["MySQLdb"].Error:
            pass  # its server ended it: a node killed under it, a KILL
