"""The tests the engine runs by itself on a scanned dataframe."""
