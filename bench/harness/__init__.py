"""The benchmark harness behind scripts/bench: processes, load runs, reports."""
