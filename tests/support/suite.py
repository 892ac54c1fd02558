# -*- coding: utf-8 -*-
"""What every test file shares: where the built modules and the launcher
are, how a child interpreter is started, capturing what is printed,
switching the time zone, rebinding module names for a block, and the few
differences between Python 2 and 3 that the tests have to spell out.

Imports nothing of the modules under test, so any test file and any child
may use it before the servers run.
"""
import os
import socket
import subprocess
import sys
import sysconfig
import time
import unittest

PY3 = sys.version_info[0] >= 3
# A debug interpreter keeps a running reference total.
DEBUG = hasattr(sys, "gettotalrefcount")

if PY3:
    text_type = str
    integer_types = (int,)
else:
    text_type = unicode  # noqa: F821 (Python 2 only)
    integer_types = (int, long)  # noqa: F821

# Python 3's names for two assertions that 2.7 spells differently.
if not hasattr(unittest.TestCase, "assertRaisesRegex"):
    unittest.TestCase.assertRaisesRegex = unittest.TestCase.assertRaisesRegexp
    unittest.TestCase.assertRegex = unittest.TestCase.assertRegexpMatches

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS_DIR = os.path.dirname(HERE)
SOURCE_DIR = os.environ.get("SOURCE_DIR") or os.path.dirname(TESTS_DIR)
# The folder scripts/test.sh builds for this interpreter.
BUILD_FOLDER = ("build-py3" if PY3 else "build") + ("-dbg" if DEBUG else "")
# Where the modules under test are: $MODULE_DIR, else this interpreter's build.
MODULE_DIR = os.path.abspath(os.environ.get("MODULE_DIR")
                             or os.path.join(SOURCE_DIR, BUILD_FOLDER))
PYMAIN = os.environ.get("PYMAIN") or os.path.join(MODULE_DIR, "pymain")
# The programs that tests run in a child interpreter, one file each.
CHILDREN = os.path.join(HERE, "children")

# What a print statement ending in a comma leaves for the next print on 2;
# Python 3's print() has no soft space.
SOFT_SPACE = "" if PY3 else " "


# How the file of an extension module for this interpreter ends ("SO" on 2).
MODULE_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX") or sysconfig.get_config_var("SO")


def module_file(name, folder=MODULE_DIR):
    """The built library of module `name` in folder that this interpreter imports."""
    return os.path.join(folder, name + MODULE_SUFFIX)


def use_module_dir():
    """Put MODULE_DIR first on sys.path and return it."""
    if MODULE_DIR in sys.path:
        sys.path.remove(MODULE_DIR)
    sys.path.insert(0, MODULE_DIR)
    return MODULE_DIR


def as_text(data):
    """What a child wrote, as the native str: bytes on 2, UTF-8 text on 3."""
    if PY3 and isinstance(data, bytes):
        return data.decode("utf-8", "replace")
    return data


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]
    finally:
        sock.close()


# ---- child processes -------------------------------------------------------

# The sanitizer runtime, meant for the interpreter under test, never for the
# servers and tools the tests start.
SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def child_environ(env=None, server=False):
    """This process's environment with `env` applied (a None value removes
    the name). Children print UTF-8 whatever the locale, and find the
    built modules through MODULE_DIR; a server (any program but the
    interpreter under test) runs without the sanitizer runtime."""
    full = dict((k, v) for k, v in os.environ.items() if not (server and k in SANITIZER_VARS))
    full["PYTHONIOENCODING"] = "utf-8"
    full["MODULE_DIR"] = MODULE_DIR
    for key, value in (env or {}).items():
        if value is None:
            full.pop(key, None)
        else:
            full[key] = value
    return full


def run(argv, env=None, cwd=None):
    """Runs argv to its end; (exit status, stdout, stderr) as native str."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=child_environ(env), cwd=cwd)
    out, err = proc.communicate()
    return proc.returncode, as_text(out), as_text(err)


def run_python(program, args=(), env=None, flags=(), cwd=None):
    """Runs a child program in a new interpreter of the kind under test.

    program is the name of a file in children/ or, with a newline or a
    semicolon in it, source for -c. args follow it on the command line,
    flags (such as -O) come before it. (exit status, stdout, stderr).
    """
    if "\n" in program or ";" in program:
        where = ["-c", program]
    else:
        where = [os.path.join(CHILDREN, program)]
    return run([sys.executable] + list(flags) + where + list(args), env=env, cwd=cwd)


def run_pymain(args, env=None, cwd=None):
    """The launcher with args; (exit status, stdout lines, stderr)."""
    code, out, err = run([PYMAIN] + list(args), env=env, cwd=cwd)
    return code, out.splitlines(), err


# ---- within this process ---------------------------------------------------

class Output(object):
    """Stands in for sys.stdout and keeps what is written: the native str.

    On 2 the modules write byte strings and unicode alike (an id or a title
    may be either), so unicode is kept as its UTF-8 bytes, as a UTF-8
    terminal would show it; softspace is the print statement's flag.
    """

    def __init__(self, softspace=0):
        self.softspace = softspace
        self.parts = []

    def write(self, data):
        if PY3 and not isinstance(data, str):
            # What a text stream says to bytes: nothing printed is b'...'.
            raise TypeError("write() argument must be str, not %s" % type(data).__name__)
        if not PY3 and isinstance(data, text_type):
            data = data.encode("utf-8")
        self.parts.append(data)

    def flush(self):
        pass

    def getvalue(self):
        return "".join(self.parts)


class captured(object):
    """Collects what is printed to sys.stdout inside the block (in .text).

    softspace presets the stream's flag, as a print statement ending in a
    comma would have left it (Python 2 only reads it).
    """

    def __init__(self, softspace=0):
        self.softspace = softspace
        self.text = None

    def __enter__(self):
        self.saved, sys.stdout = sys.stdout, Output(self.softspace)
        return self

    def __exit__(self, *exc):
        self.text = sys.stdout.getvalue()
        sys.stdout = self.saved


class in_zone(object):
    """Runs a block with the process's local time zone set to zone."""

    def __init__(self, zone):
        self.zone = zone

    def __enter__(self):
        self.saved = os.environ.get("TZ")
        os.environ["TZ"] = self.zone
        time.tzset()
        return self

    def __exit__(self, *exc):
        if self.saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = self.saved
        time.tzset()


# Marks a name or key to remove, wherever a helper takes changes.
DELETE = object()


class rebound(object):
    """Rebinds (or with DELETE removes) attributes of owner for a block."""

    def __init__(self, owner, **names):
        self.owner, self.names = owner, names

    def __enter__(self):
        self.saved = dict((k, vars(self.owner)[k]) for k in self.names)
        for key, value in self.names.items():
            if value is DELETE:
                delattr(self.owner, key)
            else:
                setattr(self.owner, key, value)
        return self

    def __exit__(self, *exc):
        for key, value in self.saved.items():
            setattr(self.owner, key, value)
