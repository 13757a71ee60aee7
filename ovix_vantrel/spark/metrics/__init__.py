from ovix_vantrel.spark.metrics.accuracy import spark_accuracy, spark_true_neg_rate, spark_true_pos_rate
from ovix_vantrel.spark.metrics.bias import (
    spark_demographic_parity,
    spark_equal_odds_tnr,
    spark_equal_odds_tpr,
    spark_equal_opportunity,
    spark_metric_diff,
)

__all__ = [
    "spark_accuracy",
    "spark_true_pos_rate",
    "spark_true_neg_rate",
    "spark_equal_odds_tnr",
    "spark_demographic_parity",
    "spark_equal_opportunity",
    "spark_equal_odds_tpr",
    "spark_metric_diff",
]
