# -*- coding: utf-8 -*-
"""corvanta on a three-node MariaDB Galera cluster (tests/support/galera.py):
a host list past a dead node, rows on every node, a node killed under a
spider, the ids it left in doubt settled at the next node, a node without
quorum, a node that rejoins after one of its ports was taken, and two spiders
on two nodes storing the same events, with and without the server's retry of
a conflicting autocommit, item by item and in one batch.

Every count is COUNT(*) on each node. Runs where CLUSTER_TESTS=1 (CMake sets
it in the release builds) and galera-4 is installed; skipped otherwise.
"""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import galera  # noqa: E402
import harness  # noqa: E402
import spider_fixtures  # noqa: E402
from calendar_events import events_for  # noqa: E402
from row_shape import insert_params  # noqa: E402
from spider_fixtures import item  # noqa: E402
from suite import captured, in_zone  # noqa: E402

cluster = api = corvanta = MySQLdb = None  # bound by setUpModule

# The client's errors of a connection whose server died under it.
LOST = (2006, 2013)
# Its errors of a host that is down or silent.
HOST_DOWN = (2002, 2003, 2013)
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


class ClusterTest(harness.SpiderTest):
    def setUp(self):
        cluster.wait_synced()
        cluster.truncate()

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

    def test_ids_in_doubt_on_a_killed_node_settled_at_the_next(self):
        # A batch held on a row lock when its node dies: the spider's own
        # look-up meets the dead node and raises at once; a spider on the
        # next node reads what the cluster holds.
        first = cluster.node(0)
        self.addCleanup(lambda: first.running() or first.rejoin())
        spider = self.spider()
        blocker = first.connect(db="spider_data", autocommit=False)
        self.addCleanup(self.close, blocker)
        blocker.cursor().execute(spider_fixtures.INSERT_SQL, insert_params(item(12)))

        def kill_when_held():
            deadline = time.time() + 30
            while time.time() < deadline and not first.query(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %s"
                    " AND INFO LIKE 'INSERT%%'", (spider.con.thread_id(),))[0][0]:
                time.sleep(0.01)
            first.kill()

        killer = threading.Thread(target=kill_when_held)
        killer.start()
        with self.assertRaises(MySQLdb.OperationalError) as caught:
            spider.store(items(1, 20), quiet=True)
        killer.join()
        self.assertIn(caught.exception.args[0], LOST)
        result = spider.last_store
        self.assertIn(12, result.in_doubt)
        with self.assertRaises(MySQLdb.OperationalError) as caught:
            spider.stored_of(result.in_doubt)
        self.assertIn(caught.exception.args[0], HOST_DOWN)
        nearby = self.spider(host_index=spider.host_index + 1)
        self.assertEqual(nearby.host_index, 1)
        self.assertEqual(nearby.stored_of(result.in_doubt), [])
        self.assert_counts(len(result.stored_ids), cluster.nodes[1:])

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

    def test_rejoin_on_new_ports_when_a_port_was_taken(self):
        # Another process takes a port of the killed node before it starts
        # again: the rejoin moves it to new ports, and it serves there.
        node = cluster.node(2)
        self.addCleanup(self.follow_the_nodes)
        self.addCleanup(lambda: node.running() or node.rejoin())
        for turn, name in enumerate(("port", "gcomm_port")):
            node.kill()
            old = getattr(node, name)
            taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", old))
            taken.listen(1)
            try:
                node.rejoin()
            finally:
                taken.close()
            self.assertNotEqual(getattr(node, name), old, name)
            self.assertTrue(all(n.synced() for n in cluster.nodes), name)
            self.follow_the_nodes()
            spider = self.spider(host_index=2)
            self.assertEqual(spider.host_index, 2)
            with captured() as out:
                spider.parse_items(items(10 * turn + 1, 10))
            self.assertEqual(out.text, "")
            self.assert_counts(10 * (turn + 1))

    @staticmethod
    def follow_the_nodes():
        """The module's settings at the nodes' addresses of now."""
        corvanta.MYSQL_HOSTS[:] = cluster.hosts()
        corvanta.WRITE_MYSQL_ARGS["port"] = cluster.node(0).port
        os.environ.update(cluster.env())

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

    def at_once(self, work, names):
        """work(i) in a thread per name, all let go at the same moment; back
        once every one has ended."""
        go = threading.Event()

        def run(i):
            go.wait()
            work(i)

        threads = [threading.Thread(target=run, args=(i,), name=name)
                   for i, name in enumerate(names)]
        for t in threads:
            t.start()
        go.set()
        for t in threads:
            t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads))

    def race(self, retry_autocommit):
        """Two spiders, on the first and second node, store the same items at
        once; (errors, duplicate ids printed) of each."""
        cluster.set_retry_autocommit(retry_autocommit)
        self.addCleanup(cluster.set_retry_autocommit, 1)
        batch = items(1, self.COUNT)
        spiders = [self.spider(host_index=0), self.spider(host_index=1)]
        errors = [[], []]
        names = ["spider0", "spider1"]
        with ThreadOutput() as out:
            self.at_once(lambda i: self.store_everything(spiders[i], batch, errors[i]), names)
        self.assert_counts(self.COUNT)
        self.assertEqual([n.ids() for n in cluster.nodes],
                         [list(range(1, self.COUNT + 1))] * 3)
        duplicates = []
        for name in names:
            lines = out.text(name).splitlines()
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

    # ---- one batch, stored by two spiders at once ----

    BATCH = 3000
    # Pairs of stores tried until one ends in a conflict: on loopback the two
    # batches overlap nearly always.
    PAIRS = 5

    def store_pair(self, batch):
        """Two spiders, on the first and second node, store batch at once
        (store, not parse_items); each one's result and the exception it
        raised (None when it returned)."""
        spiders = [self.spider(host_index=0), self.spider(host_index=1)]
        raised = [None, None]

        def work(i):
            try:
                spiders[i].store(batch, quiet=True)
            except MySQLdb.Error as exc:
                raised[i] = exc

        self.at_once(work, ["spider0", "spider1"])
        return spiders, [s.last_store for s in spiders], raised

    def test_a_batch_conflict_is_raised_and_a_rerun_settles_it(self):
        cluster.set_retry_autocommit(0)
        self.addCleanup(cluster.set_retry_autocommit, 1)
        batch = items(1, self.BATCH)
        ids = [it["id"] for it in batch]
        for pair in range(self.PAIRS):
            cluster.truncate()
            spiders, results, raised = self.store_pair(batch)
            if any(raised):
                sys.stderr.write("[a conflict in pair %d] " % (pair + 1))
                break
        self.assertTrue(any(raised), "no conflict in %d pairs" % self.PAIRS)
        for result, exc in zip(results, raised):
            if exc is not None:
                self.assertIsInstance(exc, MySQLdb.OperationalError)
                self.assertEqual(exc.args[0], DEADLOCK)
            # The conflicting batch is neither stored nor in doubt: the
            # server rolled it back whole.
            self.assertEqual((result.in_doubt, result.in_flight), ([], []))
            self.assertEqual(result.refusals, [])
            self.assertEqual(result.items, result.stored + result.duplicates + result.refused)
            decided = sorted(result.stored_ids + result.duplicate_ids)
            self.assertEqual(len(set(decided)), len(decided))
            if exc is None:
                self.assertEqual(decided, ids)
            else:
                self.assertTrue(set(decided) <= set(ids))
        # What the table holds is what the stores say they stored, on every node.
        first = [results[0].stored_ids, results[1].stored_ids]
        self.assertEqual(set(first[0]) & set(first[1]), set())
        held = set(first[0] + first[1])
        self.assert_counts(len(held))
        self.assertEqual([n.ids() for n in cluster.nodes], [sorted(held)] * 3)
        # A re-run of each store that raised: the rows the table holds (the
        # other writer's among them) are duplicates, the rest stored.
        for spider, exc in zip(spiders, raised):
            if exc is None:
                continue
            result = spider.store(batch, quiet=True)
            self.assertEqual(set(result.duplicate_ids), held)
            self.assertEqual(sorted(result.stored_ids), sorted(set(ids) - held))
            self.assertEqual((result.in_doubt, result.refusals), ([], []))
            held |= set(result.stored_ids)
        self.assert_counts(self.BATCH)
        self.assertEqual([n.ids() for n in cluster.nodes], [ids] * 3)


if __name__ == "__main__":
    unittest.main()
