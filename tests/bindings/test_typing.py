"""What a script author gets besides the module: the type stub beside the built module agrees
with the module (mypy's stubtest), the examples pass mypy's strict mode against it, and every
public class, enumeration, method (each overload) and field says what it does."""
import inspect
import os
import re
import subprocess

import pytest

import pyorvoiot as orvo

SOURCE = os.environ["ORVO_SOURCE_DIR"]
MODULE_DIR = os.path.dirname(orvo.__file__)
ALLOWLIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stubtest_allowlist.txt")
LIMIT = 240  # seconds for one mypy run


def mypy(*args, tmp_path):
    env = dict(os.environ, MYPYPATH=MODULE_DIR)
    return subprocess.run(["/usr/bin/python3", "-m", *args], capture_output=True, text=True, timeout=LIMIT, env=env,
                          cwd=tmp_path)


def test_the_stub_lies_beside_the_module_and_matches_it(tmp_path):
    assert os.path.isfile(os.path.join(MODULE_DIR, "pyorvoiot.pyi"))
    done = mypy("mypy.stubtest", "pyorvoiot", "--allowlist", ALLOWLIST, tmp_path=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_examples_pass_strict_type_checking(tmp_path):
    done = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), os.path.join(SOURCE, "examples"),
                tmp_path=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_stub_catches_a_wrong_call(tmp_path):
    script = tmp_path / "wrong.py"
    script.write_text("import pyorvoiot as orvo\n"
                      "w = orvo.OrvoWrapper()\n"
                      "w.push('2', orvo.DDO(1))\n"
                      "code: int = w.map(2)\n"
                      "w.setDiscoveryState(orvo.trust_all)\n")
    done = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(script), tmp_path=tmp_path)
    assert done.returncode == 1
    assert [re.sub(r".*: error: ", "", line) for line in done.stdout.splitlines() if ": error: " in line] == [
        'Argument 1 to "push" of "OrvoWrapper" has incompatible type "str"; expected "int"  [arg-type]',
        'Incompatible types in assignment (expression has type "orvo_error_t", variable has type "int")  [assignment]',
        'Argument 1 to "setDiscoveryState" of "OrvoWrapper" has incompatible type "accept_request_policy_t"; '
        'expected "discovery_state_t"  [arg-type]',
    ]


def public_classes():
    return [value for name, value in vars(orvo).items() if inspect.isclass(value) and not name.startswith("_")]


def descriptions(function):
    """The text that follows each signature line of a pybind11 docstring (one per overload)."""
    doc = function.__doc__ or ""
    parts = re.split(r"^(?:\d+\. )?\w+\(.*\) -> .*$", doc, flags=re.M)
    return [part.strip() for part in parts[1:]]


def test_every_public_class_enumeration_method_and_field_has_a_docstring():
    missing = []
    classes = public_classes()
    for cls in classes:
        if not (cls.__doc__ or "").strip():
            missing.append(cls.__name__)
        if hasattr(cls, "__members__"):
            continue  # an enumeration: its methods are the binding library's own
        for name, member in vars(cls).items():
            if name.startswith("_") and name != "__init__":
                continue
            if name == "__init__" and not (member.__doc__ or "").startswith("__init__("):
                continue  # a record scripts cannot build: the interpreter's own refusal
            if isinstance(member, property):
                documented = bool((member.__doc__ or "").strip())
            else:
                texts = descriptions(member)
                documented = bool(texts) and all(texts)
            if not documented:
                missing.append(f"{cls.__name__}.{name}")
    assert missing == []
    names = {cls.__name__ for cls in classes}
    assert {"orvo_error_t", "syscode_t", "DDO", "IOrvoApiEvent", "OrvoWrapper", "node_info_t"} <= names


def test_every_module_function_has_a_docstring():
    functions = {name: value for name, value in vars(orvo).items()
                 if callable(value) and not inspect.isclass(value) and not name.startswith("_")}
    assert "route_to_logging" in functions
    assert [name for name, f in functions.items() if not (descriptions(f) and all(descriptions(f)))] == []


def test_help_on_the_wrapper_tells_what_each_call_does_and_returns():
    text = pydoc_text(orvo.OrvoWrapper)
    assert "A process has one node" in text
    assert "ERROR_TX_QUEUE_FULL" in text and "option_set_ddo_tx_buffer_size" in text  # push
    overloads = descriptions(orvo.OrvoWrapper.setupNode)
    assert len(overloads) == 2 and "JSON file" in overloads[1]
    assert "ddoReceived(size, typeset, origin)" in pydoc_text(orvo.IOrvoApiEvent)


def pydoc_text(thing):
    import pydoc
    return pydoc.plain(pydoc.render_doc(thing))


def test_the_module_and_handler_base_texts_stay():
    assert orvo.__doc__ == "Python bindings for liborvo.a v0.22.0 (Orvo-IoT SDK)"
    assert orvo.IOrvoApiEvent.__doc__ == "Base class for Orvo event handlers"
