# -*- coding: utf-8 -*-
"""The systemd service and timer shipped in contrib/systemd/: what systemd
makes of them, the months their command line collects, the bound on its
restarts and its sandbox, the README's install lines for them, and the
units run by a real systemd booted in a container."""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import harness  # noqa: E402
from calendar_events import API_PATH, window, window_query  # noqa: E402
from collect_command import COLLECT, UTC  # noqa: E402
from suite import DEBUG, MODULE_DIR, SOURCE_DIR, run  # noqa: E402

UNITS = os.path.join(SOURCE_DIR, "contrib", "systemd")
SERVICE = os.path.join(UNITS, "corvanta-collect.service")
TIMER = os.path.join(UNITS, "corvanta-collect.timer")
README = os.path.join(SOURCE_DIR, "README.md")
BOOT_ROOT = os.path.join(SOURCE_DIR, "scripts", "boot-root.sh")
# Where `cmake --install` puts the command (its default prefix).
INSTALLED_BIN = "/usr/local/bin"
# systemd's PATH for a service that sets none.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"
# The exposure systemd-analyze may give the service at most.
MOST_EXPOSED = 2.0

db = api = None


def setUpModule():
    global db, api
    db, api = harness.start_all()


def on_path(program):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder and os.access(os.path.join(folder, program), os.X_OK):
            return os.path.join(folder, program)
    return None


# ---- reading a unit as systemd does ----------------------------------------

def read_unit(path):
    """{section: {directive: [values in order]}}; a continued line is joined,
    and an empty assignment resets the list, as in systemd."""
    sections, current, pending = {}, None, ""
    with open(path) as f:
        for raw in f.read().splitlines():
            line = pending + raw.strip()
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            key, value = line.split("=", 1)
            values = current.setdefault(key.strip(), [])
            if value.strip():
                values.append(value.strip())
            else:
                del values[:]
    return sections


def directive(unit, section, key):
    """The value that counts (the last one); None when not set."""
    values = unit.get(section, {}).get(key)
    return values[-1] if values else None


TIME_UNITS = {"us": 1e-6, "usec": 1e-6, "ms": 1e-3, "msec": 1e-3,
              "s": 1, "sec": 1, "second": 1, "seconds": 1, "": 1,
              "m": 60, "min": 60, "minute": 60, "minutes": 60,
              "h": 3600, "hr": 3600, "hour": 3600, "hours": 3600,
              "d": 86400, "day": 86400, "days": 86400, "w": 604800, "week": 604800}


def seconds(span):
    """A systemd time span ("4h", "1h 30min", "90") in seconds; infinity
    as float("inf")."""
    if span.strip() == "infinity":
        return float("inf")
    parts = re.findall(r"([0-9.]+)\s*([a-z]*)", span)
    if not parts or re.sub(r"[0-9.]+\s*[a-z]*|\s", "", span):
        raise ValueError("not a time span: %r" % span)
    return sum(float(number) * TIME_UNITS[unit] for number, unit in parts)


def true(value):
    return value is not None and value.lower() in ("1", "yes", "true", "on")


def machine_id():
    try:
        with open("/etc/machine-id") as f:
            return f.read().strip()
    except (IOError, OSError):
        return "0" * 32


# What systemd puts for a specifier in a unit loaded from path; any letter
# it knows stands for something other than itself.
def specifiers(path):
    name = os.path.basename(path)
    known = dict((letter, "<%%%s>" % letter) for letter in "aAbBCdEfgGhHiIjJlLMoqsStTuUvVwW")
    known.update({"%": "%", "m": machine_id(), "n": name, "N": name.rsplit(".", 1)[0],
                  "p": name.rsplit(".", 1)[0], "y": path, "Y": os.path.dirname(path)})
    return known


def expand(line, path):
    """An ExecStart= line with its specifiers as systemd resolves them; an
    unknown one fails the unit, as it does there."""
    table = specifiers(path)

    def one(match):
        if match.group(1) not in table:
            raise AssertionError("systemd refuses the specifier %s in %r" % (match.group(0), line))
        return table[match.group(1)]
    return re.sub(r"%(.)", one, line)


def exec_start(path=SERVICE):
    """The service's ExecStart: (the line as written, the line as systemd
    runs it, that line split into arguments)."""
    line = directive(read_unit(path), "Service", "ExecStart")
    expanded = expand(line, path)
    return line, expanded, shlex.split(expanded)


def unit_environment(path=SERVICE):
    """The unit's Environment= assignments as a dict, the later winning."""
    env = {}
    for value in read_unit(path).get("Service", {}).get("Environment", []):
        for word in shlex.split(value):
            key, _, item = word.partition("=")
            env[key] = item
    return env


def unit_path(path=SERVICE):
    return unit_environment(path).get("PATH", SYSTEMD_PATH)


def members(unit, section, key):
    """Every name of a list directive (Wants=, After=), all its lines."""
    return [word for value in unit.get(section, {}).get(key, []) for word in value.split()]


def stand_in(folder, name, text):
    path = os.path.join(folder, name)
    if not os.path.isdir(folder):
        os.makedirs(folder)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)


def readme():
    with open(README) as f:
        return f.read()


def readme_seds():
    """The README's sed lines that change the installed service: [(the sed
    expression, the comment that says what it is for)]."""
    found = []
    for line in readme().splitlines():
        m = re.match(r"sed -i '([^']*)' /etc/systemd/system/corvanta-collect\.service"
                     r"\s+#\s*(.*)", line)
        if m:
            found.append((m.group(1), m.group(2).strip()))
    return found


def edited_service(expression, folder):
    """The service with the sed expression applied by sed itself, as
    corvanta-collect.service (with the timer) in a folder of its own."""
    if not os.path.isdir(folder):
        os.makedirs(folder)
    path = os.path.join(folder, "corvanta-collect.service")
    shutil.copy(SERVICE, path)
    shutil.copy(TIMER, folder)
    if expression is not None:
        code, out, err = run(["sed", "-i", expression, path])
        assert (code, err) == (0, ""), (expression, err)
    return path


# The service as shipped and as each README sed line makes it: (the sed
# line's comment, the program its ExecStart runs).
VARIANTS = [
    (None, "corvanta-collect"),
    ("the Python 3 build only", "corvanta-collect3.11"),
    ("the venv only", "/opt/corvanta/bin/corvanta-collect"),
]


def variant_services(folder):
    """[(comment, program, path of the service so edited)] for VARIANTS."""
    seds = dict((comment, expression) for expression, comment in readme_seds())
    return [(comment, program,
             edited_service(seds.get(comment) if comment else None,
                            os.path.join(folder, "variant%d" % i)))
            for i, (comment, program) in enumerate(VARIANTS)]


COUNT_WORDS = {"once": 1, "twice": 2, "three": 3, "four": 4, "five": 5}


def months_of(*stamps):
    return [time.strftime("%Y-%m", time.gmtime(t)) for t in stamps]


class ServiceTest(unittest.TestCase):
    """The systemd service and timer shipped in contrib/systemd/."""

    UNITS = UNITS
    SERVICE = SERVICE

    def setUp(self):
        db.truncate()
        api.reset()

    @unittest.skipUnless(on_path("systemd-analyze"), "no systemd-analyze here")
    def test_units_verify(self):
        code, out, err = run(["systemd-analyze", "verify", self.SERVICE,
                              os.path.join(self.UNITS, "corvanta-collect.timer")])
        self.assertEqual((code, out, err), (0, "", ""))

    def test_its_command_line(self):
        # ExecStart as systemd runs it (%% is a %, %m the machine id), with
        # the command under test first on PATH.
        _, command, argv = exec_start()
        self.assertTrue(command.startswith("/bin/sh -c '") and command.endswith("'"), command)
        self.assertEqual(argv[:2], ["/bin/sh", "-c"])
        self.assertEqual(len(argv), 3, argv)
        # systemd would put the unit's environment for $NAME or ${NAME}.
        self.assertIsNone(re.search(r"\$\{?\w", argv[2]), argv[2])
        path = os.path.dirname(COLLECT)
        if os.path.basename(COLLECT) != "corvanta-collect":
            self.skipTest("%s is not named corvanta-collect" % COLLECT)
        for attempt in range(2):
            before = time.time()
            code, out, err = run(argv, env=dict(UTC, PATH=path + os.pathsep + os.environ["PATH"]))
            after = time.time()
            self.assertEqual((code, err), (0, ""))
            self.assertRegex(out.splitlines()[-1], r"\Atotal: months=[12] .* failed=0 ")
            self.assertIn(len(api.requests()), (1, 2))
            first, last = months_of(before - 3 * 86400, before)
            if months_of(after - 3 * 86400, after) == [first, last]:
                break
            api.reset()  # a month's end at midnight during the run: again
        months = sorted(set([first, last]))
        self.assertEqual(
            [(r["path"], r["query"]) for r in api.requests()],
            [(API_PATH, window_query(*window(*map(int, m.split("-"))))) for m in months])


class MonthsTest(unittest.TestCase):
    """The months of the service's command line at times around a month's
    end: ExecStart as systemd expands it, run by /bin/sh with a date that
    answers for the time given and a corvanta-collect that prints its
    arguments."""

    # (local time of the run, the months it collects): the three nights after
    # a month's end still take the month before.
    CASES = [
        ("2024-03-01 02:30:00", ["2024-02", "2024-03"]),
        ("2024-03-03 23:59:59", ["2024-02", "2024-03"]),
        ("2024-03-04 00:00:00", ["2024-03", "2024-03"]),
        ("2024-03-15 02:30:00", ["2024-03", "2024-03"]),
        ("2024-01-02 02:30:00", ["2023-12", "2024-01"]),
        ("2024-12-31 02:30:00", ["2024-12", "2024-12"]),
        ("2024-03-01 00:00:00", ["2024-02", "2024-03"]),
        ("2024-03-03 02:30:00", ["2024-02", "2024-03"]),
        ("2024-03-04 02:30:00", ["2024-03", "2024-03"]),
        # Across a leap day.
        ("2024-03-02 02:30:00", ["2024-02", "2024-03"]),
        ("2024-02-29 02:30:00", ["2024-02", "2024-02"]),
    ]

    def setUp(self):
        # A tree that stands for /: the command where `cmake --install`
        # puts it and date where Debian has it, found through the unit's own
        # PATH with each of its folders taken in the tree.
        self.folder = tempfile.mkdtemp(prefix="cv-unit-")
        self.addCleanup(shutil.rmtree, self.folder)
        real_date = os.path.realpath(on_path("date"))
        stand_in(self.in_tree(os.path.dirname(real_date)), "date",
                 '# date as at $NOW: the text of -d is read from that time.\n'
                 'if [ "$1" = -d ]; then at="$NOW $2"; shift 2; else at=$NOW; fi\n'
                 'exec %s -d "$at" "$@"\n' % real_date)
        for name in ("corvanta-collect", "corvanta-collect3.11"):
            stand_in(self.in_tree(INSTALLED_BIN), name,
                     '[ -z "$PID_FILE" ] || echo $$ >"$PID_FILE"\nprintf "%s\\n" "$@"\n')

    def in_tree(self, folder):
        return os.path.join(self.folder, folder.lstrip("/"))

    def environ(self, path, **more):
        tree_path = os.pathsep.join(self.in_tree(f) for f in unit_path(path).split(os.pathsep))
        return dict(more, PATH=tree_path)

    def arguments(self, now, path=SERVICE, zone="Europe/Berlin"):
        argv = exec_start(path)[2]
        code, out, err = run(argv, env=self.environ(path, TZ=zone, NOW=now))
        self.assertEqual((code, err), (0, ""), (now, argv))
        return out.splitlines()

    def test_months_around_a_months_end(self):
        for now, months in self.CASES:
            got = self.arguments(now)
            self.assertEqual(got[-2:], months, (now, got))
            self.assertEqual(got[:-2], ["--retries", "3", "--retry-wait", "5"], now)

    def test_a_percent_sign_not_doubled(self):
        # systemd takes %Y and %m as its own: the folder of the unit and
        # the machine id, which date prints as they are.
        # This plants the fault in a copy, and shows the months test sees it.
        faulty = os.path.join(self.folder, "faulty.service")
        with open(SERVICE) as f, open(faulty, "w") as out:
            out.write(f.read().replace("%%", "%"))
        got = self.arguments("2024-03-01 02:30:00", path=faulty)
        self.assertNotEqual(got[-2:], ["2024-02", "2024-03"], got)
        self.assertFalse([m for m in got[-2:] if re.match(r"[0-9]{4}-[0-9]{2}\Z", m)], got)


    def test_the_shell_gives_way_to_the_command(self):
        # With exec the command is the unit's main process: SIGTERM at the
        # start timeout reaches it, not a shell that waits on it.
        argv = exec_start()[2]
        pid_file = os.path.join(self.folder, "pid")
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.environ(SERVICE, TZ="UTC", NOW="2024-03-15 02:30:00",
                                                 PID_FILE=pid_file))
        out, err = proc.communicate()
        self.assertEqual((proc.returncode, err), (0, b""), out)
        with open(pid_file) as f:
            self.assertEqual(int(f.read()), proc.pid)

    def test_each_readme_sed(self):
        # Each sed line of the README changes the program ExecStart runs,
        # and nothing else; on the unit as shipped none may miss.
        self.assertEqual(sorted(c for _, c in readme_seds()),
                         sorted(c for c, _ in VARIANTS if c))
        _, _, shipped = exec_start()
        with open(SERVICE) as f:
            original = f.read().splitlines()
        for comment, program, path in variant_services(self.folder):
            with open(path) as f:
                lines = f.read().splitlines()
            changed = [(a, b) for a, b in zip(original, lines) if a != b]
            self.assertEqual(len(lines), len(original))
            self.assertEqual(len(changed), 0 if comment is None else 1, (comment, changed))
            if changed:
                self.assertTrue(changed[0][1].startswith("ExecStart="), changed)
            argv = exec_start(path)[2]
            words = shlex.split(argv[2])
            self.assertEqual(words[:2], ["exec", program], comment)
            self.assertEqual(argv[:2] + words[2:], shipped[:2] + shlex.split(shipped[2])[2:])
            if not os.path.isabs(program):
                # Found through the unit's own PATH.
                got = self.arguments("2024-03-01 02:30:00", path=path)
                self.assertEqual(got, ["--retries", "3", "--retry-wait", "5", "2024-02", "2024-03"])


class DirectivesTest(unittest.TestCase):
    """What the units must say, read as systemd reads them."""

    # (unit, section, directive, the value that counts)
    EXPECTED = [
        # A oneshot service is "activating" while the command runs, so the
        # start timeout ends a stuck run; a simple one is started at once.
        (SERVICE, "Service", "Type", "oneshot"),
        (SERVICE, "Service", "User", "corvanta"),
        (SERVICE, "Service", "Restart", "on-failure"),
        # Read by systemd, as root, before it drops to the user.
        (SERVICE, "Service", "EnvironmentFile", "/etc/corvanta/collect.env"),
        (SERVICE, "Service", "NoNewPrivileges", "yes"),
        (SERVICE, "Service", "ProtectSystem", "strict"),
        (SERVICE, "Service", "ProtectHome", "yes"),
        (SERVICE, "Service", "PrivateTmp", "yes"),
        (SERVICE, "Service", "PrivateDevices", "yes"),
        (SERVICE, "Service", "UMask", "0077"),
        # The journal's tag, for `journalctl -t corvanta-collect`; else "sh".
        (SERVICE, "Service", "SyslogIdentifier", "corvanta-collect"),
        # The password as a credential, so that the settings file holds none.
        (SERVICE, "Service", "LoadCredential",
         "corvanta-mysql-password:/etc/corvanta/mysql-password"),
        (TIMER, "Install", "WantedBy", "timers.target"),
    ]

    # (unit, section, list directive, a name it must hold): without
    # network-online.target a night after boot starts before the network.
    MEMBERS = [
        (SERVICE, "Unit", "Wants", "network-online.target"),
        (SERVICE, "Unit", "After", "network-online.target"),
        (SERVICE, "Unit", "After", "mariadb.service"),
        (SERVICE, "Unit", "After", "mysql.service"),
    ]

    # The README's numbers for the units, each read back from the unit:
    # (what the README says, unit, section, directive, the README's number
    # as the directive's value).
    README_NUMBERS = [
        (r"started again (\d+) minutes later", SERVICE, "Service", "RestartSec",
         lambda n: int(n) * 60, seconds),
        (r"(\w+) times at most in a night", SERVICE, "Unit", "StartLimitBurst",
         lambda n: COUNT_WORDS[n] + 1, int),
        (r"a run still going after (\d+) hours", SERVICE, "Service", "TimeoutStartSec",
         lambda n: int(n) * 3600, seconds),
        (r"every night at 02:30, or up to (\d+) minutes after", TIMER, "Timer",
         "RandomizedDelaySec", lambda n: int(n) * 60, seconds),
    ]

    def setUp(self):
        self.service, self.timer = read_unit(SERVICE), read_unit(TIMER)

    def test_directives(self):
        for path, section, key, value in self.EXPECTED:
            self.assertEqual(directive(read_unit(path), section, key), value,
                             "%s [%s] %s" % (os.path.basename(path), section, key))

    def test_list_members(self):
        for path, section, key, name in self.MEMBERS:
            self.assertIn(name, members(read_unit(path), section, key),
                          "%s [%s] %s" % (os.path.basename(path), section, key))

    def test_the_readmes_numbers(self):
        text = re.sub(r"\s+", " ", readme())
        for pattern, path, section, key, from_readme, from_unit in self.README_NUMBERS:
            found = re.findall(pattern, text)
            self.assertEqual(len(found), 1, (pattern, found))
            value = directive(read_unit(path), section, key)
            self.assertIsNotNone(value, key)
            self.assertEqual(from_unit(value), from_readme(found[0]), (key, value, pattern))

    def test_a_missed_night_is_run_at_boot(self):
        self.assertTrue(true(directive(self.timer, "Timer", "Persistent")),
                        "Persistent=%s" % directive(self.timer, "Timer", "Persistent"))

    def test_a_stuck_run_is_stopped(self):
        timeout = directive(self.service, "Service", "TimeoutStartSec")
        self.assertIsNotNone(timeout)
        self.assertTrue(0 < seconds(timeout) < float("inf"), timeout)

    def test_restarts_are_bounded_within_a_night(self):
        # systemd counts starts in a window that opens at the first of them.
        # One night's start and all its restarts, each run up to its
        # timeout, must fall in one window, or they never reach the burst;
        # the next night must open a new one, or it is refused.
        unit = self.service
        burst = directive(unit, "Unit", "StartLimitBurst")
        interval = directive(unit, "Unit", "StartLimitIntervalSec")
        self.assertIsNotNone(burst)
        self.assertIsNotNone(interval)
        burst, interval = int(burst), seconds(interval)
        self.assertGreaterEqual(burst, 2)  # a start and at least one restart
        # A oneshot service has no start timeout unless it sets one.
        run_at_most = seconds(directive(unit, "Service", "TimeoutStartSec") or "infinity")
        wait = seconds(directive(unit, "Service", "RestartSec") or "100ms")
        # A restart is for an outage longer than the command's own retries.
        words = shlex.split(exec_start()[2][2])
        retries = int(words[words.index("--retries") + 1])
        retry_wait = float(words[words.index("--retry-wait") + 1])
        self.assertGreater(wait, retry_wait * (2 ** retries - 1))
        self.assertGreaterEqual(interval, burst * run_at_most + (burst - 1) * wait)
        spread = seconds(directive(self.timer, "Timer", "RandomizedDelaySec") or "0")
        self.assertEqual(directive(self.timer, "Timer", "OnCalendar"), "*-*-* 02:30:00")
        self.assertLess(interval, 86400 - spread)
        # A night's last restart ends before the next night can start.
        self.assertLess(spread + burst * run_at_most + (burst - 1) * wait, 86400)

    def test_least_rights(self):
        unit = self.service["Service"]
        self.assertEqual(set(directive(self.service, "Service",
                                       "RestrictAddressFamilies").split()),
                         set(["AF_INET", "AF_INET6", "AF_UNIX"]))
        # An empty assignment clears the list: no capabilities at all.
        self.assertIn("CapabilityBoundingSet", unit)
        self.assertEqual(unit["CapabilityBoundingSet"], [])
        self.assertEqual(unit.get("SystemCallFilter", [])[:1], ["@system-service"])

    def test_settings_file_documented_as_roots(self):
        # The unit's install note and the README: root's, 0600, no
        # chown to the service's user.
        with open(SERVICE) as f:
            note = " ".join(l.lstrip("# ") for l in f.read().splitlines() if l.startswith("#"))
        self.assertRegex(note, r"/etc/corvanta/collect\.env \(.*\), owned by root, mode 0600")
        with open(README) as f:
            readme = f.read()
        self.assertRegex(re.sub(r"\s+", " ", readme),
                         r"`/etc/corvanta/collect\.env` \([^)]*\), owned by root, mode 0600")
        installs = [l for l in readme.splitlines()
                    if re.match(r"install\b.*/etc/corvanta/collect\.env", l)]
        self.assertEqual(len(installs), 1, installs)
        self.assertIn("-m 0600", installs[0])
        self.assertIsNone(re.search(r" -o|--owner", installs[0]), installs[0])


class SecurityTest(unittest.TestCase):
    """systemd's own view of the service as shipped and as each README sed
    line makes it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="cv-unit-")
        self.addCleanup(shutil.rmtree, self.folder)

    @unittest.skipUnless(on_path("systemd-analyze"), "no systemd-analyze here")
    def test_exposure(self):
        for comment, _, path in variant_services(self.folder):
            code, out, err = run(["systemd-analyze", "verify", path,
                                  os.path.join(os.path.dirname(path), "corvanta-collect.timer")])
            self.assertEqual((code, out, err), (0, "", ""), comment)
            code, out, err = run(["systemd-analyze", "security", "--offline=yes", path])
            if code != 0 and re.search(r"unrecognized option|Unknown command", err):
                self.skipTest("this systemd-analyze has no --offline: %s" % err.strip())
            self.assertEqual(code, 0, err)
            found = re.search(r"Overall exposure level for corvanta-collect\.service: ([0-9.]+)",
                              out)
            self.assertTrue(found, out)
            self.assertLessEqual(float(found.group(1)), MOST_EXPOSED, (comment, out))

    @unittest.skipUnless(on_path("systemd-analyze"), "no systemd-analyze here")
    def test_system_calls_denied(self):
        # Every group of system calls systemd rates is kept out: the allow
        # list, and the deny list after it for what @system-service holds.
        code, out, err = run(["systemd-analyze", "security", "--offline=yes", "--json=short",
                              SERVICE])
        if code != 0 and re.search(r"unrecognized option|Unknown command", err):
            self.skipTest("this systemd-analyze has no --offline or --json: %s" % err.strip())
        self.assertEqual(code, 0, err)
        groups = [(item["name"], item["set"]) for item in json.loads(out)
                  if item["name"].startswith("SystemCallFilter=~@")]
        self.assertGreaterEqual(len(groups), 5, groups)
        self.assertEqual([name for name, denied in groups if not denied], [])


# The command inside the booted root: the lines the real one writes under
# systemd, one at each priority, and what the unit gave it.
BOOT_COMMAND = r"""#!/bin/sh
echo "<6>$0 $*"
echo "<6>pid $$"
echo "<6>settings: api ${CORVANTA_API_HOST-unset}, password ${CORVANTA_MYSQL_PASSWORD-unset}"
echo "<6>credential: $(cat "$CREDENTIALS_DIRECTORY/corvanta-mysql-password")"
echo "<4>2024-01: retry 1 of 3 in 5 s: stand-in outage" >&2
echo "<3>2024-01: failed: stand-in outage" >&2
echo "<6>total: months=1 failed=1"
exit 1
"""

# Run as the container's first job: each unit started in turn, what systemd
# and the journal say of it kept in /out, then the container powered off.
BOOT_PROBE = """#!/bin/sh
for unit in "$@"; do
    systemctl start "$unit"
    echo $? >"/out/$unit.rc"
    systemctl show -p Result -p ExecMainStatus -p ExecMainPID "$unit" >"/out/$unit.show"
done
journalctl --sync
for unit in "$@"; do journalctl -u "$unit" -o json >"/out/$unit.json"; done
journalctl -p err -t corvanta-collect -o cat >/out/err
systemctl --no-block poweroff
"""

BOOT_PROBE_UNIT = """[Unit]
Description=Start the units under test and power off
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/sh /probe/probe.sh %s
"""

def boot_root():
    """The cached root's folder, or the reason the booted test is skipped."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return None, "systemd-nspawn needs root"
    for program in ("systemd-nspawn", "mmdebstrap"):
        if not on_path(program):
            return None, "no %s here (scripts/setup.sh installs it)" % program
    if os.environ.get("CORVANTA_CHROOT"):
        return None, ("in the fresh-root check's chroot, where a booted container's journal"
                      " does not take the units' output (it runs on the machine)")
    with open("/proc/self/mountinfo") as f:
        if "/" not in [line.split()[4] for line in f]:
            return None, "/ is no mount point here (a chroot), which systemd-nspawn refuses"
    code, out, err = run(["bash", BOOT_ROOT])
    if code != 0:
        raise AssertionError("scripts/boot-root.sh failed: %s" % err)
    return out.strip(), None


def wait_bounded(proc, limit):
    """proc's exit status, ending it (SIGTERM, then SIGKILL) past limit s."""
    deadline = time.time() + limit
    while proc.poll() is None and time.time() < deadline:
        time.sleep(0.1)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        deadline = time.time() + 10
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.1)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        raise AssertionError("the container did not power off within %d s" % limit)
    return proc.returncode


# A Python 3 build of the command inside the booted root, whose Python is
# Debian 12's: this build's modules and the command's source, bound in.
BUILD_IN_ROOT = "/opt/corvanta-build"
BUILD_LAUNCHER = """#!/bin/sh
exec /usr/bin/python3 -c 'import sys; sys.path[:0] = sys.argv[1:3]; del sys.argv[1:3]; \
import corvanta_collect; sys.exit(corvanta_collect.main())' %(root)s/modules %(root)s/tools "$@"
""" % {"root": BUILD_IN_ROOT}


def build_runs_in_root():
    """Why this build cannot run in the booted root, or None."""
    if DEBUG or os.environ.get("SANITIZER_PRELOAD"):
        return "a debug or sanitizer build"
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        return "built for %s, not Debian's python3" % sys.executable
    return None


class BootTest(unittest.TestCase):
    """The service under a real systemd: a minimal Debian 12 root booted by
    systemd-nspawn, with a throw-away overlay, the service installed as the
    README says (as shipped, and as each sed line makes it), the settings
    file and the password file in /etc/corvanta. Each variant runs a
    stand-in for the command that fails a month; a Python 3 build runs the
    real command too, against this file's MariaDB and calendar stand-in
    (reached on loopback), first on a night the service refuses, then on
    one it answers."""

    # (unit name, its sed line's comment or the program it is sed to run,
    # where the stand-in is put): the last one a venv in root's home, which
    # ProtectHome=yes hides.
    UNITS = [
        ("corvanta-collect.service", None, "/usr/local/bin/corvanta-collect"),
        ("corvanta-collect-py3.service", "the Python 3 build only",
         "/usr/local/bin/corvanta-collect3.11"),
        ("corvanta-collect-venv.service", "the venv only", "/opt/corvanta/bin/corvanta-collect"),
        ("corvanta-collect-home.service", "/root/.venv/bin/corvanta-collect",
         "/root/.venv/bin/corvanta-collect"),
    ]
    STAND_INS = UNITS[:-1]
    # The real command: a night that fails, then one that stores.
    BUILD_UNITS = ["corvanta-collect-failing.service", "corvanta-collect-build.service"]

    @classmethod
    def setUpClass(cls):
        root, reason = boot_root()
        if reason:
            raise unittest.SkipTest(reason)
        db.truncate()
        api.reset()
        cls.folder = tempfile.mkdtemp(prefix="cv-boot-")
        try:
            cls.results = cls.boot(root)
        except BaseException:
            shutil.rmtree(cls.folder)
            raise
        finally:
            api.reset()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    @classmethod
    def boot(cls, root):
        folder = cls.folder
        seds = dict((comment, expression) for expression, comment in readme_seds())

        def unit_running(program):
            if program is None or program in seds:
                return seds.get(program)
            return seds["the venv only"].replace("/opt/corvanta/bin/corvanta-collect", program)

        def file_of(name, text):
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
            return path

        command = file_of("command", BOOT_COMMAND)
        units = [(name, unit_running(program), [(command, where)])
                 for name, program, where in cls.UNITS]
        cls.build_skipped = build_runs_in_root()
        if not cls.build_skipped:
            launcher = file_of("launcher", BUILD_LAUNCHER)
            binds = [(launcher, BUILD_IN_ROOT + "/corvanta-collect"),
                     (MODULE_DIR, BUILD_IN_ROOT + "/modules"),
                     (os.path.join(SOURCE_DIR, "tools"), BUILD_IN_ROOT + "/tools"),
                     (db.socket, "/run/corvanta-test/mysqld.sock")]
            for name in cls.BUILD_UNITS:
                units.append((name, unit_running(BUILD_IN_ROOT + "/corvanta-collect"), binds))
            # The first night's first month is refused; the next night's
            # requests are answered.
            first = months_of(time.time() - 3 * 86400)[0]
            api.script(window(*map(int, first.split("-"))), [{"status": 403}])
        argv = []
        for i, (name, expression, binds) in enumerate(units):
            unit = edited_service(expression, os.path.join(folder, "unit%d" % i))
            argv.append("--bind-ro=%s:/etc/systemd/system/%s" % (unit, name))
            argv += ["--bind-ro=%s:%s" % pair for pair in binds]
        settings = os.path.join(folder, "etc-corvanta")
        os.mkdir(settings)
        shutil.copy(api.ca_file, os.path.join(settings, "ca.pem"))
        environment = ["CORVANTA_API_HOST=%s" % api.host, "CORVANTA_MYSQL_HOST=localhost",
                       "MYSQL_UNIX_PORT=/run/corvanta-test/mysqld.sock",
                       "REQUESTS_CA_BUNDLE=/etc/corvanta/ca.pem", "CORVANTA_HTTP_TIMEOUT=5",
                       "TZ=UTC"]
        for name, text in (("collect.env", "\n".join(environment) + "\n"),
                           ("mysql-password", db.password + "\n")):
            with open(os.path.join(settings, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(settings, name), 0o600)
        probe = os.path.join(folder, "probe")
        os.mkdir(probe)
        with open(os.path.join(probe, "probe.sh"), "w") as f:
            f.write(BOOT_PROBE)
        with open(os.path.join(probe, "corvanta-probe.service"), "w") as f:
            f.write(BOOT_PROBE_UNIT % " ".join(name for name, _, _ in units))
        out = os.path.join(folder, "out")
        os.mkdir(out)
        # Nothing of the host's systemd is needed: no registration, no
        # scope of its own, no journal linked to the host's. The host's
        # network, for its loopback: the servers listen there only.
        argv = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--link-journal=no",
                "--volatile=overlay", "--directory=" + root,
                "--machine=cv-units-%d" % os.getpid(),
                "--bind-ro=%s:/etc/corvanta" % settings, "--bind-ro=%s:/probe" % probe,
                "--bind-ro=%s:/etc/systemd/system/corvanta-probe.service"
                % os.path.join(probe, "corvanta-probe.service"),
                "--bind=%s:/out" % out] + argv + [
                "--boot", "--", "systemd.wants=corvanta-probe.service"]
        with open(os.path.join(folder, "console"), "w") as console:
            with open(os.devnull) as nothing:
                proc = subprocess.Popen(argv, stdin=nothing, stdout=console,
                                        stderr=subprocess.STDOUT)
                code = wait_bounded(proc, 120)
        with open(os.path.join(folder, "console")) as f:
            boot_log = f.read()
        if code != 0 or not os.path.exists(os.path.join(out, "err")):
            raise AssertionError("the container ended with %d:\n%s" % (code, boot_log[-3000:]))
        results = {"err": cls.read(out, "err")}
        for name, _, _ in units:
            show = dict(l.split("=", 1) for l in cls.read(out, name + ".show").splitlines())
            entries = [json.loads(l) for l in cls.read(out, name + ".json").splitlines() if l]
            lines = [(int(e["PRIORITY"]), e["MESSAGE"]) for e in entries
                     if e.get("SYSLOG_IDENTIFIER") == "corvanta-collect"
                     and isinstance(e.get("MESSAGE"), type(u""))]
            results[name] = (int(cls.read(out, name + ".rc")), show, lines)
        return results

    @staticmethod
    def read(folder, name):
        with open(os.path.join(folder, name)) as f:
            return f.read()

    def test_each_line_at_its_priority(self):
        for name, _, program in self.STAND_INS:
            code, show, lines = self.results[name]
            self.assertEqual((code, show["Result"], show["ExecMainStatus"]),
                             (1, "exit-code", "1"), (name, show, lines))
            self.assertEqual(len(lines), 7, (name, lines))
            started = lines[0][1].split()
            self.assertEqual((lines[0][0], started[0]), (6, program), name)
            # The README's months and retries.
            self.assertEqual(started[1:5], ["--retries", "3", "--retry-wait", "5"], name)
            self.assertTrue(all(re.match(r"[0-9]{4}-[0-9]{2}\Z", m) for m in started[5:]),
                            started)
            # exec: the command is the unit's main process.
            self.assertEqual(lines[1], (6, "pid " + show["ExecMainPID"]), name)
            # The settings file read; the password in none of it but the
            # credential.
            self.assertEqual(lines[2:4], [(6, "settings: api %s, password unset" % api.host),
                                          (6, "credential: " + db.password)], name)
            self.assertEqual(lines[4:], [(4, "2024-01: retry 1 of 3 in 5 s: stand-in outage"),
                                         (3, "2024-01: failed: stand-in outage"),
                                         (6, "total: months=1 failed=1")], name)

    def test_journalctl_shows_the_failures(self):
        # `journalctl -p err -t corvanta-collect`: each failure line, and
        # none of the other lines.
        got = self.results["err"].splitlines()
        stand_ins = [l for l in got if "stand-in" in l]
        self.assertEqual(stand_ins, ["2024-01: failed: stand-in outage"] * len(self.STAND_INS))
        if not self.build_skipped:
            failed = [l for l in got if "stand-in" not in l]
            self.assertTrue(failed, got)
            self.assertTrue(all(re.match(r"[0-9]{4}-[0-9]{2}: failed: .*\b403\b", l)
                                for l in failed), failed)

    def test_no_venv_in_a_home_folder(self):
        name = self.UNITS[-1][0]
        code, show, lines = self.results[name]
        self.assertEqual((code, show["Result"]), (1, "exit-code"), show)
        self.assertNotEqual(show["ExecMainStatus"], "1", (show, lines))
        self.assertTrue([l for p, l in lines if "Permission denied" in l], lines)

    def test_the_real_command(self):
        if self.build_skipped:
            self.skipTest(self.build_skipped)
        failing, storing = [self.results[name] for name in self.BUILD_UNITS]
        code, show, lines = failing
        self.assertEqual((code, show["Result"]), (1, "exit-code"), (show, lines))
        self.assertTrue([l for p, l in lines if p == 3 and "failed" in l and "403" in l], lines)
        self.assertTrue([l for p, l in lines if p == 6 and l.startswith("total: ")], lines)
        # The next night logs in with the password from the credential
        # alone and stores its months.
        code, show, lines = storing
        self.assertEqual((code, show["Result"], show["ExecMainStatus"]), (0, "success", "0"),
                         (show, lines))
        self.assertFalse([l for p, l in lines if p < 6], lines)
        total = [l for p, l in lines if l.startswith("total: ")]
        self.assertEqual(len(total), 1, lines)
        stored = int(re.search(r"\bstored=(\d+)", total[0]).group(1))
        self.assertRegex(total[0], r"\bfailed=0\b")
        self.assertGreater(stored, 0)
        self.assertEqual(len(db.rows()), stored)


if __name__ == "__main__":
    unittest.main()
