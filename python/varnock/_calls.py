"""A call of the library: its progress and Ctrl-C watched, its outcome read
out, freed and raised."""

from __future__ import annotations

import ctypes
import errno
import pathlib
import signal
import threading
import warnings
from typing import Callable, Optional

from ._library import _CALLBACK, PathLike, _decode, _encode, _lib, _Options, _Progress
from ._types import Progress, SplitError, VarnockWarning

_STATUS_USAGE = 2
_STATUS_FINDINGS = 3
_STATUS_STOPPED = 130


class _Outcome:
    """What a call of the library handed back, read out and freed."""

    def __init__(self, handle: Optional[int]) -> None:
        if not handle:
            raise MemoryError("varnock: no memory for the result")
        try:
            self.status: int = _lib.varnock_status(handle)
            self.files = [
                pathlib.Path(_decode(_lib.varnock_file(handle, k))) for k in range(_lib.varnock_file_count(handle))
            ]
            count = _lib.varnock_failure_count(handle)
            self.failures = [
                (
                    pathlib.Path(_decode(_lib.varnock_failure_path(handle, k))),
                    _decode(_lib.varnock_failure_text(_lib.varnock_failure_kind(handle, k))),
                )
                for k in range(count)
            ]
            self.errors = [_lib.varnock_failure_error(handle, k) for k in range(count)]
            self.messages = [_decode(_lib.varnock_message(handle, k)) for k in range(_lib.varnock_message_count(handle))]
            self.text = _decode(_lib.varnock_text(handle))
        finally:
            _lib.varnock_free(handle)

    def raise_failure(self, mesh: PathLike) -> None:
        """Raises what the status says went wrong; warns of what the tool would warn of."""
        if self.status == _STATUS_USAGE:
            raise ValueError("varnock: " + "; ".join(self.messages or ["usage error"]))
        if self.status not in (0, _STATUS_FINDINGS):
            stopped = self.status == _STATUS_STOPPED
            path = self.failures[0][0] if self.failures else pathlib.Path(_decode(_encode(mesh) or b""))
            what = self.failures[0][1] if self.failures else "failed"
            if stopped:
                code = errno.EINTR
            else:
                code = (self.errors[0] if self.errors else 0) or errno.EIO
            message = "stopped" if stopped else f"varnock: {what}"
            raise SplitError(code, message, path, failures=self.failures, written=self.files,
                             messages=self.messages, status=self.status)
        for message in self.messages:
            warnings.warn(message, VarnockWarning, stacklevel=3)


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


class _Watch:
    """A call's progress and stop: the caller's callback, and Ctrl-C.

    A ctypes callback cannot raise into the library, and a Ctrl-C during
    the call runs Python's handler only when Python code runs: in the
    callback. So, on the main thread and where Ctrl-C raises
    ``KeyboardInterrupt`` (Python's own handler), the call installs a handler
    of its own that only notes the interrupt, and always hands the library
    a callback, which stops the call when it sees the note; the wrapper
    raises ``KeyboardInterrupt`` once the library has returned, stopped and
    cleaned up. Off the main thread no signal comes, and without a progress
    callback the library gets none."""

    def __init__(self, progress: Optional[Callable[[Progress], Optional[bool]]]) -> None:
        self.progress = progress
        self.error: Optional[BaseException] = None
        self.interrupted = False
        self.previous = None
        self.catching = _on_main_thread() and signal.getsignal(signal.SIGINT) is signal.default_int_handler
        # the main thread's signals run only in Python code: in the callback
        watched = progress is not None or _on_main_thread()
        self.callback = _CALLBACK(self._call) if watched else _CALLBACK()

    def __enter__(self) -> "_Watch":
        if self.catching:
            try:
                self.previous = signal.signal(signal.SIGINT, self._note)
            except ValueError:  # not the main interpreter
                self.catching = False
        return self

    def __exit__(self, *_exception) -> None:
        if self.catching:
            signal.signal(signal.SIGINT, self.previous)

    def _note(self, _signal: int, _frame) -> None:
        self.interrupted = True

    def _call(self, _context: Optional[int], given: "ctypes._Pointer[_Progress]") -> int:
        try:
            if self.interrupted or self.error is not None:
                return 0
            if self.progress is None:
                return 1
            at = given.contents
            report = Progress(
                pathlib.Path(_decode(at.mesh or b"")),
                bool(at.scanning),
                int(at.bytes_read),
                int(at.mesh_bytes),
                int(at.files_done),
                int(at.file_count),
            )
            go_on = self.progress(report) is not False
            return 1 if go_on and not self.interrupted else 0
        except BaseException as error:  # KeyboardInterrupt too: the call stops, and it is raised after
            self.error = error
            return 0

    def raise_caught(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error
        if self.interrupted:
            raise KeyboardInterrupt


def _call(function, mesh: PathLike, progress, **fields) -> _Outcome:
    """Calls the library with the options given, watched; the outcome, read out and freed."""
    encoded = _encode(mesh)
    with _Watch(progress) as watch:
        options = _Options(ctypes.sizeof(_Options), progress=watch.callback, **fields)
        outcome = _Outcome(function(encoded, ctypes.byref(options)))
    watch.raise_caught()
    return outcome
