"""Recommender metrics."""
