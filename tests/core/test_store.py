import pickle
from types import SimpleNamespace

import pytest

from ovix_vantrel.core.store import NO_PICKLE_ITEMS, Store


@pytest.fixture
def parent_and_child():
    parent = Store()
    parent.a = 1
    return parent, Store(parent_store=parent)


def test_absent_key_raises_attribute_error_named_after_it_and_get_defaults():
    store = Store()
    with pytest.raises(AttributeError) as raised:
        store.x
    assert raised.value.args == ("x",)
    assert store.get("x", None) is None


def test_child_reads_through_writes_and_deletes_its_own(parent_and_child):
    parent, child = parent_and_child
    assert child.a == 1
    child.a = 2
    assert (child.a, parent.a) == (2, 1)
    del child.a
    assert child.a == 1
    with pytest.raises(AttributeError) as raised:
        del child.a
    assert raised.value.args == ("a",)
    assert parent.a == 1


def test_set_default_writes_only_when_found_nowhere(parent_and_child):
    _, child = parent_and_child
    child.set_default("a", 99)
    child.set_default("b", 5)
    child.set_default("b", 6)
    assert child._db == {"b": 5}


def test_set_default_lets_errors_other_than_absence_through():
    class Exploding:
        def __getattr__(self, name):
            raise RuntimeError("parent broke")

    store = Store(parent_store=Exploding())
    with pytest.raises(RuntimeError, match="parent broke"):
        store.set_default("k", 1)


def test_pipeline_alias_is_the_lower_cased_name_and_moves():
    store = Store()
    store.set_pipeline(SimpleNamespace(name="DataPipeline0042"))
    assert store.datapipeline0042 is store
    with pytest.raises(AttributeError):
        store.DataPipeline0042
    store.datapipeline0042 = "hidden"
    assert store.datapipeline0042 is store
    assert store.__getstate__()["_db"] == {"datapipeline0042": "hidden"}
    store.set_pipeline(SimpleNamespace(name="Other"))
    assert store.other is store
    assert store.datapipeline0042 == "hidden"
    store._pipeline_name = "MixedCase"
    assert store.MixedCase is store


@pytest.mark.parametrize("name", ["get", "set_default", "_db"])
def test_values_under_method_or_field_names_are_stored_but_not_read_back(name):
    store = Store()
    setattr(store, name, "value")
    assert store._db[name] == "value"
    assert getattr(store, name) != "value"


def test_pickling_leaves_heavy_items_out_at_every_level(parent_and_child):
    parent, child = parent_and_child
    for store in (parent, child):
        for key in NO_PICKLE_ITEMS:
            setattr(store, key, object())
    child.k = [1, 2]
    child.set_pipeline(SimpleNamespace(name="Run"))

    restored = pickle.loads(pickle.dumps(child))

    assert restored._db == {"k": [1, 2]}
    assert restored.run is restored
    assert restored.a == 1
    with pytest.raises(AttributeError) as raised:
        restored.model
    assert raised.value.args == ("model",)
