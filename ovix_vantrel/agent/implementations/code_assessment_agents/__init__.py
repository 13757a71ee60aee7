"""The code-assessment agent, one class per LLM service."""

from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)

__all__ = ["AbstractBaseCodeLoopingAgent", "GoogleCodeLoopingAgent", "OpenAICodeLoopingAgent"]
