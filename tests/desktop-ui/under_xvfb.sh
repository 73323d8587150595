#!/bin/sh
# Runs a command on a display of its own under Xvfb. xvfb-run -a looks for a
# free display from the same number in every caller, so tests started at once
# (ctest -j, other checkouts on the machine) can race for one display;
# starting the search at a number drawn from this process's id keeps them
# apart.
exec xvfb-run -a -n $((100 + $$ % 30000)) -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
