from __future__ import annotations

import json
from pathlib import Path

import pytest
from pydantic import ValidationError

CATEGORIES = [
    "general", "great_expectations", "data_patterns", "distribution_differences", "mixed_datatypes",
    "anomaly_detection", "univariate", "model", "categorical_data",
]


def test_no_files_gives_nine_empty_categories(pool_module, config_folder):
    pool = pool_module.ConfigTestPool()
    assert [category.value for category in pool.lookup_dict] == CATEGORIES
    assert all(templates == [] for templates in pool.lookup_dict.values())
    assert pool.list_all_configs == []


def test_missing_folder_gives_an_empty_pool(pool_module, monkeypatch, tmp_path):
    monkeypatch.setattr(pool_module, "CONFIG_FOLDER", tmp_path / "absent")
    assert len(pool_module.ConfigTestPool().lookup_dict) == 9


def test_templates_are_grouped_in_order(pool_module, write_pool):
    t = write_pool.template
    write_pool("a.json", t(name="first"), t(name="m", category="model"), t(name="second"))
    write_pool("ignored.JSON", t(name="upper-case suffix"))
    write_pool("ignored.json.bak", t(name="backup"))
    write_pool(".hidden.json", t(name="hidden"))
    write_pool("empty.json", raw='{"tests": [], "other": 1}')

    lookup = pool_module.ConfigTestPool().lookup_dict
    general = [template.name for template in lookup[pool_module.Category.GENERAL]]
    assert general[:2] == ["first", "second"] or general[-2:] == ["first", "second"]
    assert sorted(general) == ["first", "hidden", "second"]
    assert [template.name for template in lookup[pool_module.Category.MODEL]] == ["m"]


def test_alias_and_defaults(pool_module, write_pool):
    t = write_pool.template
    write_pool("a.json", t(), t(alias="other", condition={
        "number_of_datasets_required": 1, "number_of_models_required": 0, "minimum_number_of_dataset_features": 2
    }))
    plain, aliased = pool_module.ConfigTestPool().lookup_dict[pool_module.Category.GENERAL]
    assert plain.alias == "scan_missing_data" and plain.metadata == {} and plain.condition is None
    assert plain.dsa_eligible is True and plain.requires_dataset_features is False
    assert aliased.alias == "other" and aliased.condition.minimum_number_of_dataset_id_features == 0


@pytest.mark.parametrize(
    ("bad_file", "error"),
    [
        ("", json.JSONDecodeError),
        ('{"tests": null}', ValidationError),
        ('{"other": []}', KeyError),
        ("[]", TypeError),
        (json.dumps({"tests": [{"name": "x"}]}), ValidationError),
    ],
)
def test_bad_file_fails_the_whole_load(pool_module, write_pool, bad_file, error):
    write_pool("good.json", write_pool.template())
    write_pool("bad.json", raw=bad_file)
    pool = pool_module.ConfigTestPool()
    with pytest.raises(error):
        pool.lookup_dict
    with pytest.raises(error):
        pool.list_all_configs


@pytest.mark.parametrize(
    "override",
    [{"alias": None}, {"category": "GENERAL"}, {"version": "2.0"}, {"feature_type": ["text"]}, {"active": None}],
)
def test_invalid_template(pool_module, write_pool, override):
    write_pool("a.json", write_pool.template(**override))
    with pytest.raises(ValidationError):
        pool_module.ConfigTestPool().lookup_dict


def test_mended_file_loads_on_the_next_read(pool_module, write_pool):
    write_pool("a.json", raw="{")
    pool = pool_module.ConfigTestPool()
    with pytest.raises(json.JSONDecodeError):
        pool.lookup_dict
    write_pool("a.json", write_pool.template())
    assert len(pool.lookup_dict[pool_module.Category.GENERAL]) == 1


def test_loaded_once_and_shared(pool_module, write_pool, config_folder):
    write_pool("a.json", write_pool.template())
    pool = pool_module.ConfigTestPool()
    first = pool.lookup_dict
    (config_folder / "a.json").unlink()
    assert pool.lookup_dict is first
    assert pool.list_all_configs[0] is first[pool_module.Category.GENERAL][0]


def test_all_configs_are_distinct(pool_module, write_pool):
    t = write_pool.template
    write_pool("a.json", t(), t(), t(description="other words"))
    write_pool("b.json", t())
    pool = pool_module.ConfigTestPool()
    assert len(pool.lookup_dict[pool_module.Category.GENERAL]) == 4
    assert sorted(template.description for template in pool.list_all_configs) == ["missing values", "other words"]
    assert len(pool.list_all_configs) == 2


def test_load_config_takes_a_path_or_text(pool_module, write_pool, config_folder):
    write_pool("a.json", write_pool.template())
    pool = pool_module.ConfigTestPool()
    assert len(pool._load_config(config_folder / "a.json")) == 1
    assert len(pool._load_config(str(config_folder / "a.json"))) == 1


PACKAGED = Path(__file__).parents[3] / "ovix_vantrel" / "engine" / "test_pool" / "config"


def test_packaged_pool(pool_module):
    pool = pool_module.ConfigTestPool()
    lookup = pool.lookup_dict
    Category = pool_module.Category
    aliases = [template.alias for template in pool.list_all_configs]
    assert len(aliases) == len(set(aliases)), "aliases name tests uniquely"
    assert all(path.read_text().isascii() for path in PACKAGED.glob("*.json"))
    # What the recommenders bind: every probe of the mixed-datatype recommender finds a template.
    metric_names = {name for template in lookup[Category.MIXED_DATATYPES] for name in template.parameters["metric_filter"]}
    assert {
        "check_valid_uuid", "check_mixed_numbers_characters", "check_unique_integers", "check_mixed_capitalisation",
        "different_separators_count", "check_utf_8_encoding", "check_unique_emails",
    } <= metric_names
    assert any("datetime" in [f.value for f in t.feature_type] for t in lookup[Category.MIXED_DATATYPES])
    assert all("dataset" in t.parameters for category in lookup for t in lookup[category])
    general = [t for t in lookup[Category.GENERAL] if t.number_of_datasets_required == 1 and t.number_of_models_required == 0]
    assert general and all(t.condition is not None for t in general)
    assert [t.number_of_datasets_required for t in lookup[Category.UNIVARIATE]] == [1]
    model_counts = sorted(t.number_of_datasets_required for t in lookup[Category.MODEL])
    assert model_counts[0] == 1 and model_counts[-1] == 2
    assert all(t.number_of_models_required == 1 for t in lookup[Category.MODEL])
    assert lookup[Category.CATEGORICAL_DATA] and lookup[Category.DISTRIBUTION_DIFFERENCES]
