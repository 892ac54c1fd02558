# -*- coding: utf-8 -*-
"""Writes the manual page or the bash completion of corvanta-collect from
its own option parser, so that neither can leave out or misname an option.

  collect_docs.py man PROGRAM VERSION OUTPUT
  collect_docs.py completion PROGRAM OUTPUT

PROGRAM is the name the command is installed as (corvanta-collect, or
corvanta-collect3.11 beside it). Runs on 2.7 and 3; imports corvanta_collect
from this folder, which reads no settings and opens nothing to build its
parser.
"""
import argparse
import io
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corvanta_collect  # noqa: E402


def options_of(parser):
    """[(option strings, metavar or None, help text)] of every option the
    parser shows, in its order; a hidden one is left out."""
    formatter = parser._get_formatter()
    found = []
    for action in parser._actions:
        if not action.option_strings or action.help == argparse.SUPPRESS:
            continue
        metavar = None
        if action.nargs != 0:
            metavar = action.metavar or action.dest.upper()
        found.append((list(action.option_strings), metavar,
                      formatter._expand_help(action) if action.help else ""))
    return found


def positionals_of(parser):
    return [(action.metavar or action.dest, action.help or "") for action in parser._actions
            if not action.option_strings and action.help != argparse.SUPPRESS]


def value_options(parser):
    return [s for strings, metavar, _ in options_of(parser) if metavar for s in strings]


# ---- troff ---------------------------------------------------------------

def roff(text):
    """Text as troff prints it: a backslash and a hyphen escaped, and no
    line taken for a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join("\\&" + line if line[:1] in (".", "'") else line
                     for line in text.split("\n"))


def blocks(text):
    """The parser's raw text as troff paragraphs: a block with an indented
    line (an example, a table under its heading) kept line for line, any
    other joined and filled."""
    out = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        lines = block.split("\n")
        if any(line.startswith(" ") for line in lines):
            out.append(".PP\n.nf\n%s\n.fi" % roff("\n".join(lines)))
        else:
            out.append(".PP\n" + roff(" ".join(l.strip() for l in lines)))
    return "\n".join(out)


def manual(parser, program, version):
    description = parser.description or ""
    summary = description.strip().split("\n\n")[0].replace("\n", " ")
    # Its first sentence, short of any aside.
    summary = re.split(r"(?<=[a-z)])[.:] | \(", summary)[0].rstrip(".")
    usage = parser.format_usage().strip()
    usage = re.sub(r"\Ausage:\s*\S+\s*", "", usage)
    lines = [
        '.TH "%s" 1 "" "corvanta-quillery %s" "User Commands"' % (program.upper(), version),
        ".SH NAME",
        "%s \\- %s" % (roff(program), roff(summary[:1].lower() + summary[1:])),
        ".SH SYNOPSIS",
        ".B %s" % roff(program),
        roff(re.sub(r"\s+", " ", usage)),
        ".SH DESCRIPTION",
        blocks(description),
    ]
    if positionals_of(parser):
        lines.append(".SH ARGUMENTS")
        for name, text in positionals_of(parser):
            lines += [".TP", ".I %s" % roff(name), roff(text)]
    lines.append(".SH OPTIONS")
    for strings, metavar, text in options_of(parser):
        head = ", ".join("\\fB%s\\fR" % roff(s) for s in strings)
        if metavar:
            head += " \\fI%s\\fR" % roff(metavar)
        lines += [".TP", head, roff(text)]
    if parser.epilog:
        lines += [".SH NOTES", blocks(parser.epilog)]
    # The longer explanations, which --help leaves out.
    details = getattr(corvanta_collect, "DETAILS", "")
    if details:
        lines += [".SH DETAILS", blocks(details)]
    return "\n".join(lines) + "\n"


# ---- bash ------------------------------------------------------------------

def completion(parser, program):
    function = "_" + re.sub(r"\W", "_", program)
    words = " ".join(s for strings, _, _ in options_of(parser) for s in strings)
    taking = "|".join(value_options(parser))
    lines = [
        "# bash completion for %s, made from its option parser." % program,
        "%s() {" % function,
        '    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}',
        "    COMPREPLY=()",
    ]
    if taking:
        lines += [
            "    # An option's value: nothing to offer.",
            '    case $prev in %s) return 0 ;; esac' % taking,
        ]
    lines += [
        '    if [[ $cur == -* ]]; then',
        '        mapfile -t COMPREPLY < <(compgen -W "%s" -- "$cur")' % words,
        "    fi",
        "}",
        "complete -F %s %s" % (function, program),
    ]
    return "\n".join(lines) + "\n"


def main(argv):
    kinds = {"man": 3, "completion": 2}
    if len(argv) < 2 or argv[1] not in kinds or len(argv) != kinds[argv[1]] + 2:
        sys.stderr.write(__doc__)
        return 2
    parser = corvanta_collect.build_parser()
    program = argv[2]
    parser.prog = program
    if argv[1] == "man":
        text = manual(parser, program, argv[3])
    else:
        text = completion(parser, program)
    with io.open(argv[-1], "w", encoding="utf-8") as f:
        f.write(text if isinstance(text, type(u"")) else text.decode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
