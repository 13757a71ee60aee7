"""Data-quality steps and pipelines: a comparison dataset against its exemplar, or one dataset alone."""

from __future__ import annotations

import logging
from dataclasses import fields
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset
from ovix_vantrel.core.datasets.time_values import measured_number
from ovix_vantrel.core.issues import DataIssue, Issue, IssueAggregate, SegmentBuilder
from ovix_vantrel.core.pipelines.data_issues_pipeline.core import (
    IDENTICAL_VALUES,
    MAX_VALUE_ABOVE_BASE,
    MIN_VALUE_BELOW_BASE,
    MISSING_FEATURE,
    MISSING_VALUE,
    UNRECOGNIZED_FEATURE,
    UNRECOGNIZED_VALUE,
    get_abstractdataset_issues,
)
from ovix_vantrel.core.pipelines._data_issue_options import SearchOptions
from ovix_vantrel.core.pipelines._threshold_steps import add_whole_dataset
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.store import Store

__all__ = [
    "TestDataOrderingIssues",
    "TestMissingIDIssues",
    "TestDataDuplicationIssues",
    "TestDataIssuesStep",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyDataIssuesPipeline",
    "publish_all_segment",
]

_ALL = "all"
NO_THRESHOLD: Tuple[float, float] = (float("nan"), float("nan"))


def publish_all_segment(pipeline: Pipeline, number_of_samples: Optional[int] = None) -> str:
    """Publish the whole-dataset segment "all" from the run store's masks and rules, creating their entries.

    The sample count, when given, is set after the mask, which would otherwise recount it.
    """
    store = pipeline.store
    add_whole_dataset(store)
    builder = (
        SegmentBuilder()
        .reset()
        .add_name(_ALL)
        .add_business_rule(store.segment_business_rules[_ALL])
        .add_global_tag(True)
        .add_mask(store.segment_masks[_ALL])
    )
    if number_of_samples is not None:
        builder.add_number_of_samples(number_of_samples).add_total_number_of_samples(number_of_samples)
    return pipeline.add_segment(builder.build())


# ---------------------------------------------------------------- two datasets

# DataIssue name -> issue and aggregate name; also the order in which the aggregates are published.
aggregate_map: Dict[str, str] = {
    IDENTICAL_VALUES: "identical_feature_values",
    MISSING_FEATURE: "missing_feature",
    UNRECOGNIZED_FEATURE: "unrecognized_feature",
    MISSING_VALUE: "missing_category",
    UNRECOGNIZED_VALUE: "unrecognized_category",
    MIN_VALUE_BELOW_BASE: "feature_value_below_minimum",
    MAX_VALUE_ABOVE_BASE: "feature_value_above_maximum",
}
thresholdable_aggregates = [MAX_VALUE_ABOVE_BASE, MIN_VALUE_BELOW_BASE]
# Kinds tested once per comparison feature; the others once per exemplar feature.
_COMPARISON_COUNTED = {UNRECOGNIZED_FEATURE, UNRECOGNIZED_VALUE}
# Kinds that count the features with an issue rather than the issues.
_FEATURE_COUNTED = {MISSING_VALUE, UNRECOGNIZED_VALUE}


class _KeepsSearchOptions:
    """The options of a search against the exemplar, kept under their own names by the step
    and by the pipeline that makes it."""

    def _keep_search_options(self, search: SearchOptions) -> None:
        vars(self).update(search.keywords())

    def _search_options(self) -> Dict[str, Any]:
        return {field.name: getattr(self, field.name) for field in fields(SearchOptions)}


class TestDataIssuesStep(_KeepsSearchOptions, Step):
    def __init__(
        self,
        exemplar_dataset: Optional[AbstractDataset] = None,
        comparison_dataset: Optional[AbstractDataset] = None,
        search_for_missing_features: bool = SearchOptions.search_for_missing_features,
        search_for_unknown_features: bool = SearchOptions.search_for_unknown_features,
        identical_feature_filter: Optional[Sequence[str]] = SearchOptions.identical_feature_filter,
        missing_category_feature_filter: Optional[Sequence[str]] = SearchOptions.missing_category_feature_filter,
        unknown_category_feature_filter: Optional[Sequence[str]] = SearchOptions.unknown_category_feature_filter,
        range_feature_filter: Optional[Sequence[str]] = SearchOptions.range_feature_filter,
        **kwargs: Any,
    ) -> None:
        self.exemplar_dataset = exemplar_dataset
        self.comparison_dataset = comparison_dataset
        self._keep_search_options(SearchOptions(
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
            identical_feature_filter=identical_feature_filter, range_feature_filter=range_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter,
        ))

    @staticmethod
    def get_dataset_issues(
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        search_for_missing_features: bool = SearchOptions.search_for_missing_features,
        search_for_unknown_features: bool = SearchOptions.search_for_unknown_features,
        identical_feature_filter: Optional[Sequence[str]] = SearchOptions.identical_feature_filter,
        missing_category_feature_filter: Optional[Sequence[str]] = SearchOptions.missing_category_feature_filter,
        unknown_category_feature_filter: Optional[Sequence[str]] = SearchOptions.unknown_category_feature_filter,
        range_feature_filter: Optional[Sequence[str]] = SearchOptions.range_feature_filter,
    ) -> List[DataIssue]:
        return get_abstractdataset_issues(
            base_dataset, comparison_dataset,
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
            identical_feature_filter=identical_feature_filter, range_feature_filter=range_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter,
        )

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        exemplar, comparison = self.exemplar_dataset, self.comparison_dataset
        # Every column but the label's, the id and date columns among them, as a pandas dataset counts its
        # features: a Spark dataset's count leaves those out.
        base_feature_count = len(exemplar.all_feature_names) + 1
        comparison_feature_count = len(comparison.all_feature_names) + 1
        dataissues = TestDataIssuesStep.get_dataset_issues(exemplar, comparison, **self._search_options())
        publish_all_segment(pipeline, exemplar.number_of_samples)

        continuous = set(exemplar.continuous_features)
        # The bounds of a date column are stored as its nanoseconds, as its values are measured.
        threshold_feature: Dict[str, Tuple[Any, Any]] = {
            name: (measured_number(exemplar.feature_min(name)), measured_number(exemplar.feature_max(name)))
            for name in exemplar.feature_names
            if name in continuous
        }
        if not exemplar.target_categorical:
            target = exemplar.target_name
            threshold_feature[target] = (
                measured_number(exemplar.feature_min(target)), measured_number(exemplar.feature_max(target))
            )

        data_issue_aggregate = {
            kind: IssueAggregate(name=name, threshold=NO_THRESHOLD) for kind, name in aggregate_map.items()
        }
        for dataissue in dataissues:
            if dataissue.name in thresholdable_aggregates:
                # A column continuous in both datasets yet outside the bounds table (an id or date
                # column marked continuous) has no exemplar bounds to offer.
                athreshold = threshold_feature.get(dataissue.feature, NO_THRESHOLD)
            else:
                athreshold = NO_THRESHOLD
            issue = Issue(
                name=aggregate_map[dataissue.name],
                feature=dataissue.feature,
                segment=dataissue.segment,
                value=dataissue.value,
                threshold=athreshold,
            )
            data_issue_aggregate[dataissue.name].add_issue_found(issue)
            pipeline.add_issue(issue)
            pipeline.add_dataissue(dataissue)

        for kind, aggregate in data_issue_aggregate.items():
            aggregate.total_issues_tested = comparison_feature_count if kind in _COMPARISON_COUNTED else base_feature_count
            if kind in _FEATURE_COUNTED:
                aggregate.issues_found = len(aggregate.features)
            pipeline.add_aggregate_issue(aggregate)


class _DataIssuesPipeline(Pipeline):
    TYPE = "data"

    def _start(self, pipeline: Optional[Pipeline], store: Optional[Store], kwargs: Dict[str, Any]) -> None:
        super().__init__(steps=[], store=store if store is not None else Store(), parent_pipeline=pipeline, **kwargs)


class IdentifyDataIssuesPipeline(_KeepsSearchOptions, _DataIssuesPipeline):

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        datasets: Optional[Sequence[AbstractDataset]] = None,
        store: Optional[Store] = None,
        filter_ids: Optional[Sequence[str]] = None,
        search_for_missing_features: bool = SearchOptions.search_for_missing_features,
        search_for_unknown_features: bool = SearchOptions.search_for_unknown_features,
        identical_feature_filter: Optional[Sequence[str]] = SearchOptions.identical_feature_filter,
        missing_category_feature_filter: Optional[Sequence[str]] = SearchOptions.missing_category_feature_filter,
        unknown_category_feature_filter: Optional[Sequence[str]] = SearchOptions.unknown_category_feature_filter,
        range_feature_filter: Optional[Sequence[str]] = SearchOptions.range_feature_filter,
        **kwargs: Any,
    ) -> None:
        if not datasets:
            raise ValueError(
                "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data."
            )
        self.exemplar_dataset, self.comparison_dataset = datasets
        self.filter_ids = filter_ids
        self._keep_search_options(SearchOptions(
            search_for_missing_features=search_for_missing_features,
            search_for_unknown_features=search_for_unknown_features,
            identical_feature_filter=identical_feature_filter, range_feature_filter=range_feature_filter,
            missing_category_feature_filter=missing_category_feature_filter,
            unknown_category_feature_filter=unknown_category_feature_filter,
        ))
        self._start(pipeline, store, kwargs)

    def _default_steps(self) -> List[Step]:
        return [
            TestDataIssuesStep(
                exemplar_dataset=self.exemplar_dataset,
                comparison_dataset=self.comparison_dataset,
                **self._search_options(),
            )
        ]


# ---------------------------------------------------------------- one dataset


class _SoloCheckStep(Step):
    """Shared frame of the single-dataset checks: one aggregate, the "all" segment, one issue per row.

    A check with nothing to check still publishes its (empty) aggregate, and no segment."""

    AGGREGATE_NAME = ""

    def _checked_dataset(self) -> AbstractDataset:
        return self.adataset

    def _checks(self) -> Any:
        """What the check goes through (pairs, columns); nothing means nothing to check."""
        raise NotImplementedError

    def _find(self, pipeline: Pipeline, aggregate: IssueAggregate) -> int:
        """Records every issue found and answers how many tests were made."""
        raise NotImplementedError

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        aggregate = IssueAggregate(name=self.AGGREGATE_NAME, threshold=NO_THRESHOLD)
        # The pipeline keeps this very object; its counts are updated after it was handed over.
        pipeline.add_aggregate_issue(aggregate)
        if not self._checks():
            return
        publish_all_segment(pipeline, self._checked_dataset().number_of_samples)
        aggregate.total_issues_tested = self._find(pipeline, aggregate)

    def _record(self, pipeline: Pipeline, aggregate: IssueAggregate, feature: Any, value: Any, record: Any) -> None:
        issue = Issue(
            name=self.AGGREGATE_NAME, feature=feature, segment=_ALL, value=value, record=record, threshold=NO_THRESHOLD
        )
        pipeline.add_issue(issue)
        aggregate.add_issue_found(issue)


class TestDataOrderingIssues(_SoloCheckStep):
    AGGREGATE_NAME = "order_violation"

    def __init__(self, adataset: AbstractDataset, orderings: Optional[Sequence[Sequence[str]]], **kwargs: Any) -> None:
        self.adataset = adataset
        # Pairs in first-seen order: duplicates collapse and runs test them in the same order.
        self.orderings = dict.fromkeys((ordering[0], ordering[1]) for ordering in (orderings or ()))

    def _checks(self) -> Any:
        return self.orderings

    def _find(self, pipeline: Pipeline, aggregate: IssueAggregate) -> int:
        names = set(self.adataset.all_feature_names)
        pairs_tested = 0
        for lesser, greater in self.orderings:
            if lesser not in names or greater not in names:
                continue
            rows = self.adataset.check_column_ordering_violations(lt_feature=lesser, gt_feature=greater)
            for _, row in rows:
                self._record(pipeline, aggregate, lesser, row[lesser], row["order_violation_id"])
            pairs_tested += 1
        # Every tested pair checks every row, so found never exceeds tested.
        return pairs_tested * self.adataset.number_of_samples


class TestMissingIDIssues(_SoloCheckStep):
    AGGREGATE_NAME = "missing_id"

    def __init__(
        self,
        adataset: AbstractDataset,
        filter_ids: Optional[Sequence[str]] = None,
        primary_ids: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ) -> None:
        self.adataset = adataset
        self.primary_ids = primary_ids
        primary = set(primary_ids or ())
        if filter_ids is None:
            self.filter_ids = list(adataset.id_feature_names)
        else:
            wanted = set(filter_ids)
            self.filter_ids = [name for name in adataset.id_feature_names if name in wanted and name not in primary]

    def _checks(self) -> Any:
        return self.filter_ids

    def _find(self, pipeline: Pipeline, aggregate: IssueAggregate) -> int:
        for name in self.filter_ids:
            for _, row in self.adataset.check_missing_ids(id_feature=name, primary_ids=self.primary_ids):
                self._record(pipeline, aggregate, name, None, row["missing_record_id"])
        return len(self.filter_ids) * self.adataset.number_of_samples


class TestDataDuplicationIssues(_SoloCheckStep):
    AGGREGATE_NAME = "duplicate_record"

    def __init__(
        self,
        dataset: AbstractDataset,
        duplicate_features_subset: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ) -> None:
        self.dataset = dataset
        self.id_features = list(dataset.id_feature_names if id_features is None else id_features)
        if duplicate_features_subset is None:
            ids = set(self.id_features)
            subset = [name for name in dataset.all_feature_names if name not in ids]
        else:
            subset = list(duplicate_features_subset)
        # Insertion-ordered, so the values of every issue come in one fixed order.
        self.duplicate_features_subset = dict.fromkeys(subset)

    def _checked_dataset(self) -> AbstractDataset:
        return self.dataset

    def _checks(self) -> Any:
        return self.duplicate_features_subset

    def _find(self, pipeline: Pipeline, aggregate: IssueAggregate) -> int:
        subset = tuple(self.duplicate_features_subset)
        rows = self.dataset.check_duplicate_row_violations(duplicate_features_subset=subset, ids=tuple(self.id_features))
        for _, row in rows:
            self._record(pipeline, aggregate, None, tuple(row[name] for name in subset), row["duplicate_record_id"])
        return self.dataset.number_of_samples


class IdentifySoloDatasetIssuesPipeline(_DataIssuesPipeline):
    def __init__(
        self,
        adataset: AbstractDataset,
        pipeline: Optional[Pipeline] = None,
        store: Optional[Store] = None,
        filter_ids: Optional[Sequence[str]] = None,
        orderings: Optional[Sequence[Sequence[str]]] = None,
        duplicate_features_subset: Optional[Sequence[str]] = None,
        primary_ids: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ) -> None:
        self.dataset = adataset
        self.filter_ids = filter_ids
        self.orderings = orderings
        self.duplicate_features_subset = duplicate_features_subset
        self.primary_ids = primary_ids
        self._start(pipeline, store, kwargs)

    def _default_steps(self) -> List[Step]:
        return [
            TestDataOrderingIssues(adataset=self.dataset, orderings=self.orderings),
            TestMissingIDIssues(adataset=self.dataset, filter_ids=self.filter_ids, primary_ids=self.primary_ids),
            TestDataDuplicationIssues(dataset=self.dataset, duplicate_features_subset=self.duplicate_features_subset),
        ]
