"""The framing of the messages between the daemon and a scan's worker.

A message is a JSON object, sent as its length (8 bytes, big-endian) and its UTF-8 text. The worker
writes and reads its end blocking; the daemon never blocks on a worker: it reads what has arrived
into an `Inbox`, which takes whole messages out and refuses a length beyond its bound or a text
that is not a JSON object, and it writes through an `Outbox` that keeps what the socket did not take.
All the inboxes of a daemon hold at most `MAX_HELD_BYTES` together: a message whose start has come
counts whole from then on. Each inbox has an equal share of that total reserved for it: it may hold
more while the others leave room, but a message that would not fit is refused only to an inbox past
its share; to make room for one within its share, the inboxes past theirs are overdrawn (what they
hold is let go of, and their worker is ended), never the one asking.
"""

from __future__ import annotations

import json
import os
import struct
import weakref
from typing import Any

_HEADER = struct.Struct("!Q")
# A message at least this long is not decoded on the daemon's loop, where it would keep the pings waiting
# (a text of 200 MB takes a second to decode and to encode again): it is read off the loop (see
# `LargeMessage`), and a reply of it is relayed as the worker wrote it.
LARGE_MESSAGE_BYTES = 4 * 1024 * 1024
# The longest key or value of a large message's reply that is decoded to judge where it goes: a kind,
# a file, a test id; anything longer names no request's.
_NAMING_BYTES = 64 * 1024
# The most values a large message other than a reply may hold: it is decoded whole, with the interpreter's
# lock held throughout (about a second for ten million values). A model question, a chat's history or a test
# log (whose tables travel as JSON text) holds far fewer.
DECODED_VALUES = 200_000
# Far beyond any reply (a lineage of thousands of frames is a few megabytes), far below what would
# exhaust the daemon's memory: a length above it can only be garbage.
MAX_MESSAGE_BYTES = 512 * 1024 * 1024
# What the daemon holds of all its workers' messages together: a few workers at the bound of a message
# each would otherwise hold gigabytes. Room for one message at its bound and the replies of the others.
MAX_HELD_BYTES = 1024 * 1024 * 1024
# How much the daemon reads from one worker in one round, so that one talkative worker does not
# keep the others (and the pings) waiting.
READ_PER_ROUND = 16 * 1024 * 1024
_CHUNK = 1024 * 1024


class ChannelGarbled(ValueError):
    """What a worker sent cannot be a message of the channel."""


def frame(message: dict) -> bytes:
    body = json.dumps(message).encode()
    return _HEADER.pack(len(body)) + body


def send(descriptor: int, message: dict) -> None:
    """Writes one message on a blocking descriptor."""
    view = memoryview(frame(message))
    while view:
        view = view[os.write(descriptor, view):]


def _read_exactly(descriptor: int, size: int) -> bytes | None:
    chunks, left = [], size
    while left:
        chunk = os.read(descriptor, min(left, _CHUNK))
        if not chunk:
            return None
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def receive(descriptor: int) -> dict | None:
    """Reads one message from a blocking descriptor; None once the other end has closed."""
    header = _read_exactly(descriptor, _HEADER.size)
    if header is None:
        return None
    body = _read_exactly(descriptor, _HEADER.unpack(header)[0])
    return None if body is None else json.loads(body)


class HeldBytes:
    """What the inboxes that share it hold, or have counted for the messages they are receiving."""

    def __init__(self, limit: int = MAX_HELD_BYTES) -> None:
        self.limit = limit
        self.held = 0
        self.inboxes: weakref.WeakSet[Inbox] = weakref.WeakSet()

    def share(self) -> int:
        """What each inbox may hold whatever the others do."""
        return self.limit // max(1, len(self.inboxes))

    def make_room(self, wanted: int, asking: Inbox) -> None:
        """Overdraws the inboxes past their share, the fullest first, until `wanted` more bytes fit."""
        share = self.share()
        for inbox in sorted(self.inboxes, key=lambda inbox: inbox._counted, reverse=True):
            if self.limit - self.held >= wanted or inbox._counted <= share:
                return
            if inbox is not asking:
                inbox._overdraw(f"messages of {inbox._counted} bytes, beyond its share of "
                                f"{share} of the {self.limit} bytes {self._shared_by()} while another needed room")

    def _shared_by(self) -> str:
        return f"the daemon holds for the {len(self.inboxes)} scans' processes together"


# The daemon's inboxes share this one unless given another.
_DAEMONS_HELD = HeldBytes()


class Inbox:
    """What a worker sent the daemon, taken out message by message."""

    def __init__(self, held: HeldBytes | None = None) -> None:
        self._buffer = bytearray()
        self._held = _DAEMONS_HELD if held is None else held
        self._counted = 0  # this inbox's part of `self._held`
        self.received = 0  # bytes read from the worker so far: progress even within one message
        self._held.inboxes.add(self)
        # What it sent beyond its share, once that was let go of to make room for another's message.
        self.overdrawn: str | None = None

    @property
    def partial(self) -> bool:
        """Whether part of a message has arrived and the rest not yet."""
        return bool(self._buffer)

    def read(self, descriptor: int) -> tuple[list[Any], bool]:
        """Reads what has arrived without blocking: the whole messages it completes, and whether the
        worker's end is closed. ChannelGarbled for bytes that cannot be a message."""
        closed = False
        taken = 0
        if self.overdrawn is not None:
            raise ChannelGarbled(self.overdrawn)
        while taken < READ_PER_ROUND:
            try:
                chunk = os.read(descriptor, _CHUNK)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            self._buffer += chunk
            taken += len(chunk)
            self.received += len(chunk)
            self._check_length()
            self._count()
        return self._messages(), closed

    def release(self) -> None:
        """Lets go of what the inbox holds, its worker gone: the others may hold it."""
        self._buffer = bytearray()
        self._held.held -= self._counted
        self._counted = 0
        self._held.inboxes.discard(self)

    def _overdraw(self, text: str) -> None:
        self._buffer = bytearray()
        self._held.held -= self._counted
        self._counted = 0
        self.overdrawn = text

    def __del__(self) -> None:
        self.release()

    def _count(self) -> None:
        """Counts in the shared total what the inbox holds, and the whole of a message whose start has
        come; ChannelGarbled when that is beyond what is left of the total."""
        wanted = len(self._buffer)
        if len(self._buffer) >= _HEADER.size:
            wanted = max(wanted, _HEADER.size + _HEADER.unpack_from(self._buffer)[0])
        held = self._held
        more = wanted - self._counted
        if more > 0 and more > held.limit - held.held:
            share = held.share()
            if wanted > share:
                # What it holds and has announced, headers included, against the share it may always hold.
                raise ChannelGarbled(f"messages of {wanted} bytes, beyond its share of {share} of the {held.limit} "
                                     f"bytes {held._shared_by()}, with {max(held.limit - held.held, 0)} of them "
                                     "left")
            held.make_room(more, self)
        held.held += more
        self._counted = wanted

    def _check_length(self) -> None:
        if len(self._buffer) >= _HEADER.size:
            length = _HEADER.unpack_from(self._buffer)[0]
            if length > MAX_MESSAGE_BYTES:
                raise ChannelGarbled(f"a message of {length} bytes, beyond the {MAX_MESSAGE_BYTES} a message may have")

    def _messages(self) -> list[dict | LargeMessage]:
        messages = []
        while len(self._buffer) >= _HEADER.size:
            self._check_length()
            length = _HEADER.unpack_from(self._buffer)[0]
            end = _HEADER.size + length
            if len(self._buffer) < end:
                break
            if length >= LARGE_MESSAGE_BYTES:
                # Handed over as it lies, not copied: what follows it starts the next buffer.
                rest = self._buffer[end:]
                del self._buffer[end:]
                data, self._buffer = self._buffer, bytearray(rest)
                self._count()
                messages.append(LargeMessage(data, _HEADER.size, end, self._held))
                continue
            body = bytes(self._buffer[_HEADER.size:end])
            del self._buffer[:end]
            self._count()
            try:
                message = json.loads(body)
            except (ValueError, RecursionError) as error:
                raise ChannelGarbled(f"a message that is not JSON ({error})") from None
            if not isinstance(message, dict):
                raise ChannelGarbled("a message that is not a JSON object")
            messages.append(message)
        return messages


class LargeMessage:
    """A whole message of at least `LARGE_MESSAGE_BYTES`, as it came: read with `read_large`, off the loop.
    Its bytes count among those the daemon holds until it is let go of (`release`)."""

    def __init__(self, data: bytearray, begin: int, end: int, held: HeldBytes) -> None:
        self.data, self.begin, self.end = data, begin, end
        self._held = held
        self._counted = len(data)
        held.held += self._counted

    def release(self) -> None:
        self._held.held -= self._counted
        self._counted = 0

    def __del__(self) -> None:
        self.release()


class OutlinedReply(dict):
    """A large message's reply: what says which request it answers (its kind, its file and test, at its
    top and in its result), with the reply's JSON text as the worker wrote it, relayed as it is."""

    def __init__(self, naming: dict, text: memoryview) -> None:
        super().__init__(naming)
        self.text = text


def _decoded(data: bytearray, begin: int, end: int) -> Any:
    if end - begin > _NAMING_BYTES:
        return f"<a value of {end - begin} bytes>"
    return json.loads(bytes(data[begin:end]))


def _named_members(data: bytearray, begin: int, end: int,
                   names: tuple[str, ...]) -> tuple[bool, dict[str, tuple[int, int]], int]:
    """Whether data[begin:end] is an object, where the values of its members of `names` lie (the last of a
    repeated name, as a decoder takes it), and how many values it holds; ChannelGarbled where it is not JSON."""
    from ovix_vantrel._native import json_outline

    try:
        is_object, members, values = json_outline.outline(data, begin, end)
    except ValueError as error:
        raise ChannelGarbled(f"a message that is not JSON ({error})") from None
    found: dict[str, tuple[int, int]] = {}
    for key_begin, key_end, value_begin, value_end in members:
        key = _decoded(data, key_begin, key_end)
        found[key if key in names else f"<{len(found)}>"] = (value_begin, value_end)
    return is_object, found, values


def read_large(message: LargeMessage) -> dict:
    """The message a `LargeMessage` holds, read without the interpreter's lock for all but its naming
    parts: a reply as an `OutlinedReply`, anything else decoded. ChannelGarbled for what cannot be a message."""
    data = message.data
    is_object, members, values = _named_members(data, message.begin, message.end, ("reply",))
    if not is_object:
        raise ChannelGarbled("a message that is not a JSON object")
    if set(members) != {"reply"}:
        # Taken as any other, whole, unless decoding it would hold the daemon's loop.
        if values > DECODED_VALUES:
            raise ChannelGarbled(f"a message of {message.end - message.begin} bytes holding {values} values, beyond "
                                 f"the {DECODED_VALUES} a message other than a reply may have")
        return json.loads(bytes(data[message.begin:message.end]))
    begin, end = members["reply"]
    is_object, fields, _ = _named_members(data, begin, end, ("type", "filename", "test_id", "result"))
    if not is_object:
        return {"reply": _decoded(data, begin, end)}
    naming = {name: _decoded(data, *fields[name]) for name in ("type", "filename", "test_id") if name in fields}
    if "result" in fields:
        result_begin, result_end = fields["result"]
        result_is_object, result_fields, _ = _named_members(data, result_begin, result_end, ("filename", "test_id"))
        naming["result"] = {name: _decoded(data, *span) for name, span in result_fields.items()
                            if name in ("filename", "test_id")} if result_is_object else None
    return {"reply": OutlinedReply(naming, memoryview(data)[begin:end])}


class Outbox:
    """What the daemon has still to write to a worker."""

    def __init__(self) -> None:
        self._pending = bytearray()

    def __bool__(self) -> bool:
        return bool(self._pending)

    def add(self, message: dict) -> None:
        self._pending += frame(message)

    def write(self, descriptor: int) -> None:
        """Writes what the socket takes now; OSError once the worker's end is gone."""
        while self._pending:
            try:
                written = os.write(descriptor, self._pending[:_CHUNK])
            except (BlockingIOError, InterruptedError):
                return
            del self._pending[:written]
