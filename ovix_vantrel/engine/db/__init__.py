"""The engine's own SQLite database: configuration, migration history, test logs and cached telemetry."""
