"""The Spark implementation of the tabular dataset interface, shared by the plain and bias datasets.

A dataset holds three split frames with one column layout (features, target, optional prediction)
and their union, persisted once. Everything handed out is a lazy Spark plan; only counts, aggregates,
distinct values and violating rows reach the driver.
"""

from __future__ import annotations

import functools
import math
import uuid
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from pyspark.sql import Column, DataFrame, SparkSession, Window
from pyspark.sql import functions as F
from pyspark.sql.types import CharType, StringType, StructType, VarcharType

from ovix_vantrel.core.calculation_handlers import get_calculation_handler
from ovix_vantrel.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from ovix_vantrel.core.datasets.backend import DataBackend
from ovix_vantrel.core.datasets.clauses import Dialect, quote_name
from ovix_vantrel.core.datasets.dataset_fields import DatasetFieldsMixin, checked_roles
from ovix_vantrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType, counted_profile
from ovix_vantrel.core.datasets.split_candidates import SplitCandidates, continuous_thresholds
from ovix_vantrel.core.datasets.split_candidates import sorted_categories as present_categories
from ovix_vantrel.core.datasets.utils import category_list, ensure_mutual_exclusion
from ovix_vantrel.spark.datasets.conditions import column, filter_rows
from ovix_vantrel.spark.datasets.utils import (
    column_type_name,
    computeNumericHistogram,
    finite_values,
    population_extent,
    spark_float_types,
    spark_numeric_types,
    split_checksums,
)

_MAX_FEATURES = 1000000
# The bins of the summary a snapshot records.
_SUMMARY_BINS = 15
# Columns profiled by one aggregation job; a distinct count per column widens the job's rows, so
# very wide datasets are profiled in slices.
_PROFILE_BATCH = 32
_EPOCH = pd.Timestamp("1970-01-01").to_pydatetime()
_ROLE_WORDING = (
    'Categorical feature "{}" not present in features.',
    'Continuous feature" {}" not present in features.',
    'Date feature" {}" not present in features.',
    'ID feature" {}" not present in features.',
    "Features {} are bothcategorical and continuous.",
)

_SIZED_TEXT = (CharType, VarcharType)


def present(frame: DataFrame, name: str) -> Column:
    """The column ``name`` of ``frame`` with NaN read as missing, as the pandas datasets read it."""
    values = column(name)
    if column_type_name(frame, name) in spark_float_types:
        return F.when(F.isnan(values), F.lit(None)).otherwise(values)
    return values


def _resampling(frame: DataFrame, names: Sequence[str], samples: int) -> Dict[str, Tuple[int, float]]:
    """Per named column, what `resampling_counts` gives for its values' counts, from one job that
    counts the values of all the columns together."""
    if not names or not samples:
        return {}
    pairs = F.explode(F.array(*[
        F.struct(F.lit(index).alias("column"), present(frame, name).cast("string").alias("value"))
        for index, name in enumerate(names)])).alias("pair")
    counted = (frame.select(pairs).where(F.col("pair.value").isNotNull())
               .groupBy(F.col("pair.column").alias("column"), F.col("pair.value")).count())
    # A value of c of the n rows is absent from a new sample of n rows with chance (1 - c / n) ** n.
    absent = F.pow(F.lit(1.0) - F.col("count").cast("double") / F.lit(float(samples)), F.lit(float(samples)))
    found = counted.groupBy("column").agg(F.sum((F.col("count") == 1).cast("long")).alias("once"),
                                          F.sum(absent).alias("missed")).collect()
    return {names[row["column"]]: (int(row["once"]), float(row["missed"])) for row in found}


def present_sql(frame: DataFrame, name: str) -> str:
    """``present`` as Spark SQL text, for plans built of one text where a Column call per operator costs
    a call into the JVM each."""
    quoted = quote_name(name, Dialect.SPARK_SQL)
    if column_type_name(frame, name) in spark_float_types:
        return f"CASE WHEN isnan({quoted}) THEN NULL ELSE {quoted} END"
    return quoted


def _nan_if_none(value: Any) -> Any:
    """An aggregate over no values (Spark's null) as pandas gives it: NaN, which compares false with any bound."""
    return math.nan if value is None else value


def _category_list(values: Iterable[Any]) -> Tuple[Any, ...]:
    """Category order: the present values sorted, then one missing category (NaN) when any is missing."""
    return category_list(pd.Series(list(values), dtype=object))


class BaseSparkDatasetMixin(DatasetFieldsMixin):
    """Spark Dataset Mixin"""

    spark_numeric_types = list(spark_numeric_types)

    def __init__(
        self,
        training_data: Optional[DataFrame] = None,
        validation_data: Optional[DataFrame] = None,
        testing_data: Optional[DataFrame] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        prediction_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        is_algorithmic: bool = False,
    ):
        if feature_names is None:
            raise ValueError("No feature names specified.")
        categorical_features = [] if categorical_features is None else categorical_features
        continuous_features = [] if continuous_features is None else continuous_features
        date_features = [] if date_features is None else date_features
        id_features = [] if id_features is None else id_features
        self._history = [] if history is None else history

        given = [frame for frame in (training_data, validation_data, testing_data) if frame is not None]
        if not given:
            raise ValueError("Expected training, validation or test data.")
        session = SparkSession.getActiveSession()
        if session is None:
            raise ValueError("Unable to create spark session.")
        self.empty_pred = session.createDataFrame([], StructType([]))
        # An empty frame made from a local list runs Python workers in every job that reads it; the
        # first frame's rows limited to none are planned as an empty relation and cost no task.
        training_data, validation_data, testing_data = (
            given[0].limit(0) if frame is None else frame
            for frame in (training_data, validation_data, testing_data)
        )

        if target_name is None:
            target_name = training_data.columns[-1]
        self._check_present(target_name, training_data, validation_data, testing_data)
        if prediction_name is not None:
            self._check_present(prediction_name, training_data, validation_data, testing_data)

        categorical, continuous = checked_roles(
            feature_names, categorical_features, continuous_features, date_features, id_features, _ROLE_WORDING
        )
        frames = (training_data, validation_data, testing_data)
        roles = (categorical, continuous, list(date_features), list(id_features))
        feature_names = list(feature_names)
        feature_count = len(training_data.columns) - 1 - (prediction_name is not None)
        if feature_count > _MAX_FEATURES:
            frames, feature_names, roles = _limit_features(frames, feature_count, target_name, prediction_name, roles)
        training_data, validation_data, testing_data = frames

        self._training_data = training_data
        self._validation_data = validation_data
        self._testing_data = testing_data
        self._feature_names = list(feature_names)
        self._categorical_features, self._continuous_features = list(roles[0]), list(roles[1])
        self._date_features, self._id_features = list(roles[2]), list(roles[3])
        self._target_categorical = target_categorical
        self._target_name = target_name
        self._prediction_name = prediction_name
        # No Spark dataset is told its predictions' kind: they count as categorical.
        self._prediction_categorical = True
        self._id = str(uuid.uuid4())
        self._name = self._id if name is None else name
        self._overall_checksum = ""
        self._checksum: Dict[str, str] = {}
        self._check_layout()

        union = training_data.union(validation_data).union(testing_data)
        # As many partitions as the largest split: the union of small splits stays small, and a large
        # training split given without a validation split keeps all its workers.
        partitions = max(1, *(frame.rdd.getNumPartitions() for frame in (training_data, validation_data, testing_data)))
        self._all_data = union.coalesce(partitions).persist()
        excluded = set(self._id_features) | set(self._date_features) | {target_name, prediction_name}
        self._non_id_date_features = [f for f in self._feature_names if f not in excluded]
        self._prediction_cache = None
        # The rows of the splits' union where the checksum pass counted them: no scan need count them again.
        self._counted_rows: Optional[int] = None
        self._record_part_checksums(is_algorithmic)

    def _record_part_checksums(self, is_algorithmic: bool) -> None:
        """Sets ``_checksum`` and ``_overall_checksum`` of the splits, once the dataset is set up."""
        raise NotImplementedError

    def _checksum_and_summarise(self, is_algorithmic: bool) -> None:
        """The splits' checksums and the summary a snapshot records of a dataset of given rows, from
        the pass that fills the union's cache (it also counts the rows and measures the range of every
        numeric column) and one count of the cached rows: a snapshot of the dataset then runs no job. A
        generated dataset reads nothing: its summary is counted when it is asked for."""
        from ovix_vantrel.core.charting import _summarised_names
        from ovix_vantrel.spark.summaries import range_measures, summarise, summarised_values

        frames = (self._training_data, self._validation_data, self._testing_data)
        self._built_summary: Optional[Tuple[int, Dict[str, Any]]] = None
        if is_algorithmic:
            self._checksum, self._overall_checksum, self._counted_rows, _ = split_checksums(frames, True)
            return
        names = _summarised_names(self)
        _, values = summarised_values(self._all_data, names)
        self._checksum, self._overall_checksum, self._counted_rows, measured = split_checksums(
            frames, False, self._all_data, values, range_measures)
        if measured is None:
            return
        try:
            self._built_summary = (_SUMMARY_BINS, summarise(self, names, _SUMMARY_BINS, measured))
        except Exception:  # noqa: BLE001 - the summary is the snapshot's to fail with, not the build's
            # Whatever keeps a column from being summarised fails the snapshot that asks for the summary,
            # which counts it again: building the dataset never did, and does not now.
            self._built_summary = None

    def _check_layout(self) -> None:
        """Every feature has a role, and the splits hold the features and the target, alike."""
        assigned = set(self._categorical_features) | set(self._continuous_features)
        assigned |= set(self._date_features) | set(self._id_features)
        unspecified = {f for f in self._feature_names if f not in assigned}
        if unspecified:
            raise ValueError(f"Category of features {unspecified} not specified.")
        training_columns = self._training_data.columns
        if len(self._feature_names) + 1 != len(training_columns):
            raise ValueError(
                f"Expecting {len(training_columns)} feature names but you provided {len(self._feature_names)}."
            )
        for frame, where in ((self._validation_data, "validationdata"), (self._testing_data, "testdata")):
            if frame.columns != training_columns:
                raise ValueError(
                    f"Expecting {len(training_columns)} features in {where} but you provided {len(frame.columns)}."
                )

    @staticmethod
    def _check_present(name: str, training: DataFrame, validation: DataFrame, testing: DataFrame) -> None:
        for frame, where in ((training, "training data"), (validation, "validation data"), (testing, "test data")):
            if name not in frame.columns:
                raise ValueError(f"{name} not in {where}")

    # ------------------------------------------------------------------ counts

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.SPARK

    @property
    def number_of_features(self) -> int:
        return len(self.feature_names)

    @property
    @functools.lru_cache(maxsize=128)
    def number_of_samples(self) -> int:
        return self._all_data.count() if self._counted_rows is None else self._counted_rows

    @property
    @functools.lru_cache(maxsize=128)
    def number_of_training_samples(self) -> int:
        return self._training_data.count()

    @property
    @functools.lru_cache(maxsize=128)
    def number_of_validation_samples(self) -> int:
        return self._validation_data.count()

    @property
    @functools.lru_cache(maxsize=128)
    def number_of_testing_samples(self) -> int:
        return self._testing_data.count()

    # ------------------------------------------------------------------ frames

    @staticmethod
    def _select(frame: DataFrame, names: Sequence[str]) -> DataFrame:
        return frame.select(*[column(name) for name in names])

    def columns_frame(self, names: Sequence[str]) -> pd.DataFrame:
        """Every row's values of ``names`` as one pandas frame, brought to the driver in one Spark job,
        typed as the pandas datasets hold the same data (text as objects, a missing number as NaN).

        For the segment trees: they sweep a node's rows column by column in native code, where a
        condition evaluated by Spark per node, column and candidate costs a job each."""
        return self._driver_frame(self._all_data, names)

    def validation_columns_frame(self, names: Sequence[str]) -> pd.DataFrame:
        """`columns_frame` of the validation rows, which the metric trees search."""
        return self._driver_frame(self._validation_data, names)

    def validation_columns_with_predictions(self, names: Sequence[str], model: Any) -> Tuple[pd.DataFrame, str]:
        """(`validation_columns_frame` of ``names`` with the model's predictions as one more column, that
        column's name), for a model that looks its predictions up in Spark frames: they are looked up as the
        plain metric scans look them up, and come over in the same pass as the rows they belong to."""
        data, _, target, exclude = self.get_metric_calculation_params()
        handler = get_calculation_handler("predictions", type(data))
        if handler is None:
            raise ValueError(f"{type(model).__name__} predicts no Spark frame: no Spark model adapter is loaded "
                             "(import ovix_vantrel.spark.models).")
        predicted, label = handler(model, data, prediction_label=f"predictions_{uuid.uuid4()}", target_label=target,
                                   exclude_labels=exclude)
        return self._driver_frame(predicted, [*names, label]), label

    def _driver_frame(self, rows: DataFrame, names: Sequence[str]) -> pd.DataFrame:
        # Arrow carries no char or varchar type (a session that preserves them keeps them): their text
        # travels as plain text.
        types = {field.name: field.dataType for field in rows.schema.fields}
        selected = [column(name).cast(StringType()).alias(name) if isinstance(types.get(name), _SIZED_TEXT)
                    else column(name) for name in dict.fromkeys(names)]
        return rows.select(*selected).toArrow().to_pandas()

    @property
    def all_features(self) -> DataFrame:
        return self._select(self._all_data, self.all_feature_names)

    @property
    def features(self) -> DataFrame:
        return self._select(self._all_data, self._non_id_date_features)

    @property
    def id_features(self) -> DataFrame:
        return self._select(self._all_data, self._id_features)

    @property
    def date_features(self) -> DataFrame:
        return self._select(self._all_data, self._date_features)

    @property
    def target(self) -> DataFrame:
        return self._select(self._all_data, [self._target_name])

    @property
    def features_training(self) -> DataFrame:
        return self._select(self._training_data, self._non_id_date_features)

    @property
    def id_features_training(self) -> DataFrame:
        return self._select(self._training_data, self._id_features)

    @property
    def date_features_training(self) -> DataFrame:
        return self._select(self._training_data, self._date_features)

    @property
    def target_training(self) -> DataFrame:
        return self._select(self._training_data, [self._target_name])

    @property
    def features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._non_id_date_features)

    @property
    def id_features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._id_features)

    @property
    def date_features_validation(self) -> DataFrame:
        return self._select(self._validation_data, self._date_features)

    @property
    def target_validation(self) -> DataFrame:
        return self._select(self._validation_data, [self._target_name])

    @property
    def features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._non_id_date_features)

    @property
    def id_features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._id_features)

    @property
    def date_features_testing(self) -> DataFrame:
        return self._select(self._testing_data, self._date_features)

    @property
    def target_testing(self) -> DataFrame:
        return self._select(self._testing_data, [self._target_name])

    def _prediction_of(self, frame: DataFrame) -> DataFrame:
        if self.has_predictions and self._prediction_name is not None:
            return self._select(frame, [self._prediction_name])
        return self.empty_pred

    @property
    def prediction(self) -> DataFrame:
        return self._prediction_of(self._all_data)

    @property
    def prediction_training(self) -> DataFrame:
        return self._prediction_of(self._training_data)

    @property
    def prediction_validation(self) -> DataFrame:
        return self._prediction_of(self._validation_data)

    @property
    def prediction_testing(self) -> DataFrame:
        return self._prediction_of(self._testing_data)

    # ------------------------------------------------------------------ roles and names

    @property
    def all_feature_names(self) -> Tuple[str, ...]:
        restricted = set(self.get_restricted_features())
        return tuple(f for f in self._feature_names if f not in restricted)

    @property
    def feature_names(self) -> Tuple[str, ...]:
        excluded = set(self.get_restricted_features()) | set(self._id_features) | set(self._date_features)
        return tuple(f for f in self._feature_names if f not in excluded)

    # The prediction column keeps a role inside (its kind decides how it is read), but it is no feature of
    # either kind: the role lists show the features alone, as on pandas.
    @property
    def categorical_features(self) -> Tuple[str, ...]:
        return tuple(f for f in self._categorical_features if f != self._prediction_name)

    @categorical_features.setter
    def categorical_features(self, value: Sequence[str]):
        DatasetFieldsMixin.categorical_features.fset(self, value)  # type: ignore[attr-defined]

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        return tuple(f for f in self._continuous_features if f != self._prediction_name)

    @continuous_features.setter
    def continuous_features(self, value: Sequence[str]):
        DatasetFieldsMixin.continuous_features.fset(self, value)  # type: ignore[attr-defined]

    @property
    def id_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._id_features)

    @property
    def date_feature_names(self) -> Tuple[str, ...]:
        return tuple(self._date_features)

    def _assign_role(self, value: Sequence[str]) -> Tuple[List[str], List[str]]:
        """The new list of one role and the remainder for the other; id and date roles give way."""
        restricted = set(self.get_restricted_features())
        new_names = list(dict.fromkeys(value))
        allowed = set(self._feature_names) | restricted
        unknown = {f for f in new_names if f not in allowed}
        if unknown:
            raise ValueError(f"Feature(s) {unknown} not in dataset features.")
        new_list = [f for f in new_names if f not in restricted]
        new_set, id_or_date = set(new_list), set(self._id_features) | set(self._date_features)
        remainder = [f for f in self._feature_names if f not in new_set and f not in id_or_date]
        ensure_mutual_exclusion(new_list, [self._id_features, self._date_features])
        return new_list, remainder

    def is_numerical(self, afeature: str) -> Optional[bool]:
        for field in self._all_data.schema.fields:
            if field.name == afeature:
                return field.dataType.typeName() in self.spark_numeric_types
        return None

    def get_restricted_features(self) -> Tuple[str, ...]:
        prediction_name = self.prediction_name
        if prediction_name is None:
            return (self._target_name,)
        return (self._target_name, prediction_name)

    # ------------------------------------------------------------------ single columns

    def feature(self, name: str, mask: str = "") -> DataFrame:
        if mask == "":
            return self._select(self._all_data, [name])
        try:
            return self._select(filter_rows(self._all_data, mask), [name])
        except Exception as error:
            raise ValueError(f'Problem with mask "{mask}" for feature "{name}"') from error

    def _split_feature(self, frame: DataFrame, name: str, mask: str) -> DataFrame:
        rows = frame if mask == "" else filter_rows(frame, mask)
        return self._select(rows, [name])

    def feature_training(self, name: str, mask: str = "") -> DataFrame:
        return self._split_feature(self._training_data, name, mask)

    def feature_validation(self, name: str, mask: str = "") -> DataFrame:
        return self._split_feature(self._validation_data, name, mask)

    def feature_testing(self, name: str, mask: str = "") -> DataFrame:
        return self._split_feature(self._testing_data, name, mask)

    def to_dataframe(self) -> pd.DataFrame:
        return self._all_data.toPandas()

    def _derived_arguments(self, condition: str, dataset_segment: DatasetSegment) -> Dict[str, Any]:
        """Constructor arguments of the dataset of the rows that meet ``condition``.

        Each split that ``dataset_segment`` selects is filtered; the others are left out. The derived
        frames keep every column, the prediction's included, so the derived dataset keeps the full
        feature list and the prediction name that go with them. It is generated, not loaded, so it
        hashes nothing.
        """
        splits = []
        for segment, frame in zip(
            (DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING),
            (self._training_data, self._validation_data, self._testing_data),
        ):
            selected = dataset_segment in (DatasetSegment.ALL, segment)
            splits.append(filter_rows(frame, condition) if selected else None)
        return dict(
            training_data=splits[0],
            validation_data=splits[1],
            testing_data=splits[2],
            **self._derived_fields(condition),
            prediction_name=self.prediction_name,
            is_algorithmic=True,
        )

    # ------------------------------------------------------------------ profiles and histograms

    def get_feature_profile(self, feature: str, feature_vals: DataFrame, atype: FeatureType) -> FeatureDataProfile:
        """Generate a feature profile for a single feature"""
        return self._profiles(feature_vals, [(feature, atype)])[0]

    def generate_data_profile(self, group_by: Optional[str] = None) -> DataProfile:
        """Create a data profile record"""
        if group_by is not None:
            raise NotImplementedError("Group By not implemented for Spark")
        profile = DataProfile(name=self.name, hash=self.overall_checksum)
        profiled = self._profiled_columns()
        # Every column is read from the persisted union, as feature(name), target and prediction are.
        for start in range(0, len(profiled), _PROFILE_BATCH):
            for feature_profile in self._profiles(self._all_data, profiled[start : start + _PROFILE_BATCH]):
                profile.add_feature_profile(feature_profile)
        return profile

    def _profiled_columns(self) -> List[Tuple[str, FeatureType]]:
        """The columns of the dataset profile with their types: every feature, the target, the prediction."""
        names = [*self.all_feature_names, self._target_name]
        if self.has_predictions:
            names.append(self._prediction_name)
        return [(name, self._profile_type(name)) for name in names]

    def _profiles(self, frame: DataFrame, columns: Sequence[Tuple[str, FeatureType]]) -> List[FeatureDataProfile]:
        """Profiles of several columns of ``frame`` from one aggregation job.

        A value is missing when it is null or NaN; distinct values are counted among the present ones
        for every type.
        """
        samples = self.number_of_samples
        aggregates: List[Column] = [F.count(F.lit(1))]
        for name, atype in columns:
            values = present(frame, name)
            aggregates += [F.count(values), F.count_distinct(values)]
            if atype == FeatureType.Continuous:
                aggregates += [F.min(values), F.max(values)]
            elif atype == FeatureType.Date:
                seconds = _epoch_seconds(frame, name)
                aggregates += [F.min(seconds), F.max(seconds)]
        row = frame.agg(*aggregates).first()
        resampling = _resampling(frame, [name for name, atype in columns if atype != FeatureType.Continuous], samples)
        rows, position, result = row[0], 1, []
        for name, atype in columns:
            known, distinct = row[position], row[position + 1]
            position += 2
            minimum = maximum = math.nan
            if atype in (FeatureType.Continuous, FeatureType.Date):
                minimum, maximum = row[position], row[position + 1]
                position += 2
                if atype == FeatureType.Date:
                    minimum, maximum = _seconds(minimum), _seconds(maximum)
            result.append(counted_profile(name, atype, distinct, minimum, maximum, rows - known, samples,
                                          resampling=resampling.get(name, (0, 0.0))))
        return result

    def histogram(self, feature_name: str, bins: int = 15):
        if feature_name not in self._all_data.columns:
            raise ValueError(f"No feature, protected feature or target {feature_name} in dataset.")
        type_name = column_type_name(self._all_data, feature_name)
        values = self._all_data.select(column(feature_name).alias("value"))
        if type_name not in self.spark_numeric_types:
            counted = values.na.drop().groupBy("value").count()
            rows = counted.orderBy(F.col("count").desc(), F.col("value")).collect()
            return [str(row[0]) for row in rows], [int(row[1]) for row in rows]
        values = finite_values(values, "value")
        # One job finds whether the column takes at most 100 whole values and, if so, counts them.
        rows = values.groupBy("value").count().limit(101).collect()
        if not rows:
            return [[], []]
        if len(rows) <= 100 and all(row[0] == int(row[0]) for row in rows):
            rows = sorted(rows, key=lambda row: row[0])
            return [[str(int(row[0])) for row in rows], [int(row[1]) for row in rows]]
        edges, counts = computeNumericHistogram(values, "value", bins)
        return [[str(round(float(edge), 2)) for edge in edges], counts]

    # ------------------------------------------------------------------ segment data and statistics

    @functools.lru_cache(maxsize=128)
    def get_segment_data(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> DataFrame:
        if dataset_segment == DatasetSegment.TRAINING:
            accessor, target, frame = self.feature_training, self.target_training, self._training_data
        elif dataset_segment == DatasetSegment.VALIDATION:
            accessor, target, frame = self.feature_validation, self.target_validation, self._validation_data
        elif dataset_segment == DatasetSegment.TESTING:
            accessor, target, frame = self.feature_testing, self.target_testing, self._testing_data
        else:
            accessor, target, frame = self.feature, self.target, self._all_data
        if name != self.target_name:
            return accessor(name, mask)
        if mask == "":
            return target
        return self._select(filter_rows(frame, mask), [self.target_name])

    def _segment_frame(self, dataset_segment: DatasetSegment) -> DataFrame:
        if dataset_segment == DatasetSegment.TRAINING:
            return self._training_data
        if dataset_segment == DatasetSegment.VALIDATION:
            return self._validation_data
        if dataset_segment == DatasetSegment.TESTING:
            return self._testing_data
        return self._all_data

    @functools.lru_cache(maxsize=128)
    def filter_count(self, condition: str, dataset_segment: DatasetSegment = DatasetSegment.ALL) -> int:
        frame = self._segment_frame(dataset_segment)
        if condition != "":
            frame = filter_rows(frame, condition)
        return frame.count()

    def _segment_values(self, name: str, dataset_segment: DatasetSegment, mask: str) -> Tuple[DataFrame, Column]:
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return data, present(data, data.columns[0])

    def feature_min(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        data, values = self._segment_values(name, dataset_segment, mask)
        return _nan_if_none(data.select(F.min(values)).first()[0])

    def feature_max(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        data, values = self._segment_values(name, dataset_segment, mask)
        return _nan_if_none(data.select(F.max(values)).first()[0])

    def feature_combined_std(
        self,
        other_dataset: AbstractDataset,
        name: str,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> Optional[float]:
        if other_dataset.data_backend != self.data_backend:
            raise ValueError("Incompatible dataset backends")
        mine = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        theirs = other_dataset.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        pooled = mine.union(theirs)
        # The spread of the values themselves (no degrees of freedom taken off), as pandas computes it.
        return population_extent(pooled, present(pooled, pooled.columns[0]))[2]

    def get_feature_categories(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> Tuple[Any, ...]:
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return _category_list(row[0] for row in data.dropDuplicates().collect())

    def all_identical(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = "") -> bool:
        data = self.get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        # Null and NaN are one missing value, so three distinct rows settle the answer.
        return len(_category_list(row[0] for row in data.dropDuplicates().limit(3).collect())) == 1

    def median(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        data, values = self._segment_values(name, dataset_segment, mask)
        found = data.select(F.percentile_approx(values, [0.5], 10000).alias("median")).first()["median"]
        return math.nan if found is None else found[0]

    def mean(self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""):
        data, values = self._segment_values(name, dataset_segment, mask)
        found = data.select(F.mean(values).alias("mean")).first()["mean"]
        return _nan_if_none(found)

    def quantiles(
        self,
        name: str,
        quantile_vals: List[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> List[Any]:
        data, values = self._segment_values(name, dataset_segment, mask)
        found = data.select(F.percentile_approx(values, list(quantile_vals), 1000000).alias("quantiles")).collect()
        found = found[0]["quantiles"]
        return [math.nan] * len(quantile_vals) if found is None else list(found)

    # ------------------------------------------------------------------ segment-tree candidates
    # One Spark job answers each call, where a count per candidate and side would start one job each.

    def categorical_split_candidates(
        self, name: str, dataset_segment: DatasetSegment = DatasetSegment.ALL, mask: str = ""
    ) -> SplitCandidates:
        data, values = self._segment_values(name, dataset_segment, mask)
        counted = data.groupBy(values.alias("value")).count().collect()
        by_value = {row[0]: row[1] for row in counted if row[0] is not None}
        categories = present_categories(list(by_value))
        if len(categories) < 2:
            return SplitCandidates.none()
        left = np.asarray([by_value[value] for value in categories], dtype=np.int64)
        # A missing value differs from every category, so "!=" keeps the node's missing rows.
        total = sum(row[1] for row in counted)
        return SplitCandidates(tuple(categories), left, total - left)

    def continuous_split_candidates(
        self,
        name: str,
        fractions: Optional[Sequence[float]],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> SplitCandidates:
        thresholds = continuous_thresholds(self, name, fractions, dataset_segment, mask)
        if not thresholds:
            return SplitCandidates.none()
        data, values = self._segment_values(name, dataset_segment, mask)
        # Rows without a value are on neither side: "<=" and ">" both leave them out.
        sides = [F.count(F.when(values <= F.lit(t), 1)) for t in thresholds]
        sides += [F.count(F.when(values > F.lit(t), 1)) for t in thresholds]
        row = data.agg(*sides).first()
        counts = np.asarray(list(row), dtype=np.int64)
        return SplitCandidates(tuple(thresholds), counts[: len(thresholds)], counts[len(thresholds) :])

    def split_band_histograms(
        self,
        name: str,
        thresholds: Sequence[float],
        by: str,
        edges: Sequence[float],
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        mask: str = "",
    ) -> np.ndarray:
        """Row k: histogram of ``by`` over ``edges`` (the last bin closed) on the node's rows with
        thresholds[k-1] < ``name`` <= thresholds[k]; thresholds and edges increase strictly."""
        edges = [float(edge) for edge in edges]
        if len(edges) < 2:
            raise ValueError("edges must hold at least two values")
        if any(low >= high for low, high in zip(edges, edges[1:])):
            raise ValueError("edges must increase strictly")
        if any(low >= high for low, high in zip(thresholds, thresholds[1:])):
            raise ValueError("thresholds must increase strictly")
        frame = self._segment_frame(dataset_segment)
        rows = frame if mask == "" else filter_rows(frame, mask)
        x, y = present(rows, name), present(rows, by)
        band = _first_holding(len(thresholds), lambda k: x <= F.lit(thresholds[k]))
        # A row without a value of ``name`` lies in no band, even when there is only one band.
        band = F.when(x.isNull(), F.lit(None)).otherwise(band)
        bins = len(edges) - 1
        slot = _first_holding(bins - 1, lambda j: y < F.lit(edges[j + 1]))
        slot = F.when((y >= F.lit(edges[0])) & (y <= F.lit(edges[-1])), slot)
        counted = rows.select(band.alias("band"), slot.alias("slot")).groupBy("band", "slot").count()
        result = np.zeros((len(thresholds) + 1, bins), dtype=np.int64)
        for found in counted.filter(F.col("band").isNotNull() & F.col("slot").isNotNull()).collect():
            result[found[0], found[1]] = found[2]
        return result

    def _validation_columns(self, mask: str, names: Sequence[str]) -> DataFrame:
        rows = self._validation_data if mask == "" else filter_rows(self._validation_data, mask)
        return self._select(rows, list(dict.fromkeys(names)))

    def get_metric_calculation_params(self, mask: str = "") -> Tuple:
        names = [*self._non_id_date_features, self.target_name]
        if self.has_predictions:
            names.append(self.prediction_name)
        return self._validation_columns(mask, names), self.prediction_name, self.target_name, None

    # ------------------------------------------------------------------ data-quality checks

    def check_column_ordering_violations(
        self, gt_feature: str, lt_feature: str, ids: Optional[Sequence[str]] = None
    ) -> Iterable:
        accepted = self.all_feature_names
        for checked in (gt_feature, lt_feature):
            if checked not in accepted and checked != self.target_name:
                raise ValueError(f"Feature or target {checked} does not exist.")
        ids = self._checked_ids(ids)
        include = list(dict.fromkeys(["order_violation_id", lt_feature, gt_feature, *ids]))
        identifying = list(ids) if ids else sorted(f for f in accepted if f not in (lt_feature, gt_feature))
        frame = self._all_data
        # A missing value on either side (null or NaN) is no violation.
        violating = present(frame, lt_feature) > present(frame, gt_feature)
        report = frame.withColumn("order_violation_id", _row_identifier(identifying)).where(violating)
        return self._select(report, include).toPandas().iterrows()

    def check_duplicate_row_violations(
        self, duplicate_features_subset: Optional[Sequence[str]] = None, ids: Optional[Sequence[str]] = None
    ) -> Iterable:
        ids = self._checked_ids(ids)
        names = self.all_feature_names
        if duplicate_features_subset is not None:
            subset = sorted(set(duplicate_features_subset))
        else:
            subset = sorted(set(f for f in names if f not in ids))
        if not subset:
            raise ValueError("No features left to compare for duplicate rows.")
        identifying = list(ids) if ids else sorted(f for f in names if f not in set(subset))
        # The target is compared where the subset names it, as on pandas; it is returned beside the features.
        names = tuple(names) + ((self.target_name,) if self.target_name in subset else ())
        unknown = [name for name in subset if name not in names]
        if unknown:
            raise ValueError(f"duplicate_features_subset names columns that are no feature or target: {unknown}")
        source = self._select(self._all_data, names)
        # Missing values equal each other (NaN and null alike), as on pandas: rows that agree everywhere,
        # missing cells included, are duplicates too. Grouping, unlike a join, holds null equal to null.
        same_values = Window.partitionBy(*[present(source, name) for name in subset])
        duplicates = (
            source.withColumn("is_duplicate", (F.count(F.lit(1)).over(same_values) > 1).cast("int"))
            .filter(F.col("is_duplicate") > 0)
            .select(*[column(f) for f in names])
            .orderBy(*[column(f) for f in subset])
            .withColumn("duplicate_record_id", _row_identifier(identifying))
        )
        return duplicates.toPandas().iterrows()

    def check_missing_ids(self, id_feature: str, primary_ids: Optional[List[str]] = None) -> Iterable:
        if primary_ids is None:
            primary_ids = [f for f in self.id_feature_names if f != id_feature]
        names = self.all_feature_names
        identifying = list(primary_ids) if primary_ids else sorted(f for f in names if f != id_feature)
        source = self.all_features
        missing = source.filter(present(source, id_feature).isNull())
        return missing.withColumn("missing_record_id", _row_identifier(identifying)).toPandas().iterrows()


def _limit_features(frames, feature_count: int, target_name: str, prediction_name: Optional[str], roles):
    """The splits narrowed to the first features, the target and the prediction, with the feature list
    and the four role lists (categorical, continuous, date, id) cut to match and sorted."""
    print(f"The training dataset has {feature_count} features")
    feature_columns = [c for c in frames[0].columns if c not in (target_name, prediction_name)]
    kept_features = feature_columns[:_MAX_FEATURES]
    # The prediction column stays a listed feature, as the frames keep it.
    extra = [prediction_name] if prediction_name is not None else []
    kept_columns = [column(c) for c in kept_features + [target_name] + extra]
    frames = tuple(frame.select(*kept_columns) for frame in frames)
    feature_names = kept_features + extra
    kept = set(feature_names)
    roles = tuple(sorted(f for f in names if f in kept) for names in roles)
    print(
        f"The training dataset has more than {_MAX_FEATURES} features."
        f"We included only the first {_MAX_FEATURES} features in the dataset"
    )
    return frames, feature_names, roles


def _first_holding(count: int, holds: Callable[[int], Column]) -> Column:
    """The least k below ``count`` for which ``holds(k)``, else ``count``; ``holds`` turns from false
    to true once as k grows. A binary search: one comparison per level, log2(count) levels, where a
    chain of one condition per k grows as deep as there are k and overflows the planner's stack at
    a few hundred."""

    def search(low: int, high: int) -> Column:
        if low == high:
            return F.lit(low)
        middle = (low + high) // 2
        return F.when(holds(middle), search(low, middle)).otherwise(search(middle + 1, high))

    return search(0, count)


def _row_identifier(names: Sequence[str]) -> Column:
    """The row identifier name=value|name=value, formatted by Spark; a "%" in a name stays literal."""
    if not names:
        return F.lit(None).cast(StringType())
    pattern = "|".join(name.replace("%", "%%") + "=%s" for name in names)
    return F.format_string(pattern, *[column(name) for name in names])


def _epoch_seconds(frame: DataFrame, name: str) -> Column:
    """Seconds since 1970-01-01 00:00 UTC of a timestamp or date column, computed by Spark.

    A timestamp without time zone comes back as its own wall-clock value and is converted on the
    driver; other types have no such conversion and give no value.
    """
    type_name = column_type_name(frame, name)
    values = column(name)
    if type_name == "timestamp":
        return F.unix_micros(values) / 1e6
    if type_name == "date":
        return F.unix_date(values) * 86400.0
    if type_name == "timestamp_ntz":
        return values
    return F.lit(None).cast("double")


def _seconds(value: Any) -> float:
    if value is None:
        return math.nan
    if hasattr(value, "timestamp"):
        return (value - _EPOCH).total_seconds()
    return float(value)
