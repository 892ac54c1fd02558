# -*- coding: utf-8 -*-
"""The manual page and the bash completion of corvanta-collect, which the
build writes from the command's own parser: every option of the parser in
both, the page as man shows it, the completion as bash runs it, both where
an install puts them; and the README's pip route, with the packages it
names."""
import argparse
import glob
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from collect_command import COLLECT  # noqa: E402
from suite import MODULE_DIR, SANITIZER_VARS, SOURCE_DIR, run  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
import corvanta_collect  # noqa: E402


def on_path(program):
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if folder and os.access(os.path.join(folder, program), os.X_OK):
            return os.path.join(folder, program)
    return None


# man and bash are no interpreter under test: no sanitizer runtime for them.
PLAIN = dict((name, None) for name in SANITIZER_VARS)


def parser_options():
    """{option string: its metavar, or None for a flag} of every option
    --help shows."""
    found = {}
    for action in corvanta_collect.build_parser()._actions:
        if action.option_strings and action.help != argparse.SUPPRESS:
            metavar = None if action.nargs == 0 else (action.metavar or action.dest.upper())
            for option in action.option_strings:
                found[option] = metavar
    return found


def positionals():
    return [action.metavar or action.dest for action in corvanta_collect.build_parser()._actions
            if not action.option_strings and action.help != argparse.SUPPRESS]


def installed_docs():
    """(the program name, its manual page, its completion file): an
    installed package's (a venv's share/), or this build folder's."""
    if os.environ.get("COLLECT"):
        prefix = os.path.dirname(os.path.dirname(os.path.abspath(COLLECT)))
        name = os.path.basename(COLLECT)
        return (name, os.path.join(prefix, "share", "man", "man1", name + ".1"),
                os.path.join(prefix, "share", "bash-completion", "completions", name))
    pages = glob.glob(os.path.join(MODULE_DIR, "corvanta-collect*.1"))
    if len(pages) != 1:
        raise AssertionError("not one manual page in %s: %s" % (MODULE_DIR, pages))
    name = os.path.basename(pages[0])[:-2]
    return name, pages[0], os.path.join(MODULE_DIR, name + ".bash")


PROGRAM, PAGE, COMPLETION = installed_docs()


def read(path):
    with open(path) as f:
        return f.read()


class ManualPageTest(unittest.TestCase):

    def test_every_option_in_the_source(self):
        page = read(PAGE)
        for option, metavar in parser_options().items():
            entry = r"\fB%s\fR" % option.replace("-", "\\-")
            self.assertIn(entry, page, option)
            if metavar:
                self.assertIn(r"%s \fI%s\fR" % (entry, metavar.replace("-", "\\-")), page)
        for name in positionals():
            self.assertIn(".I %s\n" % name, page)
        self.assertRegex(page, r'\A\.TH "%s" 1 ' % re.escape(PROGRAM.upper()))
        # The longer explanations --help leaves out are the manual's.
        details = getattr(corvanta_collect, "DETAILS", "")
        if details:
            first = details.strip().split("\n")[0].strip().replace("-", "\\-")
            self.assertIn(".SH DETAILS\n.PP\n" + first, page)

    @unittest.skipUnless(on_path("man"), "no man here")
    def test_as_man_shows_it(self):
        # groff's own warnings, and the page as a reader sees it: each
        # option as typed (ASCII hyphens), in the OPTIONS section.
        code, out, err = run(["man", "--warnings", "-l", PAGE],
                             env=dict(PLAIN, MANWIDTH="100", LC_ALL="C.UTF-8", MANPAGER="cat"))
        self.assertEqual((code, err), (0, ""))
        sections = re.findall(r"^([A-Z][A-Z ]+)$", out, re.M)
        self.assertEqual(sections[:4], ["NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS"], sections)
        self.assertIn("OPTIONS", sections)
        options = out.split("\nOPTIONS\n", 1)[1]
        for option in parser_options():
            self.assertRegex(options, r"(?m)^ +(\S+, )*%s\b" % re.escape(option), option)
        self.assertRegex(out, r"NAME\n +%s - \S" % re.escape(PROGRAM))


class CompletionTest(unittest.TestCase):

    # (the words typed so far, the last one being completed; whether bash
    # offers every option that begins with that word, or nothing).
    CASES = [
        (["-"], True),
        (["--"], True),
        (["--re"], True),
        (["--retry-w"], True),
        (["--keep-going", "--ver"], True),
        (["--nothing-like-it"], True),
        # An option's value and a month: nothing offered.
        (["--retries", ""], False),
        (["--retry-wait", "-"], False),
        ([""], False),
        (["2024-01", "--k"], True),
    ]

    @unittest.skipUnless(on_path("bash"), "no bash here")
    def test_what_bash_offers(self):
        every = sorted(parser_options())
        for words, offers in self.CASES:
            expected = [o for o in every if o.startswith(words[-1])] if offers else []
            script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));'
                      ' complete -p %s >&2; $(complete -p %s | sed "s/.*-F \\([^ ]*\\) .*/\\1/");'
                      ' printf "%%s\\n" "${COMPREPLY[@]}"' % (PROGRAM, PROGRAM))
            code, out, err = run(["bash", "-c", script, "bash", COMPLETION, PROGRAM] + words,
                                 env=PLAIN)
            self.assertEqual(code, 0, (words, err))
            self.assertRegex(err, r"\Acomplete -F \S+ %s\n\Z" % re.escape(PROGRAM))
            self.assertEqual(sorted(l for l in out.splitlines() if l), sorted(expected), words)

    def test_every_option_in_the_file(self):
        text = read(COMPLETION)
        words = re.search(r'compgen -W "([^"]*)"', text).group(1).split()
        self.assertEqual(sorted(words), sorted(parser_options()))


def installed_build():
    """Why this build folder installs nothing, or None."""
    try:
        with open(os.path.join(MODULE_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except (IOError, OSError):
        return "not a CMake build folder"
    if re.search(r"^PY_DEBUG:BOOL=(ON|1|TRUE|YES)$", cache, re.M | re.I):
        return "a debug build, which is never installed"
    return None


@unittest.skipIf(os.environ.get("COLLECT"), "an installed package: its files are read above")
class InstallTest(unittest.TestCase):
    """cmake --install puts both where man and bash-completion look."""

    @unittest.skipIf(installed_build(), installed_build())
    def test_the_docs_component(self):
        prefix = tempfile.mkdtemp(prefix="cv-docs-")
        self.addCleanup(shutil.rmtree, prefix)
        code, out, err = run(["cmake", "--install", MODULE_DIR, "--component", "docs",
                              "--prefix", prefix])
        self.assertEqual((code, err), (0, ""), out)
        found = sorted(os.path.relpath(os.path.join(folder, name), prefix)
                       for folder, _, names in os.walk(prefix) for name in names)
        self.assertEqual(found, ["share/bash-completion/completions/" + PROGRAM,
                                 "share/man/man1/%s.1" % PROGRAM])
        self.assertEqual(read(os.path.join(prefix, found[0])), read(COMPLETION))
        self.assertEqual(read(os.path.join(prefix, found[1])), read(PAGE))


class PipRouteTest(unittest.TestCase):
    """The README's pip route names the Debian package of each Python tool
    it runs, and scripts/setup.sh installs each of them too."""

    def test_its_apt_line(self):
        text = read(os.path.join(SOURCE_DIR, "README.md"))
        route = text.split("### With pip, on Python 3", 1)[1].split("\n## ", 1)[0]
        # The line and its continuation in the comment below it.
        found = re.search(r"# or only: apt-get install ([^\n]*)\n\s*#([^\n]*)", route)
        self.assertTrue(found, route[:600])
        packages = (found.group(1) + " " + found.group(2)).split()
        tools = set(re.findall(r"python3 -m ([a-z]+)", route))
        self.assertTrue(set(["venv", "build"]) <= tools, tools)
        for tool in tools:
            self.assertIn("python3-" + tool, packages, tool)
        setup = read(os.path.join(SOURCE_DIR, "scripts", "setup.sh"))
        listed = re.search(r"APT_PKGS=\(([^)]*)\)", setup).group(1)
        listed = set(w for line in listed.splitlines() for w in line.split("#")[0].split())
        # setup.sh names 3.11's own packages (python3.11-dev for python3-dev).
        self.assertEqual([p for p in packages
                          if p not in listed and p.replace("python3-", "python3.11-") not in listed],
                         [])


if __name__ == "__main__":
    unittest.main()
