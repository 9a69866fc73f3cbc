"""Reference leaks: memory stays flat across many constructions, failing
constructions and failing imports.

sys.getallocatedblocks() after gc.collect() counts the interpreter's small
blocks; a leaked reference anywhere on a path leaks at least one block per
call, so 100,000 calls show it as 100,000 blocks where the slack is a few
dozen.  Refcounts of the objects a call is given catch leaks of references to
objects that are never freed anyway (the class, str constants).

Under the sanitizer build the interpreter allocates with malloc and the block
count means nothing: the checks are skipped there.
"""

import textwrap
import unittest

import scenario

CALLS = 100_000
# Blocks that caches, free lists and the gc's generations may still move by.
SLACK = 50

MEASURE = r'''
import gc, sys

def blocks():
    gc.collect()
    gc.collect()
    # The method cache keeps the attribute-name strings of its latest lookups.
    sys._clear_type_cache()
    return sys.getallocatedblocks()

def measure(step, calls, rounds=5):
    """Block counts after a warm-up and after each of `rounds` slices of the calls."""
    for _ in range(2000):
        step()
    counts = [blocks()]
    for _ in range(rounds):
        for _ in range(calls // rounds):
            step()
        counts.append(blocks())
    return counts
'''

# A framework constructor that refuses while REFUSE is set.
REFUSING_ENGINE = scenario.standin_source("qor_engine", '''
    REFUSE = False
    _document_init = Document.__init__
    def _refusing_init(self, **values):
        if REFUSE:
            raise ValueError("refused")
        _document_init(self, **values)
    Document.__init__ = _refusing_init
''')


@unittest.skipIf(scenario.SANITIZED, "getallocatedblocks counts nothing under PYTHONMALLOC=malloc")
class ConstructionLeaks(unittest.TestCase):
    maxDiff = None

    def flat(self, body, files=None):
        """Runs `body` (which reports the block counts and refcount pairs)
        and checks both stay flat."""
        value = scenario.run(MEASURE + textwrap.dedent(body), files, timeout=600).value
        for key in ("blocks", "read_back"):
            counts = value.get(key)
            if counts:
                self.assertLess(max(counts) - counts[0], SLACK, f"{key}: blocks after warm-up and each slice: {counts}")
        for name, before, after in value.get("refcounts", []):
            with self.subTest(refcount=name):
                self.assertEqual(after, before, f"refcount of {name}")
        return value

    def test_successful_constructions(self):
        # Every way in: the vectorcall of the class, a ** mapping, the slot
        # call of the function type, an unbound call, subclasses with and
        # without their own __init__.
        self.flat(f'''
            import vpc
            ScwVpc = vpc.ScwVpc
            init = ScwVpc.__init__
            slot_call = type(init).__call__
            class Plain(ScwVpc):
                pass
            class Chained(ScwVpc):
                def __init__(self, **kw):
                    super().__init__(**kw)
            value = object()
            extra = {{"project_id": value, "wan_ip": "1.2.3.4"}}
            probe = ScwVpc(name="probe")
            def step():
                ScwVpc(project_id=value, name="n")
                ScwVpc(name=value, lan_name=value)
                ScwVpc(**extra)
                ScwVpc()
                slot_call(init, probe, name=value)
                init(probe, project_id=value)
                Plain(name=value)
                Chained(name=value, bastion_port=22)
            refs = lambda: [sys.getrefcount(ScwVpc), sys.getrefcount(value), sys.getrefcount(init),
                            sys.getrefcount(vpc.__dict__), sys.getrefcount(probe)]
            step()
            blocks()
            before = refs()
            counts = measure(step, {CALLS // 8})
            report({{"blocks": counts,
                     "refcounts": [[n, b, a] for n, b, a in zip(
                         ["ScwVpc", "keyword value", "__init__", "module dict", "self"], before, refs())]}})
        ''')

    def failing(self, call, expected, files=None):
        self.flat(f'''
            import vpc, traceback, qor_engine
            ScwVpc = vpc.ScwVpc
            init = ScwVpc.__init__
            value = object()
            probe = ScwVpc(name="probe")
            def step():
                try:
                    {call}
                except {expected}:
                    pass
                else:
                    raise AssertionError("the call did not fail")
            def read_back():
                # What a caller does with the error: the traceback and its frames' locals.
                try:
                    {call}
                except {expected} as e:
                    traceback.format_exception(type(e), e, e.__traceback__)
                    tb = e.__traceback__
                    while tb is not None:
                        tb.tb_frame.f_locals
                        tb = tb.tb_next
            refs = lambda: [sys.getrefcount(ScwVpc), sys.getrefcount(value), sys.getrefcount(init),
                            sys.getrefcount(probe)]
            step()
            read_back()
            blocks()
            before = refs()
            counts = measure(step, {CALLS})
            read_counts = measure(read_back, {CALLS // 10}, rounds=2)
            report({{"blocks": counts, "read_back": read_counts,
                     "refcounts": [[n, b, a] for n, b, a in zip(
                         ["ScwVpc", "keyword value", "__init__", "self"], before, refs())]}})
        ''', files)

    def test_positional_argument(self):
        self.failing('ScwVpc("positional", name=value)', "TypeError")

    def test_self_keyword(self):
        self.failing("ScwVpc(self=value, name=value)", "TypeError")

    def test_missing_or_foreign_self(self):
        # Unbound calls: no self at all, then a self of the wrong type (super refuses it).
        self.failing("init(name=value)", "TypeError")
        self.failing("init(value, name=value)", "TypeError")

    def test_base_constructor_raises(self):
        self.failing("qor_engine.REFUSE = True; ScwVpc(name=value)", "ValueError",
                     files={"qor_engine.py": REFUSING_ENGINE})


# Failing-import framework variants, each switched by a module-level toggle so
# that the same process can also import vpc for real at the end.
FAILING_FRAMEWORKS = {
    # Looking up qor_engine's Document raises.
    "engine": {"qor_engine.py": '''
        FAIL = True


        class DocumentMeta(type):
            def __new__(mcls, name, bases, namespace):
                cls = super().__new__(mcls, name, bases, namespace)
                cls.fields = {k: v for k, v in namespace.items() if hasattr(v, "unique")}
                return cls


        class _Document(metaclass=DocumentMeta):
            def __init__(self, **values):
                self.values = dict(values)


        def __getattr__(name):
            if name == "Document":
                if FAIL:
                    raise RuntimeError("engine unavailable")
                return _Document
            raise AttributeError(name)
    '''},
    # A field constructor raises inside the class body.
    "field": {"qor_fields.py": '''
        FAIL = True


        class Field:
            def __init__(self, *, description=None, unique=False):
                self.description = description
                self.unique = unique


        class StringField(Field):
            pass


        class IntField(Field):
            def __init__(self, **kw):
                if FAIL:
                    raise RuntimeError("field refused")
                super().__init__(**kw)
    '''},
}

FAILING_IMPORTS = r'''
import importlib._bootstrap, types
KIND = %(kind)r
import qor_fields, qor_engine
toggle = qor_engine if KIND == "engine" else qor_fields

def attempt():
    try:
        import vpc
    except RuntimeError:
        return
    raise AssertionError("import succeeded")

def leaked_modules():
    return [o for o in gc.get_objects()
            if type(o) is types.ModuleType and o.__dict__.get("__name__") == "vpc" and o is not sys.modules.get("vpc")]

def replica_cost(model, n=200):
    """Blocks per plain module + dict holding what `model`'s dict holds (its
    own name text and spec, the shared values by reference)."""
    keep = []
    start = blocks()
    for _ in range(n):
        m = types.ModuleType("".join(["v", "pc"]))
        spec = importlib._bootstrap._spec_from_module(m)
        for key, value in model.__spec__.__dict__.items():
            if key != "name":
                setattr(spec, key, value)
        for key, value in model.__dict__.items():
            if key not in ("__name__", "__spec__"):
                m.__dict__[key] = value
        m.__dict__["__spec__"] = spec
        keep.append(m)
    return (blocks() - start) / n

for _ in range(20):
    attempt()
first = blocks()
for _ in range(%(n)d):
    attempt()
middle = blocks()
for _ in range(%(n)d):
    attempt()
last = blocks()
leaked = leaked_modules()
cost = replica_cost(leaked[-1])
toggle.FAIL = False
import vpc
doc = vpc.ScwVpc(name="n")
report({"first": first, "middle": middle, "last": last, "leaked": len(leaked), "cost": cost,
        "values": doc.values, "module": vpc.ScwVpc.__module__})
'''


@unittest.skipIf(scenario.SANITIZED, "getallocatedblocks counts nothing under PYTHONMALLOC=malloc")
class FailingImportLeaks(unittest.TestCase):
    """Each failed import keeps its module object (the module holds every
    module object it makes for the life of the process) and so that module's
    dict: that and nothing else may grow."""

    N = 150

    def check(self, kind):
        value = scenario.run(MEASURE + FAILING_IMPORTS % {"kind": kind, "n": self.N},
                             FAILING_FRAMEWORKS[kind]).value
        self.assertEqual(value["values"], {"name": "n", "lan_name": "n"})
        self.assertEqual(value["module"], "vpc")
        self.assertEqual(value["leaked"], 2 * self.N + 20, "module objects kept by failed imports")
        first_half = (value["middle"] - value["first"]) / self.N
        second_half = (value["last"] - value["middle"]) / self.N
        # Constant: the second half grows as the first did.
        self.assertLess(abs(second_half - first_half), 1.0, value)
        # Bounded by one module with its dict (and the spec in it).
        self.assertLessEqual(second_half, value["cost"] + 0.5, value)
        self.assertLessEqual(first_half, value["cost"] + 0.5, value)

    def test_engine_lookup_fails(self):
        self.check("engine")

    def test_field_constructor_fails(self):
        self.check("field")


if __name__ == "__main__":
    unittest.main()
