# -*- coding: utf-8 -*-
"""corvanta on a three-node MariaDB Galera cluster (tests/support/galera.py):
a host list past a dead node, rows on every node, a node killed under a
spider, a node without quorum, two spiders on two nodes storing the same
events, with and without the server's retry of a conflicting autocommit, and
host lists that mix the nodes with a plain server or a node of another
cluster.

Every count is COUNT(*) on each node. Runs where CLUSTER_TESTS=1 (CMake sets
it in the release builds) and galera-4 is installed; skipped otherwise.
"""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import galera  # noqa: E402
import harness  # noqa: E402
from calendar_events import events_for  # noqa: E402
from spider_fixtures import TABLE, item  # noqa: E402
from suite import as_text, captured, in_zone, rebound  # noqa: E402

cluster = api = corvanta = MySQLdb = None  # bound by setUpModule

# The client's errors of a connection whose server died under it.
LOST = (2006, 2013)
# The server's errors: a deadlock, as a certification conflict reports
# itself, and a node that is not ready (no quorum).
DEADLOCK = 1213
NOT_READY = 1047


def setUpModule():
    galera.start_corvanta(globals())


def items(first, count):
    return [item(i) for i in range(first, first + count)]


class ThreadOutput(object):
    """sys.stdout for threads that print at once: each thread's text kept
    apart, as a captured() of its own would keep it."""

    def __init__(self):
        self.saved = None
        self.parts = {}

    def write(self, data):
        if not isinstance(data, str):
            data = data.encode("utf-8")  # unicode on 2
        self.parts.setdefault(threading.current_thread().name, []).append(data)

    def flush(self):
        pass

    def text(self, name):
        return "".join(self.parts.get(name, []))

    def __enter__(self):
        self.saved, sys.stdout = sys.stdout, self
        return self

    def __exit__(self, *exc):
        sys.stdout = self.saved


class ClusterTest(unittest.TestCase):
    def setUp(self):
        cluster.wait_synced()
        cluster.truncate()

    def spider(self, **kwargs):
        spider = corvanta.CalendarSpider(**kwargs)
        self.addCleanup(self.close, spider)
        return spider

    @staticmethod
    def close(spider):
        try:
            spider.close()
        except MySQLdb.Error:
            pass  # its node was killed under it

    def assert_counts(self, count, nodes=None):
        counts = cluster.counts_reaching(count, nodes)
        self.assertEqual(counts, [count] * len(counts))

    def test_settings_name_every_node(self):
        self.assertEqual(corvanta.MYSQL_HOSTS,
                         [("127.0.0.1", n.port) for n in cluster.nodes])
        self.assertEqual((corvanta.WRITE_MYSQL_ARGS["host"], corvanta.WRITE_MYSQL_ARGS["port"]),
                         ("127.0.0.1", cluster.node(0).port))

    def test_rows_stored_on_one_node_are_on_every_node(self):
        # A month through run() on the first node, items on the other two.
        with in_zone("UTC"):
            start, end = corvanta.CalendarSpider.create_time(7, 2018)
            month = events_for(start, end)
            with captured() as out:
                self.spider().run(7, 2018)
        self.assertEqual(out.text, "")
        stored = len(month)
        for index in (1, 2):
            spider = self.spider(host_index=index)
            self.assertEqual(spider.host_index, index)
            with captured() as out:
                spider.parse_items(items(100 * index, 20))
            self.assertEqual(out.text, "")
            stored += 20
        self.assert_counts(stored)
        expected = sorted([it["id"] for it in month] + list(range(100, 120))
                          + list(range(200, 220)))
        self.assertEqual([n.ids() for n in cluster.nodes], [expected] * 3)
        rows = cluster.node(0).rows()
        self.assertEqual(cluster.node(1).rows(), rows)
        self.assertEqual(cluster.node(2).rows(), rows)

    def test_node_killed_under_a_spider(self):
        first = cluster.node(0)
        self.addCleanup(lambda: first.running() or first.rejoin())
        spider = self.spider()
        self.assertEqual(spider.host_index, 0)
        batch = items(1, 60)

        def feed():
            for n, it in enumerate(batch):
                if n == 40:
                    first.kill()
                yield it

        with captured():
            with self.assertRaises(MySQLdb.OperationalError) as caught:
                spider.parse_items(feed())
        self.assertIn(caught.exception.args[0], LOST)
        # The rows it committed before are on the other nodes.
        self.assert_counts(40, cluster.nodes[1:])
        # The host list starts at the dead node: the next one answers.
        again = self.spider()
        self.assertEqual(again.host_index, 1)
        with captured() as out:
            again.parse_items(batch[40:])
        self.assertEqual(out.text, "")
        self.assert_counts(60, cluster.nodes[1:])
        first.rejoin()
        self.assert_counts(60)
        self.assertEqual([n.ids() for n in cluster.nodes], [list(range(1, 61))] * 3)

    def test_node_without_quorum_takes_the_connection_and_refuses_the_insert(self):
        # What a retry on the next host will have to mend: the connect
        # succeeds, the first statement that needs the cluster fails.
        isolated = cluster.node(2)
        self.addCleanup(cluster.wait_synced)
        self.addCleanup(isolated.rejoin)
        isolated.isolate()
        spider = self.spider(host_index=2)
        self.assertEqual(spider.host_index, 2)
        with captured() as out:
            with self.assertRaises(MySQLdb.DatabaseError) as caught:
                spider.parse_items(items(1, 3))
        self.assertEqual(caught.exception.args[0], NOT_READY)
        self.assertEqual(out.text, "")
        self.assert_counts(0, cluster.nodes[:2])
        # The others, with quorum, take the rows.
        self.spider(host_index=0).parse_items(items(1, 3))
        self.assert_counts(3, cluster.nodes[:2])

    # ---- two spiders, two nodes, the same events ----

    COUNT = 400

    def store_everything(self, spider, batch, errors):
        """parse_items over batch until every item is stored or reported a
        duplicate: after an error, again from the item it failed on, as a
        caller that retries would (a bounded number of times)."""
        pending = list(batch)
        for _ in range(len(batch) + 1):
            sent = []

            def feed():
                for it in pending:
                    sent.append(it)
                    yield it

            try:
                spider.parse_items(feed())
                return
            except MySQLdb.OperationalError as exc:
                errors.append(exc.args[0])
                if exc.args[0] != DEADLOCK:
                    return
                pending = pending[len(sent) - 1:]

    def race(self, retry_autocommit):
        """Two spiders, on the first and second node, store the same items at
        once; (errors, duplicate ids printed) of each."""
        cluster.set_retry_autocommit(retry_autocommit)
        self.addCleanup(cluster.set_retry_autocommit, 1)
        batch = items(1, self.COUNT)
        spiders = [self.spider(host_index=0), self.spider(host_index=1)]
        errors = [[], []]
        go = threading.Event()

        def work(i):
            go.wait()
            self.store_everything(spiders[i], batch, errors[i])

        threads = [threading.Thread(target=work, args=(i,), name="spider%d" % i)
                   for i in range(2)]
        with ThreadOutput() as out:
            for t in threads:
                t.start()
            go.set()
            for t in threads:
                t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads))
        self.assert_counts(self.COUNT)
        self.assertEqual([n.ids() for n in cluster.nodes],
                         [list(range(1, self.COUNT + 1))] * 3)
        duplicates = []
        for t in threads:
            lines = out.text(t.name).splitlines()
            self.assertTrue(all(line.startswith("duplicate: ") for line in lines), lines[:5])
            duplicates.append([int(line.split()[1]) for line in lines])
        return errors, duplicates

    def test_conflicts_without_the_servers_retry_are_deadlocks(self):
        errors, duplicates = self.race(0)
        for found in errors:
            self.assertEqual(set(found) - set([DEADLOCK]), set(), found)
        # An id is a duplicate for one spider at most: the other stored it.
        self.assertEqual(set(duplicates[0]) & set(duplicates[1]), set())
        # Racing over the same ids in the same order, they do meet.
        self.assertGreater(len(errors[0]) + len(errors[1]), 0)

    def test_conflicts_with_the_servers_retry_are_duplicates(self):
        errors, duplicates = self.race(1)
        self.assertEqual(errors, [[], []])
        # Each id stored by one spider, a duplicate for the other.
        self.assertEqual(sorted(duplicates[0] + duplicates[1]), list(range(1, self.COUNT + 1)))


def plain_server(password):
    """A MariaDB that is no Galera node, on a loopback port, with the
    spider's account and password."""
    port = galera._free_ports(1)[0]
    server = harness.MariaDB(password=password, server_args=[
        "--skip-networking=0", "--port=%d" % port, "--bind-address=127.0.0.1"]).start()
    server.query("CREATE USER 'develop'@'127.0.0.1' IDENTIFIED BY %s", (password,))
    server.query("GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'127.0.0.1'")
    server.address = ("127.0.0.1", port)
    return server


class HostKindTest(unittest.TestCase):
    """A host list is one kind of server: nodes of one cluster, or servers
    none of which is a node. Two plain servers and a second cluster of one
    node, beside the three nodes."""

    @classmethod
    def setUpClass(cls):
        cls.plain = [plain_server(cluster.password) for _ in range(2)]
        cls.other = galera.Cluster(size=1, password=cluster.password).start()

    @classmethod
    def tearDownClass(cls):
        for server in cls.plain:
            server.stop()
        cls.other.stop()

    def setUp(self):
        cluster.wait_synced()
        cluster.truncate()

    def spider(self, hosts, index):
        with rebound(corvanta, MYSQL_HOSTS=hosts):
            spider = corvanta.CalendarSpider(host_index=index)
        self.addCleanup(spider.close)
        return spider

    def refused(self, hosts, index):
        with rebound(corvanta, MYSQL_HOSTS=hosts):
            try:
                spider = corvanta.CalendarSpider(host_index=index)
            except corvanta.HostListError as exc:
                return exc
        spider.close()
        self.fail("a spider on %r at %d, host %d" % (hosts, index, spider.host_index))

    @staticmethod
    def uuid(node):
        return node.status()["wsrep_cluster_state_uuid"]

    def test_a_list_of_kinds_that_differ(self):
        node = [("127.0.0.1", n.port) for n in cluster.nodes]
        plain = self.plain[0].address
        other = ("127.0.0.1", self.other.node(0).port)
        label = "127.0.0.1:%d"
        ours = "a node of Galera cluster " + self.uuid(cluster.node(0))
        theirs = "a node of Galera cluster " + self.uuid(self.other.node(0))
        self.assertNotEqual(ours, theirs)
        cases = [
            # (the list, the index connected to first, the odd one, what the odd one is,
            #  what the first is)
            ([node[0], plain, node[1]], 0, 1, "not a Galera node", ours),
            # Whichever came first sets the kind: here the plain server.
            ([plain, node[0]], 0, 1, ours, "not a Galera node"),
            ([node[1], node[2], other], 1, 2, theirs, ours),
        ]
        for hosts, first, odd, what, kind in cases:
            spider = self.spider(hosts, first)
            self.assertEqual(spider.host_index, first, hosts)
            with captured():
                spider.parse_items(items(1, 3))
            error = self.refused(hosts, odd)
            self.assertIsInstance(error, ValueError)
            self.assertEqual(error.host, label % hosts[odd][1], hosts)
            self.assertEqual(error.first_host, label % hosts[first][1], hosts)
            self.assertEqual(error.corvanta_hosts, [error.host], hosts)
            self.assertEqual(str(error), "CORVANTA_MYSQL_HOST mixes servers: %s is %s, but %s"
                             " (connected to first) is %s"
                             % (error.host, what, error.first_host, kind))
            # Refused at once, and again: nothing stored where it does not belong.
            self.refused(hosts, odd)
            self.assertEqual(self.plain[0].query("SELECT COUNT(*) FROM " + TABLE)[0][0],
                             3 if hosts[first] == plain else 0, hosts)
            self.assertEqual(self.other.node(0).count(), 0, hosts)
            # The connection refused was closed: it holds no session on the server.
            if hosts[odd] == plain:
                self.assertEqual([r for r in self.plain[0].query("SHOW PROCESSLIST")
                                  if as_text(r[1]) == "develop"], [], hosts)
            # The hosts of the first kind still take spiders.
            self.assertEqual(self.spider(hosts, first).host_index, first)
            for server in self.plain:
                server.query("DELETE FROM " + TABLE)

    def test_lists_of_one_kind(self):
        # A primary and its standby, or the nodes, in any order.
        for server in self.plain:
            self.addCleanup(server.query, "DELETE FROM " + TABLE)
        plain = [s.address for s in self.plain]
        nodes = [("127.0.0.1", n.port) for n in cluster.nodes]
        for hosts in (plain, plain[::-1], nodes, nodes[1:] + nodes[:1]):
            for index in range(len(hosts)):
                spider = self.spider(hosts, index)
                self.assertEqual(spider.host_index, index)
                with captured():
                    spider.parse_items(items(10 * index + 1, 2))
        self.assertEqual([s.query("SELECT COUNT(*) FROM " + TABLE)[0][0] for s in self.plain],
                         [4, 4])
        self.assertEqual(cluster.counts_reaching(6), [6] * 3)


if __name__ == "__main__":
    unittest.main()
