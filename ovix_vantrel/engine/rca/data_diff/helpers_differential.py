"""Lineage chains of a scanned model, and the chain results flattened into tables and log records."""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import AbstractDataState, ModelState, State
    from ovix_vantrel.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

logger = logging.getLogger(__name__)

TARGET_CORR_COLUMNS = ("child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent")


def _is_data_state(state: Any) -> bool:
    from ovix_vantrel.engine.entities.scanner import AbstractDataState

    return isinstance(state, AbstractDataState)


def _parent_preference(child: State, parent: State) -> tuple:
    """The order in which a state's parents are followed: the one holding most of the child's
    features, then the one recorded latest, then by name, so that a chain is the same on every run."""
    child_features = {str(feature) for feature in getattr(child, "features", [])}
    shared = len(child_features & {str(feature) for feature in getattr(parent, "features", [])})
    return (-shared, -parent.line_no, str(parent.state_name), str(parent.state_id))


def gather_parent_chain(final_state: Optional[AbstractDataState]) -> List[AbstractDataState]:
    chain: List[AbstractDataState] = []
    current = final_state
    while current is not None:
        chain.append(current)
        parents = [parent for parent in (current.parent or ()) if _is_data_state(parent)]
        if not parents:
            break
        current = min(parents, key=lambda parent: _parent_preference(chain[-1], parent))
        # A lineage that leads back into the chain would be walked for ever.
        if current in chain:
            break
    return chain


def get_model_chains(res: AbstractCodeScannerResult) -> Tuple[
        Optional[ModelState], List[AbstractDataState], List[AbstractDataState], List[AbstractDataState],
        List[AbstractDataState]]:
    """The last model recorded by the scan result `res` (what ``DebuggerCodeScanner.scan_code`` returns)
    and the four chains of data it was made from, each a list of
    recorded states from the final one back up its lineage: the validation data, the validation labels,
    the training data and the training labels, in that order (what `ChainDifferential` takes after the
    model). A chain the model did not record is empty; a scan that recorded no model raises `IndexError`."""
    models = res.get_models()
    if not models:
        raise IndexError("The scan recorded no model, so there is no model data to follow.")
    model_state = models[-1]
    final_validation = model_state.validation_dataset[0] if model_state.validation_dataset else None
    final_validation_labels = model_state.validation_labels[0] if model_state.validation_labels else None
    return (model_state, gather_parent_chain(final_validation), gather_parent_chain(final_validation_labels),
            gather_parent_chain(model_state.training_dataset), gather_parent_chain(model_state.training_labels))


def _steps_with(raw_results: Dict[str, Dict[int, Dict[str, Any]]], metric: str):
    """(chain, step, table) for every step whose differences hold a non-empty table for `metric`."""
    for chain_name, steps in raw_results.items():
        for step, record in steps.items():
            table = record.get("diffs", {}).get(metric)
            if isinstance(table, pd.DataFrame) and not table.empty:
                yield chain_name, step, table


def extract_cv_significance(raw_results: Dict[str, Dict[int, Dict[str, Any]]]) -> pd.DataFrame:
    rows = []
    for chain_name, step, table in _steps_with(raw_results, "cv"):
        for _, row in table.iterrows():
            rows.append({"chain": chain_name, "step": step, "feature": row.get("feature", "?"),
                         "p_value": row.get("p_value", np.nan), "significant_10": row.get("significant_10", 0)})
    return pd.DataFrame(rows)


def extract_target_corr_info(raw_results: Dict[str, Dict[int, Dict[str, Any]]]) -> pd.DataFrame:
    rows = []
    for chain_name, step, table in _steps_with(raw_results, "target_corr"):
        for feature, row in table.iterrows():
            rows.append({"chain": chain_name, "step": step, "feature": feature,
                         **{column: row.get(column, np.nan) for column in TARGET_CORR_COLUMNS}})
    return pd.DataFrame(rows)


def print_moments_significance(significance_dict: Dict[str, Dict[int, pd.DataFrame]]) -> None:
    logger.info("\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===")
    for chain_name, steps in significance_dict.items():
        for step_idx, df_signif in steps.items():
            if df_signif.empty:
                logger.info("Chain: %s, Step: %s -> No data or no parent above this step", chain_name, step_idx)
            else:
                logger.info("\nChain: %s, Step: %s", chain_name, step_idx)
                logger.info("\n%s", df_signif)
