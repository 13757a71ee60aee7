"""How many Spark jobs a piece of work starts, for tests that bound the jobs of a search."""

from typing import Any, Callable


def count_jobs(session: Any, run: Callable[[], Any], group: str) -> int:
    context = session.sparkContext
    context.setJobGroup(group, "counted")
    try:
        run()
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
    return len(context.statusTracker().getJobIdsForGroup(group))
