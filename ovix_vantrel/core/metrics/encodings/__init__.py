"""Encoding metrics."""
