# -*- coding: utf-8 -*-
"""What the corvanta tests know of the spider's outside world: its user
agent, its table and insert statement, calendar items, the rows they make,
and reply bodies built around them."""
import json

from suite import DELETE
import calendar_events

UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/65.0.3325.181 Safari/537.36")
TABLE = "spider_data.finance_calendar_global"
API_PATH = "/apiv1/finance/macrodatas"
# The statement the spider prints for an item the client or server refuses,
# up to its values.
INSERT_HEAD = ("INSERT INTO finance_calendar_global (`id`, `timestamp`, `level`, `title`, "
               "`country`) VALUES ")


def statement(values):
    """The printed statement of one item; values as the client renders them."""
    return INSERT_HEAD + "(" + values + ")"


def item(item_id, **changes):
    """A calendar item; changes replace fields (DELETE removes one)."""
    it = {"id": item_id, "public_date": 1530400000, "title": u"CPI y/y",
          "country": u"Euro Zone", "importance": 2}
    for key, value in changes.items():
        if value is DELETE:
            del it[key]
        else:
            it[key] = value
    return it


def row(it):
    """The row an item is stored as, as harness.MariaDB.rows() reads it."""
    return (it["id"], it["public_date"], 0, it["title"].encode("utf-8"),
            it["country"].encode("utf-8"))


def rows(items):
    return [row(it) for it in items]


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
