"""The chat's report operations and the tools through which its agent reaches them."""

from __future__ import annotations

from ovix_vantrel.agent.documentation_base_agent import DocumentationDeps
from ovix_vantrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
from ovix_vantrel.agent.providers import CodeAssessmentProvider
from ovix_vantrel.agent.runtime import RunContext
from ovix_vantrel.engine.daemons.request_handlers.chat_handler.types import AgentDeps, DocType
from ovix_vantrel.engine.daemons.utils import get_file_source

NO_SCAN_FOR_QUALITY = "Scan file first!"
NO_ASSESSMENT_AGENT = "Failed to init code assessment agent"
NO_ASSESSMENT_RESPONSE = "Agent looked at file but produced no response"
NO_DOCUMENTATION_AGENT = "Failed to init documentation agent"
NO_SCAN_FOR_DOCUMENTATION = "You need to scan the file first!"
NO_DOC_TYPE = "Please specify documentation type: technical or business"


def quality_report_markdown(report: object) -> str:
    """The report with one section per field, titled by the field's description."""
    fields = type(report).model_fields
    body = "".join(f"## {fields[section].description}\n\n{text}\n\n" for section, text in report)
    return "# Code quality Report\n\n" + body


async def assess_quality(deps: AgentDeps) -> str:
    scan_results = deps["scan_results"]
    if scan_results is None:
        return NO_SCAN_FOR_QUALITY
    assessment_agent = CodeAssessmentProvider.get_instance()
    if assessment_agent is None:
        return NO_ASSESSMENT_AGENT
    source = get_file_source(deps["filename"])
    response = await assessment_agent.query_async(source, scan_results)
    if response is None:
        return NO_ASSESSMENT_RESPONSE
    return quality_report_markdown(response.output)


async def generate_documentation(deps: AgentDeps) -> str:
    doc_agent = PydanticDocumentationAgentProvider.get_instance()
    if doc_agent is None:
        return NO_DOCUMENTATION_AGENT
    if deps["scan_results"] is None:
        return NO_SCAN_FOR_DOCUMENTATION
    if deps["doc_type"] is None:
        return NO_DOC_TYPE
    doc_deps = DocumentationDeps(code=get_file_source(deps["filename"]), scan_results=deps["scan_results"])
    if deps["doc_type"] == DocType.TECHNICAL:
        result = await doc_agent.technical_query_tool(deps=doc_deps)
    else:
        result = await doc_agent.business_query_tool(deps=doc_deps)
    return result.documentation


async def assess_quality_tool(ctx: RunContext[AgentDeps]) -> str:
    """Assesses the quality of the user's code returning a markdown flavour report"""
    return await assess_quality(ctx.deps)


async def generate_code_documentation_tool(ctx: RunContext[AgentDeps]) -> str:
    """Generate technical or business code documentation returning a markdown string"""
    return await generate_documentation(ctx.deps)


def get_source_code(ctx: RunContext[AgentDeps]) -> str:
    """Get the source code of the user's script as a plain string"""
    return get_file_source(ctx.deps["filename"])
