"""The engine: scanner, lineage, tests, RCA and the IDE daemon."""
