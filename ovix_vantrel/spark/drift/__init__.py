"""The drift scans' measures over Spark datasets, a measure family at a time over every column.

A scan asks for the histograms and the Kolmogorov-Smirnov test of each column in turn; here the
first such request of a family computes it for all scanned columns together, in a few Spark jobs
whose number does not depend on the number of columns or bins. Only aggregates, and the values of the
few cells still in doubt, reach the driver, and every number is the one the pandas path computes on the
same data:

- a scan's columns are counted by Spark's own expressions over one grid of cells that follow the
  values' magnitudes: a first pass gives the ranges, the spreads and the first cut of every search, a
  second one the histograms and the statistics, two or three passes in all, whatever the executors'
  Python holds;
- other counts (histograms of plain frames, searches the grid leaves open) are made by the partitions
  themselves, over their rows in Arrow's columnar form with NumPy (a function shipped by value: the
  executors need NumPy and PyArrow, not this package), and each partition reports only its counts,
  which Spark adds up; where the executors' Python lacks NumPy or PyArrow (a plain local session runs
  `python3` from the path), Spark's own expressions make the same counts, and the log says so once per
  application;
- histograms count values against the exact bin edges with NumPy's rule (the last bin closed);
- the Kolmogorov-Smirnov statistic is exact: bucket counts narrow down, level by level, the few
  stretches of values where the largest distance between the two distribution functions can lie,
  and only the distinct values of those stretches are counted one by one; its first level is the
  grid's own cells, and the histograms' pass settles most searches; infinities are point masses at the ends, counted
  apart, and the search narrows over the finite values between;
- its p-value comes from the statistic and the two sizes by the pandas path's own method.

A Spark failure inside one column's computation makes that column's measure not computable; it
does not end the scan.

Its modules follow the roads a count takes, each calling only the ones below it:

- ``columns``: the scanned columns (``SparkDriftColumns``) and the samples the drift measures
  receive; the package's entry;
- ``grid_scan``: the column set's steps on the grid (which cells to count, and how);
- ``ks``: the Kolmogorov-Smirnov search, narrowed and settled from the driver;
- ``grid``: the grid's passes, their bit layouts and SQL text;
- ``frames``: the histograms of two Spark frames by a bin rule of their own;
- ``workers``: counting in the executors' Python, and finding out whether they can;
- ``expressions``: the same counts made by Spark's own expressions;
- ``buckets``: what a count is asked for and what it answers.
"""

from ovix_vantrel.spark.drift.buckets import SPARK_ERRORS, histogram_buckets
from ovix_vantrel.spark.drift.columns import SparkDriftColumns, SparkDriftSample, drift_samples
from ovix_vantrel.spark.drift.ks import ks_statistics
from ovix_vantrel.spark.drift.workers import bucket_counts

__all__ = [
    "SPARK_ERRORS",
    "SparkDriftColumns",
    "SparkDriftSample",
    "bucket_counts",
    "drift_samples",
    "histogram_buckets",
    "ks_statistics",
]
