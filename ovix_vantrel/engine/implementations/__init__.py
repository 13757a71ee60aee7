"""Concrete engine parts: the code scanner, test recommenders, tests, runners and RCA."""
