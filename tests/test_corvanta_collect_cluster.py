# -*- coding: utf-8 -*-
"""corvanta-collect on a three-node MariaDB Galera cluster
(tests/support/galera.py), given the nodes as a host list: a node killed
during a backfill, a node cut off from the others, and two or three
commands on different nodes over the same months, with and without the
server's retry of a conflicting autocommit. The cluster detects a lost
node at galera's default timings, as an operator's does.

Every count is the total line's against COUNT(*) on each node. Runs where
CLUSTER_TESTS=1 (CMake sets it in the release builds) and galera-4 is
installed; skipped otherwise.
"""
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import galera  # noqa: E402
from calendar_events import events_for, window  # noqa: E402
from collect_command import (COUNTS_LINE, SERIAL, LineAssertions, Watchdog,  # noqa: E402
                             launch, month_line, total_of, with_fault)
from spider_fixtures import TABLE  # noqa: E402
from suite import as_text  # noqa: E402

cluster = api = corvanta = MySQLdb = None  # bound by setUpModule

MONTHS = ["2018-01", "2018-04"]
WINDOWS = [window(2018, m) for m in (1, 2, 3, 4)]
# Events per month: one batch each. A command whose batch meets rows
# another node committed after its look-up stores them as duplicates at
# about four round trips each, which bounds this for the races below.
PER_MONTH = 1000
# As the README advises for a cluster: a timeout that outlasts the stall of
# commits after a node is lost, which the cluster's galera defaults make.
SETTINGS = {"TZ": "UTC", "CORVANTA_MYSQL_TIMEOUT": "15",
            # The fetch outlasts a reply held while a node is cut off.
            "CORVANTA_HTTP_TIMEOUT": "30"}
FAST = ["--retry-wait", "0.1"]
LOST = r"OperationalError: \(20(06|13), "


def setUpModule():
    galera.start_corvanta(globals(), detection=galera.DEFAULT_DETECTION)


def rotated(first):
    """The node indexes from first round the list."""
    return [(first + i) % cluster.size for i in range(cluster.size)]


def start(args, first=0):
    """The command on pipes, given every node as its host list, node first's first."""
    return launch(args, dict(SETTINGS, CORVANTA_MYSQL_HOST=cluster.host_list(rotated(first))))


def finish(proc):
    """(exit status, stdout lines, stderr lines) of a command started by start()."""
    with Watchdog(proc):
        out, err = proc.communicate()
    return proc.returncode, as_text(out).splitlines(), as_text(err).splitlines()


def lock_waiter(node, within=30):
    """Once the spider's INSERT on node has waited a while for a lock."""
    deadline = time.time() + within
    while time.time() < deadline:
        if node.query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'develop'"
                      " AND COMMAND = 'Query' AND INFO LIKE 'INSERT%' AND TIME_MS > 300"):
            return
        time.sleep(0.02)
    raise AssertionError("no insert waited on node%d within %ss" % (node.index, within))


class CollectOnClusterTest(LineAssertions, unittest.TestCase):
    def setUp(self):
        cluster.wait_synced()
        cluster.truncate()
        api.reset()
        api.set_reply(count=PER_MONTH)

    def tearDown(self):
        api.reset()  # lets go of a held reply


    def assert_counts(self, count, nodes=None):
        counts = cluster.counts_reaching(count, nodes)
        self.assertEqual(counts, [count] * len(counts))

    def assert_same_rows(self):
        rows = cluster.node(0).rows()
        self.assertEqual(len(rows), PER_MONTH * len(WINDOWS))
        for node in cluster.nodes[1:]:
            self.assertEqual(node.rows(), rows, "node%d" % node.index)

    def assert_backfill(self, code, lines):
        """Every month collected once, all of it stored: (the total's stored)."""
        self.assertEqual(code, 0, lines)
        self.assert_lines(lines, [month_line("2018-%02d" % m, PER_MONTH, PER_MONTH)
                                  for m in (1, 2, 3, 4)] + [COUNTS_LINE])
        total = total_of(lines)
        self.assertEqual(total, (4, 4 * PER_MONTH, 4 * PER_MONTH, 0, 0, 0, 0))
        return total[2]

    # ---- a node lost during a backfill ----

    # Each makes ready before the command starts; its during() then waits
    # for the moment.
    def held_february(self, action):
        """during(): once February's fetch has come, action(), then the reply.
        For a --serial run: one that fetches ahead asks for February while
        January is stored, and action() would meet January."""
        api.script(WINDOWS[1], [{"hold": True}])

        def during():
            api.await_request(WINDOWS[1])
            action()
            api.release()
        return during

    def locked_february(self, node, action):
        """during(): a session on node holds the lock of February's last row;
        once the spider's batch waits for it, action()."""
        last = events_for(*WINDOWS[1], count=PER_MONTH)[-1]["id"]
        holder = node.connect(autocommit=False)
        holder.cursor().execute("INSERT INTO %s (id) VALUES (%%s)" % TABLE, (last,))

        def during():
            try:
                lock_waiter(node)
                action()
            finally:
                try:
                    holder.close()
                except MySQLdb.Error:
                    pass  # its server was killed
        return during

    def test_a_node_killed_during_a_backfill(self):
        # The spider is on node0, killed while February waits for its reply,
        # or with February's batch in flight (waiting for a lock): the month
        # goes on at the next host, exactly counted. Killed while it waits,
        # the connection fails February's first statement, before anything
        # is written: the month runs again at once, at no attempt's cost.
        # Killed in flight, the retry comes 0.1 s after the kill, well inside
        # the others' stall of commits until they drop node0, and its one
        # attempt must wait that out.
        victim = cluster.node(0)
        self.addCleanup(lambda: victim.running() or victim.rejoin())

        def in_flight(kill):
            return self.locked_february(victim, kill)
        for name, ready, retries in (("held reply", self.held_february, 1),
                                     ("batch in flight", in_flight, 1),
                                     ("batch in flight, default retries", in_flight, None)):
            if not victim.running():
                victim.rejoin()
            cluster.truncate()
            api.reset()
            api.set_reply(count=PER_MONTH)
            began = time.time()
            during = ready(victim.kill)
            # Pipelined, February is asked for while January is stored: held, it runs --serial.
            proc = start(FAST + (["--retries", str(retries)] if retries else []) + MONTHS
                         + ([SERIAL] if name == "held reply" else []))
            during()
            code, lines, err = finish(proc)
            # Nothing is in doubt at the end: what was in flight died with its
            # node, and the retry on the next host stored it.
            self.assert_lines(err, [] if name == "held reply" else
                              [r"2018-02: retry 1 of %d in 0.1 s: %s" % (retries or 2, LOST)])
            stored = self.assert_backfill(code, lines)
            self.assert_counts(stored, cluster.nodes[1:])
            victim.rejoin()
            self.assert_counts(stored)
            self.assert_same_rows()
            sys.stderr.write("[%s: %.1f s with the rejoin] " % (name, time.time() - began))

    def test_a_signal_while_a_batch_waits_on_its_node(self):
        # The spider on node0, February's batch waiting there for a lock held
        # until the command has ended: the signal's look-up must end that
        # session on node0 itself, or the batch commits after the count.
        node = cluster.node(0)
        procs, ended = [], []

        def signal_and_finish():
            os.kill(procs[0].pid, signal.SIGTERM)
            ended.append(finish(procs[0]))
        during = self.locked_february(node, signal_and_finish)
        procs.append(start(MONTHS))
        during()
        code, lines, err = ended[0]
        self.assertEqual(code, -signal.SIGTERM, err)
        self.assertIn("corvanta-collect: interrupted by SIGTERM during 2018-02", err)
        uncounted = sum(int(n) for n in re.findall(
            r"([0-9]+) rows? may have been stored uncounted", "\n".join(err)))
        self.assertEqual(uncounted, 0, err)
        # Once no insert of the spider's runs on node0 any more.
        deadline = time.time() + 30
        while node.query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = 'develop'"
                         " AND COMMAND = 'Query' AND INFO LIKE 'INSERT%'"):
            self.assertLess(time.time(), deadline, "the batch still runs on node0")
            time.sleep(0.05)
        time.sleep(0.5)  # a commit it made would be applied by now
        total = total_of(lines)
        self.assertEqual(total[2], PER_MONTH)
        self.assert_counts(total[2])

    def test_a_connection_killed_while_idle(self):
        # Killed between January and February: the check before February
        # fails it, and the next spider is opened at the next node.
        env = dict(SETTINGS, CORVANTA_MYSQL_HOST=cluster.host_list())
        code, lines, err = with_fault("kill-idle-hosts", ["--retries", "0"] + MONTHS, env=env)
        self.assertEqual(code, 0, err)
        self.assertEqual(err.splitlines(), ["spider at 0", "spider at 1"])
        self.assert_backfill(code, lines)

    def test_a_node_cut_off_during_a_backfill(self):
        # node2, the first of the list, loses quorum while February waits
        # for its reply: it answers 1047, and the month goes on at node0.
        isolated = cluster.node(2)
        self.addCleanup(cluster.wait_synced)
        self.addCleanup(isolated.rejoin)
        during = self.held_february(isolated.isolate)
        proc = start([SERIAL] + FAST + MONTHS, first=2)
        during()
        code, lines, err = finish(proc)
        # The line names the node.
        self.assert_lines(err, [r"2018-02: retry 1 of 2 in 0.1 s: \w+Error: \(1047, .*; on the"
                                r" node %s\Z" % re.escape(isolated.address)])
        stored = self.assert_backfill(code, lines)
        self.assert_counts(stored, cluster.nodes[:2])
        isolated.rejoin()
        self.assert_counts(stored)
        self.assert_same_rows()

    # ---- commands on different nodes over the same months ----

    def test_commands_on_every_node_over_the_same_months(self):
        for retry_autocommit in (0, 1):
            for commands in (2, 3):
                self.race(commands, retry_autocommit)

    def race(self, commands, retry_autocommit):
        """commands commands at once, each given the list from a node of its
        own, with the default retries: every month of each collected, and the
        rows each stored add up to the rows on every node."""
        cluster.wait_synced()
        cluster.truncate()
        cluster.set_retry_autocommit(retry_autocommit)
        self.addCleanup(cluster.set_retry_autocommit, 1)
        case = "%d commands, wsrep_retry_autocommit=%d" % (commands, retry_autocommit)
        began = time.time()
        procs = [start(MONTHS, first=i) for i in range(commands)]
        ended = [finish(proc) for proc in procs]
        stored = conflicts = 0
        for code, lines, err in ended:
            self.assertEqual(code, 0, (case, err))
            for line in err:
                # A batch's conflict is raised by the store: its month again.
                self.assertRegex(line, r"\A2018-0[1-4]: (conflict [0-9]+ of 10,|retry [0-9]+ of 2)"
                                       r" .*\(1213, ", case)
            conflicts += len(err)
            self.assertEqual(len(lines), 5, (case, lines))
            # Each month's every item stored by this command or another.
            for line in lines[:-1]:
                self.assertRegex(line, r"\A2018-0[1-4]: items=%d " % PER_MONTH, case)
            total = total_of(lines)
            self.assertEqual(total[:2] + total[4:], (4, 4 * PER_MONTH, 0, 0, 0), case)
            stored += total[2]
        self.assertEqual(stored, 4 * PER_MONTH, case)
        self.assert_counts(stored)
        self.assert_same_rows()
        sys.stderr.write("[%s: %.1f s, %d conflicts] " % (case, time.time() - began, conflicts))


if __name__ == "__main__":
    unittest.main()
