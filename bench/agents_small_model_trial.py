"""Every agent action of the daemon against a real small model served on 127.0.0.1, as a user with a model of
their own would run it: python -m bench.agents_small_model_trial [--max-tokens N] [--split-only]

Not a timing entry of `python -m bench` (it needs the model and three packages the project does not depend
on: `pip install huggingface_hub safetensors tokenizers`). The model, HuggingFaceTB/SmolLM2-135M-Instruct, is
downloaded by name from the model hub; it runs here in plain numpy behind a small OpenAI-compatible server
that, like real model servers, serves it under its own name only and refuses a prompt over its 8,192-token
context. The daemon is started as the IDE starts it, with the server's address and model name in its `.env`,
and asked for every agent action on a 27-line census script, then for the fix of a 15-line wine script whose
split makes both parts of the training data (two snippets of one statement); each action's time and one-line
outcome are printed.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

# One thread a product: on a shared machine the small products of one token gain nothing from more.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "tests" / "engine" / "daemons" / "scripts" / "part_time_minutes.py"
SPLIT_SCRIPT = SCRIPT.with_name("wine_relabelled.py")
MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
SERVED_NAME = "smollm2-135m-instruct"
CONTEXT = 8192
PREFILL_BLOCK = 512


# --------------------------------------------------------------------------- the model, in numpy

def _tensors(path: Path) -> dict[str, np.ndarray]:
    """The file's tensors as float32; numpy has no bfloat16, whose bits are the upper half of a float32's."""
    data = path.read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    body = memoryview(data)[8 + length:]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        start, end = entry["data_offsets"]
        raw = body[start:end]
        if entry["dtype"] == "BF16":
            array = (np.frombuffer(raw, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)
        else:
            array = np.frombuffer(raw, dtype={"F32": np.float32, "F16": np.float16}[entry["dtype"]]).astype(np.float32)
        tensors[name] = array.reshape(entry["shape"])
    return tensors


class SmallLlama:
    """Greedy decoding of a Llama-architecture model with a key-value cache."""

    def __init__(self, folder: Path) -> None:
        from tokenizers import Tokenizer

        config = json.loads((folder / "config.json").read_text())
        tokenizer = Tokenizer.from_file(str(folder / "tokenizer.json"))
        # Releases of `tokenizers` from 1.0 encode through a compiled form of the tokenizer.
        self.tokenizer = tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer
        self.weights = _tensors(folder / "model.safetensors")
        self.layers = config["num_hidden_layers"]
        self.heads, self.kv_heads = config["num_attention_heads"], config["num_key_value_heads"]
        self.head_dim = config["hidden_size"] // self.heads
        self.eps = config["rms_norm_eps"]
        self.inv_freq = 1.0 / (config["rope_theta"] ** (np.arange(0, self.head_dim, 2) / self.head_dim))
        self.end_ids = {self.tokenizer.token_to_id("<|im_end|>"), config["eos_token_id"]}
        self.embed = self.weights["model.embed_tokens.weight"]

    def count(self, text: str) -> int:
        return len(self.tokenizer.encode(text).ids)

    def _w(self, layer: int, name: str) -> np.ndarray:
        return self.weights[f"model.layers.{layer}.{name}.weight"]

    def _norm(self, x: np.ndarray, weight: np.ndarray) -> np.ndarray:
        return x / np.sqrt((x * x).mean(-1, keepdims=True) + self.eps) * weight

    def _rope(self, x: np.ndarray, positions: np.ndarray) -> np.ndarray:
        angles = positions[:, None] * self.inv_freq[None, :]
        # float32 throughout: a float64 factor would turn every product after it, and its weights, to float64.
        cos = np.cos(angles)[:, None, :].astype(np.float32)
        sin = np.sin(angles)[:, None, :].astype(np.float32)
        half = self.head_dim // 2
        first, second = x[..., :half], x[..., half:]
        return np.concatenate([first * cos - second * sin, second * cos + first * sin], axis=-1)

    def _step(self, ids: list[int], cache: list[list[np.ndarray]], start: int) -> np.ndarray:
        x = self.embed[ids]
        positions = np.arange(start, start + len(ids), dtype=np.float64)
        groups = self.heads // self.kv_heads
        for layer in range(self.layers):
            h = self._norm(x, self._w(layer, "input_layernorm"))
            q = (h @ self._w(layer, "self_attn.q_proj").T).reshape(len(ids), self.heads, self.head_dim)
            k = (h @ self._w(layer, "self_attn.k_proj").T).reshape(len(ids), self.kv_heads, self.head_dim)
            v = (h @ self._w(layer, "self_attn.v_proj").T).reshape(len(ids), self.kv_heads, self.head_dim)
            q, k = self._rope(q, positions), self._rope(k, positions)
            keys, values = cache[layer]
            keys = k if keys is None else np.concatenate([keys, k])
            values = v if values is None else np.concatenate([values, v])
            cache[layer] = [keys, values]
            keys_h = np.repeat(keys, groups, axis=1).transpose(1, 2, 0)      # heads, dim, total
            values_h = np.repeat(values, groups, axis=1).transpose(1, 0, 2)  # heads, total, dim
            scores = (q.transpose(1, 0, 2) @ keys_h) / np.sqrt(self.head_dim)  # heads, new, total
            total = keys.shape[0]
            mask = np.arange(total)[None, :] > (np.arange(len(ids)) + start)[:, None]
            scores = np.where(mask[None], -np.inf, scores)
            scores = np.exp(scores - scores.max(-1, keepdims=True))
            scores /= scores.sum(-1, keepdims=True)
            attended = (scores @ values_h).transpose(1, 0, 2).reshape(len(ids), -1)
            x = x + attended @ self._w(layer, "self_attn.o_proj").T
            h = self._norm(x, self._w(layer, "post_attention_layernorm"))
            gate = h @ self._w(layer, "mlp.gate_proj").T
            x = x + ((gate / (1 + np.exp(-gate))) * (h @ self._w(layer, "mlp.up_proj").T)) @ \
                self._w(layer, "mlp.down_proj").T
        return self._norm(x[-1], self.weights["model.norm.weight"]) @ self.embed.T

    def generate(self, prompt: str, max_tokens: int) -> tuple[str, str, int]:
        """(reply, finish reason, prompt tokens)."""
        ids = self.tokenizer.encode(prompt).ids
        cache: list[list] = [[None, None] for _ in range(self.layers)]
        for start in range(0, len(ids), PREFILL_BLOCK):
            logits = self._step(ids[start:start + PREFILL_BLOCK], cache, start)
        out: list[int] = []
        while len(out) < max_tokens:
            token = int(np.argmax(logits))
            if token in self.end_ids:
                return self.tokenizer.decode(out), "stop", len(ids)
            out.append(token)
            logits = self._step([token], cache, len(ids) + len(out) - 1)
        return self.tokenizer.decode(out), "length", len(ids)


# --------------------------------------------------------------------------- the server

def chat_prompt(body: dict) -> str:
    """The model's chat template (ChatML), the tools it may call told in the system message, as servers of
    small models without a tool-call format of their own do."""
    messages = list(body.get("messages", []))
    tools = body.get("tools") or []
    if tools:
        told = "\n".join(f"- {tool['function']['name']}: {json.dumps(tool['function'].get('parameters', {}))}"
                         for tool in tools)
        messages.insert(0, {"role": "system", "content": "To answer, reply with only a JSON object of the "
                                                          "arguments of one of these tools:\n" + told})
    text = ""
    for message in messages:
        content = message.get("content")
        if isinstance(content, list):
            content = "".join(part.get("text", "") for part in content if isinstance(part, dict))
        if content is None and message.get("tool_calls"):
            content = json.dumps([call["function"] for call in message["tool_calls"]])
        role = "user" if message.get("role") == "tool" else message.get("role", "user")
        text += f"<|im_start|>{role}\n{content or ''}<|im_end|>\n"
    return text + "<|im_start|>assistant\n"


def reply_message(body: dict, text: str) -> dict:
    """A reply that is one JSON object becomes a call of the output tool; anything else stays prose."""
    names = [tool["function"]["name"] for tool in body.get("tools") or []]
    stripped = text.strip().removeprefix("```json").removeprefix("```").removesuffix("```").strip()
    if names:
        try:
            arguments = json.loads(stripped)
        except ValueError:
            arguments = None
        if isinstance(arguments, dict):
            name = "final_result" if "final_result" in names else names[0]
            return {"role": "assistant", "content": None, "tool_calls": [
                {"id": "call_0", "type": "function", "function": {"name": name, "arguments": json.dumps(arguments)}}]}
    return {"role": "assistant", "content": text}


class ModelServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, model: SmallLlama, max_tokens: int) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.model, self.max_tokens = model, max_tokens
        self.lock = threading.Lock()  # one generation at a time, as a single small server runs
        self.log: list[dict] = []
        threading.Thread(target=self.serve_forever, daemon=True).start()


class _Handler(BaseHTTPRequestHandler):
    server: ModelServer

    def log_message(self, *args) -> None:
        pass

    def _json(self, status: int, value: dict) -> None:
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self) -> None:
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
        if body.get("model") != SERVED_NAME:
            self._json(404, {"error": {"message": f"The model `{body.get('model')}` does not exist.",
                                       "type": "invalid_request_error", "code": "model_not_found"}})
            return
        prompt = chat_prompt(body)
        tokens = self.server.model.count(prompt)
        entry = {"prompt_tokens": tokens, "tools": bool(body.get("tools")),
                 "fix": any("code_fixes" in tool["function"].get("parameters", {}).get("properties", {})
                            for tool in body.get("tools") or [])}
        self.server.log.append(entry)
        if tokens > CONTEXT:
            entry["refused"] = True
            self._json(400, {"error": {"message": f"This model's maximum context length is {CONTEXT} tokens. However, "
                                                  f"your messages resulted in {tokens} tokens.",
                                       "type": "invalid_request_error", "code": "context_length_exceeded"}})
            return
        limit = min(int(body.get("max_tokens") or body.get("max_completion_tokens") or self.server.max_tokens),
                    self.server.max_tokens)
        started = time.monotonic()
        with self.server.lock:
            text, finish, _ = self.server.model.generate(prompt, limit)
        entry.update(seconds=round(time.monotonic() - started, 1), finish=finish, reply=text)
        message = reply_message(body, text)
        if message.get("tool_calls"):
            finish = "tool_calls" if finish == "stop" else finish
        self._json(200, {"id": "chatcmpl-trial", "object": "chat.completion", "created": int(time.time()),
                         "model": SERVED_NAME, "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                         "usage": {"prompt_tokens": tokens, "completion_tokens": 0, "total_tokens": tokens}})


# --------------------------------------------------------------------------- the daemon, as the IDE drives it

class Ide:
    def __init__(self, home: Path, settings: dict[str, str]) -> None:
        import zmq

        env_file = home / "data" / "ovix_vantrel" / ".env"
        env_file.parent.mkdir(parents=True)
        env_file.write_text("".join(f"{name}={value}\n" for name, value in settings.items()))
        env_file.chmod(0o600)
        self.context = zmq.Context()
        self.requests = self.context.socket(zmq.XPUB)
        self.requests.bind("tcp://127.0.0.1:*")
        subscribe_port = self.requests.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1]
        with socket_port() as publish_port:
            pass
        env = {name: os.environ[name] for name in ("PATH", "HOME", "LANG", "TMPDIR") if name in os.environ}
        env.update(XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"))
        self.daemon = subprocess.Popen([sys.executable, "-m", "ovix_vantrel.engine.daemons.full.daemon",
                                        "--publish-port", str(publish_port), "--subscribe-port", subscribe_port],
                                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.replies = self.context.socket(zmq.SUB)
        self.replies.setsockopt(zmq.SUBSCRIBE, b"")
        self.replies.connect(f"tcp://127.0.0.1:{publish_port}")
        self.recv(120)  # the daemon's first pong
        assert self.requests.poll(120_000), "the daemon never subscribed"
        self.requests.recv()

    def send(self, message: dict) -> None:
        self.requests.send_json(message)

    def recv(self, timeout: float = 900) -> dict:
        if not self.replies.poll(int(timeout * 1000)):
            raise TimeoutError(f"no reply within {timeout} s")
        return self.replies.recv_json()

    def close(self) -> None:
        self.daemon.kill()
        self.daemon.wait()
        self.context.destroy(linger=0)


class socket_port:
    def __enter__(self) -> int:
        import socket

        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        return self.socket.getsockname()[1]

    def __exit__(self, *details) -> None:
        self.socket.close()


def outcome(reply: dict) -> str:
    if "error" in reply:
        return reply["error"]
    result = reply.get("result")
    if isinstance(result, dict):
        text = result.get("result", result.get("code_fix", result.get("state")))
        return " ".join(str(text if not isinstance(text, list) else "".join(map(str, text))).split())[:160]
    return " ".join(str(reply.get("message", reply.get("type"))).split())[:160]


def failed_test(ide: Ide, script: Path, api: str, line: str) -> tuple[dict, dict]:
    """The recommendation record of the test `api` on the statement `line` of a fresh scan of `script`, and
    the test's result."""
    ide.send({"action": "scan", "path": {"file": str(script), "workspace": str(script.parent)}})
    ide.recv()
    recommendations = ide.recv()["result"]
    record = next(r for r in recommendations if r["ovix_api"] == api and line in r["code_line"])
    ide.send({"action": "test", "test_id": record["test_id"], "path": str(script),
              "line_no": record["line_no"], "test_config": record["content"]})
    return record, ide.recv()["result"]


def run_dsa(ide: Ide, script: Path, record: dict, result: dict) -> dict:
    """The fix reply, after the root-cause analysis's."""
    ide.send({"action": "run_dsa", "test_id": record["test_id"], "path": str(script),
              "test_config": record["content"], "rca_config": result["rca_config"]})
    ide.recv()
    return ide.recv(3600)  # up to three attempts of a small model on a busy machine


def show(row: tuple[str, float, str]) -> None:
    name, seconds, text = row
    print(f"{name:<42} {seconds:7.1f} s  {text}", flush=True)


def chat(ide: Ide, option: str) -> dict:
    ide.send({"action": "llm_chat", "filename": str(SCRIPT), "message": "What could be wrong in this script?",
              "option": option})
    replies = [ide.recv()]
    while option != "general_chat" and replies[-1].get("message") != "What would you like to do?" \
            and "error" not in replies[-1]:
        replies.append(ide.recv())
    failed = [reply for reply in replies if "error" in reply]
    return failed[0] if failed else (replies[-2] if len(replies) > 1 else replies[-1])


def main(size_scale: float = 1.0, max_tokens: int = 256, split_only: bool = False) -> None:
    from huggingface_hub import snapshot_download

    folder = Path(snapshot_download(MODEL, allow_patterns=["*.json", "*.safetensors"]))
    server = ModelServer(SmallLlama(folder), max_tokens)
    print(f"{MODEL} served as {SERVED_NAME!r}, context {CONTEXT} tokens, replies of at most {max_tokens} tokens",
          flush=True)
    base_url = f"http://127.0.0.1:{server.server_address[1]}/v1"
    with tempfile.TemporaryDirectory() as home:
        ide = Ide(Path(home), {"OVIX_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-local-trial",
                               "OPENAI_BASE_URL": base_url, "OVIX_LLM_MODEL": SERVED_NAME,
                               "OVIX_LLM_TIMEOUT_S": "600", "OVIX_LLM_RETRIES": "0"})
        try:
            rows = []
            started = time.monotonic()
            record, result = ({}, {}) if split_only else failed_test(ide, SCRIPT, "ovix.z_score", "encoded =")
            if not split_only:
                rows.append(("scan (data profiler) and test", time.monotonic() - started, record["ovix_api"]))
                show(rows[-1])
            actions = [] if split_only else [
                ("run_dsa", lambda: run_dsa(ide, SCRIPT, record, result)),
                ("run_assessment_agent", lambda: (ide.send({"action": "run_assessment_agent", "path": str(SCRIPT)}),
                                                  ide.recv())[-1]),
                *((f"llm_chat {option}", lambda option=option: chat(ide, option))
                  for option in ("generate_documentation:technical", "generate_documentation:business",
                                 "assess_quality", "dsa_plus", "general_chat")),
            ]
            for name, action in actions:
                started = time.monotonic()
                reply = action()
                rows.append((name, time.monotonic() - started, f"{reply.get('type')}: {outcome(reply)}"))
                show(rows[-1])
            # Last, as its scan replaces the census script's: the split's two snippets of one statement.
            started = time.monotonic()
            split_record, split_result = failed_test(ide, SPLIT_SCRIPT, "ovix.concept_drift", "model =")
            reply = run_dsa(ide, SPLIT_SCRIPT, split_record, split_result)
            rows.append((f"run_dsa {SPLIT_SCRIPT.name}", time.monotonic() - started,
                         f"{reply.get('type')}: {outcome(reply)}"))
            show(rows[-1])
            ide.send({"action": "ping"})
        finally:
            ide.close()
    # What the model wrote to each fix request, as the trial's record of how it reads the fix prompt.
    for number, entry in enumerate((entry for entry in server.log if entry["fix"] and "reply" in entry), 1):
        print(f"fix request {number}: {entry['prompt_tokens']} prompt tokens, {entry['finish']}: "
              f"{' '.join(entry['reply'].split())[:300]}")
    sizes = [entry["prompt_tokens"] for entry in server.log]
    print(f"requests: {len(sizes)}, prompt tokens: largest {max(sizes, default=0)}, "
          f"refused for size: {sum(1 for entry in server.log if entry.get('refused'))}")
    server.shutdown()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--max-tokens", type=int, default=256, help="the longest reply the server generates")
    parser.add_argument("--split-only", action="store_true", help="only the fix of the wine script's split")
    arguments = parser.parse_args()
    main(max_tokens=arguments.max_tokens, split_only=arguments.split_only)
