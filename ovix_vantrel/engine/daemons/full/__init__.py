"""The full daemon: start-up, message loop and action dispatch."""
