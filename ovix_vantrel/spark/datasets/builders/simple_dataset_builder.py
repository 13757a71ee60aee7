"""Build Spark datasets from Spark frames: a fluent builder, frame constructors and the
configuration-driven factories that also announce the dataset they make."""

from collections import OrderedDict  # noqa: F401 - part of the module's names
from typing import Dict, List, Optional, Sequence, Tuple

from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import (
    ArrayType,
    ByteType,
    DataType,
    DayTimeIntervalType,
    DecimalType,
    IntegerType,
    LongType,
    MapType,
    ShortType,
    StringType,
    StructType,
    VariantType,
)
from pyspark.sql.functions import to_timestamp as spark_to_timestamp

from ovix_vantrel.core.config import use_config_for_missing_args, use_config_section_for_missing_args
from ovix_vantrel.core.datasets import SimpleDataset
from ovix_vantrel.core.datasets.builders._core import (
    NOTHING_TO_BUILD,
    DatasetBuilderCore,
    DatasetOptions,
    FrameReading,
    nothing_to_build,
)
from ovix_vantrel.core.datasets.builders._role_names import (
    SAME_PREDICTION_AND_LABEL,
    absent_column_text,
    mismatched_columns_text,
    refuse_absent_role_names,
    refuse_doubled_role_names,
    refuse_text_continuous,
    repeated_columns,
)
from ovix_vantrel.core.datasets.utils import check_column_labels
from ovix_vantrel.core.db.events import Events, handle_event
from ovix_vantrel.core.utils import is_integer_label_set
from ovix_vantrel.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from ovix_vantrel.spark.datasets.base_spark_dataset import present
from ovix_vantrel.spark.datasets.conditions import column
from ovix_vantrel.spark.datasets.utils import (
    column_type_name,
    integral_categorical,
    spark_float_types,
    spark_numeric_types,
)
from ovix_vantrel.spark.datasets.utils import guess_cont_cat_col as spark_guess_cont_cat_col

_PARTS = ("training", "validation", "testing")
_INTEGRAL_TYPES = {kind().typeName() for kind in (ByteType, ShortType, IntegerType, LongType)}
# A duration's cast to a number counts units of its last field (seconds with their fraction for the usual
# `day to second`, what a difference of timestamps gives).
_NANOSECONDS_IN = {DayTimeIntervalType.DAY: 86_400 * 10**9, DayTimeIntervalType.HOUR: 3_600 * 10**9,
                   DayTimeIntervalType.MINUTE: 60 * 10**9, DayTimeIntervalType.SECOND: 10**9}


class DatasetError(Exception):
    """Base class for dataset errors"""


def _without(names: Sequence[str], *excluded: Optional[str]) -> List[str]:
    return [name for name in names if name not in excluded]


def _feature_names(frame: SparkDataFrame, target: str, prediction: Optional[str]) -> List[str]:
    """Every column but the target. The prediction stays a named column of the dataset, which keeps
    it out of the model's features; it is never typed by a guess, so it takes the continuous role
    unless the caller lists it as categorical."""
    if prediction is not None and prediction not in frame.columns:
        raise DatasetError(absent_column_text("Prediction feature", prediction, frame.columns))
    return _without(frame.columns, target)


def _refuse_case_twins(frame: SparkDataFrame) -> None:
    """Names that differ only by case are one name to a session that resolves names without regard to
    case (Spark's default), so no column of them could be read: refused before any work, naming them."""
    if frame.sparkSession.conf.get("spark.sql.caseSensitive", "false").lower() == "true":
        return
    by_folded: dict = {}
    for name in frame.columns:
        by_folded.setdefault(name.casefold(), []).append(name)
    twins = [names for names in by_folded.values() if len(set(names)) > 1]
    if twins:
        raise DatasetError(
            f"Columns {twins[0]} differ only by case, which this Spark session does not tell apart "
            "(spark.sql.caseSensitive is false): rename them so that their names differ otherwise.")


def _holds_maps(kind: DataType) -> bool:
    # A semi-structured value (parsed JSON) is hashed as little as a map.
    if isinstance(kind, (MapType, VariantType)):
        return True
    if isinstance(kind, ArrayType):
        return _holds_maps(kind.elementType)
    return isinstance(kind, StructType) and any(_holds_maps(field.dataType) for field in kind.fields)


def _refuse_map_columns(frame: SparkDataFrame) -> None:
    """A dataset hashes and groups its rows, and Spark does neither over maps (two equal maps may hash
    apart): a column holding maps is refused before any work, naming it, instead of Spark's analysis error."""
    held = [field.name for field in frame.schema.fields if _holds_maps(field.dataType)]
    if held:
        raise DatasetError(
            f"The columns {', '.join(repr(name) for name in held)} hold maps (or parsed JSON values), which a Spark "
            "dataset can neither hash nor group: turn each into columns of its own (or its text, with to_json) or "
            "leave it out.")


def _frame_target(frame: SparkDataFrame, reading: FrameReading) -> str:
    """The label column of one frame: ``target_feature`` when given, else the frame's last column."""
    target_feature = reading.target_feature
    if not target_feature:
        reading.announce_last_column_target(frame.columns[-1])
        return frame.columns[-1]
    if target_feature not in frame.columns:
        raise DatasetError(absent_column_text("Target feature", target_feature, frame.columns))
    return target_feature


def _check_prediction(prediction: Optional[str], label: Optional[str]) -> None:
    if prediction is not None and prediction == label:
        raise DatasetError(SAME_PREDICTION_AND_LABEL)


def _split_parts(builder: "SimpleSparkDatasetBuilder") -> None:
    """The random split of the feature data into the three parts, when splits are set."""
    if builder.splits and builder.feature_data is not None:
        parts = builder.feature_data.randomSplit(list(builder.splits), builder.random_seed)
        builder.training_data, builder.validation_data, builder.test_data = parts


def _check_not_empty(builder: "SimpleSparkDatasetBuilder") -> None:
    # The rows the reading pass counted, while the builder holds the frames it counted them of: parts
    # cut from a frame of rows, or given beside each other, hold rows between them.
    counted_frames, rows = getattr(builder, "_counted_rows", ((), 0))
    if len(counted_frames) == 1:
        # One frame's rows are the parts' only once the splits cut it.
        held = (builder.feature_data,) if builder.splits else ()
    else:
        held = (builder.training_data, builder.validation_data, builder.test_data)
    if rows and len(counted_frames) == len(held) and all(a is b for a, b in zip(counted_frames, held)):
        return
    for part in (builder.training_data, builder.validation_data, builder.test_data):
        if part is not None and part.count() > 0:
            return
    raise DatasetError(nothing_to_build(builder.feature_data is not None and not builder.splits))


def _target_categories(frame: SparkDataFrame, target: str, cat_features: Optional[List[str]],
                       facts: Optional["_FrameFacts"] = None) -> Tuple[Optional[List[str]], List[str]]:
    """(the caller's categorical list copied without the target, or None; the target's categorical guess).
    ``facts`` holds the counts the guess takes where the reading pass counted them."""
    if cat_features is not None:
        cat_features = list(cat_features)
        if target in cat_features:
            cat_features.remove(target)
            return cat_features, [target]
    known = None if facts is None else facts.target_guess(frame, target)
    if known is not None:
        return cat_features, known
    guessed = spark_guess_cont_cat_col(frame.select(column(target)))[0]
    if not guessed and _integer_label_set(frame, target):
        guessed = [target]
    return cat_features, guessed


def _integer_label_set(frame: SparkDataFrame, target: str) -> bool:
    """Whether a target of integers holds few enough distinct values to be a set of class labels: an
    integral column, or floats that are whole numbers apart from missing values (integers that came
    from pandas as floats for their missing values), as on pandas."""
    type_name = frame.schema[target].dataType.typeName()
    if type_name in _INTEGRAL_TYPES:
        counts = frame.agg(F.count_distinct(column(target)), F.count(F.lit(1))).first()
        return is_integer_label_set(counts[0], counts[1])
    if type_name not in spark_float_types:
        return False
    return _float_label_set(*frame.agg(*_float_label_measures(present(frame, target))).first())


def _float_label_measures(values) -> List:
    # The remainder of an infinity is NaN, which Spark takes for unequal to 0: no whole number.
    fractional = F.sum((values % F.lit(1.0) != F.lit(0.0)).cast("long"))
    return [F.count_distinct(values), F.count(F.lit(1)), F.count(values), fractional]


def _float_label_set(distinct: int, rows: int, present_count: int, fractions: Optional[int]) -> bool:
    return present_count < rows and not fractions and is_integer_label_set(distinct, rows)


def _categorical(
    frame: SparkDataFrame, cat_features, cont_features, id_features, date_features, *not_features: Optional[str],
    facts: Optional["_FrameFacts"] = None,
) -> List[str]:
    """The categorical list handed to the builder: the caller's, or every column outside the
    continuous list, or the guess over the frame; never the target or the prediction."""
    if cat_features is None:
        if cont_features is None:
            cat_features = spark_guess_cont_cat_col(frame)[0] if facts is None else facts.features_guess(frame)
        else:
            cat_features = [name for name in frame.columns if name not in cont_features]
        cat_features = _without(cat_features, *not_features)
    for role in (id_features, date_features):
        if role is not None:
            cat_features = sorted(set(cat_features) - set(role))
    return cat_features


def _with_prediction_role(frame: SparkDataFrame, cat_features: List[str], cont_features: Optional[List[str]],
                          prediction: Optional[str]) -> List[str]:
    """The categorical list with a prediction column of text or flags in it (a classifier's labels, which
    have no numbers to bin); a numeric prediction keeps the continuous role unless the caller lists it."""
    if prediction is None or prediction in (cont_features or []) or prediction in cat_features:
        return cat_features
    if column_type_name(frame, prediction) in ("string", "boolean"):
        return [*cat_features, prediction]
    return cat_features


_WHOLE_NUMBER = r"^\s*[+-]?[0-9]+\s*$"
# Text that Spark reads as a double holds a digit or spells an infinity or NaN. Spark learns that other
# text is no number by raising inside the cast, a thousand times the cost of a match: such text is never
# cast, which gives the same nulls without the exceptions.
_MAYBE_DOUBLE = r"(?i)[0-9]|inf|nan"
# The most text columns whose distinct values the reading pass counts in case they hold whole numbers.
_SPECULATED_TEXTS = 4


class _FrameFacts:
    """What one aggregation over a frame as the caller gave it tells the builder: the type each text
    column of numbers takes (whole numbers without a missing entry as 64-bit integers, the others as
    doubles, as the pandas builders read them; decimal columns are doubles), the frame's rows, and the
    counts the guesses of the roles take (distinct values of the integral columns and of the target,
    text of whole numbers counted as the integers it turns into). A guess this pass did not count for
    is counted apart."""

    def __init__(self, types: Dict[str, str], rows: int, distinct: Dict[str, Tuple[str, int, Optional[int]]],
                 float_label: Optional[Tuple[str, Tuple]]):
        self.types, self.rows, self._distinct, self._float_label = types, rows, distinct, float_label

    def _as_counted(self, name: str) -> str:
        """How the column is read once converted: "raw" where it keeps its type, else its new type."""
        return self.types.get(name, "raw")

    def _distinct_of(self, name: str) -> Optional[Tuple[int, Optional[int]]]:
        found = self._distinct.get(name)
        if found is None or found[0] != self._as_counted(name):
            return None
        return found[1], found[2]

    def target_guess(self, frame: SparkDataFrame, target: str) -> Optional[List[str]]:
        """The target's categorical guess (``frame`` holds the converted columns), or None where this
        pass did not count what it takes."""
        type_name = column_type_name(frame, target)
        if type_name in _INTEGRAL_TYPES:
            counted = self._distinct_of(target)
            if counted is None:
                return None
            distinct, any_missing = counted
            if integral_categorical(type_name, distinct, any_missing, self.rows):
                return [target]
            return [target] if is_integer_label_set(distinct, self.rows) else []
        if type_name in spark_float_types:
            if self._float_label is None or self._float_label[0] != self._as_counted(target):
                return None
            return [target] if _float_label_set(*self._float_label[1]) else []
        # Text, flags and other kinds that are no numbers are categories.
        return [] if type_name in spark_numeric_types else [target]

    def features_guess(self, frame: SparkDataFrame) -> List[str]:
        """``guess_cont_cat_col(frame)[0]`` of the converted ``frame``, from the counts of this pass."""
        counted = [field.name for field in frame.schema.fields if field.dataType.typeName() in _INTEGRAL_TYPES]
        distinct = {name: self._distinct_of(name) for name in counted}
        if any(found is None for found in distinct.values()):
            return spark_guess_cont_cat_col(frame)[0]
        categorical = {field.name for field in frame.schema.fields
                       if field.dataType.typeName() not in spark_numeric_types}
        types = {field.name: field.dataType.typeName() for field in frame.schema.fields}
        categorical |= {name for name in counted if integral_categorical(types[name], *distinct[name], self.rows)}
        return sorted(categorical)


def _read_frame(frame: SparkDataFrame, reading: FrameReading, target: Optional[str]) -> _FrameFacts:
    """The facts of ``frame`` (as the caller gave it) the builder needs, from one aggregation job: the
    text columns whose every entry reads as a number (blank entries as missing ones; date columns about
    to be parsed stay text), the rows, and the distinct values the role guesses count."""
    parsed_dates = set(reading.date_features or []) if reading.convert_date_cols else set()
    # A column without a name is refused when the dataset is built; it is not read before.
    named = [field for field in frame.schema.fields if field.name]
    types = {field.name: "double" for field in named if isinstance(field.dataType, DecimalType)}
    durations = [field for field in named if isinstance(field.dataType, DayTimeIntervalType)]
    types.update({field.name: "long" for field in durations})
    texts = [field.name for field in named
             if field.dataType.typeName() == "string" and field.name not in parsed_dates]
    guess_target = target is not None and (reading.cat_features is None or target not in reading.cat_features)
    guess_features = reading.cat_features is None and reading.cont_features is None
    # Each column the guesses count, as it is read after the conversion: its own values, or text of whole
    # numbers as the integers it becomes (counted in case it does).
    filled = {name: F.when(F.trim(column(name)) != F.lit(""), column(name)) for name in texts}
    integral = [("raw", field.name, column(field.name)) for field in frame.schema.fields
                if field.dataType.typeName() in _INTEGRAL_TYPES]
    # A distinct count widens every row of the pass by one copy, so text is counted in case it turns into
    # integers only where it is little of the frame; otherwise the columns that do are counted apart.
    integral += [("long", field.name, _nanoseconds(field.dataType, column(field.name))) for field in durations]
    speculated = texts if len(texts) <= _SPECULATED_TEXTS else [name for name in texts if name == target]
    integral += [("long", name, _text_as(filled[name], "long")) for name in speculated]
    counted = [item for item in integral if guess_features or (guess_target and item[1] == target)]
    float_label = None
    if guess_target and column_type_name(frame, target) in spark_float_types:
        float_label = ("raw", present(frame, target))
    elif guess_target and target in filled:
        values = _text_as(filled[target], "double")
        float_label = ("double", F.when(F.isnan(values), F.lit(None)).otherwise(values))
    aggregates = [F.count(F.lit(1))]
    for name in texts:
        as_double = _text_as(filled[name], "double")
        # Whole numbers matter only for a column whose every entry reads as a number: entries that do
        # not are left out of that count, which spares text of words a second pattern per row.
        not_whole = _text_as(filled[name], "long").isNull()
        aggregates += [F.count(filled[name]) - F.count(as_double),
                       F.count(F.lit(1)) - F.count(filled[name]),
                       F.sum(F.when(as_double.isNotNull(), not_whole.cast("long")))]
    for _, _, values in counted:
        aggregates += [F.count_distinct(values), F.max(values.isNull().cast("int"))]
    if float_label is not None:
        aggregates += _float_label_measures(float_label[1])
    row = frame.agg(*aggregates).first()
    rows, position = row[0], 1
    for name in texts:
        unread, missing, not_whole = row[position: position + 3]
        position += 3
        if unread == 0:
            types[name] = "long" if missing == 0 and not not_whole else "double"
    distinct = {}
    for kind, name, _ in counted:
        distinct[name] = (kind, row[position], row[position + 1])
        position += 2
    measured = None if float_label is None else (float_label[0], tuple(row[position: position + 4]))
    return _FrameFacts(types, rows, distinct, measured)


def _text_as(values, kind: str):
    """``values.try_cast(kind)`` of text, where only text that can read as such a number is cast: a
    whole number for "long" (the only text the pass reads as integers), anything ``_MAYBE_DOUBLE`` finds
    for "double"."""
    return F.when(values.rlike(_WHOLE_NUMBER if kind == "long" else _MAYBE_DOUBLE), values).try_cast(kind)


def _nanoseconds(kind: DayTimeIntervalType, values):
    """A duration as its nanoseconds, the number pandas reads the same column as (a duration too long
    for them, past 292 years, is missing, as pandas holds none)."""
    return (values.cast("decimal(38,6)") * F.lit(_NANOSECONDS_IN[kind.endField])).try_cast("long")


def _as_number(frame: SparkDataFrame, name: str, kind: str):
    values = column(name)
    if isinstance(frame.schema[name].dataType, DayTimeIntervalType):
        return _nanoseconds(frame.schema[name].dataType, values)
    if isinstance(frame.schema[name].dataType, DecimalType):
        return values.cast(kind)  # every decimal has a nearest double
    return F.when(F.trim(values) != F.lit(""), values).try_cast(kind)


def _as_numbers(frame: SparkDataFrame, types: Dict[str, str]) -> SparkDataFrame:
    return frame.withColumns({name: _as_number(frame, name, kind) for name, kind in types.items()}) if types else frame


def _refuse_empty_given_part(frames: Sequence[Optional[SparkDataFrame]]) -> None:
    """A part given without rows beside parts with rows would pass here and fail in the first scan that reads
    it; with no rows anywhere, the build refuses the whole."""
    given = sum(frame is not None for frame in frames)
    if given < 2:
        return  # a lone part without rows is the build's own refusal
    empty = [part_name for part_name, frame in zip(_PARTS, frames) if frame is not None and frame.isEmpty()]
    if empty and len(empty) < given:
        raise DatasetError(f"The {empty[0]} dataframe has no rows: pass None for a part the dataset lacks.")


def _refuse_no_rows(rows: int, given: Sequence[str]) -> None:
    # Frames of columns alone were given: the build's own refusal would say that no data was.
    if rows == 0:
        verb = "holds" if len(given) == 1 else "hold"
        raise DatasetError(f"No feature data provided. {' and '.join(given).capitalize()} {verb} columns but no rows: "
                           "build the dataset from frames that hold the data's rows.")


def _require_spark_frame(frame, part_name: str) -> None:
    # Any other object fails further on with an error about a Spark attribute it lacks.
    if not isinstance(frame, SparkDataFrame):
        raise DatasetError(
            f"The {part_name} frame must be a Spark DataFrame, not {type(frame).__name__}: pass "
            "spark.createDataFrame(frame), or build a pandas dataset with the pandas builders."
        )


def _check_split_columns(training, validation, testing) -> None:
    """Every given frame has distinct column names, and the same names as the training frame."""
    feature_columns: List[str] = []
    for part_name, frame in zip(_PARTS, (training, validation, testing)):
        if frame is None:
            continue
        if len(set(frame.columns)) < len(frame.columns):
            raise DatasetError(f"Duplicate columns in {part_name} dataframe. {repeated_columns(frame.columns)}")
        if part_name == "training":
            feature_columns = list(frame.columns)
        elif feature_columns:
            mismatch = mismatched_columns_text(part_name, frame.columns, feature_columns)
            if mismatch is not None:
                raise DatasetError(mismatch)


def _unlike_types(training: SparkDataFrame, frame: SparkDataFrame) -> List[Tuple[str, DataType, DataType]]:
    """(name, training type, part type) of the columns whose types differ, in the training order."""
    types = {field.name: field.dataType for field in frame.schema.fields}
    return [(field.name, field.dataType, types[field.name]) for field in training.schema.fields
            if types[field.name] != field.dataType]


def _unlike_types_error(part_name: str, name: str, held: DataType, other: DataType) -> DatasetError:
    return DatasetError(f"Column {name!r} is {held.simpleString()} in the training dataframe but "
                        f"{other.simpleString()} in the {part_name} dataframe: cast it to one type in every part.")


def _unioned(training: SparkDataFrame, validation: SparkDataFrame, testing: SparkDataFrame) -> SparkDataFrame:
    """The rows of the three parts, whose columns are in the same order, in one frame.

    A column of text in one part and of another type in another is refused: Spark's union would make
    the other values text without ANSI semantics, and the text numbers (failing on the first word)
    with them. A column of types Spark has no common type for is refused naming it too."""
    parts = (("validation", validation), ("testing", testing))
    for part_name, frame in parts:
        for name, held, other in _unlike_types(training, frame):
            if StringType() in (held, other):
                raise _unlike_types_error(part_name, name, held, other)
    try:
        return training.union(validation).union(testing)
    except AnalysisException:
        for part_name, frame in parts:
            for name, held, other in _unlike_types(training, frame):
                try:
                    training.select(column(name)).union(frame.select(column(name)))
                except AnalysisException:
                    raise _unlike_types_error(part_name, name, held, other) from None
        raise


class SimpleSparkDatasetBuilder(DatasetBuilderCore):
    """Builds a Spark dataset: training, validation and testing parts of one table as Spark frames,
    with the label, the predictions and the columns' roles.

    ``datasets`` (frames already split) and ``dataset`` (one frame, cut at random) return the dataset;
    the ``from_*`` class methods return a builder to adjust before ``build()``.
    """

    role_error = DatasetError
    # Each name once, in the order given: a set's order would change from one process to the next.
    _categorical_names = staticmethod(lambda names: list(dict.fromkeys(names)))

    # Parameters taken from the shared groups keep the groups' annotations as text, so that every back end
    # shows them alike.
    def add_train_test_valid_splits(
        self,
        train_valid_test_splits: "Sequence[float]" = FrameReading.train_valid_test_splits,
        random_seed: "int" = FrameReading.random_seed,
    ):
        shares = train_valid_test_splits
        split_sum = sum(shares)
        if split_sum != 1.0:
            self.splits = tuple(value / split_sum for value in shares) if shares else ()
        else:
            self.splits = shares
        self.random_seed = random_seed
        return self

    def _dataset_arguments(self) -> dict:
        _split_parts(self)
        _check_not_empty(self)
        schema = next(part for part in (self.training_data, self.validation_data, self.test_data) if part is not None)
        refuse_text_continuous(self.continuous_features,
                               lambda name: "text" if name in schema.columns and column_type_name(schema, name) == "string"
                               else None,
                               DatasetError, self.listed_continuous)
        # Spark's own columns are text; names set on the builder are checked as the pandas builders check them.
        check_column_labels(self._named_columns(), DatasetError)
        return dict(
            training_data=self.training_data,
            validation_data=self.validation_data,
            testing_data=self.test_data,
            **self._layout(),
        )

    def build(self) -> SimpleDataset:
        """The Spark dataset of the parts, columns and roles the builder holds."""
        return SimpleSparkDataset(**self._dataset_arguments())

    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: SparkDataFrame,
        splits: "Sequence[float]" = FrameReading.train_valid_test_splits,
        target_feature: "Optional[str]" = FrameReading.target_feature,
        prediction_feature: "Optional[str]" = FrameReading.prediction_feature,
        cat_features: "Optional[List[str]]" = FrameReading.cat_features,
        cont_features: "Optional[List[str]]" = FrameReading.cont_features,
        id_features: "Optional[List[str]]" = FrameReading.id_features,
        date_features: "Optional[List[str]]" = FrameReading.date_features,
        dataset_name: "Optional[str]" = FrameReading.dataset_name,
        convert_date_cols: "bool" = FrameReading.convert_date_cols,
        datetime_format: "str" = FrameReading.datetime_format,
        random_seed: "int" = FrameReading.random_seed,
    ):
        """A builder holding one Spark frame ``spark_df`` cut at random into training, validation and testing
        rows by the three shares ``splits`` (``random_seed`` fixes the cut).

        ``target_feature`` names the label column (by default the last column) and ``prediction_feature``
        the model's prediction column; every other column is a feature. ``cat_features``, ``cont_features``,
        ``id_features`` and ``date_features`` list columns by role; with neither a categorical nor a
        continuous list the categorical features are guessed from the values, and with one of them the other
        features take the other role. With ``convert_date_cols`` the date columns are parsed as timestamps,
        with ``datetime_format`` when it is not empty. ``dataset_name`` names the dataset. Call ``build()``
        on the result.
        """
        return cls._from_frame(spark_df, FrameReading.of_arguments(locals(), train_valid_test_splits=splits))

    @classmethod
    def _from_frame(cls, spark_df: SparkDataFrame, reading: FrameReading):
        """The body of ``from_spark_dataframe``; a bias builder adds its protected column as ``protection``."""
        _require_spark_frame(spark_df, "given")
        _refuse_case_twins(spark_df)
        _refuse_map_columns(spark_df)
        target = _frame_target(spark_df, reading)
        facts = _read_frame(spark_df, reading, target)
        _refuse_no_rows(facts.rows, ["the given dataframe"])
        spark_df = _as_numbers(spark_df, facts.types)
        builder, target_types = cls._with_roles(spark_df, target, reading, facts)
        spark_df = cls._dated(spark_df, reading)
        builder.add_feature_data(spark_df)
        builder._counted_rows = ((spark_df,), facts.rows)
        builder.add_train_test_valid_splits(reading.train_valid_test_splits, reading.random_seed)
        return builder._finish(reading.prediction_feature, target_types, reading.dataset_name)

    @classmethod
    def _with_roles(
        cls, frame: SparkDataFrame, target: str, reading: FrameReading, facts: Optional[_FrameFacts] = None
    ) -> Tuple["SimpleSparkDatasetBuilder", List[str]]:
        """A new builder holding the feature names, target and column roles of ``frame`` (the data is
        the caller's to add), and the target's categorical guess; ``facts`` are those the reading pass
        found of the frame before its text of numbers was converted."""
        prediction_feature = reading.prediction_feature
        cat_features, target_types = _target_categories(frame, target, reading.cat_features, facts)
        refuse_absent_role_names(cat_features, reading.cont_features, _without(frame.columns, target), frame.columns,
                                 DatasetError)
        refuse_doubled_role_names(cat_features, reading.cont_features, DatasetError)
        reading.announce_target_among_continuous(target)
        cat_features = _categorical(
            frame, cat_features, reading.cont_features, reading.id_features, reading.date_features, target,
            prediction_feature, facts=facts,
        )
        cat_features = _with_prediction_role(frame, cat_features, reading.cont_features, prediction_feature)
        builder = (
            cls()
            .add_feature_names(_feature_names(frame, target, prediction_feature))
            .add_target_name(target)
            .add_id_features(reading.id_features or [])
            .add_date_features(reading.date_features or [])
            .add_categorical_features(cat_features)
            ._listing_continuous(reading.cont_features)
        )
        return builder, target_types

    @classmethod
    def _dated(cls, frame: SparkDataFrame, reading: FrameReading) -> SparkDataFrame:
        if reading.date_features is not None and reading.convert_date_cols:
            return cls.convert_date_columns(
                frame, reading.date_features, reading.convert_date_cols, reading.datetime_format
            )
        return frame

    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[SparkDataFrame] = None,
        validation: Optional[SparkDataFrame] = None,
        testing: Optional[SparkDataFrame] = None,
        target_feature: "Optional[str]" = FrameReading.target_feature,
        prediction_feature: "Optional[str]" = FrameReading.prediction_feature,
        cat_features: "Optional[List[str]]" = FrameReading.cat_features,
        cont_features: "Optional[List[str]]" = FrameReading.cont_features,
        id_features: "Optional[List[str]]" = FrameReading.id_features,
        date_features: "Optional[List[str]]" = FrameReading.date_features,
        convert_date_cols: "bool" = FrameReading.convert_date_cols,
        datetime_format: "str" = FrameReading.datetime_format,
        dataset_name: "Optional[str]" = FrameReading.dataset_name,
    ):
        """A builder holding Spark frames already split into ``training``, ``validation`` and ``testing`` rows
        (any may be None, not all; the given frames have the same columns).

        ``target_feature`` names the label column (by default the last column) and ``prediction_feature``
        the model's prediction column. ``cat_features``, ``cont_features``, ``id_features`` and
        ``date_features`` list columns by role; with neither a categorical nor a continuous list the
        categorical features are guessed from the values, and with one of them the other features take the
        other role. With ``convert_date_cols`` the date columns are parsed as timestamps, with
        ``datetime_format`` when it is not empty. ``dataset_name`` names the dataset. Call ``build()`` on
        the result.
        """
        return cls._from_split_frames((training, validation, testing), FrameReading.of_arguments(locals()))

    @classmethod
    def _from_split_frames(cls, frames: Sequence[Optional[SparkDataFrame]], reading: FrameReading):
        """The body of ``from_split_spark_dataframes``; a bias builder adds its protected column as ``protection``."""
        training, validation, testing = frames
        for part_name, frame in zip(_PARTS, frames):
            if frame is not None:
                _require_spark_frame(frame, part_name)
        _check_split_columns(training, validation, testing)
        given = [frame for frame in (training, validation, testing) if frame is not None]
        if not given:
            raise DatasetError(NOTHING_TO_BUILD)
        _refuse_case_twins(given[0])
        for frame in given:
            _refuse_map_columns(frame)
        _refuse_empty_given_part(frames)
        # A missing part is the first given part's rows limited to none: an empty relation to the planner.
        # A frame made from an empty local list has partitions of its own, which the dataset's coalesce
        # groups with the given part's, which can leave all the given part's rows to one task.
        training, validation, testing = (
            frame if frame is not None else given[0].limit(0) for frame in (training, validation, testing)
        )
        # Matched by name: the parts may list the same columns in different orders.
        validation, testing = (frame.select(*[column(name) for name in training.columns]) for frame in (validation, testing))
        spark_df = _unioned(training, validation, testing)
        target_feature = reading.target_feature
        if target_feature is None:
            target = str(training.columns[-1])
            reading.announce_last_column_target(target)
        elif target_feature not in training.columns:
            raise DatasetError(absent_column_text("Target feature", target_feature, training.columns))
        else:
            target = target_feature
        facts = _read_frame(spark_df, reading, target)
        _refuse_no_rows(facts.rows, [f"the {part_name} dataframe" for part_name, frame in zip(_PARTS, frames)
                                     if frame is not None])
        training, validation, testing, spark_df = (_as_numbers(frame, facts.types)
                                                   for frame in (training, validation, testing, spark_df))
        builder, target_types = cls._with_roles(spark_df, target, reading, facts)
        training, validation, testing = (cls._dated(frame, reading) for frame in (training, validation, testing))
        (
            builder.add_prediction_name(reading.prediction_feature)
            .add_feature_training_data(training)
            .add_feature_validation_data(validation)
            .add_feature_test_data(testing)
        )
        builder._counted_rows = ((training, validation, testing), facts.rows)
        return builder._finish(reading.prediction_feature, target_types, reading.dataset_name)

    @staticmethod
    def convert_date_columns(
        df: SparkDataFrame, date_features: Optional[List[str]], convert_date_cols: bool = False, datetime_format: str = ""
    ) -> SparkDataFrame:
        result = df
        if not convert_date_cols:
            return result
        for name in df.columns:
            if name in (date_features or []):
                values = spark_to_timestamp(column(name)) if datetime_format == "" else spark_to_timestamp(column(name), datetime_format)
                result = result.withColumn(name, values)
        return result

    @classmethod
    @use_config_for_missing_args
    def dataset(
        cls,
        features: SparkDataFrame,
        target: Optional[SparkDataFrame] = None,
        label: "Optional[str]" = DatasetOptions.label,
        prediction: "Optional[str]" = DatasetOptions.prediction,
        cat_col: "Optional[List[str]]" = DatasetOptions.cat_col,
        cont_col: "Optional[List[str]]" = DatasetOptions.cont_col,
        id_col: "Optional[List[str]]" = DatasetOptions.id_col,
        date_col: "Optional[List[str]]" = DatasetOptions.date_col,
        train_valid_test_splits: "Sequence[float]" = DatasetOptions.train_valid_test_splits,
        random_seed: "int" = DatasetOptions.random_seed,
        convert_date_cols: "bool" = DatasetOptions.convert_date_cols,
        datetime_format: "str" = DatasetOptions.datetime_format,
        name: "Optional[str]" = DatasetOptions.name,
        register_creation: "bool" = DatasetOptions.register_creation,
    ) -> SimpleDataset:
        """A Spark dataset of one frame, cut at random into training, validation and testing rows.

        ``features`` holds the feature columns and the label column ``label`` (a Spark frame carries its
        label: ``target`` must be None); ``train_valid_test_splits`` gives the three shares and
        ``random_seed`` fixes the cut. ``prediction`` names a column of the model's predictions;
        ``cat_col``, ``cont_col``, ``id_col`` and ``date_col`` list columns by role (with neither a
        categorical nor a continuous list the categorical features are guessed from the values; with one of
        them the other features take the other role); with ``convert_date_cols`` the date columns are
        parsed, with ``datetime_format`` when not empty. ``name`` names the dataset. ``register_creation``
        raises the dataset-created event for the new dataset. Arguments left out are read from the loaded
        configuration's section of this operation.
        """
        return SimpleSparkDatasetBuilder._frame_dataset(features, target, DatasetOptions.of_arguments(locals()))

    @classmethod
    @use_config_section_for_missing_args(section_name="dataset")
    def datasets(
        cls,
        training_features: Optional[SparkDataFrame] = None, training_target: Optional[SparkDataFrame] = None,
        validation_features: Optional[SparkDataFrame] = None, validation_target: Optional[SparkDataFrame] = None,
        testing_features: Optional[SparkDataFrame] = None, testing_target: Optional[SparkDataFrame] = None,
        label: "Optional[str]" = DatasetOptions.label,
        prediction: "Optional[str]" = DatasetOptions.prediction,
        cat_col: "Optional[List[str]]" = DatasetOptions.cat_col,
        cont_col: "Optional[List[str]]" = DatasetOptions.cont_col,
        id_col: "Optional[List[str]]" = DatasetOptions.id_col,
        date_col: "Optional[List[str]]" = DatasetOptions.date_col,
        convert_date_cols: "bool" = DatasetOptions.convert_date_cols,
        datetime_format: "str" = DatasetOptions.datetime_format,
        name: "Optional[str]" = DatasetOptions.name,
        register_creation: "bool" = DatasetOptions.register_creation,
    ) -> SimpleDataset:
        """A Spark dataset of frames already split into training, validation and testing rows.

        ``training_features``, ``validation_features`` and ``testing_features`` (any may be None, not all)
        hold the feature columns and the label column ``label``; the ``*_target`` arguments must be None,
        since a Spark frame carries its label. ``prediction`` names a column of the model's predictions;
        ``cat_col``, ``cont_col``, ``id_col`` and ``date_col`` list columns by role (with neither a
        categorical nor a continuous list the categorical features are guessed from the values; with one of
        them the other features take the other role); with ``convert_date_cols`` the date columns are
        parsed, with ``datetime_format`` when not empty. ``name`` names the dataset. ``register_creation``
        raises the dataset-created event for the new dataset. Arguments left out are read from the loaded
        configuration's "dataset" section.
        """
        return SimpleSparkDatasetBuilder._split_dataset(
            (training_features, validation_features, testing_features),
            (training_target, validation_target, testing_target),
            DatasetOptions.of_arguments(locals()),
        )

    # The bodies of ``dataset`` and ``datasets``, shared with the bias builder, whose fairness settings
    # ``_protected_keywords`` turns into its constructors' protected column.

    @classmethod
    def _frame_dataset(cls, features, target, options: DatasetOptions):
        _check_prediction(options.prediction, options.label)
        if target is not None:
            raise ValueError("For a spark dataset the target should be in the same dataframe as the features")
        builder = cls._from_frame(features, options.frame_reading(), **cls._protected_keywords(options))
        return announced(builder.build(), options.register_creation)

    @classmethod
    def _split_dataset(cls, features: Sequence[Optional[SparkDataFrame]], targets: Sequence[Optional[SparkDataFrame]],
                       options: DatasetOptions):
        for part_name, target in zip(_PARTS, targets):
            if target is not None:
                raise ValueError(f"For a spark dataset the {part_name} target should be in the same dataframe as the features")
        _check_prediction(options.prediction, options.label)
        protected = cls._protected_keywords(options)
        builder = cls._from_split_frames(features, options.frame_reading(), **protected)
        return announced(builder.build(), options.register_creation)


def announced(dataset, register_creation: bool):
    """The dataset, after raising the dataset-created event for it when asked to."""
    if register_creation:
        handle_event(Events.DATASET_CREATED, dataset)
    return dataset
