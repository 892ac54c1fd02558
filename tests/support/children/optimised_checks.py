"""Under -O: replies with no or a failing code and message are stored;
only a missing data key still fails."""
import os
import sys

sys.path[:0] = [os.environ["MODULE_DIR"], os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
from spider_fixtures import envelope_json, item  # noqa: E402
from suite import DELETE  # noqa: E402

import corvanta  # noqa: E402

spider = corvanta.CalendarSpider()
spider.parse_calendar(envelope_json([item(41)], code=DELETE, message=DELETE))
spider.parse_calendar(envelope_json([item(42)], code=500, message="down"))
try:
    spider.parse_calendar(envelope_json([], data=DELETE))
except KeyError as exc:
    print("KeyError %s" % exc)
spider.close()
