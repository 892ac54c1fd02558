# -*- coding: utf-8 -*-
"""Random calendar replies for the fuzz test of CalendarSpider.parse_calendar.

body(rng, base) builds the body (bytes) of one reply from random JSON shapes:
missing and extra fields and wrong types at every level, nulls, deep nesting,
long and non-ASCII text, invalid UTF-8, cut-off bodies. A well-typed item id
is base + slot or -(base + slot) for a slot below SLOTS, and wrongly typed
ids never land on another reply's ids, so replies built with bases SLOTS
apart cannot refuse each other's items as duplicates.

expect(body, base, table_error) works out what parse_calendar has to make of
a body: it decodes it as the module does and reads the envelope and every
item in the module's order.
"""
import json
import re

from row_shape import BIGINT, KEY, READ_ORDER, ROW, TEXT_BYTES, TEXT_CHARS, TEXT_KINDS
from spider_fixtures import row
from suite import PY3, integer_types, text_type

SLOTS = 64
BIGINT_LIMITS = (-2 ** 63, 2 ** 63 - 1)
BLANKS = u" \t\n\r\x0b\x0c"
# The columns of the row by what they hold.
BIGINTS = tuple(c for c in ROW if c.kind == BIGINT)
TEXTS = tuple(c for c in ROW if c.kind in TEXT_KINDS)
TEXT_FIELDS = tuple(c.field for c in TEXTS)
# Long text of a generated item: a little past what a VARCHAR holds, well
# short of a TEXT, whose bytes an item passes only now and then, which
# keeps most bodies small.
LONG_TEXT = 4000

PIECES = (
    u"CPI y/y", u"", u" ", u"美国 非农就业人数", u"日本 GDP 年率 '季调'", u"Euro Zone",
    u"O'Neil \"q\" C:\\x\\", u"\\u0000 %s %d %%", u"\U0001F6E2\U0001F4C8", u"\U00020BB7野家",
    u"e\u0301\u0308 a\u0327\u20dd", u"\x00", u"\x01\x1f\x7f\x80\x9f", u"\r\n\t\x0b\x0c",
    u"\u200f\u202eעברית\u202c", u"\ufeff", u"\uffff\ufffe\U0010ffff",
    u"Ünemployment rätio — señal", u"Côte d'Ivoire", u"\u2028\u2029", u"NULL",
    u"'); DROP TABLE x; --",
)

# Lone surrogates: Python 3 refuses to encode them, ending the reply, so
# they come seldom enough to leave most replies to the server.
SURROGATES = (u"\ud800", u"\udfff", u"\ud83d")


def some_piece(rng):
    return rng.choice(SURROGATES) if rng.random() < 0.02 else rng.choice(PIECES)


def text(rng, long_chars=0):
    if long_chars:
        piece = rng.choice([p for p in PIECES if p]) or u"x"
        return (piece * (long_chars // len(piece) + 1))[:long_chars]
    return u"".join(some_piece(rng) for _ in range(rng.randint(1, 4)))


def nested(rng, depth):
    value = rng.choice([None, 1, u"x", []])
    for _ in range(depth):
        value = [value] if rng.random() < 0.5 else {u"k": value}
    return value


def junk(rng, depth=0):
    """Any JSON value but a well-typed id: never an int that a row could
    take except the small ones below any base."""
    pick = rng.randint(0, 15 if depth < 3 else 10)
    if pick == 0:
        return None
    if pick == 1:
        return rng.random() < 0.5
    if pick == 2:
        return rng.randint(-1000, 1000)
    if pick == 3:
        return rng.choice([0.0, -0.0, 1.5, -2.25, 1e-300, 1e300, 20000.0, 3.0])
    if pick == 4:
        return rng.choice([float("nan"), float("inf"), float("-inf")])
    if pick == 5:
        return rng.choice([2 ** 63, -2 ** 63 - 1, 10 ** 30, -10 ** 40])
    if pick in (6, 7, 8):
        return text(rng)
    if pick == 9:
        return rng.choice([u"20000", u"OK", u"1530400000", u"2018-07-01", u"1e3", u" 12 "])
    if pick == 10:
        return rng.choice([[], {}])
    if pick in (11, 12):
        return [junk(rng, depth + 1) for _ in range(rng.randint(1, 4))]
    if pick in (13, 14):
        return dict((text(rng), junk(rng, depth + 1)) for _ in range(rng.randint(1, 4)))
    return nested(rng, rng.randint(5, 60))


def extras(rng, doc):
    for _ in range(rng.choice([0, 0, 1, 2, 5])):
        doc[rng.choice([u"importance", u"actual", u"forecast", u"code2", u"ID", u"Id",
                        u"title ", u"\u4e2d", u"", text(rng)])] = junk(rng)
    if rng.random() < 0.02:
        doc[u"deep"] = nested(rng, rng.randint(100, 300))


def id_value(rng, slot_id):
    pick = rng.random()
    if pick < 0.9:
        return slot_id if rng.random() < 0.8 else -slot_id
    if pick < 0.93:
        return float(slot_id) + rng.choice([0.0, 0.25, -0.375])
    if pick < 0.95:
        return rng.choice([u"%d", u"%d.0", u" %d", u"%dx"]) % slot_id
    if pick < 0.97:
        return rng.choice([2 ** 63, -2 ** 63 - 1, 10 ** 25])
    value = junk(rng)
    while type(value) in integer_types:
        value = junk(rng)
    return value


def number_value(rng):
    pick = rng.random()
    if pick < 0.8:
        return rng.randint(1500000000, 1600000000)
    if pick < 0.9:
        return rng.choice([0, -1, 1, BIGINT_LIMITS[0], BIGINT_LIMITS[1], 2 ** 31, -2 ** 40,
                           rng.randint(BIGINT_LIMITS[0], BIGINT_LIMITS[1])])
    if pick < 0.93:
        return rng.choice([BIGINT_LIMITS[1] + 1, BIGINT_LIMITS[0] - 1, 10 ** 20])
    return junk(rng)


def text_value(rng, limit):
    pick = rng.random()
    if pick < 0.85:
        return text(rng)
    if pick < 0.95:
        return text(rng, long_chars=rng.randint(200, limit))
    return junk(rng)


def field_value(rng, column, slot_id):
    if column is KEY:
        return id_value(rng, slot_id)
    if column.kind == BIGINT:
        return number_value(rng)
    if column.kind == TEXT_CHARS:
        return text_value(rng, column.limit + 45)
    if rng.random() < 0.003:
        # Past a TEXT's bytes, or close to them, in characters of up to
        # three bytes.
        return text(rng, long_chars=rng.randint(column.limit // 3 + 1, column.limit * 107 // 100))
    return text_value(rng, LONG_TEXT)


def item(rng, slot_id):
    if rng.random() < 0.03:
        return junk(rng)  # not an object
    doc = dict((c.field, field_value(rng, c, slot_id)) for c in ROW if c.field)
    if rng.random() < 0.05:
        del doc[rng.choice(list(doc))]
    extras(rng, doc)
    return doc


def envelope(rng, items):
    data = {u"items": items, u"total": len(items)}
    doc = {u"code": 20000, u"message": u"OK", u"data": data}
    extras(rng, data)
    extras(rng, doc)
    changes = [
        (u"code", [None, 20000.0, u"20000", 20001, 0, True, [20000], {u"code": 20000},
                   -20000, 2e4, 20000.5]),
        (u"message", [None, u"ok", u"OK ", u"ＯＫ", u"", u"OK\x00", 0, [u"OK"], True]),
        (u"data", [None, [], [data], u"items", 0, {}, {u"item": items}, True]),
    ]
    for key, values in changes:
        if rng.random() < 0.05:
            if rng.random() < 0.3:
                del doc[key]
            else:
                doc[key] = rng.choice(values)
    if rng.random() < 0.05:
        data[u"items"] = rng.choice([None, 0, 1.5, True, u"", u"ab", {}, {u"id": 1}, junk(rng)])
    if rng.random() < 0.03:
        return junk(rng)  # not an object
    return doc


def corrupt(rng, raw):
    pick = rng.random()
    if pick < 0.3:
        return raw[:rng.randint(0, max(0, len(raw) - 1))]  # cut off
    # Bad bytes, mostly inside a string literal where only the UTF-8
    # decoder sees them.
    quotes = [i for i in range(len(raw)) if raw[i:i + 1] == b'"']
    at = rng.choice(quotes) + 1 if quotes and pick < 0.8 else rng.randint(0, len(raw))
    bad = rng.choice([b"\xff", b"\xc3", b"\xe2\x82", b"\xc0\x80", b"\xed\xa0\x80",
                      b"\xf4\x90\x80\x80", b"\x80", b"\xfe\xff", b"\x00", b"\x01", b"\x1f", b"\n",
                      b"\xc3\xa9", b"\xef\xbb\xbf"])
    return raw[:at] + bad + raw[at:]


def body(rng, base):
    pick = rng.random()
    if pick < 0.01:
        return rng.choice([b"", b" ", b"null", b"<html>down</html>", b"\xef\xbb\xbf{}", b"{}",
                           b"[]", b'"OK"', b"20000", b"nan", b"{\"code\": 20000,}"])
    if pick < 0.02:
        depth = rng.choice([2000, 5000])
        return b"[" * depth + b"]" * depth  # deeper than the decoder goes
    count = rng.choice([0, 1, 1, 2, 3, 3, 4, 5, 6, 8] if rng.random() < 0.9
                       else [15, 30, SLOTS - 1])
    items = [item(rng, base + slot) for slot in range(count)]
    doc = envelope(rng, items)
    # Indented or sorted output takes the slow pure-Python encoder: only
    # now and then.
    slow = rng.random() < 0.05
    raw = json.dumps(doc, ensure_ascii=rng.random() < 0.5, sort_keys=slow,
                     indent=2 if slow else None,
                     separators=rng.choice([(", ", ": "), (",", ":"), (" ,\n", " :\t")]))
    if isinstance(raw, text_type):
        # Lone surrogates as the three bytes Python 2 writes for them.
        raw = raw.encode("utf-8", "surrogatepass") if PY3 else raw.encode("utf-8")
    if rng.random() < 0.08:
        raw = corrupt(rng, raw)
    return raw


# ---- what must happen ----

NUMERIC_PREFIX = re.compile(r"\s*([-+]?[0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?)", re.UNICODE)

STORE, FAIL, SERVER = "store", "fail", "server"


class Plan(object):
    """One item: STORE (row must be there exactly), FAIL (error ends the
    reply, no row) or SERVER (the server decides: an exception, a refusal
    line, or a row like `row`, where None marks a column left to it).
    `slot` is the id a row of the item would take within this reply's
    ids, or None when it cannot take one."""

    def __init__(self, kind, slot=None, row=None, error=None, key=None):
        self.kind, self.slot, self.row, self.error, self.key = kind, slot, row, error, key

    def __repr__(self):
        return "Plan(%s, slot=%r, error=%s)" % (self.kind, self.slot,
                                                 getattr(self.error, "__name__", None))


class Expected(object):
    """error/key: what ends the reply before any item is read; plans: the
    items, when they are reached."""

    def __init__(self, error=None, key=None, plans=None):
        self.error, self.key, self.plans = error, key, plans

    def __repr__(self):
        if self.plans is None:
            return "Expected(%s %r)" % (self.error.__name__, self.key)
        return "Expected(%r)" % (self.plans,)


def is_int(value):
    return type(value) in integer_types


def fits(number):
    return BIGINT_LIMITS[0] <= number <= BIGINT_LIMITS[1]


def slot_of(value, base):
    """The id a row takes for `value` if it is one of this reply's ids."""
    if is_int(value):
        number = value
    elif type(value) is float and abs(value) < 2 ** 53:
        number = int(round(value))
        if abs(value - number) > 0.4:
            return None
    elif isinstance(value, text_type) and NUMERIC_PREFIX.match(value):
        # The server reads the number a string starts with.
        return slot_of(float(NUMERIC_PREFIX.match(value).group(1)), base)
    else:
        return None
    return number if base <= abs(number) < base + SLOTS else None


def plan_item(item, base, table_error):
    if not isinstance(item, dict):
        return Plan(FAIL, error=TypeError)
    for key in READ_ORDER:
        if key not in item:
            return Plan(FAIL, error=KeyError, key=key)
        if key in TEXT_FIELDS:
            if not isinstance(item[key], text_type):
                return Plan(FAIL, error=AttributeError)
            try:
                item[key].encode("utf-8")
            except UnicodeEncodeError:  # a lone surrogate, on Python 3
                return Plan(FAIL, error=UnicodeEncodeError)
    item_id = item[KEY.field]
    numbers = [item[c.field] for c in BIGINTS]
    # Over-long text is refused unless all it loses is trailing white
    # space, which the server drops.
    long_text = any(too_long(c, item[c.field]) for c in TEXTS)
    padded = long_text and not any(too_long(c, item[c.field].rstrip(BLANKS))
                                   for c in TEXTS)
    slot = slot_of(item_id, base)
    if all(is_int(n) for n in numbers) and (slot == item_id or not fits(item_id)):
        if all(fits(n) for n in numbers) and not long_text:
            return Plan(STORE, slot, row(item))
        if not padded:
            return Plan(FAIL, error=table_error)  # more than the table holds
    server = {KEY.name: slot}
    for c, n in zip(BIGINTS, numbers):
        if c is not KEY:
            server[c.name] = n if is_int(n) and fits(n) else None
    for c in TEXTS:
        server[c.name] = None if padded else item[c.field].encode("utf-8")
    return Plan(SERVER, slot, row(item, **server))


def too_long(column, value):
    """Whether text is more than its column holds."""
    if column.kind == TEXT_BYTES:
        return len(value.encode("utf-8")) > column.limit
    return len(value) > column.limit


def expect(raw, base, table_error):
    """What parse_calendar must do with `raw`; table_error is the client's
    exception for a value the table cannot hold."""
    try:
        # As the module decodes: Python 3's json takes bytes and no encoding.
        doc = json.loads(raw) if PY3 else json.loads(raw, encoding="utf-8")
    except Exception as exc:
        return Expected(type(exc))
    if not isinstance(doc, dict):
        return Expected(TypeError)
    for key, wanted in ((u"code", 20000), (u"message", u"OK")):
        if key not in doc:
            return Expected(KeyError, key)
        if not doc[key] == wanted:
            return Expected(AssertionError)
    if u"data" not in doc:
        return Expected(KeyError, u"data")
    data = doc[u"data"]
    if not isinstance(data, dict):
        return Expected(TypeError)
    if u"items" not in data:
        return Expected(KeyError, u"items")
    try:
        items = list(data[u"items"])
    except TypeError:
        return Expected(TypeError)
    return Expected(plans=[plan_item(it, base, table_error) for it in items])
