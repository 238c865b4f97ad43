#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/): the
answers a well-behaved reader gives, in the input layout of
harness/fuzz_reader.h, plus a few near misses; and for the daemon's wire
format (harness/wire_stream.h, docs/protocol.md) one valid frame of each
message type, plus streams of several frames."""
import os
import struct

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


# The daemon's wire format: little-endian fields, texts and arrays with a u16
# count. The EEPROM password of a seed is a placeholder of "0" characters
# (a text never holds a zero byte), never a real one.
def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def i32(v): return struct.pack("<i", v)
def wtext(t): return u16(len(t)) + (t if isinstance(t, bytes) else t.encode())
def warray(b): return u16(len(b)) + bytes(b)


def wframe(msg_type: int, request_id: int, payload: bytes = b"") -> bytes:
    return u32(8 + len(payload)) + u16(msg_type) + u16(0) + u32(request_id) + payload


def call(reader_key=1, options=0): return u32(reader_key) + u8(options)
def identity(present, status, key_id, family, crc):
    return i32(present) + wtext(status) + wtext(key_id) + wtext(family) + wtext(crc)
KEY = identity(1, "KEY_PRESENT", "0000012345AB", "23", "7E")
def remembered(key=KEY): return u8(0) if key is None else u8(1) + key


def entry(device_id):
    product = "Tallidor".encode("utf-16-le")
    return (wtext("4660") + i32(2) + i32(0) + wtext("") + i32(0x04D8) + i32(0xFE2B) + i32(0x0210) +
            wtext("Tallidor reader") + wtext("HID-compliant device") + u16(len(product) // 2) + product + i32(device_id))


def request_frames():
    """Each request type once: (name, frame)."""
    return [
        ("hello", wframe(0x0001, 1, u16(1) + u16(0) + u32(0) + u32(4242))),
        ("enumerate", wframe(0x0002, 2)),
        ("status", wframe(0x0003, 3)),
        ("open", wframe(0x0004, 4, call())),
        ("close", wframe(0x0005, 5, call())),
        ("sim_order", wframe(0x0006, 6, u8(1) + u32(0) + wtext("37"))),
        ("query_key", wframe(0x0010, 7, call(1, 3) + remembered(None))),
        ("key_page_size", wframe(0x0011, 8, call() + remembered())),
        ("key_page_count", wframe(0x0012, 9, call() + remembered())),
        ("read_key_page", wframe(0x0013, 10, call(1, 2) + remembered() + i32(5) + i32(32))),
        ("write_key_pages", wframe(0x0014, 11, call() + remembered() + i32(1) + i32(32) + warray(range(32)))),
        ("event_mode", wframe(0x0015, 12, call() + u8(1) + u8(1))),
        ("watch_options", wframe(0x0016, 13, call(1, 2))),
        ("set_led", wframe(0x0020, 14, call() + i32(1))),
        ("setting_mode", wframe(0x0021, 15, call() + i32(1))),
        ("deactivate_timeout", wframe(0x0022, 16, call())),
        ("firmware_version", wframe(0x0023, 17, call())),
        ("serial_number", wframe(0x0024, 18, call())),
        ("read_eeprom", wframe(0x0025, 19, call())),
        ("write_eeprom", wframe(0x0026, 20, call() + bytes(range(64)))),
        ("delete_eeprom", wframe(0x0027, 21, call() + wtext("0" * 11))),
        ("bootloader_version", wframe(0x0030, 22, call())),
        ("update_flag", wframe(0x0031, 23, call())),
        ("reset", wframe(0x0032, 24, call())),
        ("delete_program", wframe(0x0033, 25, call() + bytes([0x40, 0, 0]))),
        ("write_program", wframe(0x0034, 26, call() + bytes([0x40, 0, 0]) + i32(16) + warray(range(16)))),
        ("read_program", wframe(0x0035, 27, call() + bytes([0x40, 0, 0]) + i32(8))),
    ]


def daemon_frames():
    """Each reply and daemon frame once: (name, frame)."""
    result = i32(0)
    status = (result + wtext("2.3.7") + u8(1) + u16(2) + u16(1) +
              u32(7) + wtext("sim:hid#1") + wtext("4660") + i32(2) + u16(1) + u32(11) +
              u16(1) + u32(11) + u32(100) + u32(1000) + u16(1) + u32(7) + u8(7))
    frames = [
        ("welcome", wframe(0x8001, 1, u16(1) + u16(0) + u32(0) + wtext("2.3.7"))),
        ("enumerate", wframe(0x8002, 2, result + u16(2) + u32(7) + wtext("sim:hid#1") + entry(1) +
                             u32(8) + wtext("/dev/hidraw0") + entry(2))),
        ("status", wframe(0x8003, 3, status)),
        ("query_key", wframe(0x8010, 7, result + remembered() + KEY)),
        ("key_page_size", wframe(0x8011, 8, i32(32) + remembered())),
        ("key_page_count", wframe(0x8012, 9, i32(16) + remembered(None))),
        ("read_key_page", wframe(0x8013, 10, result + remembered() + warray(range(32)))),
        ("write_key_pages", wframe(0x8014, 11, i32(-10) + remembered())),
        ("firmware_version", wframe(0x8023, 17, result + wtext("TD-FW 2.10 "))),
        ("serial_number", wframe(0x8024, 18, result + wtext("4660"))),
        ("read_eeprom", wframe(0x8025, 19, result + warray(range(64)))),
        ("bootloader_version", wframe(0x8030, 22, result + wtext("1.0"))),
        ("read_program", wframe(0x8035, 27, result + warray(range(8)))),
        ("working", wframe(0x4001, 11)),
        ("monitor", wframe(0x4002, 11, u8(1) + warray(bytes([0, 1, 3]) + b"evs" + bytes(59)))),
        ("key_event", wframe(0x4010, 0, u32(7) + u32(1) + KEY)),
        ("watch_ended", wframe(0x4011, 0, u32(7) + u8(1))),
        ("reader_gone", wframe(0x4012, 0, u32(7))),
        ("unsupported", wframe(0x7FFF, 30, u16(0x0099))),
    ]
    # The replies that carry the code alone.
    for name, request_type in (("open", 0x04), ("close", 0x05), ("sim_order", 0x06), ("event_mode", 0x15),
                               ("watch_options", 0x16), ("set_led", 0x20), ("setting_mode", 0x21),
                               ("deactivate_timeout", 0x22), ("write_eeprom", 0x26), ("delete_eeprom", 0x27),
                               ("update_flag", 0x31), ("reset", 0x32), ("delete_program", 0x33),
                               ("write_program", 0x34)):
        frames.append((name, wframe(0x8000 | request_type, request_type, i32(0))))
    return frames


def write_wire_seeds(target: str, frames) -> None:
    for name, data in frames:
        write(target, name, bytes([63]) + data)  # in chunks of 64 bytes
    everything = b"".join(data for _, data in frames)
    write(target, "all_byte_by_byte", bytes([0]) + everything)
    write(target, "all_in_chunks_of_7", bytes([6]) + everything)
    write(target, "cut_inside_a_frame", bytes([63]) + everything[:-3])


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

    write_wire_seeds("daemon_request", request_frames())
    write_wire_seeds("client_reply", daemon_frames())


if __name__ == "__main__":
    main()
