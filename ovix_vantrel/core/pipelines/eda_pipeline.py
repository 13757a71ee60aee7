"""Exploratory search for segments of the sensitive features whose target distribution differs
from the whole dataset's, with the Hellinger distance and its permutation test."""

from __future__ import annotations

import math
from collections import Counter
from typing import Callable, Sequence

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from ovix_vantrel._native import fairness as _fairness_kernels
from ovix_vantrel.core.pipelines.pipeline import Pipeline, Step
from ovix_vantrel.core.store import Store

_SQRT2 = np.sqrt(2)
NULL_SAMPLES = 1000


def calculate_hellinger_distance(dist1: Sequence, dist2: Sequence) -> float:
    """Hellinger distance between the value frequencies of two samples: 0 for equal relative
    frequencies, 1 when no value occurs in both."""
    if len(dist1) == 0 and len(dist2) == 0:
        return 0.0
    if len(dist1) == 0 or len(dist2) == 0:
        raise ZeroDivisionError("division by zero")
    counts1, counts2 = Counter(_values(dist1)), Counter(_values(dist2))
    n1, n2 = len(dist1), len(dist2)
    total = sum((math.sqrt(counts1[v] / n1) - math.sqrt(counts2[v] / n2)) ** 2 for v in counts1.keys() | counts2.keys())
    return math.sqrt(total) / _SQRT2


def _values(sample: Sequence) -> list:
    return sample.tolist() if hasattr(sample, "tolist") else list(sample)


def calculate_subset_distance_dist(parent_dist: Sequence, dist2: Sequence, distance_statistic: Callable,
                                   num_samples: int = NULL_SAMPLES) -> np.ndarray:
    """``num_samples`` values of ``distance_statistic`` between the longer sample and random subsets
    of it as long as the shorter one, drawn with numpy's process-wide generator."""
    result = np.empty(num_samples, dtype=np.float64)
    population, other = (parent_dist, dist2) if len(parent_dist) >= len(dist2) else (dist2, parent_dist)
    population = np.asarray(_values(population), dtype=object)
    flags = [True] * len(other) + [False] * (len(population) - len(other))
    for i in range(num_samples):
        np.random.shuffle(flags)
        result[i] = distance_statistic(population, population[np.asarray(flags, dtype=bool)])
    return result


def _category_codes(population: Sequence) -> tuple:
    """Integer codes of the population's values; every distinct value (missing included) is a category."""
    codes, uniques = pd.factorize(np.asarray(_values(population), dtype=object), use_na_sentinel=False)
    return codes.astype(np.int32), len(uniques)


def hellinger_null(population: Sequence, sizes: Sequence[int], num_samples: int = NULL_SAMPLES,
                   seed: int = None) -> np.ndarray:
    """Null distances for many subset sizes of one population in one native call: row i holds
    ``num_samples`` distances between the population and random subsets of ``sizes[i]`` values.
    Without a seed, one is drawn from numpy's process-wide generator, so seeding that generator
    makes the result repeatable."""
    if seed is None:
        seed = int(np.random.randint(0, 2**63 - 1, dtype=np.int64))
    codes, n_categories = _category_codes(population)
    sizes = np.ascontiguousarray(sizes, dtype=np.int64)
    values = _fairness_kernels.hellinger_null(codes, max(n_categories, 1), sizes, num_samples, seed)
    return values.reshape(len(sizes), num_samples)


def hellinger_distance(dist1: Sequence, dist2: Sequence) -> tuple:
    """(distance, p-value) of a sample against a reference: the share of random subsets of the
    longer sample, as long as the shorter one, at least as far from it as the two samples are."""
    d = calculate_hellinger_distance(dist1, dist2)
    population, other = (dist1, dist2) if len(dist1) >= len(dist2) else (dist2, dist1)
    if len(other) == 0:
        return d, 1.0
    null = hellinger_null(population, [len(other)])[0]
    # Equal frequencies computed along two routes may differ in the last bits: such ties count as
    # at least as extreme, as exact arithmetic would have them.
    k = int(np.count_nonzero(null >= d - 1e-12))
    return d, k / NULL_SAMPLES


class GetEDASegmentsStep(Step):
    """Step for finding EDA clusters"""

    def __init__(self, sensitive_features=None, distance_metric=ks_2samp, significance_threshold=0.05, min_samples=1,
                 simplify_segments=True):
        self.sensitive_features = sensitive_features
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments

    def execute(self, log, pipeline) -> None:
        from ovix_vantrel.core.algorithms.eda_decisiontree import OvixEDADecisionTree

        dataset = pipeline.store.dataset
        if not self.sensitive_features:
            self.sensitive_features = list(dataset.feature_names)
        table = pd.DataFrame({name: dataset.feature(name).to_numpy() for name in self.sensitive_features})
        for name in table.columns:
            try:
                table[name] = pd.to_numeric(table[name])
            except (ValueError, TypeError):
                pass
        target = dataset.target
        categorical = list(set(self.sensitive_features) & set(dataset.categorical_features or []))
        continuous = list(set(self.sensitive_features) & set(dataset.continuous_features or []))
        log.info("Running target distribution segment analysis.")
        tree = OvixEDADecisionTree(x=table, y=target, categorical=categorical, continuous=continuous,
                                   threshold=self.significance_threshold, distance_metric=self.distance_metric,
                                   min_samples=self.min_samples)
        log.info("Getting segments with differing target distributions.")
        pipeline.store.eda_summary = tree.get_demographic_summary(self.simplify_segments)


class BiasEDAPipeline(Pipeline):
    """The Bias Exploratory Data Analysis (EDA) Pipeline"""

    TYPE = "EDA"

    def __init__(self, dataset=None, store: Store = None, sensitive_features=None, distance_metric=None,
                 significance_threshold=0.05, min_samples=1, simplify_segments=True, random_seed=13, **kwargs):
        if not dataset:
            raise ValueError("A BiasEDAPipeline object needs a Dataset.")
        store = store if store else Store()
        store.dataset = dataset
        # Seeds the one process-wide generator: the permutation tests and the default pipeline
        # names of every later pipeline draw from it.
        np.random.seed(random_seed)
        self.random_seed = random_seed
        self.sensitive_features = list(sensitive_features) if sensitive_features else list(dataset.feature_names)
        if distance_metric is None:
            distance_metric = hellinger_distance if dataset.target_categorical else ks_2samp
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments
        super().__init__(store=store, **kwargs)
        self.add_tag("Bias EDA pipeline")

    def init_steps(self) -> None:
        self.steps = [GetEDASegmentsStep(sensitive_features=self.sensitive_features,
                                         distance_metric=self.distance_metric,
                                         significance_threshold=self.significance_threshold,
                                         min_samples=self.min_samples, simplify_segments=self.simplify_segments)]

    def get_EDA_summary(self) -> pd.DataFrame:
        return self.store.eda_summary.copy()
