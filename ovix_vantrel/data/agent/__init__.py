"""Prompt texts of the LLM agents."""
