"""Test templates read from the packaged JSON files of the ``config`` folder."""

from __future__ import annotations

import fnmatch
import json
import os
from pathlib import Path
from typing import Union

from pydantic import TypeAdapter

from ovix_vantrel.engine.entities.test_config.entity_test import Category, EntityTest

CategoryTestLookup = dict[Category, list[EntityTest]]

CONFIG_FOLDER = Path(__file__).parent / "config"
CONFIG_PATTERN = "*.json"

_TEMPLATE_LIST = TypeAdapter(list[EntityTest])


class ConfigTestPool:
    """Every test template, grouped by category; files are read on first use.

    The pool hands out its own template objects: callers copy a template before
    they bind it.
    """

    def __init__(self) -> None:
        self._lookup_dict: CategoryTestLookup = {}
        self._all_configs: list[EntityTest] = []

    @property
    def lookup_dict(self) -> CategoryTestLookup:
        if not self._lookup_dict:
            self._lookup_dict = self._create_lookup_dict(self._load_configs())
        return self._lookup_dict

    @property
    def list_all_configs(self) -> list[EntityTest]:
        """Every distinct template (templates written twice count once)."""
        if not self._all_configs:
            for category in Category:
                self._all_configs.extend(self.lookup_dict[category])
        distinct: dict[str, EntityTest] = {}
        for template in self._all_configs:
            distinct.setdefault(template.to_json(), template)
        self._all_configs = list(distinct.values())
        return self._all_configs

    def _load_configs(self) -> list[EntityTest]:
        try:
            entries = os.listdir(CONFIG_FOLDER)
        except OSError:
            # A pool without its folder is an empty pool, not a failure.
            return []
        configs: list[EntityTest] = []
        for entry in entries:
            if fnmatch.fnmatchcase(entry, CONFIG_PATTERN):
                configs.extend(self._load_config(CONFIG_FOLDER / entry))
        return configs

    def _load_config(self, config_path: Union[str, os.PathLike[str]]) -> list[EntityTest]:
        with open(config_path) as handle:
            document = json.load(handle)
        return _TEMPLATE_LIST.validate_python(document["tests"])

    def _create_lookup_dict(self, configs: list[EntityTest]) -> CategoryTestLookup:
        lookup: CategoryTestLookup = {category: [] for category in Category}
        for config in configs:
            lookup[Category(config.category)].append(config)
        return lookup
