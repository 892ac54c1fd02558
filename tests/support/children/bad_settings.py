"""Imports corvanta with the setting named first on the command line set to
each later value in turn, until one succeeds; prints [value, error text,
left in sys.modules] per attempt as JSON."""
import json
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
failures = []
name = sys.argv[1]
for value in sys.argv[2:]:
    os.environ[name] = value
    try:
        import corvanta  # noqa: F401
        failures.append([value, None])
        break
    except ValueError as exc:
        failures.append([value, str(exc), "corvanta" in sys.modules])
print(json.dumps(failures))
