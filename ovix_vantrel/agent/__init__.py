"""LLM agents: code fixes and their reconciliation, prompts and provider singletons."""
