"""corvanta with a top-level _mysql_exceptions that lacks ProgrammingError,
then has it: the import fails with "cannot import name", then takes both
classes from it."""
import os
import sys
import types

sys.path.insert(0, os.environ["MODULE_DIR"])
fake = types.ModuleType("_mysql_exceptions")


class IntegrityError(Exception):
    pass


class ProgrammingError(Exception):
    pass


fake.IntegrityError = IntegrityError
sys.modules["_mysql_exceptions"] = fake
try:
    import corvanta
except ImportError as exc:
    print("%s %s" % (exc, "corvanta" in sys.modules))
fake.ProgrammingError = ProgrammingError
import corvanta  # noqa: E402
print("%s %s" % (corvanta.IntegrityError is IntegrityError,
                 corvanta.ProgrammingError is ProgrammingError))
