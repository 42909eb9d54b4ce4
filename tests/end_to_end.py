#!/usr/bin/env python3
"""Runs the end-to-end tests of romconv, which live in the package beside
this file (end_to_end/: the harness, and one module per behaviour family).
`end_to_end.py --help` tells the usage."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from end_to_end.harness import main  # noqa: E402  (the package is found from here)

if __name__ == "__main__":
    main()
