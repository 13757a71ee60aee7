"""Segments, their volumes, the segment builder and parent lookup."""

import dataclasses
import math
import pickle
import tracemalloc

import numpy as np
import pytest

from ovix_vantrel.core._row_bits import RowBits
from ovix_vantrel.core.issues import Segment, SegmentBuilder, find_segment_parent


def segment(mask, is_global=False, samples=0, total=0, raw="", parent=None):
    return Segment("s", "rule", mask, set(), is_global, samples, total, raw, parent)


@pytest.mark.parametrize(
    "mask, is_global, samples, total, volume, share",
    [
        ([True, False, True, True], False, 99, 5, 3, 0.75),
        ([True, False, True, True], True, 40, 0, 40, 1.0),
        ([], False, 12, 40, 0, 0.0),
        ([], True, 12, 40, 12, 1.0),
        ("age > 3", False, 30, 120, 30, 0.25),
        (None, False, 30, 120, 30, 0.25),
        ([False, False], False, 5, 10, 0, 0.0),
        (np.array([True, False]), False, 0, 0, 1, 0.5),
        # The whole dataset without a mask or a total, as the data-pattern test records it.
        (None, True, 25, 0, 25, 1.0),
        ("", True, 25, 0, 25, 1.0),
    ],
)
def test_volume_and_share(mask, is_global, samples, total, volume, share):
    s = segment(mask, is_global, samples, total)
    assert s.volume == volume and isinstance(s.volume, int)
    assert s.volume_percent_total == share


@pytest.mark.parametrize("mask", [[], [True], [False] * 9, [True, False, True] * 7, [True] * 16])
def test_a_mask_given_as_bits_reads_as_the_mask(mask):
    rows = np.array(mask, dtype=bool)
    given = [SegmentBuilder().add_mask(form).add_total_number_of_samples(len(mask)).build()
             for form in (rows, RowBits.of_mask(rows), RowBits.of_positions(np.flatnonzero(rows), len(rows)))]
    for built in given:
        assert built.mask.dtype == np.bool_ and np.array_equal(built.mask, rows)
        assert (built.number_of_samples, built.volume) == (rows.sum(), rows.sum())
        assert built.volume_percent_total == given[0].volume_percent_total
        assert built == given[0]


def test_share_of_an_unmasked_segment_without_total_fails():
    assert segment(None, samples=5, total=0).volume == 5
    with pytest.raises(ZeroDivisionError):
        segment(None, samples=5, total=0).volume_percent_total


def test_reset_builder_starts_a_new_segment_without_the_last_ones_state():
    builder = SegmentBuilder()
    first = builder.add_name("old").add_mask([True, False]).add_tag({"drift"}).add_total_number_of_samples(2).build()
    first.tags.add("changed later")
    whole = builder.reset().add_name("all").add_global_tag(True).add_number_of_samples(9).build()
    assert whole.mask is None and whole.tags == set() and whole.tags is not first.tags
    assert (whole.volume, whole.volume_percent_total) == (9, 1.0)
    # The held collections are new objects on every reset, never the ones handed out.
    assert builder.reset().tags is not whole.tags


def test_equality_compares_masks_entry_by_entry_and_hashing_fails():
    assert segment(np.array([True, False])) == segment([True, False])
    assert segment([True, False]) != segment([True, True])
    assert segment("a > 1") != segment(None)
    with pytest.raises(TypeError):
        hash(segment([True]))


def test_fresh_builder_builds_an_unmasked_segment_counted_by_its_samples():
    built = SegmentBuilder().add_number_of_samples(7).add_total_number_of_samples(14).build()
    assert (built.name, built.business_rule, built.raw_business_rule, built.parent_segment_business_rule) == (
        None, None, None, None)
    assert built.mask is None and built.tags == set() and built.is_global is False
    assert built.volume == 7 and built.volume_percent_total == 0.5


def test_builder_mask_and_counts():
    builder = SegmentBuilder().add_mask([True, False, True])
    assert builder.number_of_samples == 2
    assert builder.add_number_of_samples(10).build().number_of_samples == 10
    builder.add_mask(None)
    assert builder.mask is None and builder.number_of_samples == 10
    with pytest.raises(TypeError):
        builder.add_mask("age > 3")
    assert builder.mask is None and builder.number_of_samples == 10


def test_builder_setters_and_reset():
    builder = (SegmentBuilder().add_name("young").add_business_rule("age < 30").add_raw_business_rule("age <= 29.5")
               .add_parent_business_rule("all").add_tag({"a"}).add_tag({"b"}).add_global_tag(True))
    built = builder.build()
    assert (built.name, built.business_rule, built.raw_business_rule, built.parent_segment_business_rule) == (
        "young", "age < 30", "age <= 29.5", "all")
    assert built.tags == {"b"} and built.is_global
    assert builder.build() == built
    assert vars(builder.reset()) == vars(SegmentBuilder())


def test_find_segment_parent():
    root_a = segment([True], raw="all")
    root_b = segment([False], raw="all")
    child = segment([True], raw="age < 3", parent="all")
    orphan = segment([True], raw="x", parent=None)
    assert find_segment_parent(child, [child, root_a, root_b]) is root_a
    assert find_segment_parent(orphan, [segment([True], raw=""), segment([True], raw=None)]) is None
    assert find_segment_parent(child, []) is None
    assert find_segment_parent(segment([True], raw="loop", parent="loop"), [child]) is None
    itself = segment([True], raw="loop", parent="loop")
    assert find_segment_parent(itself, [itself]) is itself
    assert math.isclose(child.volume_percent_total, 1.0)


_RNG = np.random.default_rng(3)


@pytest.mark.parametrize("rows", [0, 1, 7, 8, 9, 1_001])
def test_a_row_mask_reads_back_as_the_same_booleans(rows):
    mask = _RNG.random(rows) < 0.4
    held = segment(mask.copy())
    for read in (held.mask, pickle.loads(pickle.dumps(held)).mask, dataclasses.replace(held, name="t").mask):
        assert read.dtype == np.bool_ and read.tolist() == mask.tolist()
    assert held.volume == int(mask.sum()) and held == segment(list(mask))


def test_a_row_mask_is_held_in_an_eighth_of_its_length():
    # A scan keeps a segment for every node of every tree it grows, each mask as long as the data.
    values = _RNG.random(80_000)
    tracemalloc.start()
    try:
        mask = values < 0.5
        held = segment(mask)
        del mask
        kept, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert kept < 80_000 / 4 and held.volume > 0
