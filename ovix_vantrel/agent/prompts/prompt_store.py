"""Named system prompts, read from the packaged prompt file."""

from __future__ import annotations

from importlib import resources

import yaml

PROMPT_PACKAGE = "ovix_vantrel.data.agent"
PROMPT_FILE = "system_prompt.yml"


def get_prompt(prompt_name: str) -> str:
    try:
        text = resources.files(PROMPT_PACKAGE).joinpath(PROMPT_FILE).read_text(encoding="utf-8")
        prompts = yaml.safe_load(text)
        prompt = prompts.get(prompt_name) if isinstance(prompts, dict) else None
        if prompt is None:
            raise Exception(f"Prompt '{prompt_name}' not found in config")
    except Exception as error:
        raise Exception("Unable to open config") from error
    return prompt
