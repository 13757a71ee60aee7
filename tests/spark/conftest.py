import pytest


@pytest.fixture(params=[False, True], ids=["ansi-off", "ansi-on"])
def session(spark, request):
    """The session, once with ANSI SQL semantics off and once on: the answers may not differ."""
    before = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", str(request.param).lower())
    yield spark
    spark.conf.set("spark.sql.ansi.enabled", before)
