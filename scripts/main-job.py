# -*- coding: utf-8 -*-
"""Runs the calendar job (corvanta's main driver) on local defaults.

    PYTHON scripts/main-job.py [BUILD_DIR]

PYTHON is the interpreter BUILD_DIR was built for (2.7 or 3; by default the
folder scripts/test.sh builds for it). Starts a
private MariaDB (schema loaded, account 'develop') and the local stand-in of
the calendar service, runs BUILD_DIR/pymain BUILD_DIR/corvanta<suffix>
against them, shows how many rows each month stored and stops both servers.
The exit status is the driver's; 1 when the driver succeeded but the rows
stored are not every sample title once in each month it collects.
"""
import collections
import os
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import calendar_events  # noqa: E402
import harness  # noqa: E402
import spider_fixtures  # noqa: E402
import suite  # noqa: E402

STAND_IN_NOTE = """\
NOTE: the calendar service used here is a LOCAL STAND-IN (tests/support/standin.py on
127.0.0.1, with a throw-away certificate) that answers with generated sample events,
and the MySQL server is a private MariaDB in a temporary folder. Nothing leaves this machine."""

# The months the main driver collects.
DRIVER_MONTHS = ["2017-09", "2017-10", "2017-11", "2017-12"]

REAL_DEPLOYMENT = """\
To collect from a real deployment instead:
  1. load schema/finance_calendar_global.sql into its MySQL server and give the account
     'develop' a 10-character password and rights on spider_data;
  2. run the collect command with the settings pointing at it, for example
       CORVANTA_API_HOST=<api-host[:port]> \\
       CORVANTA_MYSQL_HOST=<mysql-host> \\
       CORVANTA_MYSQL_PASSWORD=<password> \\
       CORVANTA_HTTP_TIMEOUT=30 \\
       %(collect)s 2017-09 2017-12
     (no month collects this month; --help tells the rest)
     (CORVANTA_API_HOST is the host of https://<host>%(path)s;
     the MySQL client's MYSQL_UNIX_PORT / MYSQL_TCP_PORT pick the socket or port.)"""


def say(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def rows_per_month(db):
    # Months in this process's zone, the zone the driver built its windows in.
    counts = collections.OrderedDict()
    at = spider_fixtures.COLUMNS.index("timestamp")
    for stamp in (r[at] for r in db.rows()):
        month = time.strftime("%Y-%m", time.localtime(stamp)) if stamp is not None else "none"
        counts[month] = counts.get(month, 0) + 1
    return counts


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(REPO, suite.BUILD_FOLDER))
    driver = [os.path.join(build, "pymain"), suite.module_file("corvanta", build)]
    missing = [p for p in driver if not os.path.exists(p)]
    if missing:
        say("main job: not built: %s" % ", ".join(missing))
        return 2

    say(STAND_IN_NOTE)
    db, api = harness.start_all()
    try:
        # Every sample title once per month: quotes, backslashes, CJK, emoji.
        api.set_reply(count=len(calendar_events.TITLES))
        say("local MariaDB on %s, calendar stand-in on https://%s" % (db.socket, api.host))
        say("running: %s   (collects September to December 2017)" % " ".join(driver))
        say("-" * 72)
        rc = subprocess.call(driver, env=os.environ.copy())
        say("-" * 72)
        if rc != 0:
            say("main job: the driver failed (exit status %d)" % rc)
        counts = rows_per_month(db)
        say("rows stored in finance_calendar_global, by month of `timestamp`:")
        for month, n in counts.items():
            say("  %s  %d" % (month, n))
        say("  total    %d" % sum(counts.values()))
        say("requests the stand-in received: %d" % len(api.requests()))
        expected = dict((month, len(calendar_events.TITLES)) for month in DRIVER_MONTHS)
        if rc == 0 and dict(counts) != expected:
            say("main job: expected %d rows in each of %s and none elsewhere"
                % (len(calendar_events.TITLES), ", ".join(DRIVER_MONTHS)))
            rc = 1
    finally:
        api.stop()
        db.stop()
    say("both local servers are stopped.")
    say()
    say(REAL_DEPLOYMENT % {"collect": os.path.relpath(os.path.join(build, "corvanta-collect")),
                           "path": calendar_events.API_PATH})
    return rc if rc > 0 else (1 if rc else 0)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
