"""Callees that break the call protocol: no result and no exception, or a
result while an exception is set. Every call the module makes checks for
both, with the same two SystemErrors, raised without a context."""

import unittest

from scenario import ScenarioTest

NULL = ["SystemError", "NULL result without error from call", None]
SET = ["SystemError", "result with exception set from call", None]

HEAD = '''
import sys, qor_engine, qor_fields
from _vpc_badcall import BadCall

def outcome(action):
    try:
        action()
    except Exception as e:
        context = e.__context__
        return [type(e).__name__, str(e), type(context).__name__ if context else None, vpc_entries(e)]
    return ["ok"]

def import_vpc():
    try:
        raise KeyError("being handled")  # a context the SystemError must not take
    except KeyError:
        import vpc
'''


def script(body):
    return HEAD + body


class CallResultTest(ScenarioTest):
    def test_class_statement_calls(self):
        # (how the bad callee is put in place, module entries expected)
        cases = {
            "__mro_entries__": ('''
                class Base:
                    pass
                Base.__mro_entries__ = CALLEE
                qor_engine.Document = Base()
            ''', [["<module vpc>", 5]]),
            "__prepare__": ('''
                class Meta(type):
                    __prepare__ = CALLEE
                qor_engine.Document = Meta("Document", (), {})
            ''', [["<module vpc>", 5]]),
            "factory, vectorcall": ('''
                class Meta(type):
                    @classmethod
                    def __prepare__(mcls, name, bases):
                        return {"StringField": VECTOR_CALLEE}
                qor_engine.Document = Meta("Document", (), {})
            ''', [["<module vpc>", 5], ["ScwVpc", 9]]),
            "factory, call slot": ('''
                class Meta(type):
                    @classmethod
                    def __prepare__(mcls, name, bases):
                        return {"IntField": CALLEE}
                qor_engine.Document = Meta("Document", (), {})
            ''', [["<module vpc>", 5], ["ScwVpc", 16]]),
        }
        for name, (setup, entries) in cases.items():
            for mode, expected in ((0, NULL), (1, SET)):
                with self.subTest(name, mode=mode):
                    value = self.scenario(script(f'''
CALLEE = BadCall({mode})
VECTOR_CALLEE = BadCall({mode}, True)
''' + setup.replace("\n                ", "\n") + '''
report([outcome(import_vpc), "vpc" in sys.modules])
'''))
                    self.assertEqual(value, [expected + [entries], False])

    def test_base_constructor_call(self):
        for mode, expected in ((0, NULL), (1, SET)):
            with self.subTest(mode=mode):
                value = self.scenario(script(f'''
import vpc
class Base(qor_engine.Document):
    __init__ = BadCall({mode})
class Sub(vpc.ScwVpc, Base):
    pass
def construct():
    try:
        raise KeyError("being handled")
    except KeyError:
        Sub(name="n")
report(outcome(construct))
'''))
                self.assertEqual(value, expected + [[["__init__", 26]]])


if __name__ == "__main__":
    unittest.main()
