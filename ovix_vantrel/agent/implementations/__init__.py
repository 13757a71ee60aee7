"""Concrete agents per LLM service and their providers."""

from ovix_vantrel.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

__all__ = ["PydanticCodeFixAgentProvider"]
