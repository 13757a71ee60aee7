"""Timeseries metrics."""
