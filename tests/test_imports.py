"""The framework imports: StringField and IntField from qor_fields at line 1,
Document from qor_engine at line 2, and how a missing module or name fails."""

import unittest

from scenario import ScenarioTest, oracle

# The same two imports written in Python: the interpreter's own answer.
PLAIN_VPC = """\
from qor_fields import StringField, IntField
from qor_engine import Document
"""

FIELDS = """
class StringField:
    def __init__(self, **kwargs):
        pass


class IntField(StringField):
    pass
"""

ENGINE = """
class Document:
    def __init__(self, **kwargs):
        pass
"""

# Scenario prelude: records the imports made with vpc's globals, and
# `attempt()` imports vpc once and describes what happened.
ATTEMPT = """
import builtins as _builtins
import sys as _sys
import warnings as _warnings

_real_import = _builtins.__import__
IMPORT_CALLS = []


def _recording_import(*args, **kwargs):
    g = args[1] if len(args) > 1 else None
    if isinstance(g, dict) and g.get("__name__") == "vpc":
        loc = args[2] if len(args) > 2 else None
        IMPORT_CALLS.append([args[0], "globals" if loc is g else repr(loc),
                             None if len(args) < 4 or args[3] is None else list(args[3]),
                             args[4] if len(args) > 4 else None])
    return _real_import(*args, **kwargs)


_builtins.__import__ = _recording_import


def _text(value):
    return str(value).replace(_sys.path[0], "<dir>")


def attempt(warning_filter="always"):
    del IMPORT_CALLS[:]
    with _warnings.catch_warnings(record=True) as caught:
        _warnings.simplefilter(warning_filter)
        try:
            import vpc
        except Exception as e:
            err = e
        else:
            err = None
    outcome = {
        "warnings": [[w.category.__name__, str(w.message), w.filename == VPC_FILE, w.lineno]
                     for w in caught],
        "calls": [list(c) for c in IMPORT_CALLS],
        "registered": "vpc" in _sys.modules,
        "framework": [n for n in ("qor_fields", "qor_engine") if _sys.modules.get(n) is not None],
    }
    if err is None:
        outcome["imported"] = True
        return vpc, outcome
    lines = []
    module_globals = None
    tb = err.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == VPC_FILE:
            lines.append(tb.tb_lineno)
            if module_globals is None:
                module_globals = tb.tb_frame.f_globals
        tb = tb.tb_next
    outcome.update({
        "error": type(err).__name__,
        "message": _text(err.args[0] if len(err.args) == 1 else err),
        "lines": lines,
        "context": None if err.__context__ is None else type(err.__context__).__name__,
        "stored": sorted(n for n in ("StringField", "IntField", "Document")
                         if module_globals is not None and n in module_globals),
        "name_path": [err.name, err.path] if isinstance(err, ImportError) else None,
        "globals": module_globals,
    })
    return None, outcome
"""

# What plain Python and the module agree on for a failed import.
SHARED = ("error", "message", "lines", "context", "stored", "registered", "framework")


def shared(outcome):
    return {key: outcome[key] for key in SHARED}


class ImportCallsTest(ScenarioTest):
    def test_import_function_calls_and_stores(self):
        value = self.scenario("""
import builtins
import sys

real_import = builtins.__import__
calls = []
frame_calls = []


def recorder(*args, **kwargs):
    calls.append((args, kwargs))
    return real_import(*args, **kwargs)


def frame_import(*args, **kwargs):
    frame_calls.append(args[0])
    return real_import(*args, **kwargs)


builtins.__import__ = recorder
# The importing frame has builtins of its own: they are not the ones used.
exec("import vpc", {"__builtins__": {"__import__": frame_import}})
builtins.__import__ = real_import
vpc = sys.modules["vpc"]
d = vpc.__dict__
own = [[a[0], a[1] is d, a[2], list(a[3]), type(a[3]).__name__, a[4], type(a[4]).__name__,
        len(a), sorted(k)] for a, k in calls if len(a) > 1 and a[1] is d]
import qor_engine
import qor_fields
report({
    "own": own,
    "frame_calls": frame_calls,
    "stored": [d["StringField"] is qor_fields.StringField, d["IntField"] is qor_fields.IntField,
               d["Document"] is qor_engine.Document, vpc.ScwVpc.__bases__ == (qor_engine.Document,)],
    "module_attributes": [hasattr(vpc, "qor_fields"), hasattr(vpc, "qor_engine")],
})
""")
        self.assertEqual(value["own"], [
            ["qor_fields", True, None, ["StringField", "IntField"], "tuple", 0, "int", 5, []],
            ["qor_engine", True, None, ["Document"], "tuple", 0, "int", 5, []],
        ])
        self.assertEqual(value["frame_calls"], ["vpc"])
        self.assertEqual(value["stored"], [True, True, True, True])
        self.assertEqual(value["module_attributes"], [False, False])

    def test_import_function_and_constants_held_across_runs(self):
        value = self.scenario("""
import builtins
import sys

real_import = builtins.__import__
first_calls = []
second_calls = []


def first(*args, **kwargs):
    first_calls.append(args)
    return real_import(*args, **kwargs)


def second(*args, **kwargs):
    second_calls.append(args)
    return real_import(*args, **kwargs)


builtins.__import__ = first
sys.modules["qor_engine"] = None
try:
    import vpc
except ImportError as e:
    tb = e.__traceback__
    while tb.tb_frame.f_code.co_filename != VPC_FILE:
        tb = tb.tb_next
    failed = [vpc_entries(e), sorted(k for k in ("StringField", "IntField", "Document")
                                    if k in tb.tb_frame.f_globals)]
    failed_globals = tb.tb_frame.f_globals
del sys.modules["qor_engine"]
# Installed after the first run looked the import function up: never used by vpc.
builtins.__import__ = second
import vpc
builtins.__import__ = real_import
run1 = [a for a in first_calls if len(a) > 1 and a[1] is failed_globals]
run2 = [a for a in first_calls if len(a) > 1 and a[1] is vpc.__dict__]
report({
    "failed": failed,
    "run1": [a[0] for a in run1],
    "run2": [a[0] for a in run2],
    "second": [a[0] for a in second_calls if a[0].startswith("qor_")],
    "same_objects": [run1[i][j] is run2[i][j] for i in range(2) for j in (0, 3, 4)],
    "class": hasattr(vpc, "ScwVpc"),
})
""")
        self.assertEqual(value["failed"], [[["<module vpc>", 2]], ["IntField", "StringField"]])
        self.assertEqual(value["run1"], ["qor_fields", "qor_engine"])
        self.assertEqual(value["run2"], ["qor_fields", "qor_engine"])
        self.assertEqual(value["second"], [])
        # Names, from-lists and level are the same objects on every run.
        self.assertEqual(value["same_objects"], [True] * 6)
        self.assertTrue(value["class"])

    def test_replacement_made_by_qor_fields_and_circular_import(self):
        files = {
            "qor_fields.py": """
import builtins
import sys


def module_frame_line():
    f = sys._getframe()
    while f is not None and f.f_code.co_name != "<module vpc>":
        f = f.f_back
    return None if f is None else f.f_lineno


LINE = module_frame_line()
seen = []
_real_import = builtins.__import__


def _replacement(*args, **kwargs):
    if len(args) > 1 and isinstance(args[1], dict) and args[1].get("__name__") == "vpc":
        seen.append(args[0])
    return _real_import(*args, **kwargs)


builtins.__import__ = _replacement
""" + FIELDS,
            "qor_engine.py": """
import sys

from qor_fields import module_frame_line

LINE = module_frame_line()
import vpc as _partial

PARTIAL = [_partial is sys.modules["vpc"],
           sorted(k for k in vars(_partial) if not k.startswith("__"))]
""" + ENGINE,
        }
        value = self.scenario("""
import vpc
import qor_engine
import qor_fields
report({"seen": qor_fields.seen, "lines": [qor_fields.LINE, qor_engine.LINE],
        "partial": qor_engine.PARTIAL, "document": vpc.Document is qor_engine.Document})
""", files, standin=False)
        # The module keeps calling the import function it looked up first.
        self.assertEqual(value["seen"], [])
        self.assertEqual(value["lines"], [1, 2])
        # A circular import gets the partly built module: the names stored so far.
        self.assertEqual(value["partial"], [True, ["IntField", "StringField"]])
        self.assertTrue(value["document"])


class MissingModuleTest(ScenarioTest):
    CASES = {
        "qor_fields missing": ({"qor_engine.py": ENGINE}, {
            "error": "ModuleNotFoundError", "message": "No module named 'qor_fields'", "lines": [1],
            "context": None, "stored": [], "registered": False, "framework": []}),
        "qor_engine missing": ({"qor_fields.py": FIELDS}, {
            "error": "ModuleNotFoundError", "message": "No module named 'qor_engine'", "lines": [2],
            "context": None, "stored": ["IntField", "StringField"], "registered": False,
            "framework": ["qor_fields"]}),
    }
    SCRIPT = ATTEMPT + """
module, outcome = attempt()
outcome.pop("globals", None)
report(outcome)
"""

    def test_missing_framework_module(self):
        for case, (files, expected) in self.CASES.items():
            with self.subTest(case=case):
                outcome = self.scenario(self.SCRIPT, files, standin=False)
                self.assertEqual(shared(outcome), expected)
                self.assertEqual(outcome["warnings"], [])
                plain = oracle(self.SCRIPT, {**files, "vpc.py": PLAIN_VPC}, standin=False).value
                self.assertEqual(shared(plain), expected)


class MissingNameTest(ScenarioTest):
    SCRIPT = ATTEMPT + """
module, outcome = attempt()
outcome.pop("globals", None)
report(outcome)
"""

    def test_missing_name_in_module_and_package(self):
        cases = {
            "module file": ({"qor_fields.py": "class StringField:\n    pass\n"},
                            "cannot import name 'IntField' from 'qor_fields' (<dir>/qor_fields.py)",
                            [["qor_fields", "None", ["StringField", "IntField"], 0]]),
            # A package is also searched for a submodule of the name, with the
            # module's dict as globals and locals; that import's failure is dropped.
            "package": ({"qor_fields/__init__.py": "class StringField:\n    pass\n"},
                        "cannot import name 'IntField' from 'qor_fields' (<dir>/qor_fields/__init__.py)",
                        [["qor_fields", "None", ["StringField", "IntField"], 0],
                         ["qor_fields.IntField", "globals", [], 0]]),
        }
        for case, (files, message, calls) in cases.items():
            with self.subTest(case=case):
                outcome = self.scenario(self.SCRIPT, files)
                expected = {"error": "ImportError", "message": message, "lines": [1], "context": None,
                            "stored": ["StringField"], "registered": False, "framework": ["qor_fields"]}
                self.assertEqual(shared(outcome), expected)
                self.assertEqual(outcome["warnings"], [])
                self.assertEqual(outcome["name_path"], [None, None])
                self.assertEqual(outcome["calls"], calls)
                plain = oracle(self.SCRIPT, {**files, "vpc.py": PLAIN_VPC}).value
                self.assertEqual(shared(plain), expected)

    def test_submodule_known_only_to_sys_modules(self):
        files = {"qor_fields/__init__.py": """
import sys
import types


class StringField:
    def __init__(self, **kwargs):
        pass


class CallableModule(types.ModuleType):
    def __call__(self, **kwargs):
        return None


# As during a circular import: registered, not yet bound in the package.
sys.modules["qor_fields.IntField"] = CallableModule("qor_fields.IntField")
"""}
        value = self.scenario(ATTEMPT + """
import sys
module, outcome = attempt()
report([outcome, module.IntField is sys.modules["qor_fields.IntField"],
        hasattr(sys.modules["qor_fields"], "IntField")])
""", files)
        outcome, bound, attribute = value
        self.assertTrue(outcome.get("imported"), outcome)
        self.assertEqual(outcome["calls"], [
            ["qor_fields", "None", ["StringField", "IntField"], 0],
            ["qor_fields.IntField", "globals", [], 0],
            ["qor_engine", "None", ["Document"], 0],
        ])
        self.assertEqual(outcome["warnings"], [])
        self.assertTrue(bound)
        self.assertFalse(attribute)


class NonModuleResultTest(ScenarioTest):
    # Every variant but the last fails at line 2, so each one reruns the
    # entry point on a new module in the same process.
    SCRIPT = ATTEMPT + """
import sys
import types

import qor_engine as real_engine
import qor_fields as real_fields

looked_up = []


class LoggingFields:
    # A non-module qor_fields: the names are read from it as attributes, in order.
    def __getattribute__(self, name):
        if not name.startswith("__"):
            looked_up.append(name)
        return getattr(real_fields, name)


class Refusing:
    def __getattr__(self, name):
        if name == "Document":
            raise LookupError("Document refused")
        raise AttributeError(name)


class AttributeErrorSubclass(AttributeError):
    pass


class RefusingWithAttributeError:
    def __getattr__(self, name):
        raise AttributeErrorSubclass(name)


class ModuleSubclass(types.ModuleType):
    pass


VARIANTS = {
    "no Document, no __name__": types.SimpleNamespace(),
    "no Document, named": types.SimpleNamespace(__name__="engine"),
    "lookup raises": Refusing(),
    "lookup raises AttributeError subclass": RefusingWithAttributeError(),
    "module subclass without Document": ModuleSubclass("qor_engine"),
    "Document attribute": types.SimpleNamespace(Document=real_engine.Document),
}
sys.modules["qor_fields"] = LoggingFields()
outcomes = {}
for variant, engine in VARIANTS.items():
    sys.modules["qor_engine"] = engine
    del looked_up[:]
    module, outcome = attempt()
    outcome.pop("globals", None)
    outcome["looked_up"] = list(looked_up)
    if module is not None:
        outcome["document"] = module.Document is real_engine.Document
    outcomes[variant] = outcome
report(outcomes)
"""

    def test_non_module_import_results(self):
        outcomes = self.scenario(self.SCRIPT)
        plain = oracle(self.SCRIPT, {"vpc.py": PLAIN_VPC}).value
        failures = {
            "no Document, no __name__": (
                "ImportError", "cannot import name 'Document' from '<unknown module name>' (unknown location)"),
            "no Document, named": (
                "ImportError", "cannot import name 'Document' from 'engine' (unknown location)"),
            "lookup raises": ("LookupError", "Document refused"),
            "lookup raises AttributeError subclass": (
                "ImportError", "cannot import name 'Document' from '<unknown module name>' (unknown location)"),
            "module subclass without Document": (
                "ImportError", "cannot import name 'Document' from 'qor_engine' (unknown location)"),
        }
        for variant, (error, message) in failures.items():
            with self.subTest(variant=variant):
                outcome = outcomes[variant]
                expected = {"error": error, "message": message, "lines": [2], "context": None,
                            "stored": ["IntField", "StringField"], "registered": False,
                            "framework": ["qor_fields", "qor_engine"]}
                self.assertEqual(shared(outcome), expected)
                self.assertEqual(shared(plain[variant]), expected)
                self.assertEqual(outcome["looked_up"], ["StringField", "IntField"])
                if error == "ImportError":
                    self.assertEqual(outcome["name_path"], [None, None])
        # A module (here of a subclass) has its package worked out: without
        # __package__ and __spec__ that warns, from the module frame at line 2.
        self.assertEqual(outcomes["module subclass without Document"]["warnings"], [
            ["ImportWarning",
             "can't resolve package from __spec__ or __package__, falling back on __name__ and __path__",
             True, 2]])
        for variant in failures:
            if variant != "module subclass without Document":
                self.assertEqual(outcomes[variant]["warnings"], [], variant)
        last = outcomes["Document attribute"]
        self.assertTrue(last.get("imported"), last)
        self.assertTrue(last["document"])


class PackageResolutionTest(ScenarioTest):
    """A framework module that lacks a name: its package decides where the
    submodule is looked for, and the warnings and errors of that search."""

    FALLBACK = ("can't resolve package from __spec__ or __package__, "
                "falling back on __name__ and __path__")
    MISMATCH = "__package__ != __spec__.parent"

    # name: (module source, warning filter, error, message, warnings, IntField)
    # Each module lacks IntField. A fetch that succeeds is seen as the failure
    # of the qor_engine import that follows it (at line 2), IntField stored.
    VARIANTS = {
        "both None": (
            "__spec__ = None\n__package__ = None\n",
            "always", "ImportError", "cannot import name 'IntField' from 'qor_fields' (<dir>/qf.py)",
            [FALLBACK], None),
        "both None, warnings as errors": (
            "__spec__ = None\n__package__ = None\n",
            "error", "ImportWarning", FALLBACK, [], None),
        "both None, package": (
            "__spec__ = None\n__package__ = None\n__path__ = []\n",
            "always", "ModuleNotFoundError", "import of qor_engine halted; None in sys.modules",
            [FALLBACK], "qor_fields.IntField"),
        "both None, dotted name": (
            "__spec__ = None\n__package__ = None\n__name__ = 'outer.qor_fields'\n",
            "always", "ModuleNotFoundError", "import of qor_engine halted; None in sys.modules",
            [FALLBACK], "outer.IntField"),
        "both None, no name": (
            "__spec__ = None\n__package__ = None\ndel __name__\n",
            "always", "KeyError", "'__name__' not in globals", [FALLBACK], None),
        "both None, name not a str": (
            "__spec__ = None\n__package__ = None\n__name__ = 5\n",
            "always", "TypeError", "__name__ must be a string", [FALLBACK], None),
        "package differs from parent": (
            "__package__ = 'outer'\n",
            "always", "ModuleNotFoundError", "import of qor_engine halted; None in sys.modules",
            [MISMATCH], "outer.IntField"),
        "package differs, no such submodule": (
            "__package__ = 'nowhere'\n",
            "always", "ImportError", "cannot import name 'IntField' from 'qor_fields' (<dir>/qf.py)",
            [MISMATCH], None),
        "package differs, warnings as errors": (
            "__package__ = 'outer'\n",
            "error", "ImportWarning", MISMATCH, [], None),
        "package not a str": (
            "__package__ = 5\n",
            "always", "TypeError", "package must be a string", [], None),
        "package compare raises": (
            "class Package(str):\n"
            "    def __eq__(self, other):\n"
            "        raise RuntimeError('no comparison')\n"
            "    __hash__ = str.__hash__\n"
            "__package__ = Package('outer')\n",
            "always", "RuntimeError", "no comparison", [], None),
        "parent from spec": (
            "import types\n__package__ = None\n__spec__ = types.SimpleNamespace(parent='outer')\n",
            "always", "ModuleNotFoundError", "import of qor_engine halted; None in sys.modules",
            [], "outer.IntField"),
        "parent not a str": (
            "import types\n__package__ = None\n__spec__ = types.SimpleNamespace(parent=5)\n",
            "always", "TypeError", "__spec__.parent must be a string", [], None),
        "parent raises": (
            "class Spec:\n"
            "    @property\n"
            "    def parent(self):\n"
            "        raise RuntimeError('no parent')\n"
            "__package__ = None\n__spec__ = Spec()\n",
            "always", "RuntimeError", "no parent", [], None),
    }

    SCRIPT = ATTEMPT + """
import importlib.util
import os
import sys
import types

sources = SOURCES
filters = FILTERS
sys.modules["outer"] = types.ModuleType("outer")
for name in ("qor_fields.IntField", "outer.IntField"):
    sys.modules[name] = types.ModuleType(name)
sys.modules["qor_engine"] = None
path = os.path.join(sys.path[0], "qf.py")
outcomes = {}
for variant, source in sources.items():
    with open(path, "w") as f:
        f.write(source + "class StringField:\\n    pass\\n")
    spec = importlib.util.spec_from_file_location("qor_fields", path)
    fields = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fields)
    sys.modules["qor_fields"] = fields
    module, outcome = attempt(filters[variant])
    g = outcome.pop("globals")
    outcome["IntField"] = next((n for n, m in sys.modules.items()
                                if g is not None and "IntField" in g and m is g["IntField"]), None)
    outcomes[variant] = outcome
    del sys.modules["qor_fields"]
report(outcomes)
"""

    def test_package_resolution_of_a_missing_name(self):
        sources = {name: v[0] for name, v in self.VARIANTS.items()}
        filters = {name: v[1] for name, v in self.VARIANTS.items()}
        outcomes = self.scenario(f"SOURCES = {sources!r}\nFILTERS = {filters!r}\n" + self.SCRIPT)
        for variant, (_, _, error, message, warnings, int_field) in self.VARIANTS.items():
            with self.subTest(variant=variant):
                outcome = outcomes[variant]
                line = 2 if int_field else 1
                self.assertEqual(
                    [outcome["error"], outcome["message"], outcome["lines"], outcome["context"]],
                    [error, message, [line], None])
                # Issued through the warnings machinery, at the module frame's line 1.
                self.assertEqual(outcome["warnings"],
                                 [["ImportWarning", text, True, 1] for text in warnings])
                self.assertEqual(outcome["IntField"], int_field)
                self.assertEqual(outcome["stored"],
                                 ["IntField", "StringField"] if int_field else ["StringField"])
                self.assertFalse(outcome["registered"])
                if error == "ImportError":
                    self.assertEqual(outcome["name_path"], [None, None])


class MissingImportFunctionTest(ScenarioTest):
    def test_builtins_without_import(self):
        # importlib._bootstrap has to be held already (its own import needs
        # __import__), so a first run fails after it, in the spec's origin.
        value = self.scenario("""
import builtins
import importlib
import importlib._bootstrap as _bootstrap
import sys

real_spec_from_module = _bootstrap._spec_from_module


class Spec:
    def __setattr__(self, name, value):
        if name == "origin":
            raise RuntimeError("origin refused")
        object.__setattr__(self, name, value)


_bootstrap._spec_from_module = lambda module: Spec()
try:
    importlib.import_module("vpc")
except RuntimeError as e:
    first = vpc_entries(e)
_bootstrap._spec_from_module = real_spec_from_module
real_import = builtins.__import__
del builtins.__import__
try:
    importlib.import_module("vpc")
except Exception as e:
    err = e
else:
    err = None
builtins.__import__ = real_import
report({"first": first, "failed": err is not None,
        "entries": vpc_entries(err) if err is not None else None,
        "registered": "vpc" in sys.modules, "fields_imported": "qor_fields" in sys.modules})
""")
        self.assertEqual(value, {"first": [["<module vpc>", 1]], "failed": True,
                                 "entries": [["<module vpc>", 1]], "registered": False,
                                 "fields_imported": False})


if __name__ == "__main__":
    unittest.main()
