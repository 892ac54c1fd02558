# -*- coding: utf-8 -*-
"""A three-node MariaDB Galera cluster for the tests, on loopback.

    cluster = galera.Cluster().start()
    os.environ["CORVANTA_MYSQL_HOST"] = cluster.host_list()
    ...
    cluster.node(0).kill(); cluster.node(0).rejoin()

Each node is a mariadbd of its own in a temporary folder, started with
--no-defaults and every option spelt out, as harness.MariaDB starts the
single server: a MySQL port, a Galera replication port and IST and SST
receive ports, all on 127.0.0.1, and a socket for root. The first node
bootstraps the cluster and gets the schema and the account 'develop' (its
password harness.MariaDB's); the others join it by an rsync state transfer.
rsync refuses to run that transfer as root, so a root process runs the
servers as the user mysql, with their folders owned by it.

Every wait is bounded; the servers and their folders go when the process
exits, after a failed test too.
"""
import atexit
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)
import harness  # noqa: E402
import spider_fixtures  # noqa: E402
import suite  # noqa: E402

PROVIDER = "/usr/lib/galera/libgalera_smm.so"
SIZE = 3
# Fresh data folders move in a second or two by rsync; the bound is for a
# loaded machine.
SYNC_TIMEOUT = 90.0
# Longer than the nodes take to form a new component after a member is
# lost (galera's failure detection, 5 to 6 s at its defaults).
VIEW_CHANGE_SECONDS = 15.0
STOP_GRACE = 15.0
# How long the other nodes may take to apply what one committed.
APPLY_TIMEOUT = 30.0
# Starts tried before the cluster is given up.
START_TRIES = 3
# The account the servers run as when the tests run as root.
SERVER_USER = "mysql"

# Short failure detection, so that a killed or isolated node leaves the
# view within seconds (the defaults wait 5 s to suspect a peer, 15 s to
# drop it). Until the others have dropped it they hold every commit.
SHORT_DETECTION = [
    "evs.keepalive_period=PT0.5S",
    "evs.inactive_check_period=PT0.5S",
    "evs.suspect_timeout=PT2S",
    "evs.inactive_timeout=PT4S",
    "evs.install_timeout=PT4S",
]
# galera's own timings, which a cluster has unless its operator set others.
DEFAULT_DETECTION = []
# A small gcache: the tests write little.
PROVIDER_OPTIONS = [
    "gcache.size=32M",
    "pc.recovery=false",
]
GALERA_OPTS = [
    "--wsrep-on=ON",
    "--wsrep-provider=" + PROVIDER,
    "--wsrep-sst-method=rsync",
    "--binlog-format=ROW",
    "--default-storage-engine=InnoDB",
    "--innodb-autoinc-lock-mode=2",
    "--skip-name-resolve",
    "--bind-address=127.0.0.1",
]


def installed():
    """Why the cluster cannot run here, or None when it can."""
    if not os.path.exists(PROVIDER):
        return "galera-4 is not installed (no %s)" % PROVIDER
    for tool in ("rsync", "wsrep_sst_rsync"):
        if not _on_path(tool):
            return "%s is not installed" % tool
    if os.geteuid() == 0 and _server_user() is None:
        return "there is no user %s to run the servers as" % SERVER_USER
    return None


def _on_path(name):
    return any(os.access(os.path.join(d, name), os.X_OK)
               for d in os.environ.get("PATH", os.defpath).split(os.pathsep))


def _server_user():
    """(uid, gid) the servers run as: mysql's under root, else None (as we are)."""
    if os.geteuid() != 0:
        return None
    import pwd
    try:
        entry = pwd.getpwnam(SERVER_USER)
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def _free_ports(count):
    """count distinct free TCP ports on 127.0.0.1, all held until all are found."""
    held = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            held.append(s)
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def _chown_tree(top, owner):
    uid, gid = owner
    os.chown(top, uid, gid)
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


def _as_server(owner):
    """What a server's child runs before mariadbd: its own session (so that
    the state transfer's rsync goes with it), the server's user, and death
    with the test process (set after the switch, which would clear it)."""
    def prepare():
        os.setsid()
        if owner:
            os.setgroups([])
            os.setgid(owner[1])
            os.setuid(owner[0])
        harness._die_with_parent()
    return prepare


class Node(object):
    """One mariadbd of the cluster."""

    def __init__(self, cluster, index, ports):
        self.cluster, self.index = cluster, index
        self.port, self.gcomm_port, self.ist_port, self.sst_port = ports
        self.dir = os.path.join(cluster.tmpdir, "node%d" % index)
        self.datadir = os.path.join(self.dir, "data")
        self.socket = os.path.join(self.dir, "mysqld.sock")
        self.log_file = os.path.join(self.dir, "mysqld.log")
        self.proc = None

    @property
    def address(self):
        """host:port of its MySQL port, as CORVANTA_MYSQL_HOST takes it."""
        return "127.0.0.1:%d" % self.port

    def _argv(self, bootstrap):
        provider = ["gmcast.listen_addr=tcp://127.0.0.1:%d" % self.gcomm_port,
                    "ist.recv_addr=127.0.0.1:%d" % self.ist_port]
        provider += self.cluster.detection + PROVIDER_OPTIONS
        argv = ["mariadbd", "--no-defaults", "--datadir=" + self.datadir,
                "--socket=" + self.socket, "--port=%d" % self.port,
                "--pid-file=" + os.path.join(self.dir, "mysqld.pid"),
                "--log-error=" + self.log_file,
                "--tmpdir=" + os.path.join(self.dir, "tmp")]
        argv += harness.SERVER_OPTS + GALERA_OPTS + [
            "--wsrep-cluster-name=" + self.cluster.name,
            "--wsrep-cluster-address=gcomm://" + self.cluster.gcomm_peers(),
            "--wsrep-node-name=node%d" % self.index,
            "--wsrep-node-address=127.0.0.1:%d" % self.gcomm_port,
            "--wsrep-node-incoming-address=127.0.0.1:%d" % self.port,
            "--wsrep-sst-receive-address=127.0.0.1:%d" % self.sst_port,
            "--wsrep-provider-options=" + ";".join(provider)]
        if bootstrap:
            argv.append("--wsrep-new-cluster")
        return argv

    def launch(self, bootstrap=False):
        """Start mariadbd; it then bootstraps or joins on its own."""
        with open(self.log_file, "ab") as log, open(os.devnull) as devnull:
            self.proc = subprocess.Popen(
                self._argv(bootstrap), stdin=devnull, stdout=log, stderr=log,
                env=suite.child_environ(server=True), close_fds=True,
                preexec_fn=_as_server(self.cluster.owner))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def _signal_group(self, signum):
        try:
            os.killpg(self.proc.pid, signum)
        except OSError:
            pass

    def kill(self):
        """SIGKILL the server (and a state transfer it runs), as a crash would."""
        if self.proc is None:
            return
        self._signal_group(signal.SIGKILL)
        self.proc.wait()

    def stop(self, grace=STOP_GRACE):
        """SIGTERM, SIGKILL after grace seconds; whatever state it is in."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self._signal_group(signal.SIGTERM)
            deadline = time.time() + grace
            while self.proc.poll() is None and time.time() < deadline:
                time.sleep(0.05)
        # The group too: an rsync of a transfer outlives a server that ended.
        self.kill()

    def rejoin(self, timeout=SYNC_TIMEOUT):
        """Back into the cluster: a killed node is started again (it joins by
        a state transfer), an isolated one reconnected; then wait until all
        are synced. A port of a killed node may have been taken since it
        died: a start that fails is made again on new ports, as
        Cluster.start does, so that its address may change."""
        if self.running():
            self.set_provider_option("gmcast.isolate=0")
            self.cluster.wait_synced(timeout=timeout)
            return
        for attempt in range(START_TRIES):
            self.restore_primary()
            self.launch()
            try:
                self.cluster.wait_synced(timeout=timeout)
                return
            except RuntimeError as exc:
                if self.running() or attempt + 1 == START_TRIES:
                    raise
                self.stop()
                sys.stderr.write("galera: node%d's start %d failed (%s); again on new ports\n"
                                 % (self.index, attempt + 1, str(exc).splitlines()[0]))
                self.port, self.gcomm_port, self.ist_port, self.sst_port = _free_ports(4)

    def restore_primary(self):
        """Before a rejoin: the nodes still running, when a load that outlasted
        their failure detection left them without a primary component, made
        one again (a node joins a primary component only)."""
        others = [n for n in self.cluster.nodes if n is not self and n.running()]
        if not others:
            return
        # A view change (the node's own kill among them) shows non-Primary
        # for a moment: only a state that lasts is bootstrapped away.
        deadline = time.time() + VIEW_CHANGE_SECONDS
        while True:
            kinds = [n.status().get("wsrep_cluster_status") for n in others]
            if "Primary" in kinds:
                return
            if time.time() > deadline:
                break
            time.sleep(0.2)
        sys.stderr.write("galera: no primary component among the running nodes (%s);"
                         " node%d bootstraps one\n" % (", ".join(map(str, kinds)),
                                                       others[0].index))
        others[0].set_provider_option("pc.bootstrap=YES")
        deadline = time.time() + SYNC_TIMEOUT
        while others[0].status().get("wsrep_cluster_status") != "Primary":
            if time.time() > deadline:
                raise RuntimeError("node%d did not become primary" % others[0].index)
            time.sleep(0.1)

    def isolate(self, timeout=SYNC_TIMEOUT):
        """Cut it off from its peers: it loses quorum (wsrep_ready OFF, the
        server answers 1047) while it keeps running and accepting clients;
        returns once it and the others see it gone."""
        self.set_provider_option("gmcast.isolate=1")
        others = [n for n in self.cluster.nodes if n is not self and n.running()]
        self.cluster.wait_for(lambda: self.status().get("wsrep_ready") == "OFF"
                              and all(n.synced(len(others)) for n in others),
                              "node%d isolated" % self.index, timeout)

    def set_provider_option(self, option):
        self.query("SET GLOBAL wsrep_provider_options = %s", (option,))

    # -- access ----------------------------------------------------------
    def connect(self, user="root", passwd=None, **kwargs):
        """A MySQLdb connection: root over the socket, others over TCP."""
        import MySQLdb
        kwargs.setdefault("charset", "utf8mb4")
        kwargs.setdefault("use_unicode", False)
        kwargs.setdefault("connect_timeout", 5)
        kwargs.setdefault("read_timeout", 30)
        # No COMMIT of the client's: a node without quorum refuses it.
        kwargs.setdefault("autocommit", True)
        if user == "root":
            return MySQLdb.connect(unix_socket=self.socket, user="root", passwd="", **kwargs)
        if passwd is None:
            passwd = self.cluster.password
        return MySQLdb.connect(host="127.0.0.1", port=self.port, user=user, passwd=passwd,
                               **kwargs)

    def query(self, sql, args=None):
        """One statement on a new root connection; its rows as a list of tuples."""
        con = self.connect()
        try:
            cur = con.cursor()
            cur.execute(sql, args)
            rows = list(cur.fetchall()) if cur.description else []
            cur.close()
            return rows
        finally:
            con.close()

    def status(self):
        """Its wsrep_* status variables as {name: text}; {} when it does not answer."""
        try:
            rows = self.query("SHOW GLOBAL STATUS LIKE 'wsrep%%'")
        except Exception:
            return {}
        return dict((suite.as_text(k), suite.as_text(v)) for k, v in rows)

    def synced(self, size=SIZE):
        status = self.status()
        return (status.get("wsrep_ready") == "ON"
                and status.get("wsrep_local_state_comment") == "Synced"
                and status.get("wsrep_cluster_size") == str(size))

    def purged(self):
        """Whether InnoDB has no history left to purge on this node."""
        rows = self.query("SELECT COUNT FROM information_schema.INNODB_METRICS"
                          " WHERE NAME = 'trx_rseg_history_len'")
        return int(rows[0][0]) == 0

    def count(self):
        """COUNT(*) of the spider's table on this node."""
        return int(self.query("SELECT COUNT(*) FROM " + spider_fixtures.TABLE)[0][0])

    def ids(self):
        return [r[0] for r in self.query("SELECT id FROM %s ORDER BY id"
                                         % spider_fixtures.TABLE)]

    def rows(self):
        """All rows by id, as harness.MariaDB.rows() reads them."""
        return self.query(spider_fixtures.SELECT_ROWS + " ORDER BY id")


class Cluster(object):
    """Three Galera nodes on loopback; start() returns once all are synced.
    detection: the provider's failure-detection options."""

    def __init__(self, size=SIZE, password=None, detection=SHORT_DETECTION):
        self.size = size
        self.detection = list(detection)
        self.password = (password or os.environ.get("CORVANTA_TEST_PASSWORD")
                         or harness._random_password())
        self.name = "corvanta-test-%d" % os.getpid()
        self.owner = _server_user()
        self.tmpdir = None
        self.nodes = []
        self._owner_pid = os.getpid()
        self.start_seconds = None

    def start(self):
        # The ports are found free and let go before the servers bind them, so
        # another process may take one in between: a start that fails is made
        # again, on new ports.
        atexit.register(self.stop)
        for attempt in range(START_TRIES):
            try:
                return self._start_once()
            except Exception as exc:
                self.stop()
                if attempt + 1 == START_TRIES:
                    raise
                sys.stderr.write("galera: start %d failed (%s); again on new ports\n"
                                 % (attempt + 1, exc))

    def _start_once(self):
        began = time.time()
        self.tmpdir = tempfile.mkdtemp(prefix="cvgalera-")
        ports = _free_ports(4 * self.size)
        self.nodes = [Node(self, i, ports[4 * i:4 * i + 4]) for i in range(self.size)]
        for node in self.nodes:
            os.makedirs(os.path.join(node.dir, "tmp"))
            harness._installed_datadir(node.datadir)
        if self.owner:
            # mkdtemp's folder is root's alone (0700): given to the servers' user.
            _chown_tree(self.tmpdir, self.owner)
        first = self.nodes[0]
        first.launch(bootstrap=True)
        self.wait_for(lambda: first.synced(1), "node0 bootstrapped", SYNC_TIMEOUT)
        # Loaded before the others join: their state transfer brings it.
        self._load_schema(first)
        for node in self.nodes[1:]:
            node.launch()
        self.wait_synced()
        self.start_seconds = time.time() - began
        return self

    def _load_schema(self, node):
        with open(harness.SCHEMA) as schema, open(os.devnull, "wb") as devnull:
            rc = subprocess.call(["mariadb", "--no-defaults", "--user=root",
                                  "--socket=" + node.socket, "--batch"],
                                 stdin=schema, stdout=devnull, stderr=devnull,
                                 env=suite.child_environ(server=True), close_fds=True)
        if rc != 0:
            raise RuntimeError("the schema did not load on node%d" % node.index)
        # The spider comes over TCP; with no name resolution its host is the address.
        node.query("CREATE USER 'develop'@'127.0.0.1' IDENTIFIED BY %s", (self.password,))
        node.query("GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'127.0.0.1'")

    def counts_reaching(self, count, nodes=None, timeout=APPLY_TIMEOUT):
        """COUNT(*) on each node (all running ones by default) once each is
        count, or as they are when timeout runs out: rows committed on one
        node are applied on the others a little later."""
        nodes = [n for n in self.nodes if n.running()] if nodes is None else nodes
        deadline = time.time() + timeout
        counts = [n.count() for n in nodes]
        while counts != [count] * len(nodes) and time.time() < deadline:
            time.sleep(0.05)
            counts = [n.count() for n in nodes]
        return counts

    def gcomm_peers(self):
        return ",".join("127.0.0.1:%d" % n.gcomm_port for n in self.nodes)

    def node(self, i):
        return self.nodes[i]

    def hosts(self):
        """MYSQL_HOSTS as corvanta reads it from host_list()."""
        return [("127.0.0.1", n.port) for n in self.nodes]

    def host_list(self, order=None):
        """CORVANTA_MYSQL_HOST for the nodes in order (indexes; default all)."""
        order = range(self.size) if order is None else order
        return ",".join(self.nodes[i].address for i in order)

    def env(self, order=None):
        return {"CORVANTA_MYSQL_HOST": self.host_list(order),
                "CORVANTA_MYSQL_PASSWORD": self.password}

    def wait_for(self, ready, what, timeout):
        deadline = time.time() + timeout
        while not ready():
            for node in self.nodes:
                if node.proc is not None and node.proc.poll() is not None and \
                        node.proc.returncode != -signal.SIGKILL:
                    raise RuntimeError("node%d exited with status %s while waiting for %s:\n%s"
                                       % (node.index, node.proc.returncode, what,
                                          harness._tail(node.log_file)))
            if time.time() > deadline:
                raise RuntimeError("not %s within %ss:\n%s" % (what, timeout, self._logs()))
            time.sleep(0.1)

    def wait_synced(self, timeout=SYNC_TIMEOUT):
        """Until every node is ready, Synced, and sees all of them."""
        self.wait_for(lambda: all(n.synced(self.size) for n in self.nodes),
                      "all %d nodes synced" % self.size, timeout)

    def _logs(self):
        return "\n".join("-- node%d %s\n%s" % (n.index, n.status(), harness._tail(n.log_file, 15))
                         for n in self.nodes)

    def counts(self):
        """COUNT(*) of the table on each node."""
        return [n.count() for n in self.nodes]

    def set_retry_autocommit(self, times):
        """wsrep_retry_autocommit on every node, for the connections made after."""
        for node in self.nodes:
            node.query("SET GLOBAL wsrep_retry_autocommit = %d" % int(times))

    def truncate(self):
        """Empty the table (a DELETE, replicated to every node), and wait
        until every node has purged what it deleted: while a node purges a
        few thousand rows its inserts are slower, and a race between two
        spiders loses more often than it would."""
        self.nodes[0].query("DELETE FROM " + spider_fixtures.TABLE)
        self.wait_for(lambda: self.counts() == [0] * self.size, "the table empty everywhere",
                      SYNC_TIMEOUT)
        self.wait_for(lambda: all(n.purged() for n in self.nodes), "the deleted rows purged",
                      SYNC_TIMEOUT)

    def stop(self):
        """Stop every node, whatever its state, and remove the folders; safe twice."""
        if os.getpid() != self._owner_pid:
            return
        for node in self.nodes:
            if node.running():
                node._signal_group(signal.SIGTERM)
        for node in self.nodes:
            node.stop()
        if self.tmpdir:
            shutil.rmtree(self.tmpdir, ignore_errors=True)
            self.tmpdir = None


def start_corvanta(namespace, detection=SHORT_DETECTION):
    """setUpModule of a cluster test file: skipped where the cluster's tests
    do not run (CLUSTER_TESTS is not 1, or galera-4 is missing); otherwise
    the stand-in and the cluster (started side by side), their settings
    exported (CORVANTA_MYSQL_HOST the list of all nodes), then MySQLdb and
    corvanta imported. Binds cluster, api and the modules in namespace, the
    file's globals(). detection: as Cluster takes it."""
    if os.environ.get("CLUSTER_TESTS") != "1":
        raise unittest.SkipTest("the cluster tests run where CLUSTER_TESTS=1"
                                " (the release builds)")
    missing = installed()
    if missing:
        raise unittest.SkipTest(missing)
    harness._exit_on_sigterm()
    api = harness.StandIn()
    api._launch()
    cluster = Cluster(detection=detection).start()
    api._await()
    os.environ.update(cluster.env())
    harness.export_standin(api)
    suite.use_module_dir()
    namespace.update(cluster=cluster, api=api)
    for name in ("MySQLdb", "corvanta"):
        namespace[name] = __import__(name)
    sys.stderr.write("cluster started in %.1f s\n" % cluster.start_seconds)
    return cluster, api
