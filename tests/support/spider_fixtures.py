# -*- coding: utf-8 -*-
"""What the corvanta tests know of the spider's outside world: its user
agent, its table and insert statement (their shape from row_shape),
calendar items, the rows they make, reply bodies built around them, and a
connection that records and fails."""
import json

from suite import DELETE, PY3
import calendar_events
from row_shape import (COLUMNS, CONSTANT, INSERT_SQL, READ_ORDER, ROW,  # noqa: F401
                       SAMPLE, SELECT_ROWS, TABLE, TEXT_KINDS)

UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.181 Safari/537.36")
# July 2018 as create_time(7, 2018) makes it at UTC+8 (Asia/Shanghai): the
# window run(7) fetches there.
JULY_2018 = (1530374400, 1533052800)
# get_wall_calendar's window when it is given none: that month, up to its
# last second.
DEFAULT_WINDOW = (JULY_2018[0], JULY_2018[1] - 1)

# The row's shape, from row_shape: the columns in order, each with the item
# field it is made from (None: a constant the spider writes).
FIELDS = dict((c.name, c.field) for c in ROW)
# The columns of text, stored as the UTF-8 bytes of their fields.
TEXT_COLUMNS = tuple(c.name for c in ROW if c.kind in TEXT_KINDS)
TEXT_FIELDS = tuple(FIELDS[c] for c in TEXT_COLUMNS)
# The statement the spider prints for an item the client or server refuses,
# up to its values.
INSERT_HEAD = INSERT_SQL[:INSERT_SQL.index("VALUES ") + len("VALUES ")]


def item(item_id, **changes):
    """A calendar item; changes replace fields (DELETE removes one)."""
    it = {"id": item_id}
    it.update(SAMPLE)
    it["importance"] = 2
    for key, value in changes.items():
        if value is DELETE:
            del it[key]
        else:
            it[key] = value
    return it


def row(it, **columns):
    """The row an item is stored as, as harness.MariaDB.rows() reads it:
    text as UTF-8 bytes. columns replace values by column name."""
    values = []
    for c in ROW:
        if c.name in columns:
            values.append(columns[c.name])
        elif c.kind == CONSTANT:
            values.append(c.sample)
        elif c.kind in TEXT_KINDS:
            values.append(it[c.field].encode("utf-8"))
        else:
            values.append(it[c.field])
    return tuple(values)


def rows(items):
    return [row(it) for it in items]


def printed_statement(it, **shown):
    """The statement printed for an item: numbers as str() shows them, text
    quoted; shown replaces a column's text as printed (text the client
    escapes, a value the client cannot render)."""
    values = []
    for column, value in zip(COLUMNS, row(it)):
        if column in shown:
            values.append(shown[column])
        elif column in TEXT_COLUMNS:
            values.append("'%s'" % (value.decode("utf-8") if PY3 else value))
        else:
            values.append(str(value))
    return INSERT_HEAD + "(" + ", ".join(values) + ")"


def envelope_json(items, **changes):
    """The body of a success reply around items, as JSON text.

    changes replace top-level fields (DELETE removes one); data_items
    replaces data.items.
    """
    doc = calendar_events.envelope(items)
    for key, value in changes.items():
        if key == "data_items":
            doc["data"]["items"] = value
        elif value is DELETE:
            del doc[key]
        else:
            doc[key] = value
    return json.dumps(doc)


def unreadable_args(base):
    """A subclass of the exception class base whose args cannot be read
    (RuntimeError "no args"): a refusal the spider cannot tell apart."""
    class UnreadableArgs(base):
        @property
        def args(self):
            raise RuntimeError("no args")
    return UnreadableArgs


class ConnectionSpy(object):
    """The spider's connection, counting the calls the spider makes on it
    and on its cursors ("autocommit", "commit", "rollback", "cursor",
    "cursor.execute", "cursor.close", and "cursor.insert" for an execute of
    an INSERT alone; autocommits keeps the arguments of
    autocommit); a call named in failing raises instead of reaching the
    server. failing maps a name to its exception, or to a callable that
    makes a new one at each call: a fault the real server cannot be made to
    show on cue. after maps "cursor.execute" to a callable run with the
    call's number (1 for the first) and its statement once the server has
    answered it: another session acting between two of the spider's
    statements."""

    def __init__(self, con, failing=None, after=None):
        self.con, self.failing = con, dict(failing or {})
        self.after = dict(after or {})
        self.calls = {}
        self.autocommits = []

    def called(self, name):
        self.calls[name] = self.calls.get(name, 0) + 1
        error = self.failing.get(name)
        if error is not None:
            raise error() if callable(error) else error

    def count(self, name):
        return self.calls.get(name, 0)

    @property
    def commits(self):
        return self.count("commit")

    @property
    def rollbacks(self):
        return self.count("rollback")

    def __getattr__(self, name):
        return getattr(self.con, name)

    def commit(self):
        self.called("commit")
        self.con.commit()

    def rollback(self):
        self.called("rollback")
        self.con.rollback()

    def autocommit(self, on):
        self.autocommits.append(on)
        self.called("autocommit")
        self.con.autocommit(on)

    def cursor(self, *args):
        self.called("cursor")
        return _CursorSpy(self, self.con.cursor(*args))


class SpyClient(object):
    """Stands for MySQLdb in the module: connect() records its arguments and
    hands out the client's real connection inside a ConnectionSpy with the
    given failing calls."""

    def __init__(self, client, failing=None):
        self.client, self.failing = client, failing
        self.calls, self.spies = [], []

    def connect(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        spy = ConnectionSpy(self.client.connect(*args, **kwargs), failing=self.failing)
        self.spies.append(spy)
        return spy


class _CursorSpy(object):
    def __init__(self, spy, cursor):
        self.spy, self.cursor = spy, cursor

    def __getattr__(self, name):
        return getattr(self.cursor, name)

    def execute(self, *args):
        self.spy.called("cursor.execute")
        statement = args[0] if args else b""
        if not isinstance(statement, bytes):
            statement = statement.encode("utf-8")
        if statement.startswith(b"INSERT"):
            self.spy.called("cursor.insert")
        answer = self.cursor.execute(*args)
        then = self.spy.after.get("cursor.execute")
        if then is not None:
            then(self.spy.count("cursor.execute"), args[0] if args else None)
        return answer

    def close(self):
        self.spy.called("cursor.close")
        return self.cursor.close()
