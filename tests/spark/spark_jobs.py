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


def count_all_jobs(session: Any, run: Callable[[], Any]) -> int:
    """The jobs the session runs while ``run`` runs, on whichever thread starts them."""
    store = session.sparkContext._jsc.sc().statusStore()
    before = store.jobsList(None).length()
    run()
    return store.jobsList(None).length() - before
