# -*- coding: utf-8 -*-
"""The row the spider stores for a calendar item, stated once for the tests,
the stand-in and the benchmarks: the table's columns in order, the item
field each is made from, what the column holds, and the field's value in a
sample item. Everything else (the rows a test expects, the statements, the
generated replies, the benchmark's Python peer) is worked out from ROW.

A new column is one more entry here and one in schema/, beside the module's
own statement. Imports nothing of the tests, so that the stand-in and any
child program may use it.
"""
from collections import namedtuple

TABLE = "spider_data.finance_calendar_global"

# What a column holds: a BIGINT, text bounded in bytes (TEXT) or in
# characters (VARCHAR), or a constant the spider writes whatever the item.
BIGINT, TEXT_BYTES, TEXT_CHARS, CONSTANT = "BIGINT", "TEXT", "VARCHAR", "constant"
TEXT_KINDS = (TEXT_BYTES, TEXT_CHARS)

# name: the column; field: the item's key (None for a constant); limit: the
# bytes or characters a text column holds; read: where the spider reads
# the field, first to last (an item without two fields fails on the
# first); sample: the field's value in a sample item, or the constant.
Column = namedtuple("Column", "name field kind limit read sample")

ROW = (
    Column("id", "id", BIGINT, None, 0, None),
    Column("timestamp", "public_date", BIGINT, None, 2, 1530400000),
    Column("level", None, CONSTANT, None, None, 0),
    Column("title", "title", TEXT_BYTES, 65535, 3, u"CPI y/y"),
    Column("country", "country", TEXT_CHARS, 255, 1, u"Euro Zone"),
)
# The event's id, the table's key: the first column.
KEY = ROW[0]

COLUMNS = tuple(c.name for c in ROW)
READ = sorted((c for c in ROW if c.field), key=lambda c: c.read)
READ_ORDER = tuple(c.field for c in READ)
# The fields of a sample item (the id aside, which a test always gives).
SAMPLE = dict((c.field, c.sample) for c in ROW if c.field and c is not KEY)

_QUOTED = ", ".join("`%s`" % c for c in COLUMNS)
# The spider's statement, the values left to the client.
INSERT_SQL = "INSERT INTO %s (%s) VALUES (%s)" % (
    TABLE.split(".")[1], _QUOTED, ", ".join(["%s"] * len(ROW)))
# Every stored row, columns in order; a test adds its WHERE or ORDER BY.
SELECT_ROWS = "SELECT %s FROM %s" % (_QUOTED, TABLE)


def _params_source():
    values = []
    for c in ROW:
        if c.kind == CONSTANT:
            values.append(repr(c.sample))
        elif c.kind in TEXT_KINDS:
            values.append("item[%r].encode('utf8')" % c.field)
        else:
            values.append("item[%r]" % c.field)
    return "lambda item: (%s,)" % ", ".join(values)


# An item's parameters for INSERT_SQL, text as UTF-8 bytes. Written out from
# ROW once, so that the benchmark's Python peer pays for a plain tuple, as
# a hand-written loop would, and not for a walk over ROW per item.
insert_params = eval(_params_source())
