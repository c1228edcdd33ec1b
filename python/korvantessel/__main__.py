"""``python3.13 -m korvantessel``: the command-line tool (see korvantessel.cli)."""

import sys

from .cli import main

sys.exit(main())
