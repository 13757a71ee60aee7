"""Test templates and bound tests: what the engine recommends and runs."""

from ovix_vantrel.engine.entities.test_config.entity_test import Category, EntityTest, FeatureType

__all__ = ["Category", "EntityTest", "FeatureType"]
