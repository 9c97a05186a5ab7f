#!/usr/bin/env bash
# The cost of a Python trial against the calls alone (bench/trial_cost.py); arguments go to the script.
exec bash "$(dirname "${BASH_SOURCE[0]}")/python_bench.sh" trial_cost.py "$@"
