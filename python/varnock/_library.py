"""The C library: loaded, its calls declared for ctypes, its structures, and
paths as it takes them."""

from __future__ import annotations

import ctypes
import os
import pathlib
import sys
from typing import Optional, Union

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class _Progress(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("mesh", ctypes.c_char_p),
        ("scanning", ctypes.c_int),
        ("bytes_read", ctypes.c_uint64),
        ("mesh_bytes", ctypes.c_uint64),
        ("files_done", ctypes.c_int),
        ("file_count", ctypes.c_int),
    ]


_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Progress))


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("out", ctypes.c_char_p),
        ("names", ctypes.c_char_p),
        ("name_format", ctypes.c_char_p),
        ("cut", ctypes.c_int),
        ("unit", ctypes.c_int),
        ("picture", ctypes.c_char_p),
        ("progress", _CALLBACK),
        ("context", ctypes.c_void_p),
        ("format", ctypes.c_char_p),
    ]


def _library_name() -> str:
    """The library's file, named with its major version as its soname is."""
    return "libvarnock-2.dll" if sys.platform == "win32" else "libvarnock.so.2"


def _load() -> ctypes.CDLL:
    # VARNOCK_LIBRARY names a build of the library, for the tests of a build tree
    path = os.environ.get("VARNOCK_LIBRARY")
    if not path:
        path = str(pathlib.Path(__file__).resolve().parent / _library_name())
    library = ctypes.CDLL(path)
    result = ctypes.c_void_p
    options = ctypes.POINTER(_Options)
    calls = {
        "varnock_version": ([], ctypes.c_char_p),
        "varnock_version_number": ([], ctypes.c_int),
        "varnock_split": ([ctypes.c_char_p, options], result),
        "varnock_unpack": ([ctypes.c_char_p, options], result),
        "varnock_tiles": ([ctypes.c_char_p, options], result),
        "varnock_check": ([ctypes.c_char_p, options], result),
        "varnock_status": ([result], ctypes.c_int),
        "varnock_status_text": ([ctypes.c_int], ctypes.c_char_p),
        "varnock_failure_text": ([ctypes.c_int], ctypes.c_char_p),
        "varnock_file_count": ([result], ctypes.c_size_t),
        "varnock_file": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_failure_count": ([result], ctypes.c_size_t),
        "varnock_failure_path": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_failure_kind": ([result, ctypes.c_size_t], ctypes.c_int),
        "varnock_failure_error": ([result, ctypes.c_size_t], ctypes.c_int),
        "varnock_message_count": ([result], ctypes.c_size_t),
        "varnock_message": ([result, ctypes.c_size_t], ctypes.c_char_p),
        "varnock_text": ([result], ctypes.c_char_p),
        "varnock_free": ([result], None),
    }
    for name, (arguments, returns) in calls.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = returns
    number = library.varnock_version_number()
    if number // 10000 != 2:
        raise ImportError(f"varnock: the library at {path} is of version {number}, not 2.x")
    return library


_lib = _load()


def _encode(path: Optional[PathLike]) -> Optional[bytes]:
    """A path as the library takes it: UTF-8 (on Linux, the bytes a name has)."""
    if path is None:
        return None
    given = os.fspath(path)
    encoded = given if isinstance(given, bytes) else given.encode("utf-8", "surrogateescape")
    if b"\0" in encoded:
        # the library would read the path up to it: another file than the one named
        raise ValueError("embedded null byte in a path")
    return encoded


def _word(text: Optional[str]) -> Optional[bytes]:
    """A name or a name format, as the library takes it."""
    return None if text is None else _encode(text)


def _decode(text: bytes) -> str:
    return text.decode("utf-8", "surrogateescape")
