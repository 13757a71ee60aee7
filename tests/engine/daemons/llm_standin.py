"""A stand-in LLM service on the loopback interface, speaking OpenAI's chat-completions API (with the
tool calls the agents ask for), that answers well, slowly, wrongly or not at all as the test sets `mode`."""

from __future__ import annotations

import html
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SNIPPET = re.compile(r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", re.S)
ASSIGNMENT = re.compile(r"^(\w+) = (\w+)\.")


def _fixes(body: dict, fenced: bool) -> list[dict]:
    text = "\n".join(str(message.get("content")) for message in body.get("messages", []))
    fixes = []
    for dataset_id, code in SNIPPET.findall(text):
        match = ASSIGNMENT.match(html.unescape(code))
        target, source = match.groups() if match else ("fixed", "None")
        fix = f"{target} = {source}.copy()"
        if fenced:
            fix = f"Here is the corrected line:\n\n```python\n{fix}\n```\n\nIt keeps the values as they were."
        fixes.append({"object_id": int(dataset_id), "code_fix": fix, "code_fix_description": "keeps the values"})
    return fixes


def _completion(message: dict, model: str) -> dict:
    return {"id": "chatcmpl-standin", "object": "chat.completion", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", **message}, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150}}


def _tool_call(body: dict, arguments: str) -> dict:
    name = next((tool["function"]["name"] for tool in body.get("tools") or []), "final_result")
    return {"content": None, "tool_calls": [{"id": "call_1", "type": "function",
                                             "function": {"name": name, "arguments": arguments}}]}


class StandIn(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.mode = "fix"
        self.delay_s = 0.0
        self.requests: list[dict] = []
        self.lock = threading.Lock()
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}/v1"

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
        if not body.get("tools"):
            # The data profiler's and the chat's plain questions.
            self._json(200, _completion({"content": '{"rule_evaluations": []}'}, model))
            return
        if mode == "slow":
            time.sleep(self.server.delay_s)
            mode = "fix"
        if mode in ("fix", "fenced"):
            arguments = json.dumps({"code_fixes": _fixes(body, fenced=mode == "fenced")})
            self._json(200, _completion(_tool_call(body, arguments), model))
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
