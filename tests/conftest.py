"""Shared fixtures: the built package on sys.path and the x86-64 levels this machine can run."""

import importlib
import os
import signal
import sys

import pytest

from support import BEST_LEVEL, BUILD_DIR, LEVELS

sys.path.insert(0, str(BUILD_DIR))

# The interrupt tests need SIGINT to raise KeyboardInterrupt, here and in the interpreters they
# start, also when the suite runs with SIGINT ignored, as a shell's background job does (an
# ignored signal stays ignored across exec; a handler does not).
signal.signal(signal.SIGINT, signal.default_int_handler)


def import_level(module, level=None):
    """Imports ``vardle.x86_64_v<level>.<module>`` (the best runnable level by default)."""
    return importlib.import_module(f"vardle.x86_64_v{level or BEST_LEVEL}.{module}")


@pytest.fixture(scope="session")
def level():
    return BEST_LEVEL


@pytest.fixture(scope="session")
def basekit():
    return import_level("basekit")


@pytest.fixture(scope="session")
def csrcore():
    return import_level("csrcore")


def pytest_report_header(config):
    return f"vardle build: {BUILD_DIR}; runnable levels: {LEVELS}; tests use x86_64_v{BEST_LEVEL}"


def pytest_collection_modifyitems(config, items):
    if os.environ.get("VARDLE_SANITIZED") == "1":
        skip = pytest.mark.skip(reason="not meaningful under AddressSanitizer")
        for item in items:
            if "no_sanitizer" in item.keywords:
                item.add_marker(skip)
