"""Helpers for the tests: where the build is, which levels run here, subprocess runs."""

import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VARDLE_BUILD_DIR", ROOT / "build")).resolve()

# CPU flags each x86-64 level needs beyond the previous one.
_LEVEL_FLAGS = {
    2: {"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"},
    3: {"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"},
    4: {"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"},
}


def _cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def _runnable_levels():
    flags = _cpu_flags()
    levels = []
    for level in (2, 3, 4):
        if not _LEVEL_FLAGS[level] <= flags:
            break
        if any((BUILD_DIR / "vardle" / f"x86_64_v{level}").glob("csrcore.*.so")):
            levels.append(level)
    return levels


LEVELS = _runnable_levels()
BEST_LEVEL = max(LEVELS) if LEVELS else 2
SANITIZED = os.environ.get("VARDLE_SANITIZED") == "1"


def run_python(*parts, timeout=120, env=None):
    """Runs the code `parts` (each dedented) in a fresh interpreter with the build on sys.path;
    returns the completed process."""
    prelude = f"import sys; sys.path.insert(0, {str(BUILD_DIR)!r})\n"
    code = "\n".join(textwrap.dedent(p) for p in parts)
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", prelude + code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )


def compile_shared_library(tmp_path, name, source):
    """Compiles C++ `source` into tmp_path/lib<name>.so and returns its path."""
    src = tmp_path / f"{name}.cpp"
    src.write_text(textwrap.dedent(source))
    out = tmp_path / f"lib{name}.so"
    subprocess.run(
        ["g++", "-std=c++20", "-O2", "-shared", "-fPIC", "-o", str(out), str(src)],
        check=True,
        capture_output=True,
    )
    return out


def fake_basekit_code(level, drop=(), renamed=(), replaced=None):
    """Python code that replaces the level's basekit in sys.modules by a module whose native table
    is the real one with entries dropped, capsules renamed (entry -> new signature text) and
    entries replaced by functions of a shared library (entry -> (library path, symbol))."""
    return textwrap.dedent(
        f"""
        import ctypes, importlib, sys, types
        _real = importlib.import_module("vardle.x86_64_v{level}.basekit")
        _table = dict(_real.__vardle_native__)
        _api = ctypes.pythonapi
        _api.PyCapsule_New.restype = ctypes.py_object
        _api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        _api.PyCapsule_GetName.restype = ctypes.c_char_p
        _api.PyCapsule_GetName.argtypes = [ctypes.py_object]
        _api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        _api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        _keep = []
        def _capsule(address, name):
            name = name.encode()
            _keep.append(name)
            return _api.PyCapsule_New(address, name, None)
        for _entry in {list(drop)!r}:
            del _table[_entry]
        for _entry, _sig in {dict(renamed)!r}.items():
            _old = _table[_entry]
            _table[_entry] = _capsule(_api.PyCapsule_GetPointer(_old, _api.PyCapsule_GetName(_old)), _sig)
        for _entry, (_lib, _symbol) in {dict(replaced or {})!r}.items():
            _old = _table.get(_entry) or _table[_entry.replace("[int32_t]", "[0]").replace("[int64_t]", "[1]")]
            _sig = _api.PyCapsule_GetName(_old).decode()
            _fn = getattr(ctypes.CDLL(_lib), _symbol)
            _keep.append(_fn)
            _table[_entry] = _capsule(ctypes.cast(_fn, ctypes.c_void_p).value, _sig)
        _fake = types.ModuleType(_real.__name__)
        _fake.__vardle_native__ = _table
        sys.modules[_real.__name__] = _fake
        """
    )
