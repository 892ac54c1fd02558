"""Imports corvanta with each CORVANTA_HTTP_TIMEOUT of the command line in
turn, until one succeeds; prints [value, error text, left in sys.modules]
per attempt as JSON."""
import json
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
failures = []
for value in sys.argv[1:]:
    os.environ["CORVANTA_HTTP_TIMEOUT"] = value
    try:
        import corvanta  # noqa: F401
        failures.append([value, None])
        break
    except ValueError as exc:
        failures.append([value, str(exc), "corvanta" in sys.modules])
print(json.dumps(failures))
