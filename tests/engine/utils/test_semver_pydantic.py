from __future__ import annotations

import pytest
from pydantic import BaseModel, ValidationError
from semver import Version

from ovix_vantrel.engine.utils import OvixSemanticVersion


class Versioned(BaseModel):
    version: OvixSemanticVersion


@pytest.mark.parametrize("text", ["2.0.0", "1.2.3-rc.1+build.5", "0.0.1-alpha-beta.7", "10.20.30+meta"])
def test_valid_text_round_trips_on_both_roads(text):
    from_memory = Versioned(version=text)
    from_json = Versioned.model_validate_json(f'{{"version": "{text}"}}')

    assert from_memory.version == from_json.version == Version.parse(text)
    assert from_memory.model_dump_json() == f'{{"version":"{text}"}}'
    assert from_memory.model_dump(mode="json") == {"version": text}
    assert isinstance(from_memory.model_dump()["version"], Version)


def test_parts_of_a_version():
    version = Versioned(version="1.2.3-rc.1+build.5").version
    assert (version.major, version.minor, version.patch) == (1, 2, 3)
    assert (version.prerelease, version.build) == ("rc.1", "build.5")


@pytest.mark.parametrize("text", ["1.2", "01.2.3", "1.2.3-01", "v1.2.3", "1.2.3 ", "", "1.2.3-"])
def test_malformed_text_is_refused_on_both_roads(text):
    with pytest.raises(ValidationError, match="not valid SemVer"):
        Versioned(version=text)
    with pytest.raises(ValidationError, match="not valid SemVer"):
        Versioned.model_validate_json(f'{{"version": "{text}"}}')


@pytest.mark.parametrize(
    ("value", "json_text"), [(2.0, "2.0"), (None, "null"), ({"major": 2}, '{"major": 2}')]
)
def test_non_text_is_refused(value, json_text):
    with pytest.raises(ValidationError):
        Versioned(version=value)
    with pytest.raises(ValidationError, match="valid string"):
        Versioned.model_validate_json(f'{{"version": {json_text}}}')


def test_version_value_is_taken_unchanged():
    version = Version(3, 1, 4)
    assert Versioned(version=version).version is version


def test_json_schema_is_a_string():
    assert Versioned.model_json_schema()["properties"]["version"]["type"] == "string"
