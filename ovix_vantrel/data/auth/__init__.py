"""The login page served on the local host."""
