"""Row grouping against pandas' own grouping of the same columns, missing values grouped together."""

import threading
import time

import numpy as np
import pandas as pd
import pytest

from ovix_vantrel.core._histogram_bins import category_shares, text_codes
from ovix_vantrel.core.datasets import _kernels
from ovix_vantrel.core.datasets.utils import duplicate_row_groups, duplicated_rows_mask


def pandas_groups(frame: pd.DataFrame) -> np.ndarray:
    return frame.groupby(list(frame.columns), dropna=False, sort=False, observed=True).ngroup().to_numpy()


def _mixed_frame(rows: int, seed: int) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "f": rng.choice([0.5, -0.0, 0.0, np.nan, 2.25], rows),
            "i": rng.integers(0, 3, rows),
            "s": rng.choice(np.array(["a", "bb", "a long text beyond eight bytes"], dtype=object), rows),
            "o": rng.choice(np.array(["x", None, 3, np.nan], dtype=object), rows),
            "b": rng.choice([True, False], rows),
            "d": pd.to_datetime(rng.choice(["2020-01-01", None, "2021-05-05"], rows)),
            "c": pd.Categorical(rng.choice(np.array(["u", "v", None], dtype=object), rows)),
        }
    )
    return frame


@pytest.mark.parametrize("columns", [["f"], ["s"], ["o"], ["f", "i", "s", "o", "b", "d", "c"], ["d", "c"]])
@pytest.mark.parametrize("rows", [1, 7, 5000, 200_000])
def test_groups_match_pandas_grouping_with_missing_values(columns, rows):
    frame = _mixed_frame(rows, seed=rows)[columns]
    group, sizes = duplicate_row_groups(frame)
    np.testing.assert_array_equal(group, pandas_groups(frame))
    np.testing.assert_array_equal(sizes, np.bincount(group))
    # Unlike `duplicated`, which tells None from NaN, every missing value equals every other.
    reference = pandas_groups(frame)
    np.testing.assert_array_equal(duplicated_rows_mask(frame), np.bincount(reference)[reference] > 1)


def test_colliding_hashes_never_merge_different_rows():
    # Many distinct rows in few columns force probing; every row stays its own group.
    values = np.arange(300_000, dtype=np.float64)
    group, sizes = _kernels.group_equal_rows([values, values[::-1].copy()], len(values))
    assert sizes.max() == 1 and group[-1] == len(values) - 1


@pytest.mark.parametrize(
    ("columns", "n_rows", "error"),
    [([], 0, ValueError), ([np.zeros(3)], 4, ValueError), ([["a", 1]], 2, TypeError), ([np.zeros(2, np.float32)], 2, TypeError)],
)
def test_malformed_columns_are_refused(columns, n_rows, error):
    with pytest.raises(error):
        _kernels.group_equal_rows(columns, n_rows)


def test_empty_frame_has_no_duplicates():
    assert duplicated_rows_mask(pd.DataFrame({"a": []})).tolist() == []
    with pytest.raises(ValueError, match="at least one column"):
        duplicate_row_groups(pd.DataFrame(index=range(3)))


def _texts(rows: int, distinct: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return np.char.add("w", rng.integers(0, distinct, rows).astype(str)).astype(object)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(_texts(100_000, 70_000, 1), id="many texts across chunks"),
        pytest.param(np.array(["é", "e", None, "日本", np.nan, "", "é", np.float64("nan"), ""] * 5000, dtype=object),
                     id="unicode, empty text and missing values"),
        pytest.param(np.array(["a", pd.NA, "b", pd.NaT, "a"], dtype=object), id="the library's own missing values"),
        pytest.param(_texts(40_000, 50, 2)[::-3], id="reversed strided view"),
        pytest.param(np.array([None, np.nan], dtype=object), id="only missing values"),
        pytest.param(np.array(["a", 1.5, "b"], dtype=object), id="text beside a number"),
        pytest.param(np.array(["a", "\ud800"], dtype=object), id="text no encoding writes"),
    ],
)
def test_text_codes_number_texts_as_factorize_does(values):
    counted = text_codes(values)
    present = values[~pd.isna(values)]
    texts = len(present) > 0 and all(isinstance(value, str) for value in present)
    if not texts or any(isinstance(value, str) and "\ud800" in value for value in present):
        assert counted is None
        return
    codes, sizes = counted
    expected = pd.factorize(values, use_na_sentinel=True)[0]
    np.testing.assert_array_equal(codes, expected)
    np.testing.assert_array_equal(sizes, np.bincount(expected[expected >= 0]))


class _Label(str):
    """A text of the user's own kind, whose str differs from its characters."""

    def __str__(self) -> str:
        return "label"


def _late_texts(rows: int, texts: list, seed: int) -> np.ndarray:
    """Texts of which each first appears further down the rows, so every range of rows opens texts of its
    own and meets texts opened before it."""
    rng = np.random.default_rng(seed)
    values = np.array(texts, dtype=object)[np.minimum(rng.integers(0, len(texts), rows),
                                                      np.arange(rows) * len(texts) // rows)]
    values[rng.random(rows) < 0.05] = None
    values[rng.random(rows) < 0.05] = np.nan
    return values


def _read_back(values: list) -> np.ndarray:
    """A text column as a columnar file reader gives it: one object for every row of the same text."""
    import pyarrow as pa

    return pa.chunked_array([pa.array(values)]).to_pandas().to_numpy()


_LONG = 300_000


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(_late_texts(_LONG, [f"w{i}" for i in range(5000)], 1), id="texts opened in every range"),
        pytest.param(_late_texts(_LONG, ["é", "e", "日本", "😀", "", "ÿ", "Ā", "𝔸b"], 2), id="one, two and four bytes a character"),
        pytest.param(_read_back([f"t{i % 37}" if i % 11 else None for i in range(_LONG)]), id="one object per text"),
        pytest.param(np.concatenate([_late_texts(_LONG, ["a", "b"], 3), np.array([_Label("b"), _Label("c")], dtype=object)]),
                     id="a str subclass beside plain texts"),
        pytest.param(np.concatenate([_late_texts(_LONG, ["a", "b"], 4), np.array(["x", pd.NA], dtype=object)]),
                     id="the library's missing value after the texts"),
    ],
)
def test_long_text_columns_are_numbered_as_factorize_numbers_them(values):
    codes, sizes = text_codes(values)
    expected = pd.factorize(values, use_na_sentinel=True)[0]
    np.testing.assert_array_equal(codes, expected)
    np.testing.assert_array_equal(sizes, np.bincount(expected[expected >= 0]))


@pytest.mark.parametrize("surrogate", ["a\ud800", "\U0001F600\udc00", "日\udfff"])
def test_a_long_column_with_a_text_no_encoding_writes_is_not_coded(surrogate):
    values = _late_texts(_LONG, ["a", "é", "日本"], 5)
    values[-7] = surrogate
    assert text_codes(values) is None
    # The shares are still counted, from the values as objects.
    shares = category_shares(values[: _LONG // 2], values[_LONG // 2:])
    assert np.isclose(sum(shares[1]), 1.0) and len(shares[1]) == 4


def test_category_shares_of_a_long_category_column_match_its_texts():
    texts = _late_texts(_LONG, ["x", "y", "ü", "日"], 6)
    categories = pd.Series(texts, dtype="category")
    assert category_shares(categories[: _LONG // 3], categories[_LONG // 3:]) == category_shares(
        texts[: _LONG // 3], texts[_LONG // 3:])


def _fresh_texts(rows: int, prefix: str, distinct: int) -> np.ndarray:
    """Texts each of its own object, which nothing but the array holds."""
    return np.char.add(prefix, (np.arange(rows) % distinct).astype(str)).astype(object)


@pytest.mark.parametrize("kernel", ["text codes", "row checksum"])
def test_a_column_another_thread_rewrites_is_read_as_one_of_its_states(kernel):
    from ovix_vantrel._native import checksum, duplicates

    rows = 200_000
    read = {"text codes": lambda values: [part.tolist() for part in duplicates.text_codes([values])],
            "row checksum": lambda values: checksum.md5_sum_columns([values], rows)}[kernel]
    states = [read(_fresh_texts(rows, "a", 1000)), read(_fresh_texts(rows, "b", 7))]
    column = _fresh_texts(rows, "a", 1000)
    stop = threading.Event()

    def rewrite() -> None:
        # Every pass frees the texts it replaces.
        while not stop.is_set():
            column[:] = _fresh_texts(rows, "b", 7)
            column[:] = _fresh_texts(rows, "a", 1000)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        results = [read(column) for _ in range(20)]
    finally:
        stop.set()
        writer.join()
    assert all(result in states for result in results)


@pytest.mark.parametrize(
    ("expected", "new"),
    [
        (_texts(30_000, 40, 3), _texts(20_000, 60, 4)),
        (np.array(["a", None, "b"], dtype=object), np.array(["c", "a", np.nan], dtype=object)),
        (np.array(["a", pd.NA], dtype=object), np.array([None, "b"], dtype=object)),
        (np.array(["1", "2"], dtype=object), np.array([1, 2], dtype=object)),
    ],
)
def test_category_shares_of_text_samples_follow_first_appearance_over_both(expected, new):
    # The shares of the values present: a missing value is no category.
    joined = np.concatenate([expected, new])
    codes, categories = pd.factorize(joined, use_na_sentinel=True)
    present = [part[part >= 0] for part in (codes[: len(expected)], codes[len(expected):])]
    want = [np.bincount(part, minlength=len(categories)) / len(part) for part in present]
    got = category_shares(pd.Series(expected), pd.Series(new))
    np.testing.assert_allclose(got[0], want[0])
    np.testing.assert_allclose(got[1], want[1])


def _counted_columns(rows: int, distinct: int, layout: str) -> list:
    positions = np.arange(rows)
    # Spread, every range of rows meets every value; in runs, each range meets a few of its own.
    codes = positions % distinct if layout == "spread" else positions * distinct // rows
    floats = codes.astype(np.float64) - 3.0
    floats[codes == 1] = np.nan
    floats[codes == 5] = -0.0  # the same value as the code-3 rows' 0.0
    return [codes.astype(np.int64), floats]


@pytest.mark.parametrize("layout", ["spread", "in runs"])
@pytest.mark.parametrize("limit", [1, 2, 298, 299, 300, 10**9])
def test_distinct_counts_up_to_a_limit_are_the_counts_stopped_there(layout, limit):
    from ovix_vantrel._native import duplicates

    columns = _counted_columns(300_000, 300, layout)
    exact = [pd.Series(column).nunique(dropna=False) for column in columns]
    assert exact == [300, 299] and duplicates.distinct_counts(columns).tolist() == exact
    assert duplicates.distinct_counts_up_to(columns, limit).tolist() == [min(count, limit) for count in exact]


def test_a_limit_below_one_is_refused():
    from ovix_vantrel._native import duplicates

    with pytest.raises(ValueError, match="at least 1"):
        duplicates.distinct_counts_up_to([np.zeros(3)], 0)


class _Text(str):
    pass


def _reads_while_rewritten(column: np.ndarray, states: list, read, reads: int) -> list:
    """`reads` reads of the column while another thread sets it to each of the states in turn, one state
    per hold of the interpreter's lock, so that a read may meet either state between its blocks."""
    stop = threading.Event()

    def rewrite() -> None:
        while not stop.is_set():
            for state in states:
                column[:] = state
                time.sleep(0)

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        return [read(column) for _ in range(reads)]
    finally:
        stop.set()
        writer.join()


@pytest.mark.parametrize("kernel", ["text codes", "row checksum"])
def test_a_long_column_rewritten_between_its_blocks_is_read_as_one_of_its_states(kernel):
    # Taken block by block, with the interpreter's lock let go between blocks: a rewrite that lands
    # between two blocks must not leave rows of two states in one result.
    from ovix_vantrel._native import checksum, duplicates

    rows = 1_000_000
    read = {"text codes": lambda values: [part.tolist() for part in duplicates.text_codes([values])],
            "row checksum": lambda values: checksum.md5_sum_columns([values], rows)}[kernel]
    first, second = _fresh_texts(rows, "a", 1000), _fresh_texts(rows, "b", 7)
    first[::5], second[1::9] = None, _Text("b1")
    states = [read(first.copy()), read(second.copy())]
    column = first.copy()
    results = _reads_while_rewritten(column, [second, first], read, 8)
    assert all(result in states for result in results)


@pytest.mark.parametrize("layout", ["read back", "distinct objects"])
def test_a_long_column_taken_in_turns_beside_another_thread_is_coded_and_summed_as_at_once(layout):
    # With another thread of the interpreter alive the rows are taken in turns of blocks, the lock let
    # go between them; without one, in one hold. Repeated objects, missing values, subclassed texts and
    # wide characters straddle the blocks either way.
    from ovix_vantrel._native import checksum, duplicates

    texts = [None if isinstance(value, float) else value for value in _late_texts(_LONG, ["a", "é", "日本", "x"], 8)]
    if layout == "read back":
        values = _read_back(texts).copy()
    else:
        values = np.array([None if text is None else "".join(list(text)) for text in texts], dtype=object)
    values[3::7], values[5::11] = _Text("a"), np.nan
    alone = duplicates.text_codes([values[:_LONG // 3], values[_LONG // 3:]]), checksum.md5_sum_columns([values], _LONG)
    idle = threading.Event()
    other = threading.Thread(target=idle.wait)
    other.start()
    try:
        beside = duplicates.text_codes([values[:_LONG // 3], values[_LONG // 3:]]), checksum.md5_sum_columns([values], _LONG)
    finally:
        idle.set()
        other.join()
    np.testing.assert_array_equal(beside[0][0], pd.factorize(values, use_na_sentinel=True)[0])
    np.testing.assert_array_equal(beside[0][0], alone[0][0])
    np.testing.assert_array_equal(beside[0][1], alone[0][1])
    assert beside[1] == alone[1]


@pytest.mark.parametrize("columns", [2, 9])
def test_columns_coded_at_once_on_the_interpreters_threads_are_each_coded_as_alone(columns):
    # Columns coded side by side share the cores among them: each is coded on however many threads
    # its share gives it, and its codes and counts are those of the column coded alone.
    from ovix_vantrel._native import duplicates

    rng = np.random.default_rng(columns)
    words = np.array([f"word {k}" for k in range(40)] + ["é", "日本"], dtype=object)
    arrays = []
    for k in range(columns):
        values = words[rng.integers(0, len(words) - k, 300_000)]
        values[rng.random(len(values)) < 0.05] = None
        arrays.append(values)
    alone = [duplicates.text_codes([values]) for values in arrays]
    together = threading.Barrier(columns)
    coded = [None] * columns

    def code(k):
        together.wait()
        coded[k] = duplicates.text_codes([arrays[k]])

    threads = [threading.Thread(target=code, args=(k,)) for k in range(columns)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for values, (codes, counts), (alone_codes, alone_counts) in zip(arrays, coded, alone):
        np.testing.assert_array_equal(codes, pd.factorize(values, use_na_sentinel=True)[0])
        np.testing.assert_array_equal(codes, alone_codes)
        np.testing.assert_array_equal(counts, alone_counts)
