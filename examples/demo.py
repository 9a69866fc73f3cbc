"""Imports vpc on the framework found on sys.path and builds two documents."""
import vpc
from vpc import ScwVpc

print(f"module {vpc.__name__} from {vpc.__file__}")
print(f"class {ScwVpc.__qualname__}: {ScwVpc.__doc__}")
print(f"key fields: {ScwVpc._key_fields}")
for field, kind in ScwVpc.__annotations__.items():
    print(f"  {field:<13} {kind.__name__:<4} {getattr(ScwVpc, field).description}")

print()
print(ScwVpc(project_id="p-1024", name="front", type="VPC", wan_ip="51.15.0.10", bastion_port=61000,
             lan_subnet="192.168.0.0/24", lan_address="192.168.0.1"))
print(ScwVpc(project_id="p-1024", name="back", lan_name="back-lan", lan_low="10.0.0.10", lan_high="10.0.0.200"))
print(ScwVpc())
