"""Concrete agents for each LLM service, and their providers."""
