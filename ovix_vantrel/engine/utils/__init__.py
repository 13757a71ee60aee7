"""Small shared tools of the engine."""

from ovix_vantrel.engine.utils.cache_utils import LRUCache
from ovix_vantrel.engine.utils.code_utils import apply_code_fix, verify_code
from ovix_vantrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes, lineage_labels
from ovix_vantrel.engine.utils.semver_pydantic import OvixSemanticVersion

__all__ = [
    "OvixSemanticVersion",
    "create_lineage_graph_from_nodes",
    "lineage_labels",
    "LRUCache",
    "apply_code_fix",
    "verify_code",
]
