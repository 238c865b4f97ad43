#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/): the
answers a well-behaved reader gives, in the input layout of
harness/fuzz_reader.h, plus a few near misses."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
KEY23 = "key present Family Code: 23 ID: 0000012345AB CRC: 7E"
KEY37 = "key present Family Code: 37 ID: 00000ABCDEF1 CRC: 3C"
KEY14 = "key present Family Code: 14 ID: 000000777777 CRC: 01"
NO_KEY = "key removed Family Code: 00 ID: 000000000000 CRC: 00"


def report(payload: bytes) -> bytes:
    """One input report given whole: its length byte, then its 65 bytes."""
    payload = payload[:65].ljust(65, b"\0")
    return bytes([65]) + payload


def text(t: str, remaining: int = 1) -> bytes:
    data = t.encode("latin-1")
    return report(bytes([0, remaining, len(data)]) + data)


def batch(*reports: bytes) -> bytes:
    return bytes([len(reports)]) + b"".join(reports)


def texts(t: str):
    """A long text as the reader sends it: 62 characters a report."""
    chunks = [t[i:i + 62] for i in range(0, len(t), 62)] or [""]
    return [text(c, len(chunks) - n) for n, c in enumerate(chunks)]


def frame(*payload: int) -> bytes:
    """A bootloader answer: byte 2 the length, byte 3 on the payload."""
    return report(bytes([0, 1, len(payload)]) + bytes(payload))


def eeprom_text(serial: int) -> str:
    image = bytearray(range(64))
    image[32] = serial & 0xFF
    image[33] = serial >> 8
    return image.hex().upper()


def write(target: str, name: str, data: bytes) -> None:
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def main() -> None:
    image = eeprom_text(4660)
    write("serial_number", "good", batch(*texts(image + "EOT")) + batch(*texts(image + "EOT")))
    write("serial_number", "eot_split", batch(*texts(image + "EO"), text("T")) + batch())
    write("serial_number", "short_image", batch(*texts(image[:127] + "EOT")))
    write("serial_number", "not_hex", batch(*texts(image[:64] + "G0" + image[66:] + "EOT")))
    # The conversion takes a sign: characters 66, 67, 64, 65 reading "-234".
    write("serial_number", "signed", batch(*texts(image[:64] + "34-2" + image[68:] + "EOT")))
    write("serial_number", "no_eot", batch(*texts(image), text("x"), text("y"), text("z")) + batch())

    for name, reply in (("key23", KEY23), ("key37", KEY37), ("no_key", NO_KEY)):
        write("key_id", name, batch(text(reply)) * 3)
    write("key_id", "eot_first", batch(text("EOT"), text(KEY23)) * 3)
    write("key_id", "labels_only", batch(text("Family Code: 23 ID: 000000000000 CRC: 00")) * 3)
    write("key_id", "cut_short", batch(text("key present Family Code: 2")) * 3)

    page32 = bytes(range(32)).hex().upper()
    page64 = bytes(range(64)).hex().upper()
    # page = byte % 20 - 2, buffer size = table[byte % 8]
    write("page_read", "page5_of_23", bytes([7, 5]) + batch(text(KEY23)) * 2 + batch(text("OK")) + batch(*texts(page32)))
    write("page_read", "ok_before_page", bytes([2, 7]) + batch(text(KEY23)) * 2 + batch(text("OK")) +
          batch(text("OK"), *texts(page32)))
    write("page_read", "page0_of_37", bytes([2, 5]) + batch(text(KEY37)) * 2 + batch(text("OK")) + batch(*texts(page64)))
    write("page_read", "page_of_14", bytes([2, 4]) + batch(text(KEY14)) * 2 + batch(text("OK")) + batch(*texts(page32)))
    write("page_read", "refused", bytes([3, 5]) + batch(text(KEY23)) * 2 + batch(text("NOK")))
    write("page_read", "lower_case", bytes([3, 5]) + batch(text(KEY23)) * 2 + batch(text("OK")) +
          batch(*texts(page32.lower())))

    password = b"tdsim-erase"
    prefix = bytes([0]) + bytes(range(64)) + bytes([len(password)]) + password
    write("eeprom", "good", prefix + batch(*texts(image + "EOT")) + batch(text("OK")) + batch(text("OK")) +
          batch() + batch() + batch(text("OK")) + batch(text("Delete EEPROM activated - send password")) +
          batch(text("OK")))
    write("eeprom", "refused", prefix + batch(*texts(image[:100])) + batch(text("NOK")) +
          batch(text("Delete EEPROM activated - send password")) + batch(text("error")))

    version = frame(0x06, ord("1"), ord("."), ord("0"))
    # version size, write size, read count, three address bytes
    write("bootloader", "good", bytes([3, 16, 7, 0x40, 0x00, 0x00]) + batch(version) + batch(frame(0x01, 0x6D)) +
          batch(frame(0x05)) + batch(frame(0x04)) + batch(frame(0x03, *range(8))) + batch())
    write("bootloader", "old_version", bytes([0, 0, 60, 0, 0, 0]) + batch(version) + batch(frame(0x01)) +
          batch(version) + batch(frame(0x05)) + batch(frame(0x04)) + batch(frame(0x03, *range(61))))
    write("bootloader", "wrong_echo", bytes([1, 4, 2, 1, 2, 3]) + batch(frame(0x07, 1, 2, 3)) +
          batch(frame(0x06)) + batch(frame(0x04)) + batch(frame(0x05)) + batch(frame(0x03, 1)))

    unasked = text(KEY23) + text(NO_KEY) + text("Eventmode on") + text(KEY37)
    write("event_mode", "watched", bytes([1]) + batch(text("Eventmode on")) + unasked)
    write("event_mode", "end_callback_only", bytes([0]) + batch(text("Eventmode on")) + text(KEY23))
    write("event_mode", "refused", bytes([1]) + batch(text("Eventmode off")))

    write("settings", "good", bytes([5]) + batch(text("TD-FW 2.10 2026-11")) + batch(text("OK Config Mode on")) +
          batch(text("OK Config Mode off")) + batch(text("Timeout OFF")))
    write("settings", "wrong_phrases", bytes([0]) + batch(text("v1")) + batch(text("OK Config Mode off")) +
          batch(text("OK Config Mode on")) + batch(text("Timeout ON")))

    for name, t in (("present_then_removed", KEY23 + "\0key removed"), ("labels_zero_id", "Family Code: 37 ID: 000000000000 CRC: 00"),
                    ("zero_after_key", KEY37 + "\0key present Family Code: 37 ID: 000000000000 CRC: 00"),
                    ("cut", "key present Family Code: 2"), ("empty", "")):
        write("parse_key_reply", name, t.encode())


if __name__ == "__main__":
    main()
