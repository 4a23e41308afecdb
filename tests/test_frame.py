"""The module frame: import and start-up, binding of basekit, argument matching, scalar
conversion, buffer views, type-generic selection and traceback entries (through csrcore)."""

import array
import pathlib
import importlib
import sys
import traceback
import warnings

import numpy as np
import pytest

from support import BEST_LEVEL, BUILD_DIR, LEVELS, fake_basekit_code, run_python

MODULES = ["basekit", "csrcore"]


def last_entry(excinfo):
    return traceback.extract_tb(excinfo.value.__traceback__)[-1].name


# --- import --------------------------------------------------------------------------------------


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("name", MODULES)
def test_import_every_runnable_level(level, name):
    module = importlib.import_module(f"vardle.x86_64_v{level}.{name}")
    assert module.__name__ == f"vardle.x86_64_v{level}.{name}"
    assert module.__package__ == f"vardle.x86_64_v{level}"
    assert module.__file__.endswith(".so")


@pytest.mark.parametrize("level", LEVELS)
def test_function_names_carry_the_level(level):
    csrcore = importlib.import_module(f"vardle.x86_64_v{level}.csrcore")
    f = csrcore.csr_row_index
    assert f.__name__ == "csr_row_index"
    assert f.__module__ == f"vardle.x86_64_v{level}.csrcore"
    with pytest.raises(TypeError) as e:
        f(1, 2, 3)
    assert last_entry(e) == f"vardle.x86_64_v{level}.csrcore.csr_row_index"


def test_reimport_after_removal_returns_same_object(csrcore):
    name = csrcore.__name__
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is csrcore
    assert sys.modules[name] is csrcore


def test_only_csrcore_needed_symbol_is_exported():
    out = run_python(
        f"""
        import ctypes, vardle.x86_64_v{BEST_LEVEL}.csrcore as m
        lib = ctypes.CDLL(m.__file__)
        print(hasattr(lib, "PyInit_csrcore"), hasattr(lib, "PyInit_basekit"))
        """
    )
    assert out.stdout.split() == ["True", "False"], out.stderr


def test_second_interpreter_is_refused():
    out = run_python(
        f"""
        import _xxsubinterpreters as si
        import vardle.x86_64_v{BEST_LEVEL}.csrcore
        interp = si.create()
        try:
            si.run_string(interp, "import sys; sys.path.insert(0, {str(BUILD_DIR)!r}); import vardle.x86_64_v{BEST_LEVEL}.csrcore")
        except Exception as e:
            print(e)
        """
    )
    assert "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one interpreter per process." in out.stdout, out.stderr


def test_execution_on_another_module_object_is_refused(csrcore):
    import ctypes
    import types

    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(csrcore)
    with pytest.raises(RuntimeError, match=r"^Module 'csrcore' has already been imported\. Re-initialisation is not supported\.$"):
        api.PyModule_ExecDef(types.ModuleType("other"), definition)
    # The module that was executed may be executed again: nothing runs twice.
    assert api.PyModule_ExecDef(csrcore, definition) == 0


def test_version_mismatch_warns_and_imports():
    out = run_python(
        f"""
        import sys, warnings
        sys.version_info = (3, 12, 1, "final", 0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vardle.x86_64_v{BEST_LEVEL}.csrcore as m
        print(m.csr_row_index.__name__)
        for w in caught:
            print(w.category.__name__, w.message)
        """
    )
    lines = out.stdout.splitlines()
    assert lines[0] == "csr_row_index", out.stderr
    assert (
        f"RuntimeWarning compile time Python version 3.11 of module 'vardle.x86_64_v{BEST_LEVEL}.csrcore' "
        "does not match runtime version 3.12" in lines
    )


def test_version_warning_as_error_fails_the_import():
    out = run_python(
        f"""
        import sys, warnings
        sys.version_info = (3, 10, 0, "final", 0)
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import vardle.x86_64_v{BEST_LEVEL}.csrcore
        except RuntimeWarning as e:
            import traceback
            print("raised", traceback.extract_tb(e.__traceback__)[-1].name)
        warnings.simplefilter("default")
        sys.version_info = (3, 11, 0, "final", 0)
        import vardle.x86_64_v{BEST_LEVEL}.csrcore as m
        print("imported", m.csr_row_index.__name__)
        """
    )
    assert out.stdout.splitlines() == [
        f"raised init vardle.x86_64_v{BEST_LEVEL}.csrcore",
        "imported csr_row_index",
    ], out.stderr


BINDING_CASES = [
    # (fake basekit arguments, expected exception line)
    (
        dict(drop=["get_thread_offset[1]"]),
        f"ImportError vardle.x86_64_v{BEST_LEVEL}.basekit does not export expected C function get_thread_offset[1]",
    ),
    (
        dict(renamed={"get_thread_offset[0]": "int (int)"}),
        f"TypeError C function vardle.x86_64_v{BEST_LEVEL}.basekit.get_thread_offset[0] has wrong signature "
        "(expected vardle::basekit::ThreadRange (std::span<const int32_t>, uint32_t, uint32_t), got int (int))",
    ),
]


@pytest.mark.parametrize("fake, expected", BINDING_CASES)
def test_binding_errors_fail_the_import(fake, expected):
    out = run_python(
        fake_basekit_code(BEST_LEVEL, **fake),
        f"""
        import traceback
        for attempt in range(2):
            try:
                import vardle.x86_64_v{BEST_LEVEL}.csrcore
            except Exception as e:
                print(type(e).__name__, e)
                print(traceback.extract_tb(e.__traceback__)[-1].name)
        """
    )
    lines = out.stdout.splitlines()
    # A failed import keeps nothing: the second attempt runs (and fails) again.
    assert lines == [expected, f"init vardle.x86_64_v{BEST_LEVEL}.csrcore"] * 2, out.stderr


def test_typed_entry_is_preferred_and_checked():
    ok = run_python(
        fake_basekit_code(BEST_LEVEL, drop=["get_thread_offset[0]"]),
        f"""
        _table["get_thread_offset[int32_t]"] = _real.__vardle_native__["get_thread_offset[0]"]
        import vardle.x86_64_v{BEST_LEVEL}.csrcore
        print("imported")
        """
    )
    assert ok.stdout.strip() == "imported", ok.stderr
    bad = run_python(
        fake_basekit_code(BEST_LEVEL),
        f"""
        _table["get_thread_offset[int64_t]"] = _real.__vardle_native__["norm"]
        try:
            import vardle.x86_64_v{BEST_LEVEL}.csrcore
        except TypeError as e:
            print(e)
        """
    )
    assert bad.stdout.strip() == (
        f"C function vardle.x86_64_v{BEST_LEVEL}.basekit.get_thread_offset[int64_t] has wrong signature "
        "(expected vardle::basekit::ThreadRange (std::span<const int64_t>, uint32_t, uint32_t), "
        "got float (std::span<const float>))"
    ), bad.stderr


def test_missing_basekit_module_fails_with_import_error():
    out = run_python(
        f"""
        import sys
        sys.modules["vardle.x86_64_v{BEST_LEVEL}.basekit"] = None
        try:
            import vardle.x86_64_v{BEST_LEVEL}.csrcore
        except ImportError as e:
            print("ImportError")
        """
    )
    assert out.stdout.strip() == "ImportError", out.stderr


# --- calling: argument matching --------------------------------------------------------------------


def row_index_args(index=np.int32, bits=np.uint32, rows=np.int64):
    """A valid zero-row call of csr_row_index."""
    z = lambda t: np.zeros(4, t)
    return [0, z(rows), z(index), z(index), z(bits), z(index), z(index), z(bits), 1]


NAMES = ["n_row_idx", "rows", "Ap", "Aj", "Ax", "Bp", "Bj", "Bx", "num_threads"]


def call_with(f, positional, keywords):
    args = row_index_args()
    return f(*args[:positional], **{NAMES[i]: args[i] for i in keywords})


MATCHING_CASES = [
    # positional count, keyword parameters, message
    (3, [], "Expected at least 9 arguments, got 3"),
    (8, [], "csr_row_index() takes exactly 9 positional arguments (8 given)"),
    (1, range(1, 8), "csr_row_index() takes exactly 9 positional arguments (8 given)"),
    (1, [1, 2, 3, 4, 5, 7, 8], "csr_row_index() takes exactly 9 positional arguments (6 given)"),
    (2, [1, 2, 3, 4, 5, 6, 7, 8], "csr_row_index() got multiple values for keyword argument 'rows'"),
]


@pytest.mark.parametrize("positional, keywords, message", MATCHING_CASES)
def test_argument_matching_errors(csrcore, positional, keywords, message):
    with pytest.raises(TypeError) as e:
        call_with(csrcore.csr_row_index, positional, keywords)
    assert str(e.value) == message
    assert last_entry(e).endswith("csrcore.csr_row_index")


def test_any_mix_of_positional_and_keyword_arguments(csrcore):
    assert call_with(csrcore.csr_row_index, 0, range(9)) is None
    assert call_with(csrcore.csr_row_index, 4, range(4, 9)) is None
    assert csrcore.csr_row_index(*row_index_args(), **{}) is None


def test_too_many_and_unknown_keywords(csrcore):
    args = row_index_args()
    with pytest.raises(TypeError, match=r"^csr_row_index\(\) takes exactly 9 positional arguments \(10 given\)$"):
        csrcore.csr_row_index(*args, 1, num_threads=1)
    with pytest.raises(TypeError, match=r"^csr_row_index\(\) got an unexpected keyword argument 'threads'$"):
        csrcore.csr_row_index(*args[:8], threads=1)


# --- scalars -----------------------------------------------------------------------------------------


class Truncates:
    def __int__(self):
        return 3


class ReturnsFloat:
    def __int__(self):
        return 3.0


class IntSubclass(int):
    pass


class ReturnsSubclass:
    def __int__(self):
        return IntSubclass(2)


SCALAR_ERRORS = [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (2**32, OverflowError, "value too large to convert to unsigned int"),
    (2**64 - 1, OverflowError, "value too large to convert to unsigned int"),
    (2**64, OverflowError, None),  # the interpreter's own message
    ("1", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (ReturnsFloat(), TypeError, "__int__ returned non-int (type float)"),
]


@pytest.mark.parametrize("value, error, message", SCALAR_ERRORS)
def test_unsigned_scalar_errors(csrcore, value, error, message):
    args = row_index_args()
    args[-1] = value
    with pytest.raises(error) as e:
        csrcore.csr_row_index(*args)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize("value", [2.9, True, Truncates(), np.uint64(5), IntSubclass(7)])
def test_unsigned_scalar_conversions(csrcore, value):
    args = row_index_args()
    args[-1] = value
    assert csrcore.csr_row_index(*args) is None


def test_int_subclass_from_int_warns(csrcore):
    args = row_index_args()
    args[-1] = ReturnsSubclass()
    with pytest.warns(DeprecationWarning, match=r"__int__ returned non-int \(type IntSubclass\)\.  The ability"):
        csrcore.csr_row_index(*args)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            csrcore.csr_row_index(*args)


# --- buffers -------------------------------------------------------------------------------------------


def test_writable_parameter_refuses_read_only_buffer(csrcore):
    args = row_index_args()
    for position in (2, 3):  # Ap, Aj: read-only parameters accept read-only arrays
        args[position] = args[position].copy()
        args[position].flags.writeable = False
    assert csrcore.csr_row_index(*args) is None
    args[5] = args[5].copy()
    args[5].flags.writeable = False  # Bp is declared writable although it is only read
    with pytest.raises(ValueError, match="read-only"):
        csrcore.csr_row_index(*args)


VIEW_ERRORS = [
    # parameter, value, message (None: NumPy's own)
    (2, np.zeros(4, ">i4"), "Big-endian buffer not supported on little-endian compiler"),
    (3, np.zeros(4, np.int64), "Buffer dtype mismatch, expected 'const int' but got 'long'"),
    (3, np.zeros(4, np.float32), "Buffer dtype mismatch, expected 'const int' but got 'float'"),
    (6, np.zeros(4, np.uint32), "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
    (3, np.zeros((2, 2), np.int32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (3, np.zeros(8, np.int32)[::2], None),
    (3, [1, 2], None),
]


@pytest.mark.parametrize("position, value, message", VIEW_ERRORS)
def test_view_errors(csrcore, position, value, message):
    args = row_index_args()
    args[position] = value
    with pytest.raises((ValueError, TypeError)) as e:
        csrcore.csr_row_index(*args)
    if message:
        assert e.type is ValueError and str(e.value) == message
    assert last_entry(e).endswith("csrcore.csr_row_index")


def test_views_of_other_exporters(csrcore):
    args = row_index_args()
    args[3] = array.array("i", [0, 0])  # a buffer with the native 'i' format
    args[5] = memoryview(np.zeros(3, np.int32))
    assert csrcore.csr_row_index(*args) is None


# --- type-generic selection ------------------------------------------------------------------------------


def test_signatures_are_the_full_product(csrcore):
    sigs = csrcore.csr_row_index.__signatures__
    integer = ["int", "unsigned int", "long long", "unsigned long long"]
    expected = {f"{a}|{b}|{c}" for a in integer for b in ["int", "long long"] for c in ["unsigned int", "unsigned long long"]}
    assert set(sigs) == expected
    assert all(s.__name__ == "csr_row_index" for s in sigs.values())


@pytest.mark.parametrize(
    "rows, index, bits, key",
    [
        (np.int32, np.int32, np.uint32, "int|int|unsigned int"),
        (np.uint64, np.int64, np.uint64, "unsigned long long|long long|unsigned long long"),
        (np.uint32, np.int64, np.uint32, "unsigned int|long long|unsigned int"),
    ],
)
def test_selection_by_element_type(csrcore, rows, index, bits, key):
    args = row_index_args(index, bits, rows)
    assert csrcore.csr_row_index(*args) is None
    # The specialisation itself accepts exactly its types.
    assert csrcore.csr_row_index.__signatures__[key](*args) is None
    other = "int|int|unsigned int" if key != "int|int|unsigned int" else "int|long long|unsigned int"
    with pytest.raises(ValueError, match="Buffer dtype mismatch"):
        csrcore.csr_row_index.__signatures__[other](*args)


@pytest.mark.parametrize(
    "position, value",
    [
        (4, np.zeros(4, np.float32)),  # values must come as their bits
        (4, np.zeros(4, np.int32)),
        (2, np.zeros(4, np.uint32)),  # an unsigned array leaves index_t undecided
        (2, np.zeros((2, 2), np.int32)),
        (1, [0, 1]),
        (1, object()),
    ],
)
def test_undecided_role_is_ambiguous(csrcore, position, value):
    args = row_index_args()
    args[position] = value
    with pytest.raises(TypeError, match=r"^Function call with ambiguous argument types$"):
        csrcore.csr_row_index(*args)


def test_buffer_exporters_decide_roles(csrcore):
    args = row_index_args()
    args[1] = array.array("l", [])  # 8-byte signed: int64 rows
    args[2] = memoryview(np.zeros(1, np.int64))  # int64 index arrays
    args[3] = args[5] = args[6] = np.zeros(0, np.int64)
    assert csrcore.csr_row_index(*args) is None


def test_none_decides_the_first_type(csrcore):
    assert csrcore.csr_row_index(0, None, None, None, None, None, None, None, 4) is None


def test_non_contiguous_is_selected_then_refused(csrcore):
    args = row_index_args(np.int64)
    args[3] = np.zeros(8, np.int64)[::2]
    with pytest.raises(ValueError, match="C-contiguous"):
        csrcore.csr_row_index(*args)
    args = row_index_args(np.int64)
    args[2] = np.zeros(8, np.int64)[::2]  # deciding parameter: int64 chosen, then refused
    with pytest.raises(ValueError, match="C-contiguous"):
        csrcore.csr_row_index(*args)


@pytest.mark.parametrize("roles_and_params, decided", [
    ('roles<index_t, value_bits_t>, array<R<0>, ro, "Ap">, array<R<1>, ro, "Ax">', True),
    ('roles<index_t, value_bits_t>, array<R<0>, ro, "Ap">, array<R<0>, ro, "Aj">', False),
])
def test_a_role_without_a_deciding_parameter_does_not_compile(tmp_path, roles_and_params, decided):
    # Every role needs a parameter of its own, else a call would read a missing argument.
    import subprocess
    import sysconfig

    src = tmp_path / "declaration.cpp"
    src.write_text(
        '#include "common/binding/function.hpp"\n'
        "using namespace vardle;\n"
        "template <class I, class B> void kernel(std::span<const I>, std::span<const B>) {}\n"
        f"const FunctionInfo info = define_function<\"f\", {roles_and_params}>(VARDLE_KERNEL(kernel));\n"
    )
    root = pathlib.Path(__file__).resolve().parent.parent
    done = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", "-DVARDLE_LEVEL=2", f"-I{root}",
         f"-I{sysconfig.get_paths()['include']}", str(src)],
        capture_output=True, text=True,
    )
    assert (done.returncode == 0) == decided, done.stderr[-2000:]
    if not decided:
        assert "every role needs a deciding parameter" in done.stderr
