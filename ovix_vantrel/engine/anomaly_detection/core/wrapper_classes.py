"""Association-rule mining of one table into data-pattern tests.

NiaARM states rule mining as an optimisation problem and a NiaPy algorithm solves it; the mined
set is then cut down to a handful of rules that ``RuleInterpreter`` turns into tests.
"""

from __future__ import annotations

import copy
import inspect
import logging
import time
import warnings
from typing import Any, ClassVar, Dict, List, Optional, Union

import numpy as np
import pandas as pd
from niaarm import Dataset, Feature, NiaARM, Rule
from niapy.algorithms.basic import (
    AgingNpDifferentialEvolution,
    ArtificialBeeColonyAlgorithm,
    BacterialForagingOptimization,
    BareBonesFireworksAlgorithm,
    BatAlgorithm,
    BeesAlgorithm,
    CamelAlgorithm,
    CatSwarmOptimization,
    CenterParticleSwarmOptimization,
    ClonalSelectionAlgorithm,
    ComprehensiveLearningParticleSwarmOptimizer,
    CoralReefsOptimization,
    CuckooSearch,
    DifferentialEvolution,
    DynamicFireworksAlgorithm,
    DynamicFireworksAlgorithmGauss,
    DynNpDifferentialEvolution,
    DynNpMultiStrategyDifferentialEvolution,
    EnhancedFireworksAlgorithm,
    EvolutionStrategy1p1,
    EvolutionStrategyML,
    EvolutionStrategyMp1,
    EvolutionStrategyMpL,
    FireflyAlgorithm,
    FireworksAlgorithm,
    FishSchoolSearch,
    FlowerPollinationAlgorithm,
    ForestOptimizationAlgorithm,
    GeneticAlgorithm,
    GlowwormSwarmOptimization,
    GlowwormSwarmOptimizationV1,
    GlowwormSwarmOptimizationV2,
    GlowwormSwarmOptimizationV3,
    GravitationalSearchAlgorithm,
    GreyWolfOptimizer,
    HarmonySearch,
    HarmonySearchV1,
    HarrisHawksOptimization,
    KrillHerd,
    LionOptimizationAlgorithm,
    MonarchButterflyOptimization,
    MonkeyKingEvolutionV1,
    MonkeyKingEvolutionV2,
    MonkeyKingEvolutionV3,
    MothFlameOptimizer,
    MultiStrategyDifferentialEvolution,
    MutatedCenterParticleSwarmOptimization,
    MutatedCenterUnifiedParticleSwarmOptimization,
    MutatedParticleSwarmOptimization,
    OppositionVelocityClampingParticleSwarmOptimization,
    ParticleSwarmAlgorithm,
    ParticleSwarmOptimization,
    SineCosineAlgorithm,
)
from niapy.task import OptimizationType, Task

from ovix_vantrel.engine.anomaly_detection.detectors import (
    clean_rules,
    consolidate_broader_rules,
    prune_redundant_rules,
)
from ovix_vantrel.engine.anomaly_detection.core.wrapper_rules_helpers import (
    _cramers_v,
    _kruskal_wallis_test,
    _spearman_corr_matrix,
)
from ovix_vantrel.engine.anomaly_detection.interpreters import RuleInterpreter
from ovix_vantrel.engine.anomaly_detection.interpreters.interpreters import tests_an_association

algorithm_mapping: Dict[str, type] = {
    algorithm.__name__: algorithm
    for algorithm in (
        ArtificialBeeColonyAlgorithm, BatAlgorithm, BeesAlgorithm, BacterialForagingOptimization, CamelAlgorithm,
        CoralReefsOptimization, CuckooSearch, CatSwarmOptimization, DifferentialEvolution,
        MultiStrategyDifferentialEvolution, DynNpDifferentialEvolution, AgingNpDifferentialEvolution,
        DynNpMultiStrategyDifferentialEvolution, EvolutionStrategy1p1, EvolutionStrategyMp1, EvolutionStrategyMpL,
        EvolutionStrategyML, FireflyAlgorithm, ForestOptimizationAlgorithm, FlowerPollinationAlgorithm,
        FishSchoolSearch, FireworksAlgorithm, EnhancedFireworksAlgorithm, DynamicFireworksAlgorithm,
        DynamicFireworksAlgorithmGauss, BareBonesFireworksAlgorithm, GeneticAlgorithm, GravitationalSearchAlgorithm,
        GlowwormSwarmOptimization, GlowwormSwarmOptimizationV1, GlowwormSwarmOptimizationV2,
        GlowwormSwarmOptimizationV3, GreyWolfOptimizer, HarrisHawksOptimization, HarmonySearch, HarmonySearchV1,
        KrillHerd, LionOptimizationAlgorithm, MonarchButterflyOptimization, MothFlameOptimizer,
        MonkeyKingEvolutionV1, MonkeyKingEvolutionV2, MonkeyKingEvolutionV3, ParticleSwarmAlgorithm,
        ParticleSwarmOptimization, CenterParticleSwarmOptimization, ComprehensiveLearningParticleSwarmOptimizer,
        OppositionVelocityClampingParticleSwarmOptimization, MutatedCenterParticleSwarmOptimization,
        MutatedCenterUnifiedParticleSwarmOptimization, MutatedParticleSwarmOptimization, SineCosineAlgorithm,
        ClonalSelectionAlgorithm,
    )
}

TIME_WARNING = "Time threshold exceeded; returning empty."
MAX_RULE_ITEMS = 4
MAX_SIDE_SHARE = 0.9
COVERAGE_LOSS_LIMIT = 0.05
_INTEGER_CATEGORY_TYPES = ("int16", "int32", "int64")
_INTEGER_CATEGORY_RATIO = 0.001


def _estimate_coverage(df: pd.DataFrame) -> Union[float, int]:
    """Summed support of the rules a fresh mining problem on ``df`` holds (none before a search)."""
    # The mining library converts the columns of the table it is given; the caller's stay as they are.
    dataset = Dataset(df.copy())
    problem = NiaARM(dimension=dataset.dimension, features=dataset.features, transactions=dataset.transactions,
                     metrics={"support": 1.0}, logging=False)
    return sum((rule.support for rule in problem.rules), 0)


def _feature_mask(feature: Any, frame: pd.DataFrame) -> np.ndarray:
    values = frame[feature.name]
    if feature.dtype == "cat" and isinstance(feature.categories, list):
        return np.isin(values.to_numpy(dtype=object), np.asarray(feature.categories, dtype=object))
    x = values.to_numpy()
    return (x >= feature.min_val) & (x <= feature.max_val)


def antecedent_coverage(rules: List[Any], frame: pd.DataFrame) -> float:
    """Share of the rows of ``frame`` on which the antecedent of at least one rule holds."""
    if len(frame) == 0:
        return 0.0
    covered = np.zeros(len(frame), dtype=bool)
    for rule in rules:
        holds = np.ones(len(frame), dtype=bool)
        for feature in rule.antecedent:
            holds &= _feature_mask(feature, frame)
        covered |= holds
    return float(covered.mean())


def filter_complete_coverage_attributes(feature_list: List[Feature], dataset: Dataset) -> List[Feature]:
    """Copies of the features that do not hold on every mined row; a single feature is always kept."""
    if len(feature_list) <= 1:
        return copy.deepcopy(feature_list)
    transactions = dataset.transactions
    new_feature_list = []
    for afeature in feature_list:
        if afeature.dtype == "cat" and isinstance(afeature.categories, list):
            count = int(np.isin(transactions[afeature.name], afeature.categories).sum())
        else:
            x = np.asarray(transactions[afeature.name])
            count = int(((x >= afeature.min_val) & (x <= afeature.max_val)).sum())
        if count != len(transactions):
            new_feature_list.append(copy.deepcopy(afeature))
    return new_feature_list


def simplify_rule(dataset: Dataset, arule: Rule) -> Rule:
    """A new rule without the items that constrain nothing, measured on the mined rows."""
    new_antecedent = filter_complete_coverage_attributes(feature_list=arule.antecedent, dataset=dataset)
    new_consequent = filter_complete_coverage_attributes(feature_list=arule.consequent, dataset=dataset)
    return Rule(antecedent=new_antecedent, consequent=new_consequent, fitness=arule.fitness,
                transactions=dataset.transactions)


def _accepted_parameters(algorithm_class: type) -> set:
    valid = set(inspect.signature(algorithm_class.__init__).parameters)
    if algorithm_class.__bases__:
        valid |= set(inspect.signature(algorithm_class.__bases__[0].__init__).parameters)
    return valid


class RuleEngine:
    """Mines the association rules one table obeys and keeps the best as data-pattern tests."""

    METRIC_PRESETS: ClassVar[Dict[str, Dict[str, float]]] = {
        "high_support_high_amplitude": {"support": 0.5, "confidence": 0.1, "amplitude": 0.4,
                                        "comprehensibility": 0.0},
        "high_confidence_comprehensibility": {"support": 0.1, "confidence": 0.6, "amplitude": 0.0,
                                              "comprehensibility": 0.3},
        "balanced": {"support": 0.25, "confidence": 0.25, "amplitude": 0.25, "comprehensibility": 0.25},
        "custom": {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613},
    }

    def __init__(self, dataframe: pd.DataFrame, algorithm_name: str = "EvolutionStrategyMpL",
                 metrics: Optional[Dict[str, float]] = None, metrics_mode: Optional[str] = "custom",
                 allow_exceptions: bool = False, exception_support_threshold: float = 0.01,
                 exception_conf_threshold: float = 0.9, algorithm_params: Optional[Dict[str, Any]] = None,
                 min_support: float = 0, min_fitness: float = 0.25, decimal_places: int = 2,
                 population_size: int = 40, max_iters: int = 15, random_seed: int = 42,
                 estimated_time: Optional[float] = None, optimizer: Any = None):
        self.dataframe = dataframe
        self.algorithm_name = algorithm_name
        self.min_support = min_support
        self.min_fitness = min_fitness
        self.decimal_places = decimal_places
        self.random_seed = random_seed
        self.population = population_size
        self.max_iters = max_iters
        self.estimated_time = estimated_time
        self.optimizer = optimizer
        self.logger = logging.getLogger(__name__)
        self.allow_exceptions = allow_exceptions
        self.exception_support_threshold = exception_support_threshold
        self.exception_conf_threshold = exception_conf_threshold
        self.exception_rules: List[Rule] = []

        if metrics_mode:
            if metrics_mode not in self.METRIC_PRESETS:
                raise ValueError(f"Unknown metrics_mode '{metrics_mode}'")
            weights = dict(self.METRIC_PRESETS[metrics_mode])
        elif metrics:
            weights = dict(metrics)
        else:
            weights = {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}
        self.metrics_mode = metrics_mode
        total_w = sum(weights.values())
        self.metrics = {name: weight / total_w for name, weight in weights.items()} if total_w > 0 else weights

        if algorithm_params:
            self.algorithm_params = dict(algorithm_params)
        else:
            self.algorithm_params = {"population_size": population_size, "differential_weight": 0.5,
                                     "crossover_probability": 0.9, "max_iters": max_iters, "lam": population_size,
                                     "mu": 30, "k": 10, "c_r": 0.85, "c_a": 1.2}
        self.rules: Optional[List[Rule]] = None
        self.expectations: Optional[list] = None
        self.cat_col_mappings: Dict[Any, Dict[str, Any]] = {}

    # Encoding of integer categories around mining

    def remap_categorical_columns(self, df: pd.DataFrame) -> pd.DataFrame:
        """A copy of ``df`` whose low-cardinality integer columns hold their values' decimal texts, so
        that they are mined as categories; ``cat_col_mappings`` records the way back."""
        copied = df.copy()
        self.cat_col_mappings = {}
        if len(df) == 0:
            # No rows, no ratio of distinct values: nothing is a category column.
            return copied
        for column in df.columns:
            series = df[column]
            if str(series.dtype) not in _INTEGER_CATEGORY_TYPES:
                continue
            distinct = series.unique()
            if len(distinct) / len(df) < _INTEGER_CATEGORY_RATIO:
                self.cat_col_mappings[column] = {str(value): value.item() if hasattr(value, "item") else value
                                                 for value in distinct}
                copied[column] = series.astype("string")
        return copied

    def remap_rules(self, rules: List[Rule]) -> None:
        """Turns the category texts of encoded integer columns back into the integers, in place."""
        remapped: set = set()
        for rule in rules:
            for feature in [*rule.antecedent, *rule.consequent]:
                if not isinstance(feature, Feature) or id(feature) in remapped:
                    # Rules share feature objects; one that was rewritten already holds integers.
                    continue
                if feature.dtype == "cat" and feature.name in self.cat_col_mappings:
                    mapping = self.cat_col_mappings[feature.name]
                    feature.categories = [mapping[category] for category in feature.categories]
                    remapped.add(id(feature))

    @staticmethod
    def auto_categorize(df: pd.DataFrame) -> pd.DataFrame:
        """Gives text columns and two-valued numeric columns the categorical type, in place."""
        for column in df.columns:
            if df[column].dtype == object:
                df[column] = df[column].astype("category")
        for column in df.columns:
            series = df[column]
            if (pd.api.types.is_numeric_dtype(series.dtype) and not pd.api.types.is_bool_dtype(series.dtype)
                    and not isinstance(series.dtype, pd.CategoricalDtype)
                    and series.nunique(dropna=False) == 2):
                df[column] = series.astype("category")
        return df

    # Feature reduction

    def reduce_features(self, *, spearman_corr_threshold: float = 0.3, kruskal_pvalue_threshold: float = 0.05,
                        cramers_v_threshold: float = 0.3, sample_size: int = 5000,
                        max_dataframe_sample_size: int = 10000, use_spearman_corr: bool = True,
                        use_kruskal: bool = True, use_cramers_v: bool = True) -> None:
        """Narrows the engine's table to the columns that take part in a strong association."""
        frame = self.dataframe
        original_df = self.auto_categorize(frame.copy())
        df_sampled = frame.sample(n=min(len(frame), max_dataframe_sample_size), random_state=self.random_seed)
        numerical_cols = [c for c in df_sampled.columns if pd.api.types.is_numeric_dtype(df_sampled[c].dtype)
                          and not pd.api.types.is_bool_dtype(df_sampled[c].dtype)]
        bool_cols = [c for c in df_sampled.columns if pd.api.types.is_bool_dtype(df_sampled[c].dtype)]
        categorical_cols = [c for c in df_sampled.columns if df_sampled[c].dtype == object
                            or isinstance(df_sampled[c].dtype, pd.CategoricalDtype)] + bool_cols
        # Sets are visited in table order so that a seed gives the same choice on every run.
        numerical_to_keep = list(numerical_cols)
        categorical_to_keep = list(categorical_cols)
        rng = np.random.default_rng(self.random_seed)
        num_corr_matrix = None
        n_sampled = len(df_sampled)
        k = min(n_sampled, sample_size)

        if use_spearman_corr and len(numerical_cols) > 1:
            arr = df_sampled[numerical_cols].to_numpy(dtype=np.float64, na_value=np.nan)
            num_corr_matrix = np.abs(_spearman_corr_matrix(arr))
            strong = np.triu(num_corr_matrix >= spearman_corr_threshold, k=1)
            corr_nums = {numerical_cols[i] for i, j in zip(*np.nonzero(strong))} | {
                numerical_cols[j] for i, j in zip(*np.nonzero(strong))}
            numerical_to_keep = [c for c in numerical_to_keep if c in corr_nums]

        if use_kruskal and numerical_to_keep and categorical_cols:
            codes_of = {c: pd.Categorical(df_sampled[c]).codes for c in categorical_cols}
            keep_from_cat = []
            for num_col in numerical_to_keep:
                vals = df_sampled[num_col].to_numpy(dtype=np.float64, na_value=np.nan)
                for cat_col in categorical_cols:
                    idxs = rng.choice(n_sampled, size=k, replace=False)
                    codes = codes_of[cat_col][idxs]
                    groups = [vals[idxs][codes == code] for code in np.unique(codes)]
                    if len(groups) >= 2:
                        _, p_value = _kruskal_wallis_test(groups)
                        if not np.isnan(p_value) and p_value < kruskal_pvalue_threshold:
                            keep_from_cat.append(num_col)
                            break
            numerical_to_keep = keep_from_cat

        def strong_pair(c1: Any, c2: Any) -> bool:
            samp = df_sampled[[c1, c2]].sample(n=k, random_state=self.random_seed)
            cm = pd.crosstab(samp[c1], samp[c2])
            return cm.size > 0 and _cramers_v(cm.to_numpy()) >= cramers_v_threshold

        if use_cramers_v and len(categorical_cols) > 1:
            cat_pairs = set()
            for i, c1 in enumerate(categorical_cols):
                for c2 in categorical_cols[i + 1:]:
                    if strong_pair(c1, c2):
                        cat_pairs.update((c1, c2))
            categorical_to_keep = [c for c in categorical_to_keep if c in cat_pairs]

        n_columns = frame.shape[1]
        if not numerical_to_keep and not categorical_to_keep and n_columns <= 20:
            features_to_keep = list(frame.columns)
        else:
            budget = max(20, int(0.5 * n_columns)) // 2
            if len(numerical_to_keep) > budget and num_corr_matrix is not None:
                counts = (num_corr_matrix >= spearman_corr_threshold).sum(axis=1) - 1
                ranked = sorted(range(len(numerical_cols)), key=lambda i: -counts[i])
                numerical_to_keep = [numerical_cols[i] for i in ranked[:budget]]
            if len(categorical_to_keep) > budget:
                scores_cat = {col: sum(strong_pair(col, other) for other in categorical_cols if other != col)
                              for col in categorical_to_keep}
                categorical_to_keep = sorted(scores_cat, key=lambda col: -scores_cat[col])[:budget]
            kept = set(numerical_to_keep) | set(categorical_to_keep)
            features_to_keep = [c for c in frame.columns if c in kept]

        if not features_to_keep:
            self.logger.info("No features met reduction criteria; restoring original.")
            self.dataframe = original_df
            return
        self.logger.info(f"Reduced features from {original_df.shape[1]} to {len(features_to_keep)}.")
        cov_before = _estimate_coverage(original_df)
        cov_after = _estimate_coverage(original_df[features_to_keep])
        if cov_before - cov_after > 0.1:
            self.logger.warning(f"Coverage dropped by {cov_before - cov_after:.2%}; re-adding top variance features.")
            numeric = original_df.select_dtypes(include="number")
            variances = numeric.var().sort_values(ascending=False, na_position="last")
            features_to_keep += [c for c in variances.index if c not in features_to_keep][:5]
        self.dataframe = frame[features_to_keep]

    # Mining

    def _minable(self, df: pd.DataFrame) -> pd.DataFrame:
        # A backquote in a name cannot be written in a rule of the native grammar.
        unwritable = [column for column in df.columns if "`" in str(column)]
        if unwritable:
            self.logger.info(f"Columns left out of rule mining (a backquote in the name): {unwritable}")
            df = df.drop(columns=unwritable)
        return df

    def generate_expectations(self, *, smart_adjustment: bool = False, spearman_corr_threshold: float = 0.5,
                              kruskal_pvalue_threshold: float = 0.025, cramers_v_threshold: float = 0.5,
                              sample_size: int = 5000, max_dataframe_sample_size: int = 20000,
                              use_spearman_corr: bool = True, use_kruskal: bool = True, use_cramers_v: bool = True,
                              debugging: bool = False, time_threshold: float = 300.0, optimize: bool = False,
                              min_support_threshold: float = 0.0, min_confidence_threshold: float = 0.0,
                              top_k: Optional[int] = None, cutoff_percentage: int = 70):
        """Mines the engine's table and returns at most 9 data-pattern tests (with ``debugging``, also the
        cleaned and the pruned rule lists)."""
        start_time = time.time()
        empty: Any = ([], [], []) if debugging else []
        if smart_adjustment:
            self.logger.info("Using smart adjustment")
            self.reduce_features(spearman_corr_threshold=spearman_corr_threshold,
                                 kruskal_pvalue_threshold=kruskal_pvalue_threshold,
                                 cramers_v_threshold=cramers_v_threshold, sample_size=sample_size,
                                 max_dataframe_sample_size=max_dataframe_sample_size,
                                 use_spearman_corr=use_spearman_corr, use_kruskal=use_kruskal,
                                 use_cramers_v=use_cramers_v)
        table = self._minable(self.dataframe.reset_index(drop=True))
        df = self.remap_categorical_columns(table)

        if optimize and self.optimizer:
            self.optimizer.time_threshold = time_threshold
            best = self.optimizer.recommend_parameters(data=df)
            if not best:
                warnings.warn(TIME_WARNING, RuntimeWarning, stacklevel=2)
                return empty
            self.algorithm_params = best
            if "_predicted_time" in best:
                self.estimated_time = best["_predicted_time"]
            if best.get("frac_rows", 1) < 1:
                df = df.sample(frac=best["frac_rows"], replace=False, random_state=self.random_seed)
            if best.get("frac_columns", 1) < 1:
                df = df.sample(frac=best["frac_columns"], axis=1, replace=False, random_state=self.random_seed)

        dataset = Dataset(df)
        problem = NiaARM(dimension=dataset.dimension, features=dataset.features,
                         transactions=dataset.transactions, metrics=self.metrics, logging=False)
        algorithm_class = algorithm_mapping.get(self.algorithm_name)
        if algorithm_class is None:
            raise ValueError(f"Algorithm '{self.algorithm_name}' not supported.")
        alg_params = dict(self.algorithm_params)
        max_iters = alg_params.pop("max_iters", self.max_iters)

        if self.estimated_time is None:
            # The run-time model reads the mined table's shape next to the algorithm's settings.
            self.estimated_time = self.predict_execution_time(
                {"num_samples": df.shape[0], "num_features": df.shape[1], **self.algorithm_params})
        if self.estimated_time > time_threshold:
            warnings.warn(TIME_WARNING, RuntimeWarning, stacklevel=2)
            return empty

        valid = _accepted_parameters(algorithm_class)
        filtered = {key: value for key, value in alg_params.items() if key in valid}
        algorithm = algorithm_class(**filtered, seed=self.random_seed)
        task = Task(problem=problem, max_iters=max_iters, optimization_type=OptimizationType.MAXIMIZATION,
                    cutoff_value=None)
        algorithm.run(task)

        mined = list(problem.rules)
        self._log_fitness_progress(problem, mined)
        fitnesses = [rule.fitness for rule in mined]
        if fitnesses:
            cutoff = np.percentile(fitnesses, cutoff_percentage)
            mined = [rule for rule in mined if rule.fitness >= cutoff]
        mined = sorted(mined, key=lambda rule: rule.fitness, reverse=True)
        problem.rules = mined

        cleaned = clean_rules(mined)
        self.remap_rules(cleaned)
        consolidated = consolidate_broader_rules(cleaned)
        pruned = prune_redundant_rules(consolidated)
        cov_before = antecedent_coverage(consolidated, table)
        cov_after = antecedent_coverage(pruned, table)
        if cov_before - cov_after > COVERAGE_LOSS_LIMIT:
            self.logger.warning(f"Pruning lost {cov_before - cov_after:.2%} coverage; rolling back.")
            pruned = consolidated

        supports = [rule.support for rule in pruned]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            mean_s = np.mean(supports)
            std_s = np.std(supports)
        adapt_thr = mean_s - 1.5 * std_s
        self.exception_rules = []
        core_rules = []
        for rule in pruned:
            if (self.allow_exceptions and rule.support < adapt_thr
                    and rule.confidence >= self.exception_conf_threshold):
                self.exception_rules.append(rule)
            else:
                core_rules.append(rule)

        filtered_rules = [
            simplified for simplified in (
                simplify_rule(arule=rule, dataset=dataset) for rule in core_rules
                if rule.support >= min_support_threshold and rule.confidence >= min_confidence_threshold
                and len(rule.antecedent) + len(rule.consequent) <= MAX_RULE_ITEMS
                and rule.rhs_support < MAX_SIDE_SHARE and rule.coverage < MAX_SIDE_SHARE)
            # A rule whose test unrelated columns would pass as well describes nothing of this table.
            if tests_an_association(simplified)
        ]
        filtered_rules.sort(key=lambda rule: rule.fitness, reverse=True)
        if top_k is not None:
            filtered_rules = filtered_rules[:top_k]
        self.rules = filtered_rules
        self.expectations = RuleInterpreter().interpret(filtered_rules, min_support=self.min_support,
                                                        min_fitness=self.min_fitness)
        if self.metrics_mode:
            self._note_preset_skew(filtered_rules)
        self.logger.info(f"Execution time: {time.time() - start_time:.2f}s")
        if debugging:
            return self.expectations, cleaned, pruned
        return self.expectations

    def _log_fitness_progress(self, problem: NiaARM, mined: List[Rule]) -> None:
        # The mining library can report each new best rule, but only by printing; the same lines go
        # to this engine's logger instead, rebuilt from the rules in the order they were found.
        best = -np.inf
        for rule in mined:
            if rule.fitness > best:
                best = rule.fitness
                measures = ", ".join(f"{name.capitalize()}: {getattr(rule, name)}" for name in problem.metrics)
                self.logger.info(f"Fitness: {rule.fitness}, {measures}")

    def _note_preset_skew(self, rules: List[Rule]) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            avg = {name: float(np.mean([getattr(rule, name) for rule in rules])) for name in self.metrics}
        tgt = self.METRIC_PRESETS[self.metrics_mode]
        diffs = {name: abs(avg[name] - target) / (target if target != 0 else 1) for name, target in tgt.items()}
        if any(diff > 0.2 for diff in diffs.values()):
            worst = max(diffs, key=lambda name: diffs[name])
            self.logger.info(f"Preset '{self.metrics_mode}' skewed: avg_{worst}={avg[worst]:.2f}, "
                             f"target={tgt[worst]:.2f}")

    def predict_execution_time(self, params: Dict[str, Any]) -> float:
        """Seconds one mining run is expected to take, from a linear model of earlier runs."""
        inputs = [params.get(key, 0) for key in
                  ("num_samples", "mu", "max_iters", "num_features", "lam", "k", "c_r", "c_a")]
        self.n_samples_coefficient = 8.964049515011809e-06
        self.population_size_coefficient = -0.006306010596848766
        self.max_iters_coefficient = 0.0817230249541186
        self.num_features_coefficient = 0.20892530833716727
        self.lam_coefficient = 0.005
        self.k_coefficient = 0.003
        self.c_r_coefficient = 0.002
        self.c_a_coefficient = 0.004
        self.intercept = -4.591155824247615
        coefficients = (self.n_samples_coefficient, self.population_size_coefficient, self.max_iters_coefficient,
                        self.num_features_coefficient, self.lam_coefficient, self.k_coefficient,
                        self.c_r_coefficient, self.c_a_coefficient)
        t = 0
        for coefficient, value in zip(coefficients, inputs):
            t = t + coefficient * value
        t = t + self.intercept
        return max(t, 0.1)


class MultiFractionRuleEngine:
    """Mines several row and column samples of one table in worker processes and merges their rules."""

    def __init__(self, dataframe: pd.DataFrame, *, algorithm_name: str = "EvolutionStrategyMpL",
                 min_fitness: float = 0.25, population_size: int = 10, max_iters: int = 15, random_seed: int = 42,
                 frac_rows: float = 1.0, frac_columns: float = 1.0, n_runs: int = 3, debug_decimal_places: int = 2,
                 extra_algorithm_params: Optional[Dict[str, Any]] = None,
                 metrics: Optional[Dict[str, float]] = None, metrics_mode: Optional[str] = None):
        self.dataframe = dataframe
        self.algorithm_name = algorithm_name
        self.min_fitness = min_fitness
        self.population_size = population_size
        self.max_iters = max_iters
        self.random_seed = random_seed
        self.frac_rows = frac_rows
        self.frac_columns = frac_columns
        self.n_runs = n_runs
        self.debug_decimal_places = debug_decimal_places
        self.algorithm_params: Dict[str, Any] = {"population_size": population_size, "max_iters": max_iters,
                                                 **(extra_algorithm_params or {})}
        self.metrics = metrics
        self.metrics_mode = metrics_mode

    def _engine(self, dataframe: pd.DataFrame, random_seed: int) -> RuleEngine:
        return RuleEngine(dataframe=dataframe, algorithm_name=self.algorithm_name, metrics=self.metrics,
                          metrics_mode=self.metrics_mode, allow_exceptions=False,
                          algorithm_params=self.algorithm_params, min_support=0.0, min_fitness=self.min_fitness,
                          decimal_places=self.debug_decimal_places, population_size=self.population_size,
                          max_iters=self.max_iters, random_seed=random_seed)

    def _sample_dataframe(self, rng: np.random.Generator) -> pd.DataFrame:
        n_rows = len(self.dataframe)
        rows = rng.choice(n_rows, size=max(1, int(self.frac_rows * n_rows)), replace=False)
        sample = self.dataframe.iloc[rows].copy()
        n_columns = sample.shape[1]
        n_keep = max(1, int(self.frac_columns * n_columns))
        if n_keep < n_columns:
            sample = sample.iloc[:, rng.choice(n_columns, size=n_keep, replace=False)]
        return sample

    def _run_single(self, run_idx: int, smart_adjustment: bool, min_support_threshold: float,
                    min_confidence_threshold: float, top_k: Optional[int], **kwargs: Any) -> List[Rule]:
        rng = np.random.default_rng(self.random_seed + run_idx)
        engine = self._engine(self._sample_dataframe(rng), self.random_seed + run_idx)
        _, _, pruned = engine.generate_expectations(
            smart_adjustment=smart_adjustment, debugging=True, min_support_threshold=min_support_threshold,
            min_confidence_threshold=min_confidence_threshold, top_k=top_k, **kwargs)
        return pruned

    def generate_aggregated_expectations(self, *, smart_adjustment: bool = True, debugging: bool = True,
                                         min_support_threshold: float, min_confidence_threshold: float,
                                         top_k: Optional[int] = None, **kwargs: Any):
        """Tests of the rules merged from all sampled runs (with ``debugging``, also all and kept rules)."""
        if self.frac_rows >= 1.0 and self.frac_columns >= 1.0:
            return self._engine(self.dataframe, self.random_seed).generate_expectations(
                smart_adjustment=smart_adjustment, debugging=debugging, min_support_threshold=min_support_threshold,
                min_confidence_threshold=min_confidence_threshold, top_k=top_k, **kwargs)
        import functools
        import multiprocessing
        import os
        from concurrent.futures import ProcessPoolExecutor

        max_workers = min(self.n_runs, os.cpu_count() or 1)
        runner = functools.partial(self._run_single, smart_adjustment=smart_adjustment,
                                   min_support_threshold=min_support_threshold,
                                   min_confidence_threshold=min_confidence_threshold, top_k=top_k, **kwargs)
        # Workers start fresh rather than forked: the caller may hold threads and locks.
        with ProcessPoolExecutor(max_workers=max_workers, mp_context=multiprocessing.get_context("spawn")) as pool:
            futures = [pool.submit(runner, run_idx) for run_idx in range(self.n_runs)]
            pool.shutdown(wait=True)
        all_rules = [rule for future in futures for rule in future.result()]
        consolidated = consolidate_broader_rules(all_rules)
        filtered = [rule for rule in consolidated
                    if rule.support >= min_support_threshold and rule.confidence >= min_confidence_threshold]
        filtered.sort(key=lambda rule: rule.fitness, reverse=True)
        if top_k is not None:
            filtered = filtered[:top_k]
        expectations = RuleInterpreter().interpret(filtered, min_support=min_support_threshold,
                                                   min_fitness=self.min_fitness)
        if debugging:
            return expectations, all_rules, filtered
        return expectations
