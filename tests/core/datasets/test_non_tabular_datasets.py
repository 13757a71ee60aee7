import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core.datasets import AbstractEmbeddingsDataset, AbstractRecommenderDataset, AbstractTimeseriesDataset
from ovix_vantrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from ovix_vantrel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment, RecommenderDatasetBackend
from ovix_vantrel.core.datasets.pandas import PandasEmbeddingsDataset, PandasRecommenderDataset, PandasTimeSeriesDataset
from ovix_vantrel.core.datasets.pandas import base_pandas_recommender_dataset
from ovix_vantrel.core.datasets.utils import hash_pandas_df


def _scores(users=("u2", "u1", "u2", np.nan)):
    n = len(users)
    return pd.DataFrame(
        {
            "user_id": list(users),
            "item_id": [f"i{k % 2}" for k in range(n)],
            "recommendation_score": np.linspace(0.1, 0.9, n),
            "engagement_score": np.arange(n, dtype=float),
        }
    )


def _metadata():
    return pd.DataFrame({"item_id": ["i0", "i1", "i0"], "genre": ["a", "b", "c"], "year": [1999, 2001, 2003]})


@pytest.mark.parametrize(
    "enum, members",
    [
        (RecommenderDataSegment, ["RECOMMENDATIONS", "ENGAGEMENT", "METADATA"]),
        (RecommenderDatasetBackend, ["PANDAS", "SPARK", "POLARS"]),
        (EmbeddingsDatasetBackend, ["PANDAS", "SPARK", "POLARS"]),
    ],
)
def test_enumerations_carry_integers(enum, members):
    assert [(member.name, member.value) for member in enum] == [(name, k) for k, name in enumerate(members)]


def _leave_out_one(abstract):
    names = sorted(abstract.__abstractmethods__)
    body = {name: property(lambda self: None) for name in names[1:]}
    return type("Partial", (abstract,), body)


@pytest.mark.parametrize(
    "abstract, count", [(AbstractRecommenderDataset, 18), (AbstractEmbeddingsDataset, 9), (AbstractTimeseriesDataset, 5)]
)
def test_an_interface_needs_every_operation(abstract, count):
    assert len(abstract.__abstractmethods__) == count
    with pytest.raises(TypeError):
        _leave_out_one(abstract)()


# --- recommender ----------------------------------------------------------------------------------


def test_recommender_lookups():
    dataset = PandasRecommenderDataset(_scores(), _metadata())
    assert dataset.users.tolist()[:2] == ["u2", "u1"] and pd.isna(dataset.users.iloc[2])
    assert dataset.number_of_users == 3 and dataset.users.name is None
    assert dataset.items.tolist() == ["i0", "i1"] and dataset.number_of_items == 2
    assert list(dataset.recommendation_scores.columns) == ["user_id", "item_id", "recommendation_score"]
    assert list(dataset.engagement_scores_for("u2").index) == [0, 2]
    assert list(dataset.engagement_scores_for("u2").columns) == ["user_id", "item_id", "engagement_score"]
    for lookup in (dataset.recommendation_scores_for, dataset.engagement_scores_for):
        assert lookup("nobody").empty and lookup(np.nan).empty
    assert dataset.item_metadata_for("i0").to_dict() == {"genre": "a", "year": 1999}
    assert dataset.item_metadata_dimensions.tolist() == ["genre", "year"]
    assert dataset.backend is RecommenderDatasetBackend.PANDAS and dataset.name == "PandasRecommenderDataset"
    assert (dataset.user_identifier, dataset.item_identifier) == ("user_id", "item_id")


@pytest.mark.parametrize(
    "metadata, item",
    [(_metadata(), "i9"), (None, "i0"), (pd.DataFrame({"genre": ["a"]}), "i0")],
    ids=["no row", "no metadata", "no item column"],
)
def test_recommender_unknown_item(metadata, item):
    dataset = PandasRecommenderDataset(_scores(), metadata)
    with pytest.raises(ValueError, match=f"^Unable to find item {item}$") as caught:
        dataset.item_metadata_for(item)
    assert caught.value.__cause__ is not None


@pytest.mark.parametrize(
    "scores_hash, metadata_hash, overall, recommendations, metadata, dataset_id",
    [
        (0, 0, "0", "0", "0", "dataset_0"),
        (255, 255, "1fe", "ff", "255", "dataset_1fe"),
        (2**128 - 1, 1, "1" + "0" * 32, "f" * 32, "1", "dataset_10000000"),
    ],
)
def test_recommender_checksum_formats(monkeypatch, scores_hash, metadata_hash, overall, recommendations, metadata, dataset_id):
    scores, meta = _scores(), _metadata()
    hashes = {id(scores): scores_hash, id(meta): metadata_hash}
    monkeypatch.setattr(base_pandas_recommender_dataset, "hash_pandas_df", lambda frame: hashes[id(frame)])
    dataset = PandasRecommenderDataset(scores, meta)
    assert dataset.overall_checksum == overall
    assert dataset.checksum == {
        RecommenderDataSegment.RECOMMENDATIONS: recommendations,
        RecommenderDataSegment.METADATA: metadata,
    }
    assert list(dataset.checksum) == [RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.METADATA]
    assert dataset.id == dataset_id


def test_recommender_checksums_follow_content_not_layout():
    scores, meta = _scores(), _metadata()
    dataset = PandasRecommenderDataset(scores, meta)
    assert dataset.overall_checksum == format(hash_pandas_df(scores) + hash_pandas_df(meta), "x")
    shuffled = scores.iloc[::-1].rename(columns=str.upper).reset_index(drop=True)
    other = PandasRecommenderDataset(shuffled, meta.iloc[[2, 0, 1]], user_col="USER_ID", item_col="ITEM_ID")
    assert (other.overall_checksum, other.checksum, other.id) == (dataset.overall_checksum, dataset.checksum, dataset.id)
    empty = PandasRecommenderDataset(scores.iloc[:0], meta.iloc[:0])
    assert (empty.overall_checksum, empty.id) == ("0", "dataset_0")
    # Items without metadata, which the dataset allows, are checksummed as an empty metadata frame.
    bare = PandasRecommenderDataset(scores, None)
    no_items = PandasRecommenderDataset(scores, meta.iloc[:0])
    assert (bare.overall_checksum, bare.checksum, bare.id) == (no_items.overall_checksum, no_items.checksum, no_items.id)


def test_recommender_checksum_is_computed_once(monkeypatch):
    calls = []
    real = base_pandas_recommender_dataset.hash_pandas_df
    monkeypatch.setattr(base_pandas_recommender_dataset, "hash_pandas_df", lambda frame: calls.append(1) or real(frame))
    dataset = PandasRecommenderDataset(_scores(), _metadata())
    for _ in range(3):
        dataset.overall_checksum, dataset.checksum, dataset.id
    assert len(calls) == 2


@pytest.mark.parametrize(
    "drop, metadata, message",
    [
        ("engagement_score", None, r"^Missing required columns in denormalized data: \{'engagement_score'\}$"),
        (None, pd.DataFrame({"genre": ["a"]}), r"^Item metadata does not contain column 'item_id'$"),
    ],
)
def test_create_from_denormalized_refuses(drop, metadata, message):
    frame = _scores() if drop is None else _scores().drop(columns=[drop])
    with pytest.raises(ValueError, match=message):
        PandasRecommenderDataset.create_from_denormalized(frame, metadata)


def test_create_from_denormalized_builds_the_calling_class():
    class Derived(PandasRecommenderDataset):
        pass

    scores = _scores()
    dataset = Derived.create_from_denormalized(scores, None)
    assert type(dataset) is Derived and dataset.recommendation_scores.shape == (4, 3)
    assert dataset.item_metadata is None


# --- embeddings -----------------------------------------------------------------------------------


def test_embeddings_lookup_and_members():
    frame = pd.DataFrame({"item_id": [7, 8, 7], "a": [0.5, 1.0, 2.0], "b": [1.5, 2, 3.0], "embedding": [1, 2, 3]})
    dataset = PandasEmbeddingsDataset(frame)
    assert dataset.name == "anonymous" and PandasEmbeddingsDataset(frame, name="").name == ""
    assert list(dataset.data.columns) == ["item_id", "embedding"]
    np.testing.assert_array_equal(dataset.embedding_values_for(7), [0.5, 1.5, 1.0])
    assert dataset.items["item_id"].tolist() == [7, 8, 7] and dataset.number_of_items == 3
    assert dataset.embedding_values is dataset.data and dataset.backend is EmbeddingsDatasetBackend.PANDAS
    with pytest.raises(ValueError, match='^No item with id "7" in the dataset.$') as caught:
        dataset.embedding_values_for("7")
    assert isinstance(caught.value.__cause__, IndexError)


def test_embeddings_checksum():
    frame = pd.DataFrame({"item_id": [1, 2, 2], "x": [0.1, 0.2, 0.2], "y": [1.0, 2.0, 2.0]})
    dataset = PandasEmbeddingsDataset(frame, name="one")
    assert dataset.id == "dataset_" + dataset.checksum[:8]
    assert PandasEmbeddingsDataset(frame.iloc[::-1], name="two").checksum == dataset.checksum
    assert PandasEmbeddingsDataset(frame.iloc[:2]).checksum != dataset.checksum
    empty = PandasEmbeddingsDataset(frame.iloc[:0])
    assert (empty.checksum, empty.id, empty.number_of_items) == ("0", "dataset_0", 0)
    # Vectors that differ past the digits an abbreviated array text shows still differ.
    nudged = frame.assign(x=frame["x"] + 1e-12)
    assert PandasEmbeddingsDataset(nudged).checksum != dataset.checksum
    long_a = pd.DataFrame([[1, *np.zeros(2000)]], columns=["item_id", *range(2000)])
    long_b = long_a.copy()
    long_b[1000] = 1.0
    assert PandasEmbeddingsDataset(long_a).checksum != PandasEmbeddingsDataset(long_b).checksum


# --- time series ----------------------------------------------------------------------------------


def _series(values, start="2024-01-01"):
    return pd.Series(values, index=pd.date_range(start, periods=len(values), freq="D"), dtype=float)


@pytest.mark.parametrize("data, how", [
    (pd.Series([1.0, 2.0]), r"its index is a RangeIndex: index it by its dates, as "
                            r"data.set_axis\(pd.to_datetime\(dates\)\) does"),
    (pd.Series([1.0, 2.0], index=pd.period_range("2024-01", periods=2, freq="M")),
     r"its index is a PeriodIndex of periods: data.to_timestamp\(\) dates each period at its start, which is how "
     r"the profile functions read one"),
    (np.array([1.0, 2.0]), r"it is no pandas series or frame \(a ndarray\): give a series indexed by its dates"),
    # A list's `index` is its method, no index of dates.
    ([1.0, 2.0], r"it is no pandas series or frame \(a list\): give a series indexed by its dates"),
], ids=["positions", "periods", "array", "list"])
def test_timeseries_refuses_a_non_time_index_saying_how_to_date_it(data, how):
    with pytest.raises(ValueError, match=f"^'data' must be timeseries data with timeseries index; {how}$"):
        PandasTimeSeriesDataset(data, name="x")


def test_a_series_of_periods_dated_as_the_refusal_says_is_taken():
    periods = pd.Series([1.0, 2.0, 3.0], index=pd.period_range("2024-01", periods=3, freq="M"))
    dataset = PandasTimeSeriesDataset(periods.to_timestamp(), name="x")
    assert list(dataset.data.index) == list(pd.date_range("2024-01-01", periods=3, freq="MS"))


def test_timeseries_checksum_and_id():
    data = _series([1.0, 2.0, 3.0])
    dataset = PandasTimeSeriesDataset(data, name="sales", predictions=_series([9.0]))
    assert dataset.overall_checksum == str(hash_pandas_df(data.to_frame()))
    assert isinstance(dataset.overall_checksum, str)
    assert PandasTimeSeriesDataset(_series([3.0, 1.0, 2.0], "2030-05-05"), "x").overall_checksum == dataset.overall_checksum
    assert PandasTimeSeriesDataset(data.to_frame("renamed"), "x").overall_checksum == dataset.overall_checksum
    two = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}, index=data.index[:2])
    assert PandasTimeSeriesDataset(two, "x").overall_checksum == str(hash_pandas_df(two))
    assert PandasTimeSeriesDataset(_series([]), "x").overall_checksum == "0"
    assert dataset.id.startswith("ts_") and dataset.id[3:].isdigit()
    assert PandasTimeSeriesDataset(_series([5.0]), "sales", dataset_id="").id == dataset.id
    given = PandasTimeSeriesDataset(data, "sales", dataset_id="mine", overall_checksum="abc")
    assert (given.id, given.overall_checksum) == ("mine", "abc")
    assert dataset.data is data and len(dataset.predictions) == 1
    before = dataset.overall_checksum
    data.iloc[0] = 100.0
    assert dataset.data.iloc[0] == 100.0 and dataset.overall_checksum == before
