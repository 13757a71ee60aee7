"""The daemon's request handlers, one per action."""

from ovix_vantrel.engine.daemons.request_handlers.handlers import (
    handle_code_assessment,
    handle_run_dsa,
    handle_run_llm_chat,
    handle_run_rca,
    handle_run_test,
    handle_scan,
    handle_scan_cell,
    handle_support_info,
    handle_update_llm_config,
)
from ovix_vantrel.engine.daemons.request_handlers.login_handlers import (
    handle_authenticate,
    handle_get_authentication_status,
    handle_logout,
)

__all__ = [
    "handle_code_assessment",
    "handle_run_dsa",
    "handle_run_llm_chat",
    "handle_run_rca",
    "handle_run_test",
    "handle_scan",
    "handle_scan_cell",
    "handle_support_info",
    "handle_update_llm_config",
    "handle_authenticate",
    "handle_get_authentication_status",
    "handle_logout",
]
