from ovix_vantrel.core.models.model import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    Model,
    PrecalculatedModel,
)

__all__ = [
    "BaseModel",
    "DefaultLogisticRegression",
    "DefaultRandomForestClassifier",
    "Model",
    "PrecalculatedModel",
]
