"""Prints the TXT properties of one DNS-SD service as python-zeroconf reads them.

usage: zeroconf_txt.py <interface address> <service type> <instance name>
One line per property: key and value in hexadecimal ("-" for a key without "=").
"""
import sys

from zeroconf import IPVersion, Zeroconf


def main():
    address, service_type, name = sys.argv[1:4]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    try:
        info = zc.get_service_info(service_type + ".local.", name + "." + service_type + ".local.", timeout=5000)
        if info is None:
            print("not found", file=sys.stderr)
            return 1
        for key, value in info.properties.items():
            print(key.hex(), "-" if value is None else value.hex() or "")
        return 0
    finally:
        zc.close()


if __name__ == "__main__":
    sys.exit(main())
