"""An ordinary import of quillery: its name, and whether the self-test
block left anything behind."""
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
import quillery as q  # noqa: E402

print("%s %s %s" % (q.__name__, hasattr(q, "start_t"), hasattr(q, "a")))
