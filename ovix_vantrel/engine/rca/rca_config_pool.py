"""The pool of packaged RCA configurations, keyed by the name of the test they explain."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Optional, Union

from pydantic import TypeAdapter

from ovix_vantrel.engine.entities.rca_config import RCARecommenderConfig

DEFAULT_POOL_FOLDER = Path(__file__).resolve().parent / "config"


def _pool_files(folder: Path) -> list[Path]:
    try:
        names = os.listdir(folder)
    except OSError:  # missing, a file, or unreadable: an empty pool
        return []
    return [folder / name for name in names if name.endswith(".json")]


class RCAConfigTestPool:
    def __init__(self, config_or_path: Optional[Union[str, os.PathLike]] = None) -> None:
        self.cfgs: list[RCARecommenderConfig] = []
        adapter = TypeAdapter(list[RCARecommenderConfig])
        if config_or_path is None:
            config_or_path = DEFAULT_POOL_FOLDER
        if isinstance(config_or_path, os.PathLike):
            for path in _pool_files(Path(config_or_path)):
                with open(path) as handle:
                    self.cfgs.extend(adapter.validate_json(handle.read()))
        else:
            self.cfgs.extend(adapter.validate_json(config_or_path))
        self.cfgs_lookup: dict[str, RCARecommenderConfig] = {cfg.test_name: cfg for cfg in self.cfgs}

    def __getitem__(self, index: str) -> RCARecommenderConfig:
        return self.cfgs_lookup[index]

    def __contains__(self, index: object) -> bool:
        return index in self.cfgs_lookup

    def __len__(self) -> int:
        return len(self.cfgs_lookup)
