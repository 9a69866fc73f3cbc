import unittest

from scenario import ScenarioTest


class SmokeTest(ScenarioTest):
    def test_import_and_construct(self):
        value = self.scenario("""
            import vpc
            doc = vpc.ScwVpc(project_id="p1", name="net")
            report([type(doc).__name__, doc.values])
        """)
        self.assertEqual(value, ["ScwVpc", {"project_id": "p1", "name": "net", "lan_name": "net"}])


if __name__ == "__main__":
    unittest.main()
