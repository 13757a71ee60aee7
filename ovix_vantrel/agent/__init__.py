"""LLM agents: code fixes, documentation and code assessment."""
