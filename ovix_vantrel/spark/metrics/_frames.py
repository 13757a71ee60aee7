"""Registration of a Spark metric as its family's handler for both Spark frame classes."""

from __future__ import annotations

from typing import Any, Callable

from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataframe
from pyspark.sql.dataframe import DataFrame as SparkDataframe

# A session hands out frames of either class; handlers are looked up by exact class.
SPARK_FRAME_CLASSES = (SparkClassicDataframe, SparkDataframe)


def registered_for_spark_frames(proxy: Callable[[str, type], Callable[[Callable], Callable]],
                                name: str) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Decorator registering a metric through `proxy` under `name` for both Spark frame classes,
    the classic class first; the metric itself is returned unchanged."""

    def register(function: Callable[..., Any]) -> Callable[..., Any]:
        for frame_class in SPARK_FRAME_CLASSES:
            proxy(name, frame_class)(function)
        return function

    return register
