"""One fetch of the default window; prints, as JSON, [is a Timeout, is a
ConnectionError] (or null when it returned) and the seconds it took."""
import json
import os
import sys
import time

sys.path.insert(0, os.environ["MODULE_DIR"])
import corvanta  # noqa: E402
import requests  # noqa: E402

spider = corvanta.CalendarSpider()
started = time.time()
try:
    spider.get_wall_calendar()
    outcome = None
except Exception as exc:
    outcome = [isinstance(exc, requests.exceptions.Timeout),
               isinstance(exc, requests.exceptions.ConnectionError)]
sys.stdout.write(json.dumps([outcome, time.time() - started]))
