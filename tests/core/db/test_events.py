import gc

import pytest

from ovix_vantrel.core.db import events
from ovix_vantrel.core.db.events import (
    Events,
    add_global_handler,
    handle_event,
    register_handler,
    remove_global_handler,
)


@pytest.fixture
def calls():
    recorded = []
    yield recorded
    # Test handlers must not outlive the test in the process-wide tables.
    events.EVENT_HANDLERS.pop(Events._TEST, None)
    events.EVENT_HANDLERS.pop(Events._TEST2, None)
    events.GLOBAL_HANDLERS.clear()


def test_event_handlers_run_before_global_handlers_with_their_arguments(calls):
    def on_event(*args):
        calls.append(("event", args))

    def on_any(event, *args):
        calls.append(("global", event, args))

    register_handler(Events._TEST, on_event)
    register_handler(Events._TEST, on_event)
    add_global_handler(on_any)
    assert handle_event(Events._TEST, 1, "two") is None
    assert calls == [("event", (1, "two")), ("global", Events._TEST, (1, "two"))]


def test_event_handlers_run_in_the_order_they_were_registered(calls):
    def handler(number):
        return lambda *args: calls.append(number)

    handlers = [handler(number) for number in range(20)]
    for number in [*range(20), 3, 0]:
        register_handler(Events._TEST, handlers[number])
    handle_event(Events._TEST)
    assert calls == list(range(20))


def test_handlers_are_held_weakly(calls):
    class Listener:
        def method(self, *args):
            calls.append("method")

    listener = Listener()
    register_handler(Events._TEST, listener.method)

    def closure(*args):
        calls.append("closure")

    register_handler(Events._TEST2, closure)
    handle_event(Events._TEST)
    handle_event(Events._TEST2)
    del closure
    gc.collect()
    handle_event(Events._TEST2)
    assert calls == ["closure"]


def test_first_failing_handler_stops_the_dispatch(calls):
    def boom(*args):
        raise RuntimeError("boom")

    def on_any(event, *args):
        calls.append(event)

    register_handler(Events._TEST, boom)
    add_global_handler(on_any)
    with pytest.raises(RuntimeError, match="boom"):
        handle_event(Events._TEST)
    assert calls == []


def test_a_value_string_is_not_the_member(calls):
    def on_event(*args):
        calls.append(args)

    register_handler(Events._TEST, on_event)
    handle_event("test-event")
    assert calls == []
    assert Events("scan-started") is Events.SCAN_STARTED
    assert len(Events) == 14


def test_remove_global_handler_reports_whether_it_was_there(calls):
    def on_any(event, *args):
        pass

    add_global_handler(on_any)
    add_global_handler(on_any)
    assert remove_global_handler(on_any) is True
    assert remove_global_handler(on_any) is False


def test_importing_the_bus_registers_the_database_handlers():
    from ovix_vantrel.core.db import handlers

    assert set(events.EVENT_HANDLERS[Events.SNAPSHOT_CREATED]) == {
        handlers.store_created_snapshot,
        handlers.record_distributions,
        handlers.record_dataprofile,
    }
    handlers.register_db_handlers()
    assert len(events.EVENT_HANDLERS[Events.SNAPSHOT_CREATED]) == 3
    assert len(events.EVENT_HANDLERS[Events._TEST]) == 0
