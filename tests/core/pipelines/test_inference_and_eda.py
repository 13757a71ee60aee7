"""Protected-attribute inference, the infer-protected data pipeline and the EDA pipeline's set-up."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from sklearn.linear_model import LogisticRegression

from ovix_vantrel.core.biasparams import BiasParams
from ovix_vantrel.core.models import Model
from ovix_vantrel.core.pipelines import BiasEDAPipeline, InferProtectedDataPipeline, PipelineState
from ovix_vantrel.core.pipelines.eda_pipeline import GetEDASegmentsStep, hellinger_distance
from ovix_vantrel.core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from tests.core.pipelines.steps_support import BIAS_PARAMS, StepPipeline, bias_dataset, store_with

LOOKUP = {"a": (0.8, 0.2), "b": (0.2, 0.8), "c": (0.5, 0.5)}


def linked_dataset(linked, keys=None, target=None):
    """Training rows then validation rows (split in half), with a linked feature and an optional key."""
    n = len(linked)
    frame = pd.DataFrame({"linked": linked, "num": np.arange(n, dtype=float)})
    if keys is not None:
        frame["key"] = keys
    target = np.arange(n) % 2 if target is None else np.asarray(target)
    half = n // 2
    return bias_dataset(frame.iloc[:half].reset_index(drop=True), target[:half], ["p"] * half,
                        frame.iloc[half:].reset_index(drop=True), target[half:], ["p"] * (n - half),
                        categorical=[c for c in frame.columns if c != "num"])


def inferred(dataset):
    return list(dataset._protected_train) + list(dataset._protected_valid)


@pytest.mark.parametrize("priors, linked, keys, expected", [
    ((0.5, 0.5), list("abca"), None, [0, 1, 0, 0]),  # "c" is a tie: class 0
    ((0.0, 0.5), list("abca"), None, [1, 1, 1, 1]),
    ((0.0, 0.0), list("abca"), None, [0, 0, 0, 0]),  # both scores -inf: a tie
    ((0.5, 0.5), list("abbb"), [1, 2, 1, 1], [1, 1, 1, 1]),  # key 1 pools a, b, b across both splits
    ((0.9, 0.1), list("abbb"), [1, 2, 1, 1], [0, 0, 0, 0]),  # 0.9*0.8*0.2^2 > 0.1*0.2*0.8^2
])
def test_inference_priors_and_keys(priors, linked, keys, expected):
    dataset = linked_dataset(linked, keys)
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, encoder=None)
    step = ProtectedInferenceStep("inferred", "linked", LOOKUP, "key" if keys else None, *priors, privileged_class=1)
    StepPipeline(steps=[step], store=store).run()
    assert inferred(dataset) == expected
    assert store.bias_params == BiasParams(protected="inferred", privileged=1, unprivileged=0,
                                           positive_outcome_label=1, negative_outcome_label=0)
    assert dataset.protected_name == "group"


class Decoder:
    def inverse_transform(self, values):
        return ["abc"[v] for v in values]


def test_inference_decodes_encoded_linked_values():
    dataset = linked_dataset([0, 1, 1, 0])
    store = store_with(dataset=dataset, bias_params=BIAS_PARAMS, encoder={"linked": Decoder()})
    StepPipeline(steps=[ProtectedInferenceStep("inferred", "linked", LOOKUP)], store=store).run()
    assert inferred(dataset) == [0, 1, 1, 0]


@pytest.mark.parametrize("kwargs, message", [
    (dict(infer_feature="", linked_feature="linked", feature_prob_lookup=LOOKUP), "infer_feature must be specified."),
    (dict(infer_feature="i", linked_feature=None, feature_prob_lookup=LOOKUP), "linked_feature must be specified."),
    (dict(infer_feature="i", linked_feature="linked"), r"feature_prob_lookup \(linked likelihoods\) must be specified."),
])
def test_infer_protected_pipeline_argument_checks_come_first(kwargs, message):
    with pytest.raises(ValueError, match=message):
        InferProtectedDataPipeline(dataset=None, **kwargs)


def test_infer_protected_pipeline_computes_metrics_and_kpis_on_the_inferred_groups():
    rng = np.random.default_rng(0)
    linked = rng.integers(0, 2, 400)
    target = (rng.random(400) < 0.6).astype(int)
    dataset = linked_dataset(linked, target=target)
    dataset_params = BiasParams(protected="group", privileged=["p"], unprivileged=["u"], positive_outcome_label=1,
                                negative_outcome_label=0)
    pipeline = InferProtectedDataPipeline(dataset=dataset, bias_params=dataset_params,
                                          model=Model(model_architecture=LogisticRegression()),
                                          infer_feature="inferred", linked_feature="linked",
                                          feature_prob_lookup={0: (0.8, 0.2), 1: (0.2, 0.8)})
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert [type(s).__name__ for s in pipeline.steps][0] == "ProtectedInferenceStep"
    assert pipeline.store.bias_params.privileged == 0
    per_group = pipeline.store.protected_metrics[pipeline.name][0]
    # The metric step works on the inferred 0/1 groups, not on the caller's "p"/"u" values.
    assert not any(np.isnan(v) for v in _numbers(per_group))
    assert not np.isnan(pipeline.store.kpis["percentage_fn_privileged"])


def _numbers(value):
    if isinstance(value, dict):
        return [n for v in value.values() for n in _numbers(v)]
    if isinstance(value, (list, tuple)):
        return [n for v in value for n in _numbers(v)]
    return [value] if isinstance(value, float) else []


def test_eda_pipeline_setup():
    with pytest.raises(ValueError, match="A BiasEDAPipeline object needs a Dataset."):
        BiasEDAPipeline()
    dataset = linked_dataset(list("abab"))
    sensitive = ["linked"]
    first = BiasEDAPipeline(dataset=dataset, sensitive_features=sensitive, random_seed=3)
    sensitive.append("num")
    assert first.name.startswith("EdaPipeline")
    assert np.random.randint(0, 10**9) == (np.random.seed(3), np.random.randint(0, 10**9))[1]
    assert first.sensitive_features == ["linked"] and first.store.tags == ["Bias EDA pipeline"]
    assert first.distance_metric is (hellinger_distance if dataset.target_categorical else ks_2samp)
    assert BiasEDAPipeline(dataset=dataset).sensitive_features == list(dataset.feature_names)
    assert GetEDASegmentsStep().distance_metric is ks_2samp
