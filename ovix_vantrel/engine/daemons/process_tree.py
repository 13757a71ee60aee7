"""A scan's processes as one tree that ends with it.

Where the system lets the fork server make one, a scan's worker runs in a PID namespace of its own
(inside a user namespace of its own where only that lets an ordinary user make one), below a first
process that does nothing but wait for it (`fork_scan_root`): when that first process ends, the
kernel ends every process of the namespace in one step, whatever session or group it moved to and
however fast it forks. The namespace has a mount namespace and a /proc of its own, so that what the
script and the programs it starts read of processes there (a JVM's handle on the Python workers it
forks, its own /proc/self) is in the namespace's numbers; inside a user namespace of the daemon's, the
first process gives up the capabilities it holds there before it forks the scan's process, so that the
script can neither unmount nor cover that /proc. Where no namespace can be made, the tree is read and
ended as follows.

A scan's worker is a child subreaper: whatever the script starts, however far it moves away (a
session or a process group of its own, a double fork), re-parents to the worker rather than to the
machine's init process, so the worker's descendants are every process the script left. Ending the
tree stops and kills each process as it reads it, and reads the tree again until a reading finds
nothing of it running, as a container's init process ends its container. The worker runs below a
keeper there too, a process of this module's code alone that ends the tree when the worker or the
fork server ends, whatever the script does to the worker's signals.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import socket
import struct
import sys
import time
from collections.abc import Callable, Container

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_PROC = "/proc"
_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_CLONE_NEWPID = 0x20000000
_MS_NOSUID, _MS_NODEV, _MS_NOEXEC, _MS_BIND, _MS_REC, _MS_PRIVATE = 0x2, 0x4, 0x8, 0x1000, 0x4000, 0x40000
_STATUS = struct.Struct("!i")
# Ending a tree is bounded: a process stuck in the kernel (a read of a dead network file system)
# cannot be ended at all, and the caller must go on.
END_TREE_S = 5.0


def stray_signals() -> list[int]:
    """The signals that mean nothing to the daemon's own processes (the daemon, its fork server) but whose
    default action ends a process without a word. Any process of the user may send them: where a scan
    runs without a process namespace, its script reaches every process above it by number."""
    names = ("SIGUSR1", "SIGUSR2", "SIGALRM", "SIGIO", "SIGPROF", "SIGVTALRM", "SIGPWR", "SIGSTKFLT")
    found = [getattr(signal, name) for name in names if hasattr(signal, name)]
    if hasattr(signal, "SIGRTMIN"):
        found.extend(range(signal.SIGRTMIN, signal.SIGRTMAX + 1))
    return found


def become_subreaper() -> bool:
    """Makes the calling process adopt the orphans of its descendants; False where it cannot."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        return ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (AttributeError, OSError):
        return False


def _states() -> dict[int, tuple[int, str]]:
    """Every process's parent and state, from `/proc`."""
    found = {}
    try:
        entries = os.listdir(_PROC)
    except OSError:
        return found
    for entry in entries:
        if not entry.isdigit():
            continue
        try:
            with open(f"{_PROC}/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        found[int(entry)] = (int(fields[1]), fields[0].decode())
    return found


def process_state(pid: int) -> str | None:
    """The one-letter state of a process (R, S, T, Z...), None once it is gone."""
    try:
        with open(f"{_PROC}/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0].decode()
    except (OSError, IndexError):
        return None


def descendants(root: int, states: dict[int, tuple[int, str]] | None = None) -> list[int]:
    """The processes below `root`, parents before their children."""
    states = _states() if states is None else states
    children: dict[int, list[int]] = {}
    for pid, (parent, _) in states.items():
        children.setdefault(parent, []).append(pid)
    found, pending = [], list(children.get(root, ()))
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, ()))
    return found


def children(pid: int) -> list[int]:
    """The running (not yet ended) children of a process."""
    return [child for child in _listed_children(pid) if process_state(child) not in ("Z", "X", None)]


def _listed_children(pid: int) -> list[int]:
    """The children of a process, ended ones not yet waited for included: from the kernel's list of
    each of its threads' children where it keeps one (a reading of the whole of `/proc` takes long
    enough on a busy machine to miss a child that forks and exits in a loop), else from `/proc`."""
    try:
        return [int(child) for thread in os.listdir(f"{_PROC}/{pid}/task")
                for child in open(f"{_PROC}/{pid}/task/{thread}/children").read().split()]
    except (OSError, ValueError):
        return [child for child, (parent, _) in _states().items() if parent == pid]


def end_children(kept: Container[int] = (), timeout: float = END_TREE_S) -> None:
    """Ends every process below this one (a subreaper) but the trees of `kept`: its children are killed
    and waited for, again and again, as each killed child's own children come to this process, until it
    has none left; no reading of the tree below them is needed, however fast they fork."""
    me = os.getpid()
    deadline = time.monotonic() + timeout
    while (listed := [pid for pid in _listed_children(me) if pid not in kept]) and time.monotonic() < deadline:
        for pid in listed:
            _signal(pid, signal.SIGSTOP)
            _signal(pid, signal.SIGKILL)
        for pid in listed:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, os.WNOHANG)


def _signal(pid: int, number: int) -> None:
    with contextlib.suppress(OSError):
        os.kill(pid, number)


def _stop_groups(pids: list[int]) -> None:
    """Stops the whole process group of each of `pids` that leads one: at once, as the kernel signals a
    group, and with any child one of them is forking, so that a group forks on no more however much
    faster than a reading of `/proc` its members come and go. A group is stopped only when its leader
    is one of `pids`: a process of the tree may have joined a group of the daemon's session that is not
    the tree's."""
    for pid in pids:
        with contextlib.suppress(OSError):
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGSTOP)


def end_trees(roots: list[int], timeout: float = END_TREE_S) -> list[int]:
    """Ends every process of the trees below `roots`, the roots included; returns those still running
    after `timeout`, normally none. Each root is stopped first and killed last, so that its descendants
    stay below it (and readable as such) until they have all been killed."""
    deadline = time.monotonic() + timeout
    _stop_groups(roots)
    for root in roots:
        _signal(root, signal.SIGSTOP)
    while True:
        states = _states()
        alive = [pid for root in roots for pid in descendants(root, states) if states[pid][1] not in ("Z", "X")]
        alive_roots = [root for root in roots if states.get(root, (0, "X"))[1] not in ("Z", "X")]
        if not alive and not alive_roots:
            return []
        if time.monotonic() > deadline:
            return alive + alive_roots
        # Each process is ended as soon as it is read: a tree that forks on as fast as it is read (a
        # child that forks and exits in a loop) would never give a reading without new processes.
        # Stopped before it is killed, a process forks no more while the kill takes effect; a child it
        # forked meanwhile is below a root still, and the next reading finds it.
        _stop_groups(alive)
        for pid in alive:
            _signal(pid, signal.SIGSTOP)
            _signal(pid, signal.SIGKILL)
        if not alive:
            for pid in alive_roots:
                _signal(pid, signal.SIGKILL)
        time.sleep(0.002)


# --------------------------------------------------------------------------- PID namespaces

class _Namespaces:
    """Whether this process can give a scan a PID namespace: the flags that worked, once one was made;
    the reason none can be made, once that is known."""

    flags: int | None = None
    refusal: str | None = None


def _prctl(option: int, value: int) -> bool:
    try:
        return ctypes.CDLL(None, use_errno=True).prctl(option, value, 0, 0, 0) == 0
    except (AttributeError, OSError):
        return False


def _unshare(flags: int) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


def _map_to_own_user(uid: int, gid: int) -> None:
    """Maps the new user namespace's user and group to those this process had, so that the scan's
    files are the user's."""
    for name, text in (("setgroups", "deny"), ("uid_map", f"{uid} {uid} 1"), ("gid_map", f"{gid} {gid} 1")):
        with open(f"{_PROC}/self/{name}", "w") as mapping:
            mapping.write(text)


def _enter_new_pid_namespace() -> None:
    """Makes the next child of this (single-threaded) process the first of a new PID namespace: a
    privileged process makes the namespace alone, an ordinary user makes it inside a user namespace of
    its own. OSError when the system allows neither."""
    uid, gid = os.geteuid(), os.getegid()
    own = _CLONE_NEWPID | _CLONE_NEWNS
    choices = [_Namespaces.flags] if _Namespaces.flags is not None else [own, own | _CLONE_NEWUSER]
    for flags in choices:
        try:
            _unshare(flags)
            if flags & _CLONE_NEWUSER:
                _map_to_own_user(uid, gid)
            _Namespaces.flags = flags
            return
        except OSError as error:
            refusal = error
    raise refusal


class _Hidden:
    # The folders of the daemon's own (its settings, keys, databases) that a scan's processes never see,
    # and the files in them that stay the user's own there.
    folders: tuple[str, ...] = ()
    kept: tuple[str, ...] = ()


def hide_from_scans(folders: list[str | os.PathLike], kept: list[str | os.PathLike] = ()) -> None:
    """From now on each scan's namespace covers each of `folders` with an empty folder of its own, which
    ends with the scan: nothing the script writes there reaches the daemon's files, nor can it read them.
    Each of the files `kept` that exists is the same file under the cover (the library's database, which
    the script's and its tests' records go to, as they would without the daemon)."""
    _Hidden.folders = tuple(os.fspath(folder) for folder in folders)
    _Hidden.kept = tuple(os.fspath(path) for path in kept)


def _mount(libc: ctypes.CDLL, source: bytes, target: bytes, kind: bytes | None, flags: int,
           options: bytes | None = None) -> None:
    if libc.mount(source, target, kind, flags, options) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"cannot mount {os.fsdecode(target)} in it: {os.strerror(error)}")


def _mount_own_proc() -> None:
    """Gives the namespace's first process (and so the whole namespace) a /proc of the namespace: a
    /proc of the machine would name other processes by the numbers the scan's processes have here;
    and covers the daemon's own folders (see `hide_from_scans`). Nothing of it reaches the machine's
    mounts, which the new mount namespace keeps private first."""
    libc = ctypes.CDLL(None, use_errno=True)
    _mount(libc, b"none", b"/", None, _MS_REC | _MS_PRIVATE)
    _mount(libc, b"proc", _PROC.encode(), b"proc", _MS_NOSUID | _MS_NODEV | _MS_NOEXEC)
    folders = [folder for folder in _Hidden.folders if os.path.isdir(folder)]
    # Held by descriptor, as the cover takes their paths away; each comes back over an empty file of the
    # cover at its own path.
    kept: dict[str, int] = {}
    try:
        for path in _Hidden.kept:
            within = os.path.realpath(os.path.dirname(path))
            if any(within == os.path.realpath(folder) for folder in folders) and os.path.isfile(path):
                kept[path] = os.open(path, os.O_PATH | os.O_CLOEXEC)
        for folder in folders:
            _mount(libc, b"tmpfs", os.fsencode(folder), b"tmpfs", _MS_NOSUID | _MS_NODEV, b"mode=700")
        for path, descriptor in kept.items():
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o600))
            _mount(libc, f"{_PROC}/self/fd/{descriptor}".encode(), os.fsencode(path), None, _MS_BIND)
    finally:
        for descriptor in kept.values():
            os.close(descriptor)


_LINUX_CAPABILITY_VERSION_3 = 0x20080522


def _drop_capabilities() -> None:
    """Gives up every capability this process holds. A process that made a user namespace holds them all
    in it until it starts a new program, which a scan's process never does: with them, the script could
    unmount the namespace's /proc (and see the machine's beneath it) or mount over it. Without them it is
    as any process of the user: a user namespace it makes itself holds the mounts it was given locked."""
    libc = ctypes.CDLL(None, use_errno=True)
    header = (ctypes.c_uint32 * 2)(_LINUX_CAPABILITY_VERSION_3, 0)
    data = (ctypes.c_uint32 * 6)()  # effective, permitted and inheritable, twice 32 bits each: none
    if libc.capset(header, data) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"cannot give up its capabilities in it: {os.strerror(error)}")


def namespace_refusal() -> str | None:
    """Why scans get no PID namespace here, once a scan was started without one."""
    return _Namespaces.refusal


def fork_scan_root() -> tuple[int, int | None]:
    """Forks the process that runs a scan; like `os.fork`, it returns twice.

    Where a PID namespace can be made, the parent's child (whose pid it gets) makes one, and the scan
    runs as the second process of it, below a first process that only waits for it: when the scan's
    process ends, or the parent's child is killed, or the parent ends, the first process ends, and the
    kernel ends every process left in the namespace with it. The parent gets a descriptor from which it
    reads the scan's wait status once its child has ended (see `scan_end_status`). Where no namespace
    can be made, the parent's child is a keeper of the same shape (see `_fork_kept_scan`); where the
    system tells no child its parent's end, the scan runs in the parent's child itself, and the
    descriptor is None. In the scan's process: (0, None)."""
    parent = os.getpid()
    if not sys.platform.startswith("linux"):
        return os.fork(), None
    if _Namespaces.refusal is not None:
        return _fork_kept_scan(parent)
    forked = _fork_into_namespace(parent)
    return forked if forked is not None else _fork_kept_scan(parent)


def _fork_into_namespace(parent: int, ahead: tuple[socket.socket, Callable[[], None], Callable[[list[int]], None]]
                         | None = None, not_theirs: socket.socket | None = None) -> tuple[int, int | None] | None:
    """Forks the parent's child that makes a namespace (see `_watch_namespace` for `ahead`): in the
    parent, its pid and the descriptor of the scan's wait status, or None where the system refuses one
    (later scans are then started without trying again); in the scan's process, (0, None).
    `not_theirs`: a socket of the parent's own, closed in the child."""
    status_read, status_write = os.pipe()
    made_read, made_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(status_read)
        os.close(made_read)
        if not_theirs is not None:
            not_theirs.close()
        try:
            _enter_new_pid_namespace()
        except OSError as error:
            with contextlib.suppress(OSError):
                os.write(made_write, (error.strerror or str(error) or "refused").encode()[:512])
            os._exit(1)
        return _watch_namespace(parent, status_write, made_write, ahead)
    os.close(status_write)
    os.close(made_write)
    refused = os.read(made_read, 512)
    os.close(made_read)
    if not refused:
        return pid, status_read
    os.close(status_read)
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, 0)
    _Namespaces.refusal = f"the system refuses a process namespace ({refused.decode(errors='replace')})"
    return None


def _fork_kept_scan(parent: int) -> tuple[int, int]:
    """Forks a scan without a namespace: the parent's child is the scan's keeper, a subreaper that runs
    none of the script's code and forks the scan's process. It ends the whole tree when the scan's
    process ends and when the parent ends: the scan's process cannot be relied on for that, as a
    script may ignore or hold off every signal (a long call into a C library runs no Python signal
    handler). The parent reads the scan's wait status as from a namespace's first process."""
    status_read, status_write = os.pipe()
    pid = os.fork()
    if pid != 0:
        os.close(status_write)
        return pid, status_read
    os.close(status_read)
    # A group of its own: the group a scan's process finds by its ancestry is then the scan's, never the
    # daemon's, which holds the fork server and whatever program started the daemon (an editor's).
    os.setpgid(0, 0)
    become_subreaper()
    _end_with(parent)
    keeper = os.getpid()
    scan = os.fork()
    if scan == 0:
        os.close(status_write)
        signal.signal(signal.SIGRTMAX, signal.SIG_DFL)
        # Killed with its keeper; what it started then comes to the parent, a subreaper too.
        _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != keeper:
            os._exit(1)
        return 0, None
    _wait_for(scan, status_write, end_tree=True)


def _watch_namespace(parent: int, status_write: int, made_write: int,
                     ahead: tuple[socket.socket, Callable[[], None], Callable[[list[int]], None]] | None = None
                     ) -> tuple[int, int | None]:
    """The parent's child once it has made the namespace: it forks the namespace's first process and
    waits for it, ending when it ends; the first process mounts the namespace's /proc, says on
    `made_write` why where it cannot, and forks the scan's process (the caller returns in it). Made
    `ahead` (see `ScanMadeAhead`), the first process lets go of what it holds of its parent's, waits on
    the socket for the scan's descriptors, and the scan's process runs the function given with them."""
    _end_with(parent, end_tree=False)
    first = os.fork()
    if first == 0:
        _end_with(os.getppid(), end_tree=False)  # its parent is outside the namespace: 0 here
        try:
            _mount_own_proc()
            if _Namespaces.flags is not None and _Namespaces.flags & _CLONE_NEWUSER:
                _drop_capabilities()
        except OSError as error:
            with contextlib.suppress(OSError):
                os.write(made_write, (error.strerror or str(error)).encode()[:512])
            os._exit(1)
        os.close(made_write)
        descriptors: list[int] = []
        if ahead is not None:
            go, let_go, run = ahead
            let_go()
            try:
                data, descriptors, _flags, _address = socket.recv_fds(go, 1, 2)
            except OSError:
                data = b""
            if not data:
                os._exit(0)  # its parent let go of it unused
            go.close()
        scan = os.fork()
        if scan == 0:
            os.close(status_write)
            if ahead is None:
                return 0, None
            try:
                ahead[2](descriptors)
            finally:
                os._exit(1)
        for descriptor in descriptors:
            os.close(descriptor)
        _wait_for(scan, status_write)
    os.close(made_write)
    _only_waiting(keep=None)
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(first, 0)[0] != first:
            pass
    os._exit(0)


class ScanMadeAhead:
    """A scan's processes made before the scan is asked for, so that a scan costs no making of its
    namespace and /proc: the parent's child (whose pid the scan's process is known by, as for
    `fork_scan_root`) and the namespace's first process, which waits for the scan's descriptors."""

    def __init__(self, pid: int, told: int, go: socket.socket) -> None:
        self.pid, self.told, self.go = pid, told, go

    def descriptors(self) -> tuple[int, int]:
        """What the parent holds of it, which every other process it forks lets go of."""
        return self.told, self.go.fileno()

    def start(self, descriptors: list[int]) -> tuple[int, int]:
        """Starts the scan's process with `descriptors`: its pid and the descriptor of its wait status, as
        `fork_scan_root` gives them. OSError where the processes made ahead ended meanwhile."""
        try:
            socket.send_fds(self.go, [b"S"], descriptors)
        finally:
            self.go.close()
        return self.pid, self.told

    def drop(self) -> None:
        """Lets go of it unused (it ended, or is no longer wanted): its processes end by themselves."""
        self.go.close()
        with contextlib.suppress(OSError):
            os.close(self.told)


def make_scan_ahead(let_go: Callable[[], None], run: Callable[[list[int]], None]) -> ScanMadeAhead | None:
    """Makes a scan's namespace, its /proc and its first process now, for a scan asked for later (see
    `ScanMadeAhead`); None where no namespace can be made here (`fork_scan_root` then says why). In
    the first process, `let_go` drops what it holds of this process's; in the scan's process, `run` is
    called with the descriptors the scan is started with, and never returns."""
    if not sys.platform.startswith("linux") or _Namespaces.refusal is not None:
        return None
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        forked = _fork_into_namespace(os.getpid(), (theirs, let_go, run), not_theirs=ours)
    finally:
        theirs.close()
    if forked is None:
        ours.close()
        return None
    pid, told = forked
    return ScanMadeAhead(pid, told, ours)


def _only_waiting(keep: int | None) -> None:
    """Lets go of every descriptor but `keep`, and of every signal but its own notice of its parent's end
    (SIGRTMAX, see `_end_with`): what a script sends to its parent or to the group it was forked in is
    not for a process that only waits, and only a kill ends it. SIGCHLD keeps its default, under which
    the ended children wait to be collected."""
    if keep is None:
        os.closerange(3, os.sysconf("SC_OPEN_MAX"))
    else:
        os.closerange(3, keep)
        os.closerange(keep + 1, os.sysconf("SC_OPEN_MAX"))
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    for number in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGRTMAX}:
        with contextlib.suppress(OSError, ValueError):
            signal.signal(number, signal.SIG_IGN)
    with contextlib.suppress(ValueError):
        signal.set_wakeup_fd(-1)  # the forking process's, closed above


def _wait_for(scan: int, status_write: int, end_tree: bool = False) -> None:
    """The namespace's first process, or a scan's keeper: it collects the orphans that come to it until
    the scan's process has ended, ends what is left below it where `end_tree` (a namespace's processes
    end with its first), writes the scan's wait status, and ends."""
    try:
        _only_waiting(keep=status_write)
        status = 0
        while True:
            try:
                pid, status = os.wait()
            except InterruptedError:
                continue
            except ChildProcessError:
                break
            if pid == scan:
                break
        if end_tree:
            end_children()
        with contextlib.suppress(OSError):
            os.write(status_write, _STATUS.pack(status))
    finally:
        os._exit(0)


def _end_with(parent: int, end_tree: bool = True) -> None:
    """This process ends when `parent` (its parent) ends, where the system tells a child its parent's
    end; with its tree, unless `end_tree` is False (the kernel ends a namespace's processes itself)."""
    if not sys.platform.startswith("linux"):
        return
    if end_tree:
        told = signal.SIGRTMAX
        signal.signal(told, lambda *_: (end_children(), os._exit(1)))
    else:
        told = signal.SIGKILL
    _prctl(_PR_SET_PDEATHSIG, told)
    if os.getppid() != parent:  # it ended before the death signal was set
        if end_tree:
            end_children()
        os._exit(1)


def scan_end_status(status_read: int | None, status: int) -> int:
    """The scan process's wait status, read from the descriptor `fork_scan_root` gave (which is
    closed), given its parent's child's `status`: that one's where nothing was written (it was killed)."""
    if status_read is None:
        return status
    try:
        told = os.read(status_read, _STATUS.size)
    except OSError:
        told = b""
    finally:
        with contextlib.suppress(OSError):
            os.close(status_read)
    return _STATUS.unpack(told)[0] if len(told) == _STATUS.size else status
