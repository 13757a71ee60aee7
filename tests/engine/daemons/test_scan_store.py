"""The scans the daemon keeps: one entry per script whatever the path's spelling, the oldest giving way."""

from __future__ import annotations

import os

import pytest

from ovix_vantrel.engine.daemons.scan_store import KEPT_SCANS_VARIABLE, ScanStore


def test_spellings_of_one_script_share_an_entry_and_the_least_recently_scanned_gives_way(tmp_path):
    (tmp_path / "sub").mkdir()
    os.symlink(tmp_path / "a.py", tmp_path / "link.py")
    store = ScanStore(limit=2)
    store.keep("a.py", tmp_path, "a1")
    store.keep("b.py", tmp_path, "b1")
    for spelling in ("./a.py", "sub/../a.py", str(tmp_path / "a.py"), "link.py"):
        store.keep(spelling, tmp_path, "a2")
    folder = os.path.realpath(tmp_path)
    assert list(store) == [os.path.join(folder, "b.py"), os.path.join(folder, "a.py")]
    store.keep("c.py", tmp_path, "c1")
    assert (store.get("a.py"), store.get("b.py"), store.get("c.py")) == ("a2", None, "c1")
    # A relative name is the latest workspace's file; anything but a path names none.
    assert store.resolve("a.py") == os.path.join(folder, "a.py")
    assert [None in store, 5 in store, store.get(["a.py"])] == [False, False, None]


@pytest.mark.parametrize("value, limit", [(None, 8), ("", 8), (" 3 ", 3), ("1", 1)])
def test_the_number_of_kept_scans_is_a_setting(monkeypatch, value, limit):
    if value is None:
        monkeypatch.delenv(KEPT_SCANS_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(KEPT_SCANS_VARIABLE, value)
    assert ScanStore().limit == limit


@pytest.mark.parametrize("value", ["0", "-2", "many", "2.5"])
def test_a_number_of_kept_scans_that_is_no_whole_number_from_one_is_refused_naming_the_setting(monkeypatch, value):
    monkeypatch.setenv(KEPT_SCANS_VARIABLE, value)
    with pytest.raises(ValueError, match=f"^OVIX_KEPT_SCANS must be a whole number of at least 1, not '{value}': set it so, "
                                         "or remove it for the default of 8$"):
        ScanStore()
