"""Under -O: replies with no or a failing code and message are stored;
only a missing data key still fails."""
import json
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
import corvanta  # noqa: E402

spider = corvanta.CalendarSpider()
item = {"id": 41, "public_date": 5, "title": u"t", "country": u"c"}
spider.parse_calendar(json.dumps({"data": {"items": [item]}}))
failing = {"code": 500, "message": "down", "data": {"items": [dict(item, id=42)]}}
spider.parse_calendar(json.dumps(failing))
try:
    spider.parse_calendar(json.dumps({"code": 20000, "message": "OK"}))
except KeyError as exc:
    print("KeyError %s" % exc)
spider.close()
