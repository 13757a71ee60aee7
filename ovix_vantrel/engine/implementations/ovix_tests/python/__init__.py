"""Built-in tests written over pandas frames."""
