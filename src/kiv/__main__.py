"""Run the driver command-line tool: ``python -m kiv``."""

import sys

from kiv.cli import main

sys.exit(main())
