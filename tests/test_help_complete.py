"""help() of the classes a newcomer builds by hand names and explains every parameter they take."""

import inspect

import pytest

from ovix_vantrel.core.models import Model
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_firewall import DataFirewall
from ovix_vantrel.engine.anomaly_detection.data_firewall.data_guardian import ThresholdGuardian


@pytest.mark.parametrize("documented, signature_of", [
    (Model, Model.__init__),
    (DataFirewall, DataFirewall.__init__),
    (ThresholdGuardian.apply_recommendations, ThresholdGuardian.apply_recommendations),
])
def test_help_explains_every_parameter(documented, signature_of):
    text = inspect.getdoc(documented)
    parameters = [name for name in inspect.signature(signature_of).parameters if name != "self"]
    # Each parameter named where its meaning is given, not only in the signature.
    assert all(f"{name}:" in text or f"``{name}``" in text for name in parameters), (parameters, text)
