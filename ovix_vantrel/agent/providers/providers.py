"""The process's code-assessment agent, built from the environment's LLM switch and keys."""

from __future__ import annotations

from typing import Optional

from ovix_vantrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
    AnthropicCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)
from ovix_vantrel.agent.provider_base import EnvironmentAgentProvider


class CodeAssessmentProvider(EnvironmentAgentProvider):
    _instance: Optional[AbstractBaseCodeLoopingAgent] = None
    AGENT_BY_SERVICE = {
        "google": GoogleCodeLoopingAgent,
        "openai": OpenAICodeLoopingAgent,
        "anthropic": AnthropicCodeLoopingAgent,
    }
