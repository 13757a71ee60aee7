"""Named system prompts of the agents, read from the packaged ``system_prompt.yml``."""

from __future__ import annotations

from importlib import resources

import yaml

PROMPT_PACKAGE = "ovix_vantrel.data.agent"
SYSTEM_PROMPT_FILE = "system_prompt.yml"


def get_prompt(prompt_name: str) -> str:
    # Read at every call, never cached: an edited file counts from the next agent built.
    try:
        with resources.files(PROMPT_PACKAGE).joinpath(SYSTEM_PROMPT_FILE).open("r", encoding="utf-8") as handle:
            prompts = yaml.safe_load(handle)
        if not isinstance(prompts, dict):
            raise TypeError(f"{SYSTEM_PROMPT_FILE} must hold a mapping of prompt names to texts")
        prompt = prompts.get(prompt_name)
    except Exception as error:
        raise Exception("Unable to open config") from error
    if prompt is None:
        raise Exception(f"Prompt '{prompt_name}' not found in config")
    return prompt
