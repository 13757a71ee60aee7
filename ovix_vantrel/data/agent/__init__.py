"""System prompts of the LLM agents."""
