import ovix_vantrel
from ovix_vantrel import _native


def test_native_module_is_compiled_and_matches_package_version():
    assert _native.__file__.endswith(".so")
    assert _native.__version__ == ovix_vantrel.__version__
