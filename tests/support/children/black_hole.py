# -*- coding: utf-8 -*-
"""Run in a network namespace of its own (as root): a MariaDB on this
namespace's loopback, a spider on it over TCP with every timeout set to
argv[1] seconds, and a store whose batch waits on a row lock when an
nftables rule starts dropping the server's packets. Prints one JSON line:
what the store and then stored_of raised, and after how long; what
stored_of says once the packets flow again; the rows the table holds."""
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import suite  # noqa: E402
from row_shape import insert_params  # noqa: E402
from spider_fixtures import INSERT_SQL, item  # noqa: E402

TIMEOUT = int(sys.argv[1])
LOCKED = 12
ITEMS = [item(n) for n in range(1, 21)]
TABLE = "inet corvanta_black_hole"


def nft(script):
    proc = subprocess.Popen(["nft", "-f", "-"], stdin=subprocess.PIPE,
                            env=suite.child_environ(server=True))
    proc.communicate(script.encode("ascii"))
    if proc.returncode != 0:
        raise RuntimeError("nft failed: %r" % script)


def drop(port):
    # Both ways on loopback: the client's segments and the server's.
    nft("add table %s\n"
        "add chain %s input { type filter hook input priority 0 ; }\n"
        "add rule %s input tcp dport %d drop\n"
        "add rule %s input tcp sport %d drop\n" % (TABLE, TABLE, TABLE, port, TABLE, port))


def main():
    port = suite.free_port()
    # Longer lock waits than the client's timeout: the batch is still held
    # on the server when the client gives up.
    db = harness.MariaDB(server_args=["--skip-networking=0", "--port=%d" % port,
                                      "--bind-address=127.0.0.1",
                                      "--innodb-lock-wait-timeout=120"]).start()
    try:
        db.query("CREATE USER 'develop'@'127.0.0.1' IDENTIFIED BY %s", (db.password,))
        db.query("GRANT ALL PRIVILEGES ON spider_data.* TO 'develop'@'127.0.0.1'")
        os.environ.update(CORVANTA_MYSQL_HOST="127.0.0.1:%d" % port,
                          CORVANTA_MYSQL_PASSWORD=db.password)
        blocker = db.connect(db="spider_data")
        import MySQLdb
        suite.use_module_dir()
        import corvanta
        for name in ("connect_timeout", "read_timeout", "write_timeout"):
            corvanta.WRITE_MYSQL_ARGS[name] = TIMEOUT
        spider = corvanta.CalendarSpider()
        own = spider.con.thread_id()
        blocker.cursor().execute(INSERT_SQL, insert_params(item(LOCKED)))

        def cut_when_held():
            deadline = time.time() + 30
            while time.time() < deadline:
                if db.query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %s"
                            " AND INFO LIKE 'INSERT%%'", (own,))[0][0]:
                    break
                time.sleep(0.01)
            drop(port)

        cutter = threading.Thread(target=cut_when_held)
        cutter.start()
        report = {}
        began = time.time()
        try:
            spider.store(ITEMS, quiet=True)
        except MySQLdb.OperationalError as exc:
            report["store_error"] = exc.args[0]
        report["store_seconds"] = time.time() - began
        cutter.join()
        result = spider.last_store
        report["in_doubt"] = list(result.in_doubt)
        report["stored_ids"] = list(result.stored_ids)
        began = time.time()
        try:
            report["found"] = spider.stored_of(result.in_doubt)
        except MySQLdb.OperationalError as exc:
            report["lookup_error"] = exc.args[0]
        report["lookup_seconds"] = time.time() - began
        nft("delete table %s\n" % TABLE)
        report["settled"] = spider.stored_of(result.in_doubt)
        blocker.rollback()
        time.sleep(0.5)
        report["gained"] = [r[0] for r in db.query(
            "SELECT id FROM spider_data.finance_calendar_global ORDER BY id")]
        blocker.close()
        sys.stdout.write(json.dumps(report) + "\n")
    finally:
        db.stop()


if __name__ == "__main__":
    main()
