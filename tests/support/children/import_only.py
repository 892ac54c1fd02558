"""Imports the module named on the command line, and nothing else."""
import os
import sys

sys.path.insert(0, os.environ["MODULE_DIR"])
__import__(sys.argv[1])
