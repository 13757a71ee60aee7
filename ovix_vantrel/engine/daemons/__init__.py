"""The IDE daemon: the process the extension starts and talks to over ZeroMQ."""
