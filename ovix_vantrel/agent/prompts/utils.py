"""Prompt templates per agent, loaded from a packaged YAML file and rendered with Jinja2."""

from __future__ import annotations

from importlib import resources
from typing import Any, TypedDict

import jinja2
import yaml

PROMPT_PACKAGE = "ovix_vantrel.data.agent"


class AgentPrompts(TypedDict):
    system: str
    """Sets the agent's behaviour and context."""
    user: str
    """Carries the specific request of one run."""


PromptStorage = dict[str, AgentPrompts]


class PromptLoader:
    """Reads one template file once; renders its templates on request.

    Substituted values go in as they are: they carry the script's own text (its imports), which a
    model must read as the file writes it, not with `<`, `>` and `&` escaped.
    """

    def __init__(self, filename: str) -> None:
        with resources.files(PROMPT_PACKAGE).joinpath(filename).open("r", encoding="utf-8") as handle:
            data = yaml.safe_load(handle)
            self.env = jinja2.Environment(autoescape=False)
            self._validate_structure(data)
            self.prompts: PromptStorage = data

    @staticmethod
    def _validate_structure(data: object) -> None:
        if not isinstance(data, dict):
            raise TypeError("YAML root must be a dictionary")
        for agent_key, templates in data.items():
            if not isinstance(templates, dict):
                raise TypeError(f"Agent '{agent_key}' must be a dictionary")

    def render(self, agent_key: str, template_type: str, **kwargs: Any) -> str:
        templates = self.prompts.get(agent_key)
        if not templates:
            raise ValueError(f"Agent key '{agent_key}' not found.")
        template_text = templates.get(template_type)
        if not template_text:
            raise ValueError(f"Template type '{template_type}' not found for agent '{agent_key}'.")
        return self.env.from_string(str(template_text)).render(**kwargs)
