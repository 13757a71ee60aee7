"""Child-versus-parent metrics along the lineage chains of a model's data and labels."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional

import pandas as pd

from ovix_vantrel.engine.rca.data_diff.data_differential import DataDifferential

if TYPE_CHECKING:
    from ovix_vantrel.engine.entities.scanner import AbstractDataState, ModelState

CHAIN_NAMES = ("validation_dataset_chain", "validation_labs_chain", "training_dataset_chain", "training_labs_chain")
DEFAULT_METRICS = ("moments",)
DEFAULT_TARGET = "target"

# Metric name -> (operation, the keyword under which it takes the target column).
METRIC_OPERATIONS: Dict[str, tuple[Callable[..., Any], str]] = {
    "moments": (DataDifferential.diff_moments, "exclude_col"),
    "mi": (DataDifferential.diff_mi, "label_col"),
    "corr": (DataDifferential.diff_corr_matrix, "exclude_col"),
    "corr_det": (DataDifferential.diff_corr_det, "exclude_col"),
    "corr_avg": (DataDifferential.diff_corr_avg_distance, "exclude_col"),
    "cv": (DataDifferential.diff_cv, "exclude_col"),
    "target_corr": (DataDifferential.diff_target_corr_fisher, "target"),
}


def _target_column(exclude_col: Optional[str], target_name: str) -> str:
    return exclude_col if isinstance(exclude_col, str) and exclude_col else target_name


def _raw_metrics(df: pd.DataFrame, metrics: List[str], target_column: str) -> Dict[str, Any]:
    raw = {"moments": DataDifferential.calc_moments(df, exclude_col=target_column)}
    # Mutual information is an estimate over neighbours, far dearer than the moments: only on request.
    if "mi" in metrics:
        raw["mi"] = DataDifferential.calc_mi(df, label_col=target_column)
    return raw


def _step_metrics(child_df: pd.DataFrame, parent_df: pd.DataFrame, metrics: List[str],
                  target_column: str) -> Dict[str, Any]:
    diffs: Dict[str, Any] = {}
    for name in metrics:
        if name in METRIC_OPERATIONS:
            operation, keyword = METRIC_OPERATIONS[name]
            diffs[name] = operation(child_df, parent_df, **{keyword: target_column})
        else:
            diffs[name] = f"Unknown metric '{name}'"
    return {"raw_child_metrics": _raw_metrics(child_df, metrics, target_column),
            "raw_parent_metrics": _raw_metrics(parent_df, metrics, target_column),
            "diffs": diffs}


def _without_lazy(chain: List[AbstractDataState]) -> List[AbstractDataState]:
    return [state for state in chain if not state.is_lazy]


def _pair_record(child: AbstractDataState, parent: AbstractDataState, step: Dict[str, Any],
                 target_column: str) -> Dict[str, Any]:
    return {"child_state": child, "parent_state": parent, **step, "target_column": target_column}


def _closing_record(state: AbstractDataState, index: int) -> Dict[str, Any]:
    return {"child_state": state, "info": f"No parent above index {index}"}


class SingleChainDifferential:
    """The step-by-step differential of one lineage chain."""

    @staticmethod
    def _compute_for_parent_child(child_df: pd.DataFrame, parent_df: pd.DataFrame, metrics: List[str],
                                  exclude_col: Optional[str] = None, target_name: str = DEFAULT_TARGET
                                  ) -> Dict[str, Any]:
        return _step_metrics(child_df, parent_df, metrics, _target_column(exclude_col, target_name))

    @staticmethod
    def run_full_chain_analysis(chain: List[AbstractDataState], metrics: Optional[List[str]] = None,
                                exclude_col: Optional[str] = None, target_name: Optional[str] = None
                                ) -> Dict[int, Dict[str, Any]]:
        metrics = list(DEFAULT_METRICS) if metrics is None else metrics
        target_name = DEFAULT_TARGET if target_name is None else target_name
        target_column = _target_column(exclude_col, target_name)
        states = _without_lazy(chain)
        records: Dict[int, Dict[str, Any]] = {}
        for index, (child, parent) in enumerate(zip(states, states[1:])):
            step = SingleChainDifferential._compute_for_parent_child(
                child.dataframe, parent.dataframe, metrics, exclude_col, target_name)
            records[index] = _pair_record(child, parent, step, target_column)
        if states:
            records[len(states) - 1] = _closing_record(states[-1], len(states) - 1)
        return records


class ChainDifferential:
    """The step-by-step differentials of a model's four lineage chains, with the model's label
    column as the target of every step.

    Parameters:
        validation_dataset_chain: the recorded states of the model's validation data, from the final one
            back up its lineage, as ``get_model_chains`` gives them.
        validation_labs_chain: the same of its validation labels.
        training_dataset_chain: the same of its training data.
        training_labs_chain: the same of its training labels.
        model: the model's recorded state, whose training labels name the target; None (the default) takes
            the column ``"target"``.
    """

    def __init__(self, validation_dataset_chain: List[AbstractDataState],
                 validation_labs_chain: List[AbstractDataState], training_dataset_chain: List[AbstractDataState],
                 training_labs_chain: List[AbstractDataState], model: Optional[ModelState] = None):
        self.validation_dataset_chain = _without_lazy(validation_dataset_chain)
        self.validation_labs_chain = _without_lazy(validation_labs_chain)
        self.training_dataset_chain = _without_lazy(training_dataset_chain)
        self.training_labs_chain = _without_lazy(training_labs_chain)
        self.model = model
        if model is not None and model.training_labels is not None:
            self.target_name = str(next(iter(model.training_labels.features)))
        else:
            self.target_name = DEFAULT_TARGET

    def run_full_chain_analysis(self, metrics: Optional[List[str]] = None,
                                exclude_col: Optional[str] = None) -> Dict[str, Dict[int, Dict[str, Any]]]:
        """Compare each step of every chain with the step before it, on the `metrics` named
        (``"moments"`` by default; also ``"mi"``, ``"corr"``, ``"corr_det"``, ``"corr_avg"``, ``"cv"`` and
        ``"target_corr"``), leaving the target column (or `exclude_col`) out of the feature statistics.

        Returns chain name -> step index (0: the final data) -> that step's record, whose ``"diffs"``
        hold a table per metric; the chain's first data closes it with a record of its own.
        `DetailedComparisonLogic(results).make_decisions()` turns them into decisions.
        """
        metrics = list(DEFAULT_METRICS) if metrics is None else metrics
        target_column = _target_column(exclude_col, self.target_name)
        chains = {name: getattr(self, name) for name in CHAIN_NAMES}
        max_depth = max(len(chain) for chain in chains.values())
        results: Dict[str, Dict[int, Dict[str, Any]]] = {name: {} for name in CHAIN_NAMES}

        def compute_for_chain(child_df: pd.DataFrame, parent_df: pd.DataFrame) -> Dict[str, Any]:
            return _step_metrics(child_df, parent_df, metrics, target_column)

        for index in range(max_depth):
            for name, chain in chains.items():
                if index >= len(chain):
                    continue
                child = chain[index]
                if index == len(chain) - 1:
                    results[name][index] = _closing_record(child, index)
                    continue
                parent = chain[index + 1]
                child_df, parent_df = child.dataframe, parent.dataframe
                results[name][index] = _pair_record(child, parent, compute_for_chain(child_df, parent_df),
                                                    target_column)
        return results
