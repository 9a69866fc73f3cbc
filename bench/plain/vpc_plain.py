from qor_fields import StringField, IntField
from qor_engine import Document


class ScwVpc(Document):
    """Simplest Vpc which contains a public IP and a LAN"""
    _key_fields = ["project_id", "name"]

    project_id: str = StringField(description="Project ID")
    name: str = StringField(description="VPC Name")
    type: str = StringField(description="VPC Type")
    tf_state: str = StringField(description="Terraform Job Status")

    ip_id: str = StringField(description="Public IP ID")
    wan_ip: str = StringField(description="Public IP")
    bastion_port: int = IntField(description="Bastien Port")
    lan_name: str = StringField(description="Lan Name", unique=True)
    lan_subnet: str = StringField(description="Lan Subnet")
    lan_address: str = StringField(description="Lan gateway address")
    lan_low: str = StringField(description="Lan IP DHCP Low")
    lan_high: str = StringField(description="Lan IP DHCP High")

    def __init__(self, **kwargs):
        if 'lan_name' not in kwargs:
            kwargs['lan_name'] = kwargs.get('name', '')
        super().__init__(**kwargs)
