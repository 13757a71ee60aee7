"""Small shared tools of the engine."""
