"""Prompt texts of the agents: fixed prompts, the prompt store and the template loader."""

from ovix_vantrel.agent.prompts.prompt import Prompt
from ovix_vantrel.agent.prompts.prompt_store import get_prompt
from ovix_vantrel.agent.prompts.pydantic_prompt import PydanticPrompt

__all__ = ["Prompt", "PydanticPrompt", "get_prompt"]
