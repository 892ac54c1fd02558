# -*- coding: utf-8 -*-
"""The behaviours the calendar stand-in can be told to answer with, stated
once for the stand-in (under Python 3) and the harness (under 2 and 3).

Each name maps to what it does and a check of its value (None when the
value is good, else what is wrong).
"""

NUMBER = (int, float)


def _integer(value):
    return None if isinstance(value, int) and not isinstance(value, bool) else "an integer"


def _number(value):
    return None if isinstance(value, NUMBER) and not isinstance(value, bool) else "a number"


def _flag(value):
    return None if isinstance(value, bool) else "true or false"


def _kind(kind, what):
    return lambda value: None if isinstance(value, kind) else what


def _trickle(value):
    good = (isinstance(value, list) and len(value) == 2 and isinstance(value[0], int)
            and value[0] > 0 and isinstance(value[1], NUMBER))
    return None if good else "[bytes per piece, seconds between pieces]"


def _choice(*names):
    return lambda value: None if value in names else "one of " + ", ".join(names)


def _headers(value):
    good = isinstance(value, dict) and all(isinstance(v, type(u"")) or isinstance(v, str)
                                           for v in value.values())
    return None if good else "an object of header names and text values"


# name: (what it does, check of its value)
BEHAVIOURS = {
    "status": ("the reply's status (200)", _integer),
    "body": ("raw bytes instead of the generated reply", _kind(type(u""), "base64 text")),
    "envelope": ("dict merged over the top level; a None value drops the key",
                 _kind(dict, "an object")),
    "items": ("list instead of the generated items", _kind(list, "a list")),
    "count": ("how many items are generated per window (events_for's default)", _integer),
    "delay": ("seconds before anything is sent", _number),
    "stall_after": ("bytes of body, then silence with the connection open", _integer),
    "close_after": ("bytes of body, then the connection is closed", _integer),
    "trickle": ("[bytes, seconds]: the body in pieces of that many bytes, that many"
                " seconds apart", _trickle),
    "headers": ("extra headers of the reply ({name: text})", _headers),
    "reset": ("true: the connection is reset before anything is sent", _flag),
    "hold": ("true: nothing is sent until release() (or reset())", _flag),
    "keep_alive": ("true: the connection is left open for the next request (HTTP/1.1,"
                   " Content-Length, no Connection: close)", _flag),
    "kept_then": ("the reply sent as keep_alive, then its connection: close (closed at"
                  " once), drop (the next request on it read, then closed unanswered),"
                  " reset (the next request read, then reset)",
                  _choice("close", "drop", "reset")),
}


def problem(behaviour):
    """What is wrong with a behaviour (a dict), or None."""
    if not isinstance(behaviour, dict):
        return "behaviour must be an object"
    unknown = sorted(set(behaviour) - set(BEHAVIOURS))
    if unknown:
        return "unknown behaviour: %s" % ", ".join(unknown)
    for name in sorted(behaviour):
        wrong = BEHAVIOURS[name][1](behaviour[name])
        if wrong:
            return "%s must be %s" % (name, wrong)
    return None


def described():
    """The behaviours, one per line, for a docstring."""
    return "\n".join("    %s: %s" % (name, BEHAVIOURS[name][0]) for name in sorted(BEHAVIOURS))
