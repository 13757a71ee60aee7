"""What the pandas and Spark dataset builders share: the fields a builder holds and their setters, the
feature-role lists (the last role setter called wins, and the categorical and continuous setters give
every other feature without a role the opposite role), the last steps of every frame constructor, and
the protected column of the bias builders. A back end states what an empty part is and how it reads
frames."""

from __future__ import annotations

import dataclasses
import functools
import inspect
import sys
import warnings
from typing import Any, Callable, ClassVar, Iterable, List, Mapping, Optional, Sequence, Type, TypeVar

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.config import use_config_section_for_missing_args

from ovix_vantrel.core.datasets.utils import ensure_mutual_exclusion


_G = TypeVar("_G", bound="_Group")

NOTHING_TO_BUILD = "No training, test or validation data provided."


def nothing_to_build(whole_data_given: bool) -> str:
    """Why ``build()`` has no part to build from; whole data given without fractions is named with the
    call that would cut it, since the data is there and only that call is missing."""
    if not whole_data_given:
        return NOTHING_TO_BUILD
    return (
        f"{NOTHING_TO_BUILD} add_feature_data gave the whole data, but nothing cuts it into parts: call "
        "add_train_test_valid_splits() (for example with (0.6, 0.2, 0.2)) before build(), or give the parts "
        "with add_feature_training_data, add_feature_validation_data and add_feature_test_data."
    )


def last_column_taken_as_target(column: Any, parameter: str) -> None:
    """Say which column became the target when the caller named none: taking the last one is the rule,
    and a frame whose last column is a feature would otherwise be tested against that feature."""
    warnings.warn(
        f"No {parameter} was named, so the last column {column!r} is taken as the target; name the target "
        f"column with {parameter}= to choose another, or to silence this warning.",
        UserWarning,
        stacklevel=_caller_level(),
    )


def target_taken_from_continuous(target: Any, parameter: str) -> None:
    """Say that the target listed among the continuous features is no feature: a target is never one,
    and the caller who listed it may have meant it to be tested as one."""
    warnings.warn(
        f"The target {target!r} is also listed in {parameter}; a target is never a feature, so it is left out "
        f"of the continuous features and its kind is judged from its values. Remove it from {parameter} to "
        "silence this warning.",
        UserWarning,
        stacklevel=_caller_level(),
    )


def _caller_level() -> int:
    """The stack level of the first frame outside this package, where the builder was called: the
    warning names the caller's line, however many of the builders' own calls lie between."""
    package = __name__.split(".")[0]
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__", "").split(".")[0] == package:
        frame, level = frame.f_back, level + 1
    return level


def _one_name_refused(value: Any, parameter: str) -> Optional[str]:
    # A column label is one hashable value; a list of one name is the usual slip.
    try:
        hash(value)
    except TypeError:
        pass
    else:
        if not isinstance(value, (tuple, frozenset)):
            return None
    listed = list(value) if isinstance(value, (list, tuple, set, frozenset)) else None
    if listed is not None and len(listed) == 1:
        return f"{parameter} must be the name of one column, not the list {value!r}: write {parameter}={listed[0]!r}."
    return f"{parameter} must be the name of one column (a dataset has one), not {value!r}."


class _Group:
    """A parameter group the public constructors fill from their own, written-out parameters."""

    # Fields that hold lists of column names: a single text there would be read letter by letter.
    NAME_LISTS: ClassVar[Sequence[str]] = ()
    # Fields that name one column.
    SINGLE_NAMES: ClassVar[Sequence[str]] = ()

    def __post_init__(self) -> None:
        for name in self.NAME_LISTS:
            value = getattr(self, name)
            if isinstance(value, str):
                raise TypeError(f"{name} must be a list of column names, not the text {value!r}: write [{value!r}].")
        for name in self.SINGLE_NAMES:
            value = getattr(self, name)
            refused = None if value is None else _one_name_refused(value, name)
            if refused:
                raise TypeError(refused)

    @classmethod
    def of_arguments(cls: Type[_G], arguments: Mapping[str, Any], **renamed: Any) -> _G:
        """The group of the fields a caller's ``arguments`` name; ``renamed`` gives the fields the caller
        takes under other names. ``arguments`` is the caller's ``locals()`` taken before its body binds a
        name, so that it holds the parameters alone and a field added to a signature needs no other line."""
        names = {field.name for field in dataclasses.fields(cls)}  # type: ignore[arg-type]
        return cls(**{name: value for name, value in arguments.items() if name in names}, **renamed)


@dataclasses.dataclass(frozen=True)
class FrameReading(_Group):
    """What the frame and array constructors of every builder take besides the data: the label and
    prediction columns, the columns of each role, how date columns are parsed, the dataset's name, and
    the shares and seed of a random cut into training, validation and testing rows. Each constructor
    takes the fields it needs, in its own order."""

    NAME_LISTS = ("cat_features", "cont_features", "id_features", "date_features")
    SINGLE_NAMES = ("target_feature", "prediction_feature")

    target_feature: Optional[str] = None
    prediction_feature: Optional[str] = None
    cat_features: Optional[List[str]] = None
    cont_features: Optional[List[str]] = None
    id_features: Optional[List[str]] = None
    date_features: Optional[List[str]] = None
    convert_date_cols: bool = False
    datetime_format: str = ""
    dataset_name: Optional[str] = None
    train_valid_test_splits: Sequence[float] = (0.6, 0.2, 0.2)
    random_seed: int = 2
    # The parameter that names the target, for the warning that the last column was taken as none was
    # named; None where the target was given apart and joined as the last column, which is no guess.
    target_parameter: Optional[str] = "target_feature"
    # The parameter that lists the continuous features, for the warning that names the target in it.
    continuous_parameter: str = "cont_features"

    def announce_last_column_target(self, column: Any) -> None:
        if self.target_parameter is not None:
            last_column_taken_as_target(column, self.target_parameter)

    def announce_target_among_continuous(self, target: Any) -> None:
        if self.cont_features is not None and target in self.cont_features:
            target_taken_from_continuous(target, self.continuous_parameter)


@dataclasses.dataclass(frozen=True)
class ProtectedColumn(_Group):
    """What the bias builders' constructors take besides their plain builder's arguments: the protected
    column (a random 0/1 column is invented without it on pandas) and whether it stays a feature."""

    protected_feature: Optional[str] = None
    retain_protected_feature: bool = False


@dataclasses.dataclass(frozen=True)
class DatasetOptions(_Group):
    """What the ``dataset`` and ``datasets`` factories of every builder take besides the frames; the bias
    factories add the fairness settings and whether the protected column leaves the features."""

    NAME_LISTS = ("cat_col", "cont_col", "id_col", "date_col")
    SINGLE_NAMES = ("label", "prediction")

    label: Optional[str] = None
    prediction: Optional[str] = None
    cat_col: Optional[List[str]] = None
    cont_col: Optional[List[str]] = None
    id_col: Optional[List[str]] = None
    date_col: Optional[List[str]] = None
    train_valid_test_splits: Sequence[float] = (0.8, 0.2, 0.0)
    # The factories cut with the constructors' seed and parse dates as they do.
    random_seed: int = FrameReading.random_seed
    convert_date_cols: bool = FrameReading.convert_date_cols
    datetime_format: str = FrameReading.datetime_format
    name: Optional[str] = None
    bias_params: Optional[BiasParams] = None
    remove_protected_from_features: bool = True
    register_creation: bool = True

    def frame_reading(self) -> FrameReading:
        """The same choices under the constructors' names."""
        return FrameReading(
            target_feature=self.label,
            prediction_feature=self.prediction,
            cat_features=self.cat_col,
            cont_features=self.cont_col,
            id_features=self.id_col,
            date_features=self.date_col,
            convert_date_cols=self.convert_date_cols,
            datetime_format=self.datetime_format,
            dataset_name=self.name,
            train_valid_test_splits=self.train_valid_test_splits,
            random_seed=self.random_seed,
            target_parameter="label",
            continuous_parameter="cont_col",
        )


class FeatureRolesMixin:
    """Role setters over the fields feature_names, categorical_features, continuous_features,
    id_features and date_features; ``role_error`` is the exception a name outside the features raises."""

    role_error: type = ValueError
    # How the categorical setter takes the names: a Spark builder keeps each name once.
    _categorical_names: Callable[[Iterable[Any]], List[Any]] = list
    feature_names: List[Any]
    categorical_features: List[Any]
    continuous_features: List[Any]
    id_features: List[Any]
    date_features: List[Any]
    listed_continuous: Optional[set]

    def _check_feature_names(self, names: Iterable[Any]) -> None:
        missing = set(names) - set(self.feature_names)
        if missing:
            raise self.role_error(f"The features {missing} are not in the set")

    @staticmethod
    def _refill(target: List[Any], names: Iterable[Any]) -> None:
        target.clear()
        target.extend(names)

    def _complement(self, *role_lists: List[Any]) -> List[Any]:
        # In the features' own order: a set's order would change from one process to the next.
        taken = set().union(*(set(names) for names in role_lists))
        return [name for name in dict.fromkeys(self.feature_names) if name not in taken]

    def _assign_role(self, role: List[Any], names: Iterable[Any], others: List[List[Any]], rest: Optional[List[Any]] = None):
        """Give ``names`` the role ``role``; ``rest``, if given, becomes every feature left without a role."""
        self._check_feature_names(names)
        self._refill(role, names)
        ensure_mutual_exclusion(role, others)
        if rest is not None:
            self._refill(rest, self._complement(role, self.id_features, self.date_features))
        return self

    def add_categorical_features(self, categorical_features: Iterable[str]):
        return self._assign_role(
            self.categorical_features,
            self._categorical_names(categorical_features),
            [self.continuous_features, self.id_features, self.date_features],
            rest=self.continuous_features,
        )

    def add_continuous_features(self, continuous_features: Iterable[str]):
        named = list(dict.fromkeys(continuous_features))
        self._assign_role(
            self.continuous_features, named, [self.categorical_features, self.id_features, self.date_features],
            rest=self.categorical_features,
        )
        return self._listing_continuous(named)

    def _listing_continuous(self, names: Optional[Iterable[Any]]):
        """Remember the continuous names the caller listed (None: no list): a feature outside them that
        holds text took the continuous role for being in no list, and its refusal says so."""
        self.listed_continuous = None if names is None else set(names)
        return self

    def add_id_features(self, id_features: Iterable[str]):
        return self._assign_role(
            self.id_features, list(id_features), [self.continuous_features, self.categorical_features, self.date_features]
        )

    def add_date_features(self, date_features: Iterable[str]):
        return self._assign_role(
            self.date_features, list(date_features), [self.continuous_features, self.categorical_features, self.id_features]
        )

    def set_categorical_target(self):
        self.target_categorical = True
        return self

    def set_continuous_target(self):
        self.target_categorical = False
        return self


class DatasetBuilderCore(FeatureRolesMixin):
    """The fields of a builder for every back end, and their setters; ``_empty_part`` is what a part
    the caller has not given holds."""

    def __init__(self) -> None:
        self.reset()

    def _empty_part(self) -> Any:
        return None

    def reset(self):
        self.feature_data = self._empty_part()
        self.name = ""
        self.training_data = self._empty_part()
        self.validation_data = self._empty_part()
        self.test_data = self._empty_part()
        self.feature_names: List[Any] = []
        self.categorical_features: List[Any] = []
        self.continuous_features: List[Any] = []
        self.date_features: List[Any] = []
        self.id_features: List[Any] = []
        self.target_name = ""
        self.prediction_name = None
        self.target_categorical = True
        self.splits: tuple = ()
        self.listed_continuous: Optional[set] = None
        return self

    def add_name(self, dataset_name: str):
        self.name = dataset_name
        return self

    def add_target_name(self, target_name: str):
        self.target_name = target_name
        return self

    def add_prediction_name(self, prediction_name: str):
        self.prediction_name = prediction_name
        return self

    def add_feature_names(self, feature_names: List[str]):
        self.feature_names = feature_names
        return self

    def add_feature_data(self, feature_data: Any):
        self.feature_data = feature_data
        return self

    def add_feature_training_data(self, training_data: Any):
        self.training_data = training_data
        return self

    def add_feature_validation_data(self, validation_data: Any):
        self.validation_data = validation_data
        return self

    def add_feature_test_data(self, test_data: Any):
        self.test_data = test_data
        return self

    def _layout(self) -> dict:
        """The columns and roles a dataset of any back end takes from the builder, by argument name."""
        return dict(
            feature_names=self.feature_names,
            categorical_features=self.categorical_features,
            continuous_features=self.continuous_features,
            id_features=self.id_features,
            date_features=self.date_features,
            target_name=self.target_name,
            prediction_name=self.prediction_name,
            target_categorical=self.target_categorical,
            name=self.name,
        )

    def _named_columns(self) -> List[Any]:
        """The column names set on the builder, which the library must be able to store."""
        return [self.target_name, self.prediction_name, getattr(self, "protected_name", None), *self.feature_names]

    @staticmethod
    def _protected_keywords(options: DatasetOptions) -> dict:
        """What the factories add to a frame constructor's arguments: nothing for a plain builder; a bias
        builder turns its fairness settings into its protected column."""
        return {}

    def _finish(self, prediction_feature: Optional[Any], target_categorical: Any, dataset_name: Optional[str]):
        """The last steps of every frame constructor: the prediction column, the target's kind, the name."""
        if prediction_feature is not None:
            self.add_prediction_name(prediction_feature)
        if not target_categorical:
            self.set_continuous_target()
        if dataset_name is not None:
            self.add_name(dataset_name)
        return self


_BIAS_FIELDS = tuple(field.name for field in dataclasses.fields(BiasParams))


def _explicit_fields_win(config_filled: Callable) -> Callable:
    """Fairness fields passed by the caller override a record taken from the configuration."""
    signature = inspect.signature(config_filled)

    @functools.wraps(config_filled)
    def wrapper(*args: Any, **kwargs: Any) -> BiasParams:
        explicit = signature.bind(*args, **kwargs).arguments
        result = config_filled(*args, **kwargs)
        overrides = {name: explicit[name] for name in _BIAS_FIELDS if name in explicit}
        if "bias_params" in explicit or not overrides:
            return result
        return dataclasses.replace(result, **overrides)

    return wrapper


class ProtectedColumnMixin:
    """The protected column a bias builder holds besides the columns of its plain builder."""

    def reset(self):
        super().reset()  # type: ignore[misc]
        self.protected_name = None
        self.retain_protected_feature = False
        return self

    def add_protected_name(self, protected_name: str):
        self.protected_name = protected_name
        return self

    def set_retain_protected_feature(self, retain_protected_feature: bool):
        self.retain_protected_feature = retain_protected_feature
        return self

    @staticmethod
    def _protected_keywords(options: DatasetOptions) -> dict:
        """The frame constructors' protected column, of the factories' fairness settings."""
        bias_params = options.bias_params
        protection = ProtectedColumn(
            protected_feature=bias_params.protected if bias_params is not None else None,
            retain_protected_feature=not options.remove_protected_from_features,
        )
        return {"protection": protection}

    @classmethod
    @_explicit_fields_win
    @use_config_section_for_missing_args(section_name="dataset")
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected=None,
        privileged=None,
        unprivileged=None,
        positive_outcome_label=None,
        negative_outcome_label=None,
    ) -> BiasParams:
        """The fairness settings: ``bias_params`` itself when given, else a ``BiasParams`` of ``protected``
        (the protected column), ``privileged`` and ``unprivileged`` (its groups: a value or a list) and
        ``positive_outcome_label`` and ``negative_outcome_label``. Fields left out are read from the
        loaded configuration's "dataset" section; fields passed here override a record taken from there.
        """
        if bias_params is not None:
            return bias_params
        return BiasParams(
            protected=protected,
            privileged=privileged,
            unprivileged=unprivileged,
            positive_outcome_label=positive_outcome_label,
            negative_outcome_label=negative_outcome_label,
        )
