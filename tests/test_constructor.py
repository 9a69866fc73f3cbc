"""The ScwVpc constructor: the fill of `lan_name`, the hand-over to the next
`__init__` in the instance's method resolution order through super, the
constructor frame that code inside the base constructor sees, and the
failures with their traceback entry at line 26.

The recording `qor_engine` and the Python replica come from test_function;
where plain Python's `super` is the answer the same script runs against both.
"""

import unittest

from scenario import ScenarioTest
from test_function import FILES, both, script

NO_FIT = "super(type, obj): obj must be an instance or subtype of type"


class FillTest(ScenarioTest):
    def test_fill_table(self):
        value = self.scenario(script('''
            name = "".join(["n", "et"])        # made at run time: a fresh object
            number = 10 ** 30
            class Marker:
                def __repr__(self):
                    return "<marker>"
            marker = Marker()
            cases = {
                "none given": {},
                "only name": {"name": name},
                "name an object": {"name": marker},
                "name None": {"name": None},
                "name a number": {"name": number},
                "lan_name None": {"lan_name": None},
                "lan_name None, name after": {"lan_name": None, "name": name},
                "lan_name empty": {"lan_name": ""},
                "name, then lan_name empty": {"name": name, "lan_name": ""},
                "lan_name given": {"lan_name": "lan", "name": name},
                "other keys around name": {"b": 1, "name": name, "a": 2},
            }
            out = {}
            for label, kw in cases.items():
                snapshot = dict(kw)
                before = len(CALLS)
                doc = C(**kw)
                [rec] = CALLS[before:]
                values = rec.values
                out[label] = {
                    "keys": list(values),
                    "lan_name": [type(values["lan_name"]).__name__, repr(values["lan_name"])],
                    "lan_name_is_name": "name" in values and values["lan_name"] is values["name"],
                    "given_objects": all(values[k] is v for k, v in kw.items()),
                    "positional": list(rec.args), "self": rec.self is doc,
                    "caller_unchanged": list(kw.items()) == list(snapshot.items()),
                }
            report(out)
        '''), FILES)
        cases = {
            "none given": (["lan_name"], ["str", "''"], False),
            "only name": (["name", "lan_name"], ["str", "'net'"], True),
            "name an object": (["name", "lan_name"], ["Marker", "<marker>"], True),
            "name None": (["name", "lan_name"], ["NoneType", "None"], True),
            "name a number": (["name", "lan_name"], ["int", repr(10 ** 30)], True),
            "lan_name None": (["lan_name"], ["NoneType", "None"], False),
            "lan_name None, name after": (["lan_name", "name"], ["NoneType", "None"], False),
            "lan_name empty": (["lan_name"], ["str", "''"], False),
            "name, then lan_name empty": (["name", "lan_name"], ["str", "''"], False),
            "lan_name given": (["lan_name", "name"], ["str", "'lan'"], False),
            "other keys around name": (["b", "name", "a", "lan_name"], ["str", "'net'"], True),
        }
        self.assertEqual(sorted(value), sorted(cases))
        for label, (keys, lan_name, same) in cases.items():
            with self.subTest(label):
                seen = value[label]
                self.assertEqual(seen["keys"], keys)
                self.assertEqual(seen["lan_name"], lan_name)
                self.assertIs(seen["lan_name_is_name"], same)
                self.assertTrue(seen["given_objects"])
                self.assertEqual(seen["positional"], [])
                self.assertTrue(seen["self"])
                self.assertTrue(seen["caller_unchanged"])

    def test_fill_lookup_whose_equality_raises(self):
        # A keyword whose equality test raises breaks the key test of
        # `lan_name` or the lookup of `name`; that happens before the
        # constructor frame exists, so the module adds no entry.
        value = self.scenario(script('''
            class Touchy(str):
                __hash__ = str.__hash__
                def __eq__(self, other):
                    raise LookupError("compared")
            report([outcome(lambda: C(**{Touchy("lan_name"): 1})),
                    outcome(lambda: f(target, **{Touchy("name"): 1}))])
        '''), FILES)
        self.assertEqual(value, [["LookupError", "compared", [], 0]] * 2)

    def test_next_init_in_the_instances_order(self):
        mine, plain = both('''
            LOG = []
            class Mixin(Document):
                def __init__(self, **kw):
                    LOG.append(["Mixin", type(self).__name__, list(kw.items())])
                    super().__init__(**kw)
            class Sub(C, Mixin):
                pass
            class Proxy:
                __class__ = property(lambda self: Sub)
            doc = Sub(name="s")
            out = [[k.__name__ for k in Sub.__mro__], LOG[:], CALLS[-1].self is doc, CALLS[-1].values]
            # super walks the order of what __class__ names, not of type(self).
            LOG.clear()
            proxy = Proxy()
            f(proxy, name="p")
            out += [LOG[:], CALLS[-1].self is proxy]
            report(out)
        ''')
        self.assertEqual(mine, [
            ["Sub", "ScwVpc", "Mixin", "Document", "object"],
            [["Mixin", "Sub", [["name", "s"], ["lan_name", "s"]]]], True, {"name": "s", "lan_name": "s"},
            [["Mixin", "Proxy", [["name", "p"], ["lan_name", "p"]]]], True,
        ])
        self.assertEqual(mine, plain)

    def test_base_with_named_parameters(self):
        # A base whose __init__ names some keywords binds them the same way
        # whichever route the construction took (keyword vector, ** dict,
        # with or without lan_name, positional-only refusals included).
        mine, plain = both('''
            class Named(Document):
                def __init__(self, name=None, lan_name="unset", *, bastion_port=0, **rest):
                    LOG.append([name, lan_name, bastion_port, list(rest.items())])
            class Sub(C, Named):
                pass
            LOG = []
            calls = [
                lambda: Sub(),
                lambda: Sub(name="n"),
                lambda: Sub(name="n", lan_name=None, bastion_port=7, type="t"),
                lambda: Sub(**{"project_id": "p", "name": 3}),
                lambda: Sub(type="t", project_id="p"),
                lambda: f(Sub.__new__(Sub), lan_name="l", **{"name": "x"}),
                lambda: Sub(**{f"k{i}": i for i in range(20)}),
            ]
            out = []
            for call in calls:
                try:
                    call()
                    out.append(LOG[-1])
                except Exception as e:
                    out.append([type(e).__name__, str(e)])
            report(out)
        ''')
        self.assertEqual(mine, plain)
        self.assertEqual(mine[1], ["n", "n", 0, []])

    def test_base_result_is_ignored(self):
        mine, plain = both('''
            qor_engine.RESULT = 42
            doc = C(name="x")
            report([type(doc).__name__, CALLS[-1].self is doc, f(target, name="y")])
        ''')
        self.assertEqual(mine, ["ScwVpc", True, None])
        self.assertEqual(mine, plain)

    def test_success_keeps_no_reference(self):
        value = self.scenario(script('''
            value = object()
            def counts():
                return [sys.getrefcount(value), sys.getrefcount(target), sys.getrefcount(C)]
            f(target, name=value)
            C(name=value)
            CALLS.clear()
            before = counts()
            for _ in range(100):
                f(target, name=value)
                C(name=value, lan_name=value)
                f(self=target, name=value)
            CALLS.clear()
            report(before == counts())
        '''), FILES)
        self.assertTrue(value)


class ConstructorFrameTest(ScenarioTest):
    def test_frame_seen_from_the_base(self):
        value = self.scenario(script('''
            import builtins
            def make():
                me = sys._getframe(0)
                doc = C(name="x")
                return doc, sys._getframe(0) is me
            doc, current_after = make()
            rec = CALLS[-1]
            fr = rec.frame
            report({
                "code": [fr.f_code.co_name, fr.f_code.co_filename == VPC_FILE,
                         fr.f_code is f.__code__],
                "lineno": rec.lineno,
                "globals": fr.f_globals is vpc.__dict__,
                "builtins": fr.f_builtins is builtins.__dict__,
                "locals": [rec.locals, rec.locals_kept],
                "back": rec.back.f_code.co_name,
                "lasti": fr.f_lasti, "trace": fr.f_trace,
                # Popped: no link back, the line unchanged, the caller current again.
                "after": [fr.f_back, fr.f_lineno, current_after],
            })
        '''), FILES)
        self.assertEqual(value, {
            "code": ["__init__", True, True],
            "lineno": 23,
            "globals": True, "builtins": True,
            "locals": [{}, True],
            "back": "make",
            "lasti": -1, "trace": None,
            "after": [None, 23, True],
        })

    def test_warning_attributed_to_the_constructor(self):
        body = '''
            import warnings
            qor_engine.WARN = True
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                C(name="x")
            out = [[w.filename == VPC_FILE, w.lineno, w.category.__name__, str(w.message)] for w in caught]
            out.append("__warningregistry__" in vpc.__dict__)
            # The module name that filters match is the constructor's module.
            with warnings.catch_warnings():
                warnings.filterwarnings("error", module="vpc$")
                out.append(outcome(lambda: C(name="y")))
            report(out)
        '''
        mine, plain = both(body)
        self.assertEqual(mine, [
            [True, 23, "UserWarning", "from the framework"], True,
            ["UserWarning", "from the framework", [["__init__", 26]], 1],
        ])
        # Plain Python points at the line that is running, the super() call.
        self.assertEqual(plain[0], [True, 26, "UserWarning", "from the framework"])
        self.assertEqual(mine[1:], plain[1:])

    def test_nested_constructions_have_their_own_frames(self):
        value = self.scenario(script('''
            def nest(self, values):
                if values.get("name") == "outer":
                    C(name="inner")
            qor_engine.ON_CALL = nest
            C(name="outer")
            outer, inner = CALLS[-2:]
            report([outer.values["name"], inner.values["name"],
                    outer.frame is not inner.frame,
                    inner.back.f_code.co_name, outer.back.f_code.co_name,
                    inner.lineno, outer.frame.f_lineno,
                    outer.frame.f_back, inner.frame.f_back])
        '''), FILES)
        self.assertEqual(value, ["outer", "inner", True, "nest", "<module>", 23, 23, None, None])

    def test_frame_kept_by_a_traceback_is_not_reused(self):
        value = self.scenario(script('''
            def fail(name):
                qor_engine.RAISE = ValueError(name)
                try:
                    C(name=name)
                except ValueError as e:
                    tb = e.__traceback__
                    while tb.tb_frame.f_code.co_filename != VPC_FILE:
                        tb = tb.tb_next
                    return tb.tb_frame
                finally:
                    qor_engine.RAISE = None
            kept = fail("first")
            C(name="between")
            between = CALLS[-1].frame
            later = fail("second")
            report([kept is not between, kept is not later, between is not later,
                    kept.f_locals["kwargs"], later.f_locals["kwargs"], kept.f_lineno, kept.f_back])
        '''), FILES)
        self.assertEqual(value, [True, True, True, {"name": "first", "lan_name": "first"},
                                 {"name": "second", "lan_name": "second"}, 23, None])

    def test_constructions_on_two_threads(self):
        value = self.scenario(script('''
            import threading
            inside = threading.Event()
            done = threading.Event()
            def hold(self, values):
                if values["name"] == "a":
                    inside.set()
                    done.wait(10)
            qor_engine.ON_CALL = hold
            def run_a():
                C(name="a")
            def run_b():
                inside.wait(10)
                C(name="b")
                done.set()
            threads = [threading.Thread(target=run_a), threading.Thread(target=run_b)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            by_name = {rec.values["name"]: rec for rec in CALLS}
            a, b = by_name["a"], by_name["b"]
            report([a.frame is not b.frame, a.back.f_code.co_name, b.back.f_code.co_name,
                    a.lineno, b.lineno])
        '''), FILES)
        self.assertEqual(value, [True, "run_a", "run_b", 23, 23])


class BaseRaisesTest(ScenarioTest):
    BODY = '''
        import os, traceback
        err = ValueError("framework says no")
        qor_engine.RAISE = err
        def build():
            return C(name="net")
        try:
            build()
        except ValueError as e:
            caught = e
        tb = caught.__traceback__
        while tb.tb_frame.f_code.co_filename != VPC_FILE:
            tb = tb.tb_next
        fr = tb.tb_frame
        loc = fr.f_locals
        report({
            "same": caught is err,
            "entries": [[n, os.path.basename(p), l] for n, p, l in tb_entries(caught)],
            "vpc": vpc_entries(caught),
            "locals": [list(loc), loc["self"] is CALLS[-1].self, type(loc["kwargs"]).__name__,
                       loc["kwargs"], loc["__class__"] is C],
            "tb": [tb.tb_lineno, tb.tb_lasti, fr.f_lineno, fr.f_back],
            "shown": 'File "%s", line 26, in __init__\\n' % VPC_FILE
                     in "".join(traceback.format_exception(type(caught), caught, caught.__traceback__)),
            "current": sys._getframe(0).f_code.co_name,
        })
    '''

    def test_exception_passes_with_the_entry_at_line_26(self):
        mine, plain = both(self.BODY)
        self.assertTrue(mine["same"])
        self.assertEqual(mine["vpc"], [["__init__", 26]])
        entries = mine["entries"]
        self.assertEqual([e[:2] for e in entries], [
            ["<module>", "scenario_main.py"], ["build", "scenario_main.py"],
            ["__init__", "vpc.py"], ["__init__", "qor_engine.py"]])
        self.assertEqual(entries[2][2], 26)
        self.assertEqual(mine["locals"], [["self", "kwargs", "__class__"], True, "dict",
                                          {"name": "net", "lan_name": "net"}, True])
        # The entry is made at line 26; the frame itself stayed at 23.
        self.assertEqual(mine["tb"], [26, 0, 23, None])
        self.assertTrue(mine["shown"])
        self.assertEqual(mine["current"], "<module>")
        for key in ("same", "entries", "vpc", "locals", "shown", "current"):
            with self.subTest(key):
                self.assertEqual(mine[key], plain[key])

    def test_attached_locals_are_read_afresh(self):
        # Each read builds its dict from the values attached at the failure,
        # so what one reader does to its dict never shows in the next read.
        value = self.scenario(script('''
            qor_engine.RAISE = ValueError("no")
            try:
                C(name="net")
            except ValueError as e:
                tb = e.__traceback__
            while tb.tb_frame.f_code.co_filename != VPC_FILE:
                tb = tb.tb_next
            first = tb.tb_frame.f_locals
            first["extra"] = 1
            del first["self"]
            second = tb.tb_frame.f_locals
            report([first is second, list(second)])
        '''), FILES)
        self.assertEqual(value, [False, ["self", "kwargs", "__class__"]])


class SuperTest(ScenarioTest):
    """The super object made from the `__class__` cell and `self`."""

    def test_unrelated_self(self):
        value = self.scenario(script('''
            import weakref
            class Probe:
                pass
            class Liar:
                @property
                def __class__(self):
                    raise ValueError("from the property")
            class Missing:
                @property
                def __class__(self):
                    raise AttributeError("__class__")
            class NotAType:
                __class__ = property(lambda self: 5)
            class Unrelated:
                __class__ = property(lambda self: int)
            class Own:
                __class__ = property(lambda self: type(self))
            selfs = {
                "object": object(), "int": 5, "a Document": Document(), "the Document class": Document,
                "type itself": type, "__class__ raises": Liar(), "__class__ raises AttributeError": Missing(),
                "__class__ not a type": NotAType(), "__class__ unrelated": Unrelated(),
                "__class__ is its own type": Own(),
            }
            def attempt(obj):
                try:
                    raise KeyError("being handled")
                except KeyError:
                    try:
                        f(obj, name="n")
                    except Exception as e:
                        return [type(e).__name__, str(e), repr(e.__context__), e.__cause__,
                                e.__suppress_context__, vpc_entries(e)]
            CALLS.clear()
            out = {label: attempt(obj) for label, obj in selfs.items()}
            out["base calls"] = len(CALLS)
            # No reference to self survives the failed call.
            probe = Probe()
            ref = weakref.ref(probe)
            value = object()
            before = [sys.getrefcount(probe), sys.getrefcount(value), sys.getrefcount(C)]
            for _ in range(50):
                attempt(probe)
                outcome(lambda: f(probe, name=value))
            after = [sys.getrefcount(probe), sys.getrefcount(value), sys.getrefcount(C)]
            del probe
            out["references"] = [before == after, ref() is None]
            report(out)
        '''), FILES)
        self.assertEqual(value.pop("base calls"), 0)
        self.assertEqual(value.pop("references"), [True, True])
        for label, seen in value.items():
            with self.subTest(label):
                self.assertEqual(seen, ["TypeError", NO_FIT, "None", None, False, [["__init__", 26]]])
        self.assertEqual(len(value), 10)

    def test_unrelated_self_message_matches_super(self):
        mine, plain = both('''
            report(outcome(lambda: f(object())))
        ''')
        self.assertEqual(mine, ["TypeError", NO_FIT, [["__init__", 26]], 0])
        self.assertEqual(mine, plain)

    def test_selves_that_fit(self):
        # self a subclass (first rule), None (unbound super: its own __init__
        # refuses the keywords), a proxy whose __class__ names the class.
        mine, plain = both('''
            class Sub(C):
                pass
            class Proxy:
                __class__ = property(lambda self: C)
            proxy = Proxy()
            out = {
                "the class itself": outcome(lambda: f(C)),
                "a subclass": outcome(lambda: f(Sub, name="s")),
                "None": outcome(lambda: f(None)),
                "None with keywords": outcome(lambda: f(None, name="n")),
                "proxy": outcome(lambda: f(proxy, name="p")),
            }
            out["proxy received"] = [CALLS[-1].self is proxy, CALLS[-1].values]
            try:
                raise KeyError("being handled")
            except KeyError:
                try:
                    f(None)
                except TypeError as e:
                    out["None context"] = repr(e.__context__)
            report(out)
        ''')
        missing = "Document.__init__() missing 1 required positional argument: 'self'"
        self.assertEqual(mine, {
            "the class itself": ["TypeError", missing, [["__init__", 26]], 0],
            "a subclass": ["TypeError", missing, [["__init__", 26]], 0],
            "None": ["TypeError", "super() takes no keyword arguments", [["__init__", 26]], 0],
            "None with keywords": ["TypeError", "super() takes no keyword arguments", [["__init__", 26]], 0],
            "proxy": ["ok", 1],
            "proxy received": [True, {"name": "p", "lan_name": "p"}],
            "None context": "KeyError('being handled')",
        })
        self.assertEqual(mine, plain)

    def test_init_found_is_not_callable(self):
        mine, plain = both('''
            class Base(Document):
                __init__ = 5
            class Sub(C, Base):
                pass
            try:
                raise KeyError("being handled")
            except KeyError:
                try:
                    Sub(name="x")
                except TypeError as e:
                    report([str(e), repr(e.__context__), vpc_entries(e), len(CALLS)])
        ''')
        self.assertEqual(mine, ["'int' object is not callable", "KeyError('being handled')",
                                [["__init__", 26]], 0])
        self.assertEqual(mine, plain)


# The class is created by a metaclass that constructs during the call, or
# that returns something other than a class.
META_ENGINE = '''
EARLY = []
NAMESPACES = []
CALLS = []
MODE = "construct"


class Thing:
    """What the metaclass hands back instead of a class."""


class Meta(type):
    def __new__(mcls, name, bases, ns):
        if name == "ScwVpc" and MODE == "not a class":
            NAMESPACES.append(ns)
            return Thing()
        cls = super().__new__(mcls, name, bases, ns)
        if name == "ScwVpc":
            try:
                raise KeyError("being handled")
            except KeyError:
                try:
                    cls(name="early")
                except NameError as e:
                    tb = e.__traceback__
                    while tb.tb_frame.f_code.co_name != "__init__":
                        tb = tb.tb_next
                    EARLY.append([e, list(tb.tb_frame.f_locals.items()), tb.tb_frame])
        return cls


class Document(metaclass=Meta):
    def __init__(self, **values):
        CALLS.append(values)
'''


class ClassCellTest(ScenarioTest):
    def test_construction_during_class_creation(self):
        value = self.scenario('''
            import qor_engine
            import vpc
            [[e, early_locals, fr]] = qor_engine.EARLY
            early_calls = list(qor_engine.CALLS)
            doc = vpc.ScwVpc(name="later")
            report({
                "error": [type(e).__name__, str(e), vpc_entries(e), repr(e.__context__)],
                "locals": [[k for k, v in early_locals], early_locals[1][1],
                           fr.f_code.co_filename == VPC_FILE],
                # Read again now that the cell holds the class.
                "locals_later": [list(fr.f_locals), fr.f_locals.get("__class__") is vpc.ScwVpc],
                "base calls": [early_calls, qor_engine.CALLS],
            })
        ''', {"qor_engine.py": META_ENGINE})
        self.assertEqual(value, {
            "error": ["NameError",
                      "free variable '__class__' referenced before assignment in enclosing scope",
                      [["__init__", 26]], "KeyError('being handled')"],
            # The empty cell shows no `__class__`; the fill had already run.
            "locals": [["self", "kwargs"], {"name": "early", "lan_name": "early"}, True],
            "locals_later": [["self", "kwargs", "__class__"], True],
            "base calls": [[], [{"name": "later", "lan_name": "later"}]],
        })

    def test_cell_holding_something_else(self):
        value = self.scenario('''
            import qor_engine
            qor_engine.MODE = "not a class"
            import vpc
            X = vpc.ScwVpc
            f = qor_engine.NAMESPACES[0]["__init__"]
            def attempt(obj, **kw):
                try:
                    raise KeyError("being handled")
                except KeyError:
                    try:
                        f(obj, **kw)
                    except RuntimeError as e:
                        tb = e.__traceback__
                        while tb.tb_frame.f_code.co_filename != VPC_FILE:
                            tb = tb.tb_next
                        loc = tb.tb_frame.f_locals
                        return [str(e), vpc_entries(e), repr(e.__context__), list(loc),
                                loc["kwargs"], loc["__class__"] is X]
            report({
                "bound": [type(X).__name__, f.__closure__[0].cell_contents is X],
                "object": attempt(object(), name="x"),
                "None": attempt(None),
                "base calls": qor_engine.CALLS,
            })
        ''', {"qor_engine.py": META_ENGINE})
        text = "super(): __class__ is not a type (Thing)"
        context = "KeyError('being handled')"
        self.assertEqual(value, {
            "bound": ["Thing", True],
            "object": [text, [["__init__", 26]], context, ["self", "kwargs", "__class__"],
                       {"name": "x", "lan_name": "x"}, True],
            # The type test comes before anything is made of self.
            "None": [text, [["__init__", 26]], context, ["self", "kwargs", "__class__"],
                     {"lan_name": ""}, True],
            "base calls": [],
        })


if __name__ == "__main__":
    unittest.main()
