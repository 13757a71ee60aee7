"""System prompts of the agents."""

from ovix_vantrel.agent.prompts.prompt_store import get_prompt

__all__ = ["get_prompt"]
