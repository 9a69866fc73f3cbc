"""PyInit_vpc: the full name, the registration in sys.modules, the removal on
failure, runs that must not overlap, the module file name and the file keeper
that keeps __file__ after the host's own bookkeeping.

`init_vpc` calls PyInit_vpc through ctypes: no package context is set and the
import system does not touch the result, so the file keeper is left installed.
`keeper_installed` reads PyModule_Type.tp_setattro directly.
"""

import os
import textwrap
import unittest

from scenario import STANDIN, ScenarioTest

HEAD = '''
import builtins, ctypes, glob, os, sys, types
SO = glob.glob(os.path.join(_sys.argv[2], "vpc*.so"))[0]
_TP_SETATTRO = 19 * ctypes.sizeof(ctypes.c_void_p)  # offset in PyTypeObject (3.10, x86-64)
def keeper_installed():
    slot = ctypes.c_void_p.from_address(id(types.ModuleType) + _TP_SETATTRO).value
    return slot != ctypes.cast(ctypes.pythonapi.PyObject_GenericSetAttr, ctypes.c_void_p).value
def init_vpc(path=SO):
    entry = ctypes.PyDLL(path).PyInit_vpc
    entry.restype = ctypes.py_object
    entry.argtypes = []
    return entry()
'''

with open(os.path.join(STANDIN, "qor_fields.py")) as f:
    FIELDS = f.read()
with open(os.path.join(STANDIN, "qor_engine.py")) as f:
    ENGINE = f.read()


def fake_fields(hook):
    """A qor_fields that runs `hook` and then offers the stand-in's fields."""
    return {"qor_fields.py": textwrap.dedent(hook) + "\nfrom fields_impl import *\n",
            "fields_impl.py": FIELDS}


def fake_engine(hook):
    return {"qor_engine.py": "from engine_impl import *\n" + textwrap.dedent(hook),
            "engine_impl.py": ENGINE}


# Captures each module being built: _spec_from_module receives it.
SPY = textwrap.dedent('''
        import importlib._bootstrap as _bs
        _spec_from_module = _bs._spec_from_module
        BUILT = []
        SPEC_FAILS = False
        def _spy(module, *args, **kwargs):
            if getattr(module, "__name__", None) == "vpc":
                BUILT.append(module)
                if SPEC_FAILS:
                    raise RuntimeError("no spec")
            return _spec_from_module(module, *args, **kwargs)
        _bs._spec_from_module = _spy
    ''')


def script(*parts):
    """The scenario script: the helpers, then each part dedented on its own."""
    return HEAD + "".join(textwrap.dedent(part) for part in parts)


class RegistrationTest(ScenarioTest):
    """The full name comes from the package context; the module is in
    sys.modules under it from before the framework is imported."""

    # Framework code running during the body: what sys.modules holds, and a
    # circular import of the module being built.
    PROBE = '''
        import builtins, importlib, sys
        builtins.SEEN = {k: m for k, m in sys.modules.items() if k.rsplit(".", 1)[-1] == "vpc"}
        builtins.SEEN_CLASS = [("ScwVpc" in vars(m)) for m in builtins.SEEN.values()]
        builtins.CIRCULAR = importlib.import_module(builtins.FULL)
    '''

    def test_name_and_key(self):
        cases = [("vpc", None, {}),
                 ("pkg.vpc", "pkg", {"pkg/__init__.py": ""}),
                 ("a.b.vpc", "a/b", {"a/__init__.py": "", "a/b/__init__.py": ""})]
        for full, where, package_files in cases:
            with self.subTest(full):
                value = self.scenario(script(f'''
                    import importlib
                    builtins.FULL = {full!r}
                    m = importlib.import_module({full!r})
                    report({{
                        "name": m.__name__,
                        "seen": sorted(SEEN),
                        "seen is the module": all(v is m for v in SEEN.values()),
                        "class while seen": SEEN_CLASS,
                        "circular import is the module": CIRCULAR is m,
                        "registered": sys.modules.get({full!r}) is m,
                        "plain vpc registered": {full!r} != "vpc" and "vpc" in sys.modules,
                        "file is the module file name": m.__file__ == VPC_FILE,
                        "spec origin is the shared object": m.__spec__.origin == SO,
                        "spec name": m.__spec__.name,
                        "loader": type(m.__loader__).__name__,
                        "class module": m.ScwVpc.__module__,
                        "keeper installed": keeper_installed(),
                    }})
                '''), {**fake_fields(self.PROBE), **package_files}, module_at=where)
                self.assertEqual(value, {
                    "name": full,
                    "seen": [full],
                    "seen is the module": True,
                    "class while seen": [False],
                    "circular import is the module": True,
                    "registered": True,
                    "plain vpc registered": False,
                    "file is the module file name": True,
                    "spec origin is the shared object": True,
                    "spec name": full,
                    "loader": "ExtensionFileLoader",
                    "class module": full,
                    # The import system's first attribute assignment spent it.
                    "keeper installed": False,
                })

    def test_first_call_without_context_uses_vpc(self):
        value = self.scenario(script('''
            first = init_vpc()
            second = init_vpc()
            report([first.__name__, first.ScwVpc.__module__, second.__name__,
                    first is not second, sys.modules.get("vpc") is second,
                    first.__file__ == VPC_FILE])
        '''))
        self.assertEqual(value, ["vpc", "vpc", "vpc", True, True, True])

    def test_call_without_context_reuses_stored_name(self):
        value = self.scenario(script('''
            import pkg.vpc
            imported = sys.modules["pkg.vpc"]
            m = init_vpc(imported.__spec__.origin)
            report([m.__name__, m.ScwVpc.__module__, m is not imported,
                    sys.modules.get("pkg.vpc") is m, "vpc" in sys.modules])
        '''), {"pkg/__init__.py": ""}, module_at="pkg")
        self.assertEqual(value, ["pkg.vpc", "pkg.vpc", True, True, False])


class FailureTest(ScenarioTest):
    """A failing stage takes the module out of sys.modules and leaves
    attribute assignment on module objects ordinary."""

    CHECK = '''
        try:
            import vpc
        except BaseException as e:
            err = [type(e).__name__, vpc_entries(e)]
        else:
            err = None
        m = BUILT[-1]
        obs = {"error": err, "registered": "vpc" in sys.modules, "keeper installed": keeper_installed()}
        m.__spec__ = "S"
        obs["spec assigned"] = vars(m).get("__spec__") == "S"
        m.__file__ = "F"
        obs["file assigned"] = vars(m).get("__file__") == "F"
        report(obs)
    '''

    def test_failed_import_leaves_nothing(self):
        bad_field = 'import qor_fields\ndef bad(**kw): raise ValueError("bad")\nqor_fields.IntField = bad\n'
        cases = [
            ("spec cannot be made", "SPEC_FAILS = True\n", {}, True, ["RuntimeError", []]),
            ("qor_fields missing", "", {}, False,
             ["ModuleNotFoundError", [["<module vpc>", 1]]]),
            ("qor_engine lacks Document", "", {"qor_engine.py": ""}, True,
             ["ImportError", [["<module vpc>", 2]]]),
            ("field constructor raises", bad_field, {}, True,
             ["ValueError", [["<module vpc>", 5], ["ScwVpc", 16]]]),
        ]
        for label, setup, files, standin, error in cases:
            with self.subTest(label):
                value = self.scenario(script(SPY, setup, self.CHECK), files,
                                      standin=standin)
                self.assertEqual(value, {"error": error, "registered": False, "keeper installed": False,
                                         "spec assigned": True, "file assigned": True})

    def test_retry_after_failure_succeeds(self):
        hooks = {
            "qor_fields fails": fake_fields('''
                import builtins
                if not getattr(builtins, "READY", False):
                    raise RuntimeError("not yet")
            '''),
            "field constructor fails": {"fields_impl.py": FIELDS, "qor_fields.py": textwrap.dedent('''
                import builtins, fields_impl
                from fields_impl import *
                class IntField(fields_impl.IntField):
                    def __init__(self, **kw):
                        if not getattr(builtins, "READY", False):
                            raise RuntimeError("not yet")
                        super().__init__(**kw)
            ''')},
        }
        for label, files in hooks.items():
            with self.subTest(label):
                value = self.scenario(script(SPY, '''
                    try:
                        import vpc
                    except RuntimeError as e:
                        first = [str(e), "vpc" in sys.modules]
                    builtins.READY = True
                    import vpc
                    doc = vpc.ScwVpc(name="n")
                    report({
                        "first": first,
                        "new module": len(BUILT) == 2 and BUILT[1] is vpc and BUILT[0] is not vpc,
                        "registered": sys.modules.get("vpc") is vpc,
                        "values": doc.values,
                        "file": vpc.__file__ == VPC_FILE,
                        "code file": vpc.ScwVpc.__init__.__code__.co_filename == VPC_FILE,
                        "keeper installed": keeper_installed(),
                    })
                '''), files)
                self.assertEqual(value, {
                    "first": ["not yet", False],
                    "new module": True,
                    "registered": True,
                    "values": {"name": "n", "lan_name": "n"},
                    "file": True,
                    "code file": True,
                    "keeper installed": False,
                })

    def test_removal_uses_the_registration_key(self):
        # Framework code changes the module's __name__ (or its sys.modules
        # entry) while qor_fields is imported; qor_engine then lacks Document.
        cases = [
            ("name rebound to a registered module", "import json; M.__name__ = 'json'", False),
            ("name rebound to an unregistered name", "M.__name__ = 'nowhere'", False),
            ("name deleted", "del M.__name__", False),
            ("name unhashable", "vars(M)['__name__'] = []", False),
            ("entry replaced", "sys.modules['vpc'] = REPLACEMENT", True),
        ]
        hook = '''
            import builtins, sys
            M = sys.modules["vpc"]
            REPLACEMENT = builtins.REPLACEMENT
            exec(builtins.MUTATION)
        '''
        for label, mutation, replaced in cases:
            with self.subTest(label):
                value = self.scenario(script(f'''
                    import json
                    builtins.REPLACEMENT = types.ModuleType("replacement")
                    builtins.MUTATION = {mutation!r}
                    try:
                        import vpc
                    except BaseException as e:
                        err = [type(e).__name__, str(e).startswith("cannot import name 'Document'"),
                               vpc_entries(e)]
                    report({{
                        "error": err,
                        "vpc entry": ("replacement" if sys.modules.get("vpc") is builtins.REPLACEMENT
                                      else "vpc" in sys.modules),
                        "json kept": sys.modules.get("json") is json,
                        "nowhere": "nowhere" in sys.modules,
                    }})
                '''), {**fake_fields(hook), "qor_engine.py": ""})
                self.assertEqual(value, {
                    "error": ["ImportError", True, [["<module vpc>", 2]]],
                    "vpc entry": "replacement" if replaced else False,
                    "json kept": True,
                    "nowhere": False,
                })


class FileKeeperTest(ScenarioTest):
    """The keeper acts on the first attribute operation on the module after a
    successful PyInit_vpc, and passes other modules' operations through."""

    # Each case runs PyInit_vpc anew (the previous case spent the keeper),
    # spoils __file__ in the dict so that the write-back shows, then makes
    # the first operation and a follow-up.
    SCRIPT = '''
        class Name(str):
            pass
        def first_op(name, m):
            if name == "assign __spec__": m.__spec__ = "S"
            elif name == "delete __spec__": del m.__spec__
            elif name == "assign __spec__ by a str subclass": setattr(m, Name("__spec__"), "S")
            elif name == "assign __file__": m.__file__ = "assigned"
            elif name == "delete a missing __file__": del m.__file__
            elif name == "assign another attribute": m.x = 1
            elif name == "delete a missing attribute": del m.nothing
            elif name == "another module first":
                other = types.ModuleType("other")
                other.__spec__ = "S"
                other.y = 1
                del other.y
                OTHER.extend([vars(other).get("__spec__") == "S", "y" in vars(other)])
        def follow_up(name, m):
            if name == "assign __spec__": m.__spec__ = "S2"; return vars(m).get("__spec__") == "S2"
            if name == "delete __spec__": del m.__spec__; return "__spec__" not in vars(m)
            if name == "assign another attribute": return vars(m).get("x")
            if name == "another module first":
                spec = m.__spec__
                m.__spec__ = "S"
                return [m.__spec__ is spec, file_of(m), keeper_installed()]
            return None
        def file_of(m):
            value = vars(m).get("__file__", "<missing>")
            return "VPC_FILE" if value == VPC_FILE else value
        OTHER = []
        results = {}
        for name in NAMES:
            m = init_vpc()
            before = keeper_installed()
            spec = vars(m)["__spec__"]
            if name == "delete a missing __file__":
                del vars(m)["__file__"]
            else:
                vars(m)["__file__"] = "/elsewhere"
            try:
                first_op(name, m)
                error = None
            except Exception as e:
                error = type(e).__name__
            results[name] = {"installed before": before, "error": error, "file": file_of(m),
                             "spec kept": vars(m).get("__spec__") is spec,
                             "installed after": keeper_installed(), "follow-up": follow_up(name, m)}
        results["other module"] = OTHER
        report(results)
    '''

    def test_first_operation(self):
        spent = {"installed before": True, "error": None, "file": "VPC_FILE", "spec kept": True,
                 "installed after": False, "follow-up": None}
        expected = {
            # Dropped, reported as done; the next one takes effect.
            "assign __spec__": {**spent, "follow-up": True},
            "delete __spec__": {**spent, "follow-up": True},
            "assign __spec__ by a str subclass": spent,
            # Written back first, then the assignment or deletion takes effect.
            "assign __file__": {**spent, "file": "assigned"},
            "delete a missing __file__": {**spent, "file": "<missing>"},
            "assign another attribute": {**spent, "follow-up": 1},
            "delete a missing attribute": {**spent, "error": "AttributeError"},
            # Another module's operations pass through; the keeper waits for
            # this module's first one, which is then a dropped __spec__.
            "another module first": {**spent, "file": "/elsewhere", "installed after": True,
                                     "follow-up": [True, "VPC_FILE", False]},
        }
        value = self.scenario(script(f"NAMES = {list(expected)!r}\n", self.SCRIPT))
        self.assertEqual(value.pop("other module"), [True, False])
        for name, want in expected.items():
            with self.subTest(name):
                self.assertEqual(value[name], want)

    def test_second_run_before_the_keeper_acted(self):
        # The second run finds its own keeper in the slot; the slot it puts
        # back must still be the ordinary one.
        value = self.scenario(script('''
            first = init_vpc()
            second = init_vpc()
            vars(second)["__file__"] = "/elsewhere"
            vars(first)["__file__"] = "/elsewhere"
            second.x = 1
            after = keeper_installed()
            first.__spec__ = "S"
            types.ModuleType("other").y = 1
            report([vars(second)["__file__"] == VPC_FILE, vars(second)["x"], after,
                    vars(first)["__spec__"], vars(first)["__file__"], keeper_installed()])
        '''))
        self.assertEqual(value, [True, 1, False, "S", "/elsewhere", False])

    def test_no_file_at_end_of_body(self):
        # The metaclass, the body's last outside call, deletes __file__.
        hook = '''
            import builtins, sys
            _Base = Document
            class _Meta(type(_Base)):
                def __new__(mcls, name, bases, ns):
                    if name == "ScwVpc":
                        del sys._getframe(1).f_globals["__file__"]
                    return super().__new__(mcls, name, bases, ns)
            class Document(_Base, metaclass=_Meta):
                pass
        '''
        value = self.scenario(script('''
            import vpc
            imported = vpc.__file__ == SO
            m = init_vpc()
            obs = ["__file__" in vars(m), keeper_installed()]
            m.x = 1
            report([imported, *obs, "__file__" in vars(m), keeper_installed(), vars(m).get("x")])
        '''), fake_engine(hook))
        # Nothing was saved: the host's own __file__ stays after an import,
        # and the keeper writes nothing back.
        self.assertEqual(value, [True, False, True, False, False, 1])


class ConcurrencyTest(ScenarioTest):
    """Another thread importing `vpc` waits for the complete module; runs of
    the entry point never overlap."""

    OTHER_THREAD = '''
        import builtins, sys, threading, time
        def _import_in_thread():
            import vpc as m
            builtins.OTHER = [m, "ScwVpc" in vars(m)]
        def start_other():
            builtins.REGISTERED_AT_START = "vpc" in sys.modules
            t = threading.Thread(target=_import_in_thread)
            t.start()
            builtins.OTHER_THREAD = t
            time.sleep(0.3)
        builtins.start_other = start_other
    '''

    def test_other_thread_gets_complete_module(self):
        slow_spec = '''
            import importlib._bootstrap as _bs
            _orig = _bs._spec_from_module
            def _slow(module, *a, **k):
                if getattr(module, "__name__", None) == "vpc" and not hasattr(builtins, "OTHER_THREAD"):
                    start_other()
                    builtins.REGISTERED_AFTER_SLEEP = "vpc" in sys.modules
                return _orig(module, *a, **k)
            _bs._spec_from_module = _slow
        '''
        slow_framework = fake_fields('''
            import builtins
            builtins.start_other()
            builtins.REGISTERED_AFTER_SLEEP = True
        ''')
        cases = [("slow spec", slow_spec, {}, False),
                 ("slow framework import", "", slow_framework, True)]
        for label, setup, files, registered in cases:
            with self.subTest(label):
                value = self.scenario(script(self.OTHER_THREAD, setup, """
                    import vpc
                    builtins.OTHER_THREAD.join()
                    m, had_class = builtins.OTHER
                    report([m is vpc, had_class, builtins.REGISTERED_AT_START, builtins.REGISTERED_AFTER_SLEEP])
                """), files)
                # The spec is made before the registration.
                self.assertEqual(value, [True, True, registered, registered])

    def test_nested_run_on_same_thread_is_refused(self):
        hook = '''
            import builtins, glob, importlib.util, os, sys
            _so = glob.glob(os.path.join(sys.argv[2], "vpc*.so"))[0]
            try:
                importlib.util.module_from_spec(importlib.util.spec_from_file_location("other.vpc", _so))
            except BaseException as e:
                builtins.NESTED = type(e).__name__
            else:
                builtins.NESTED = None
        '''
        value = self.scenario(script('''
            import vpc
            later = init_vpc()
            report([NESTED, vpc.__name__, "ScwVpc" in vars(vpc), vpc.__file__ == VPC_FILE,
                    "other.vpc" in sys.modules, later.__name__])
        '''), fake_fields(hook))
        # The refused run leaves the stored name as it was.
        self.assertEqual(value, ["ImportError", "vpc", True, True, False, "vpc"])

    def test_run_on_other_thread_waits(self):
        # The first field call of the import sleeps while another thread
        # loads the same shared object as other.vpc.
        value = self.scenario(script('''
            import importlib.util, qor_fields, threading, time
            NAMES = []
            OTHER = []
            def _other():
                spec = importlib.util.spec_from_file_location("other.vpc", SO)
                OTHER.append(importlib.util.module_from_spec(spec))
            def _recording(factory):
                def call(**kw):
                    NAMES.append(sys._getframe(1).f_globals.get("__name__"))
                    if len(NAMES) == 1:
                        t = threading.Thread(target=_other)
                        t.start()
                        OTHER.append(t)
                        time.sleep(0.3)
                    return factory(**kw)
                return call
            qor_fields.StringField = _recording(qor_fields.StringField)
            qor_fields.IntField = _recording(qor_fields.IntField)
            import vpc
            OTHER[0].join()
            other = OTHER[1]
            report([NAMES, vpc.__name__, vpc.ScwVpc.__module__, other.__name__, other.ScwVpc.__module__,
                    sys.modules.get("vpc") is vpc, sys.modules.get("other.vpc") is other])
        '''))
        self.assertEqual(value, [["vpc"] * 12 + ["other.vpc"] * 12, "vpc", "vpc", "other.vpc", "other.vpc",
                                 True, True])


class ModuleFileNameTest(ScenarioTest):
    """`__file__` is the shared object's directory as the loader names it,
    then "/vpc.py"."""

    def test_relative_directory_is_kept(self):
        for prefix in ("sub/", "./sub/"):
            with self.subTest(prefix):
                value = self.scenario(script(f'''
                    m = init_vpc({prefix!r} + os.path.basename(SO))
                    report([m.__file__, m.ScwVpc.__init__.__code__.co_filename])
                '''), module_at="sub")
                self.assertEqual(value, [prefix + "vpc.py"] * 2)

    def test_directory_not_utf8(self):
        value = self.scenario(script('''
            import shutil
            folder = os.fsencode(os.getcwd()) + b"/x\\xff"
            os.mkdir(folder)
            shutil.copy(os.fsencode(SO), folder)
            sys.path.insert(0, os.fsdecode(folder))
            import vpc
            report([vpc.__file__ == os.fsdecode(folder) + "/vpc.py",
                    os.fsencode(vpc.__file__) == folder + b"/vpc.py",
                    vpc.ScwVpc.__init__.__code__.co_filename == vpc.__file__])
        '''))
        self.assertEqual(value, [True, True, True])


if __name__ == "__main__":
    unittest.main()
