"""The module attributes: what the module body gives the module and its spec
before it imports the framework, and how a failing spec step ends the import."""

import unittest

from scenario import ScenarioTest

# Framework field types that are callable with keyword arguments and do nothing.
FIELDS = """
class StringField:
    def __init__(self, **kwargs):
        pass


class IntField(StringField):
    pass
"""

# A qor_fields that looks at the module being built while the module body
# imports it: framework code sees the module's attributes as they stand then.
SNAPSHOT_FIELDS = """
import builtins
import sys

import __main__

_module = sys.modules[__main__.FULL_NAME]
_d = _module.__dict__
_spec = _d["__spec__"]
SNAPSHOT = {
    "keys": list(_d),
    "package": _d["__package__"],
    "file": _d["__file__"],
    "file_is_origin": _d["__file__"] is _spec.origin,
    "doc": _d["__doc__"],
    "cached": _d["__cached__"],
    "has_location": _spec.has_location,
    "initializing": _spec._initializing,
    "builtins_is_dict": _d["__builtins__"] is builtins.__dict__,
    "spec_is_returned": _spec is __main__.RETURNED[-1],
    "spec_name": _spec.name,
}
""" + FIELDS

# Wraps importlib's _spec_from_module to see how the module body calls it and
# what the module looks like at that moment.
SPEC_RECORDER = """
import builtins
import importlib._bootstrap as _bootstrap
import sys

_real_spec_from_module = _bootstrap._spec_from_module
CALLS = []
RETURNED = []


def _recording_spec_from_module(*args, **kwargs):
    d = args[0].__dict__
    if d.get("__name__") == FULL_NAME:
        CALLS.append({
            "positional": len(args),
            "keywords": sorted(kwargs),
            "registered": sys.modules.get(FULL_NAME) is args[0],
            "keys": list(d),
            "package": d["__package__"],
            "spec": d["__spec__"],
            "builtins_is_dict": d.get("__builtins__") is builtins.__dict__,
        })
    spec = _real_spec_from_module(*args, **kwargs)
    if d.get("__name__") == FULL_NAME:
        RETURNED.append(spec)
    return spec


_bootstrap._spec_from_module = _recording_spec_from_module
"""


class AttributesDuringBodyTest(ScenarioTest):
    """The attributes as framework code sees them while the module body runs."""

    CASES = [
        # full name, module_at, package files, expected __package__
        ("vpc", None, {}, None),
        ("pkg.vpc", "pkg", {"pkg/__init__.py": ""}, "pkg"),
        ("a.b.vpc", "a/b", {"a/__init__.py": "", "a/b/__init__.py": ""}, "a.b"),
    ]

    def test_attributes_for_plain_and_dotted_names(self):
        for full_name, module_at, package_files, package in self.CASES:
            with self.subTest(full_name=full_name):
                files = {"qor_fields.py": SNAPSHOT_FIELDS, **package_files}
                value = self.scenario(f"FULL_NAME = {full_name!r}\n" + SPEC_RECORDER + """
import importlib
module = importlib.import_module(FULL_NAME)
import qor_fields
spec = RETURNED[-1]
report({
    "calls": CALLS,
    "returned": len(RETURNED),
    "snapshot": qor_fields.SNAPSHOT,
    "file": VPC_FILE,
    "class": hasattr(module, "ScwVpc"),
    # After the import the host's spec has replaced the module's own, which
    # keeps what the body gave it.
    "host_spec_replaced": module.__spec__ is not spec,
    "kept": [spec._initializing, spec.origin == VPC_FILE, spec.has_location],
})
""", files, module_at=module_at)
                self.assertTrue(value["class"])
                self.assertEqual(value["returned"], 1)
                # One call with the module alone, made after the package and
                # builtins steps and before the module is registered or given
                # a spec, a file or a cached name.
                self.assertEqual(value["calls"], [{
                    "positional": 1,
                    "keywords": [],
                    "registered": False,
                    "keys": ["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                             "__builtins__"],
                    "package": package,
                    "spec": None,
                    "builtins_is_dict": True,
                }])
                self.assertEqual(value["snapshot"], {
                    # Stores into the dict: existing keys keep their place,
                    # new ones come at the end in the order written.
                    "keys": ["__name__", "__doc__", "__package__", "__loader__", "__spec__",
                             "__builtins__", "__file__", "__cached__"],
                    "package": package,
                    "file": value["file"],
                    "file_is_origin": True,
                    "doc": None,
                    "cached": None,
                    "has_location": True,
                    "initializing": True,
                    "builtins_is_dict": True,
                    "spec_is_returned": True,
                    "spec_name": full_name,
                })
                self.assertTrue(value["host_spec_replaced"])
                self.assertEqual(value["kept"], [True, True, True])

    def test_spec_assignments_in_order_with_the_module_frame(self):
        # A spec of its own class sees each assignment: the module's state at
        # that moment and the frame that makes it.
        value = self.scenario("""
import importlib._bootstrap as _bootstrap
import sys


class Spec:
    def __init__(self, module):
        object.__setattr__(self, "module", module)
        object.__setattr__(self, "log", [])

    def __setattr__(self, name, value):
        d = self.module.__dict__
        caller = sys._getframe(1)
        self.log.append({
            "name": name,
            "value": value if isinstance(value, bool) else None,
            "is_file": value is d.get("__file__"),
            "is_module_spec": d["__spec__"] is self,
            "has_file": "__file__" in d,
            "has_cached": "__cached__" in d,
            "frame": [caller.f_code.co_name, caller.f_code.co_filename == VPC_FILE,
                      caller.f_lineno],
        })
        object.__setattr__(self, name, value)


SPECS = []


def spec_from_module(module):
    SPECS.append(Spec(module))
    return SPECS[-1]


_bootstrap._spec_from_module = spec_from_module
import vpc
report({"log": SPECS[0].log, "specs": len(SPECS), "file": VPC_FILE,
        "origin": SPECS[0].origin == VPC_FILE, "class": hasattr(vpc, "ScwVpc")})
""")
        self.assertTrue(value["class"])
        self.assertEqual(value["specs"], 1)
        self.assertTrue(value["origin"])
        log = value["log"]
        self.assertEqual([entry["name"] for entry in log], ["_initializing", "origin", "has_location"])
        first, origin, has_location = log
        # _initializing: before the spec is stored and before the module frame.
        self.assertEqual(first["value"], True)
        self.assertFalse(first["is_module_spec"])
        self.assertFalse(first["has_file"])
        self.assertNotEqual(first["frame"][0], "<module vpc>")
        # origin: the very object stored as __file__, from the module frame at line 1.
        self.assertTrue(origin["is_file"])
        self.assertTrue(origin["is_module_spec"])
        self.assertFalse(origin["has_cached"])
        self.assertEqual(origin["frame"], ["<module vpc>", True, 1])
        self.assertEqual(has_location["value"], True)
        self.assertTrue(has_location["is_module_spec"])
        self.assertFalse(has_location["has_cached"])
        self.assertEqual(has_location["frame"], ["<module vpc>", True, 1])


class BuiltinsEntryTest(ScenarioTest):
    # Nothing of Python runs between the module's creation and its builtins
    # step except a garbage collection, so a gc callback presets the entry. The
    # interpreter's free lists are drained first so that the allocations of
    # the first run's one-time preparation reach the collector; when no
    # collection comes early enough, the case cannot be arranged and is skipped.
    PRESET = """
import gc
import sys
import types

PRESET = {preset}
state = {{}}


def preset_builtins(phase, info):
    if phase != "start" or "seen" in state:
        return
    for obj in gc.get_objects():
        if type(obj) is types.ModuleType and obj.__dict__.get("__name__") == "vpc":
            state["seen"] = True
            state["early"] = "__builtins__" not in obj.__dict__
            if state["early"]:
                obj.__dict__["__builtins__"] = PRESET
            return


gc.disable()
hold = [tuple(range(n)) for n in range(1, 21) for _ in range(2100)]
hold += [{{}} for _ in range(100)] + [[] for _ in range(100)]
gc.callbacks.append(preset_builtins)
gc.set_threshold(1)
gc.enable()
import vpc
gc.callbacks.remove(preset_builtins)
gc.set_threshold(700)
del hold
report({{"early": state.get("early", False), "kept": vpc.__dict__["__builtins__"] is PRESET,
        "class": hasattr(vpc, "ScwVpc")}})
"""

    def test_existing_builtins_entry_is_kept(self):
        for preset in ("None", "{'marker': True}"):
            with self.subTest(preset=preset):
                value = self.scenario(self.PRESET.format(preset=preset))
                if not value["early"]:
                    self.skipTest("no garbage collection ran before the builtins step")
                self.assertEqual(value, {"early": True, "kept": True, "class": True})


class SpecFailureTest(ScenarioTest):
    def test_failing_spec_steps(self):
        # Each attempt fails, so the entry point runs again on a new module.
        outcomes = self.scenario("""
import importlib._bootstrap as _bootstrap
import sys


class Refusing:
    def __init__(self, refused):
        object.__setattr__(self, "refused", refused)

    def __setattr__(self, name, value):
        if name == self.refused:
            raise RuntimeError(name + " refused")
        object.__setattr__(self, name, value)


def raising(module):
    raise LookupError("no spec for you")


CASES = {
    "raises": raising,
    "object": lambda module: object(),
    "refuses origin": lambda module: Refusing("origin"),
    "refuses has_location": lambda module: Refusing("has_location"),
}
outcomes = {}
for case, spec_from_module in CASES.items():
    _bootstrap._spec_from_module = spec_from_module
    try:
        import vpc
    except Exception as e:
        outcomes[case] = {
            "error": [type(e).__name__, str(e)],
            "entries": vpc_entries(e),
            "entries_in_module_file": len([f for n, f, l in tb_entries(e) if f == VPC_FILE]),
            "registered": "vpc" in sys.modules,
            "fields_imported": "qor_fields" in sys.modules,
        }
    else:
        outcomes[case] = "imported"
report(outcomes)
""")
        expected = {
            # Before the module frame exists: no entry of the module at all.
            "raises": (["LookupError", "no spec for you"], []),
            "object": (["AttributeError", "'object' object has no attribute '_initializing'"], []),
            # From the module frame on: an entry at line 1.
            "refuses origin": (["RuntimeError", "origin refused"], [["<module vpc>", 1]]),
            "refuses has_location": (["RuntimeError", "has_location refused"], [["<module vpc>", 1]]),
        }
        for case, (error, entries) in expected.items():
            with self.subTest(case=case):
                self.assertEqual(outcomes[case], {
                    "error": error,
                    "entries": entries,
                    "entries_in_module_file": len(entries),
                    "registered": False,
                    "fields_imported": False,
                })

    def test_bootstrap_is_held_once_imported(self):
        value = self.scenario("""
import importlib._bootstrap as real
import sys
import types


def attempt():
    try:
        import vpc
    except Exception as e:
        return [type(e).__name__, str(e), vpc_entries(e), "vpc" in sys.modules]
    return ["imported", hasattr(vpc, "ScwVpc")]


outcomes = []
# A failed import of importlib._bootstrap is not remembered...
sys.modules["importlib._bootstrap"] = None
outcomes.append(attempt())
sys.modules["importlib._bootstrap"] = real
# ...the next run imports it, and fails later, in the framework imports...
sys.modules["qor_fields"] = None
outcomes.append(attempt())
del sys.modules["qor_fields"]
# ...and the run after that uses the module it holds, not sys.modules.
decoy = types.ModuleType("importlib._bootstrap")


def decoy_spec_from_module(module):
    raise RuntimeError("decoy used")


decoy._spec_from_module = decoy_spec_from_module
sys.modules["importlib._bootstrap"] = decoy
outcomes.append(attempt())
sys.modules["importlib._bootstrap"] = real
report(outcomes)
""")
        self.assertEqual(value, [
            ["ModuleNotFoundError", "import of importlib._bootstrap halted; None in sys.modules", [], False],
            ["ModuleNotFoundError", "import of qor_fields halted; None in sys.modules",
             [["<module vpc>", 1]], False],
            ["imported", True],
        ])


if __name__ == "__main__":
    unittest.main()
