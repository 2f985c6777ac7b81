"""`python -m morvex`: the command line of morvex.cli."""

from morvex.cli import main

raise SystemExit(main())
