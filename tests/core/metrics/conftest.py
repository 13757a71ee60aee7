import pytest

from ovix_vantrel.core.metrics.accuracy import metrics as accuracy_module
from ovix_vantrel.core.metrics.anomaly import metrics as anomaly_module
from ovix_vantrel.core.metrics.bias import metrics as bias_module
from ovix_vantrel.core.metrics.categorical_data import metrics as categorical_module
from ovix_vantrel.core.metrics.distribution_change import metrics as distribution_module
from ovix_vantrel.core.metrics.recommender import metrics as recommender_module
from ovix_vantrel.core.metrics.timeseries import metrics as timeseries_module

FAMILIES = [accuracy_module, bias_module, categorical_module, distribution_module, anomaly_module, recommender_module,
            timeseries_module]


@pytest.fixture(autouse=True)
def restore_metric_families():
    """Registries and handler tables are process-wide: give every test its own copy."""
    saved = [(m._family, list(m._family.registry), {k: dict(v) for k, v in m._family.handlers.items()})
             for m in FAMILIES]
    yield
    for family, registry, handlers in saved:
        family.registry[:] = registry
        family.handlers.clear()
        family.handlers.update(handlers)


class Frame(list):
    """A stand-in for another back-end's data class."""


class SubFrame(Frame):
    pass
