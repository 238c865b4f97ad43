"""Quickstart: scan, connect to the first reader, print the key, read page 0, disconnect.

    python3 quickstart.py          a real reader, through the library for readers
    python3 quickstart.py --sim    a virtual reader with a key on it, through the simulator
                                   build (libTallidorUSBSim.so.2, TallidorUSBSim.dll)

Either is the file TALLIDOR_USB_LIBRARY names, else found beside the package,
else through the system's library search.
"""

import sys

import tallidorusb


def main() -> int:
    try:
        if "--sim" in sys.argv[1:]:
            from tallidorusb import sim

            sim.VirtualReader(serial_number=1001).place_key("23", "0123456789AB", "5A")

        found = tallidorusb.scan()
        print(f"{len(found)} reader(s)")
        if not found:
            return 1
        with found[0] as reader:
            print(f"reader {reader.device_id}, serial number {reader.serial_number}")
            key = reader.key()
            print(f"key {key.id} family {key.family_code} CRC {key.crc}" if key.present else "no key")
            if key.present:
                print("page 0:", reader.read_page(0).hex().upper())
    except tallidorusb.TallidorError as error:
        print(f"error {error.code}: {error.message}", file=sys.stderr)
        return 1
    except tallidorusb.LibraryNotFoundError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
