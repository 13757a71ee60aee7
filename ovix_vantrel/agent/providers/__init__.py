"""Providers of the process-wide LLM agents."""

from ovix_vantrel.agent.providers.providers import CodeAssessmentProvider

__all__ = ["CodeAssessmentProvider"]
