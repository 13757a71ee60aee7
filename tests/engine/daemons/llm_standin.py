"""A stand-in LLM service on the loopback interface, speaking OpenAI's chat-completions API (with the
tool calls the agents ask for), that answers well, slowly, wrongly or not at all as the test sets `mode`.

Like a real model server it may serve one named model only (`served_model`: any other name is answered
HTTP 404) and refuse a prompt longer than its context (`context_tokens`, counted as a tokenizer would, from
above: HTTP 400 with OpenAI's context-length error)."""

from __future__ import annotations

import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ASSIGNMENT = re.compile(r"^(\w+) = (\w+)\.")
TUPLE_TARGETS = re.compile(r"^\w+(?:\s*,\s*\w+)+\s*=")
# A snippet of a fix prompt: its dataset id, and its code in a fenced block as the script writes it.
SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>\n(`{3,})python\n(.*?)\n\2\n\s*</code>", re.S)


def code_snippets(text: str) -> list[tuple[int, str]]:
    """(dataset id, code) of every snippet of a fix prompt's text."""
    return [(int(dataset_id), code) for dataset_id, _, code in SNIPPET.findall(text)]


def _fixes(body: dict, fenced: bool, unchanged: bool = False, edit: tuple[str, str] | None = None,
           first_only: bool = False) -> list[dict]:
    text = "\n".join(str(message.get("content")) for message in body.get("messages", []))
    fixes = []
    edited = False
    for dataset_id, code in code_snippets(text):
        match = ASSIGNMENT.match(code)
        target, source = match.groups() if match else ("fixed", "None")
        # What a small model may do: give the snippet back as it was. An exact model mends the planted text
        # where it was shown (`edit`: the text and its replacement) and gives the rest back as it was; a
        # hasty one mends it in the first snippet that shows it only (`first_only`).
        if edit is not None:
            fix = code if first_only and edited else code.replace(*edit)
            edited = edited or fix != code
        elif TUPLE_TARGETS.match(code):
            # A statement that binds several names (a split) is given back: a fix without them would be refused.
            fix = code
        else:
            fix = code if unchanged else f"{target} = {source}.copy()"
        if fenced:
            fix = f"Here is the corrected line:\n\n```python\n{fix}\n```\n\nIt keeps the values as they were."
        fixes.append({"object_id": int(dataset_id), "code_fix": fix, "code_fix_description": "keeps the values"})
    return fixes


# A text field's answer: a sentence for each section a report may ask for.
REVIEWED = ("Reviewed by the stand-in. It read the code and the scan of it. Each section of the report holds a "
            "sentence of its own.")
PROSE = "The script looks fine to me; I would keep it as it is."


# A model's tokenizer makes a token of every digit and most marks, and of a few letters of a word: four
# characters a token counts a summary full of numbers at half its size.
_TOKEN_PIECES = re.compile(r"\d|[^\W\d_]+|\s+|.", re.S)
LETTERS_PER_TOKEN = 5


def text_tokens(text: str) -> int:
    """The tokens of a text, counted from above: every digit, mark and run of white space but a single blank
    a token, and a word a token per five letters (against SmolLM2's tokenizer, 1.07 to 1.5 times its count on
    the agents' prompts)."""
    count = 0
    for piece in _TOKEN_PIECES.findall(text):
        if piece[0].isalpha():
            count += -(-len(piece) // LETTERS_PER_TOKEN)
        elif piece != " ":
            count += 1
    return count


def prompt_tokens(body: dict) -> int:
    """The request's size as a server counts it, roughly: its messages and tool definitions."""
    sent = "\n".join(str(message.get("content")) for message in body.get("messages", []))
    return text_tokens(sent + json.dumps(body.get("tools") or []))


def _filled(schema: dict, defs: dict) -> object:
    """A value of the JSON schema: the least a model could answer with that the schema accepts."""
    if "$ref" in schema:
        return _filled(defs[schema["$ref"].rsplit("/", 1)[-1]], defs)
    for alternative in schema.get("anyOf", ()):
        if alternative.get("type") != "null":
            return _filled(alternative, defs)
    kind = schema.get("type")
    if kind == "object":
        return {name: _filled(field, defs) for name, field in schema.get("properties", {}).items()
                if name in schema.get("required", ())}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 0
    if kind == "boolean":
        return False
    return REVIEWED


def _output_arguments(body: dict, fenced: bool, edit: tuple[str, str] | None = None, first_only: bool = False) -> str:
    tool = next((tool["function"] for tool in body.get("tools") or [] if tool["function"]["name"] == "final_result"),
                body["tools"][0]["function"])
    schema = tool.get("parameters", {})
    if "code_fixes" in schema.get("properties", {}):
        return json.dumps({"code_fixes": _fixes(body, fenced, edit=edit, first_only=first_only)})
    return json.dumps(_filled(schema, schema.get("$defs", {})))


def _completion(message: dict, model: str, finish_reason: str = "stop") -> dict:
    return {"id": "chatcmpl-standin", "object": "chat.completion", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", **message}, "finish_reason": finish_reason}],
            "usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150}}


def _tool_call(body: dict, arguments: str) -> dict:
    names = [tool["function"]["name"] for tool in body.get("tools") or []]
    name = "final_result" if "final_result" in names or not names else names[0]
    return {"content": None, "tool_calls": [{"id": "call_1", "type": "function",
                                             "function": {"name": name, "arguments": arguments}}]}


class StandIn(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.mode = "fix"
        # The planted text and its mend, for the "edit" mode.
        self.edit: tuple[str, str] = ("", "")
        self.delay_s = 0.0
        self.served_model: str | None = None
        self.context_tokens: int | None = None
        self.requests: list[dict] = []
        self.lock = threading.Lock()
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/v1"

    def largest_prompt_tokens(self) -> int:
        with self.lock:
            return max((prompt_tokens(request) for request in self.requests), default=0)

    def agent_requests(self) -> list[dict]:
        """The requests the agents sent, those with tools to call (the data profiler sends none)."""
        with self.lock:
            return [request for request in self.requests if request.get("tools")]

    def close(self) -> None:
        self.shutdown()
        self.server_close()


class _Handler(BaseHTTPRequestHandler):
    server: StandIn

    def log_message(self, *args) -> None:
        pass

    def _send(self, status: int, body: bytes, content_type: str = "application/json") -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status: int, value: dict) -> None:
        self._send(status, json.dumps(value).encode())

    def do_POST(self) -> None:
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        body["authorization"] = self.headers.get("Authorization", "")
        with self.server.lock:
            self.server.requests.append(body)
        mode = self.server.mode
        model = body.get("model", "standin")
        served = self.server.served_model
        if served is not None and model != served:
            self._json(404, {"error": {"message": f"The model `{model}` does not exist.",
                                       "type": "invalid_request_error", "param": None, "code": "model_not_found"}})
            return
        limit = self.server.context_tokens
        if limit is not None and prompt_tokens(body) > limit:
            self._json(400, {"error": {
                "message": f"This model's maximum context length is {limit} tokens. However, your messages "
                           f"resulted in {prompt_tokens(body)} tokens. Please reduce the length of the messages.",
                "type": "invalid_request_error", "param": "messages", "code": "context_length_exceeded"}})
            return
        if not body.get("tools"):
            # The data profiler's and the chat's plain questions; cut off where the token limit fell.
            if mode == "length":
                self._json(200, _completion({"content": '{"rule_evaluations": [{"rule id": "'}, model, "length"))
            else:
                self._json(200, _completion({"content": '{"rule_evaluations": []}'}, model))
            return
        if mode == "slow":
            time.sleep(self.server.delay_s)
            mode = "fix"
        if mode in ("fix", "fenced"):
            self._json(200, _completion(_tool_call(body, _output_arguments(body, fenced=mode == "fenced")), model))
        elif mode in ("edit", "edit_first"):
            arguments = _output_arguments(body, False, self.server.edit, first_only=mode == "edit_first")
            self._json(200, _completion(_tool_call(body, arguments), model))
        elif mode == "missing_fields":
            # A call of the answer's tool without any of the fields it needs.
            self._json(200, _completion(_tool_call(body, "{}"), model))
        elif mode == "complete_but_length":
            # A whole answer, as it reads, that the server says it ended at the token limit.
            self._json(200, _completion(_tool_call(body, _output_arguments(body, fenced=False)), model, "length"))
        elif mode == "prose":
            self._json(200, _completion({"content": PROSE}, model))
        elif mode == "length":
            # Cut where the token limit fell, in the middle of the arguments.
            arguments = _output_arguments(body, fenced=False)
            self._json(200, _completion(_tool_call(body, arguments[:len(arguments) // 2]), model, "length"))
        elif mode == "unchanged":
            self._json(200, _completion(_tool_call(body, json.dumps({"code_fixes": _fixes(body, False, True)})),
                                        model))
        elif mode == "cut_prose":
            self._json(200, _completion({"content": "The columns in the table are:"}, model, "length"))
        elif mode == "made_up_tool":
            # A call of one of the chat's tools with arguments it does not take.
            call = {"id": "call_1", "type": "function", "function": {"name": "dsa_plus",
                                                                     "arguments": '{"path": "loans.py"}'}}
            self._json(200, _completion({"content": None, "tool_calls": [call]}, model))
        elif mode == "not_python":
            fixes = [{**fix, "code_fix": "Replace the outliers by the median of the column"}
                     for fix in _fixes(body, fenced=False)]
            self._json(200, _completion(_tool_call(body, json.dumps({"code_fixes": fixes})), model))
        elif mode == "500":
            self._json(500, {"error": {"message": "The server had an error while processing your request",
                                       "type": "server_error"}})
        elif mode == "429":
            self._json(429, {"error": {"message": "Rate limit reached for requests", "type": "requests"}})
        elif mode == "401":
            key = body["authorization"].removeprefix("Bearer ")
            self._json(401, {"error": {"message": f"Incorrect API key provided: {key}.", "type": "invalid_request_error"}})
        elif mode == "html":
            self._send(200, b"<html><body><h1>Gateway portal</h1></body></html>", "text/html")
        elif mode == "empty":
            self._json(200, _completion({"content": ""}, model))
        elif mode == "bad_arguments":
            self._json(200, _completion(_tool_call(body, '{"code_fixes": [{"object_id": '), model))
