"""Prints corvanta's settings as JSON: the type of URL, URL, the types of
the connection settings' values, the settings and MYSQL_HOSTS."""
import json
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
import corvanta  # noqa: E402

settings = corvanta.WRITE_MYSQL_ARGS
print(json.dumps([type(corvanta.URL).__name__, corvanta.URL,
                  sorted(set(type(v).__name__ for v in settings.values())), settings,
                  corvanta.MYSQL_HOSTS]))
