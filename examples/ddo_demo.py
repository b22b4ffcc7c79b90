"""Builds data objects, fills and reads their payloads, and prints them, also through the
node wrapper's text helpers."""
import pyorvoiot as orvo

print(orvo.__doc__)

greeting = orvo.DDO(42)
greeting.setPayload(b"hello, node")
print(greeting, "->", greeting.payload_text())

pieces = orvo.DDO(7)
pieces.allocatePayload(8)
for part in (b"\x01\xab", b"\x00\xff", bytearray(b"tail!")):
    written = pieces.appendPayloadData(part)
    print(f"appended {written} of {len(part)} bytes")
print(pieces, "->", pieces.payload_hex(), "| first 3:", pieces.payload_hex(3))

for code in (orvo.ERROR_NONE, orvo.ERROR_DIN_UNKNOWN, orvo.ERROR_UNKNOWN):
    print(f"{int(code):2d} {code.name}")

node = orvo.OrvoWrapper()
print(node.getInfos().replace("\n", " | "))
print("as text:", repr(node.ddoPayloadAsString(greeting)), "| with terminator:", repr(node.ddoPayloadAsCString(greeting)))
print("as hex, first 4 bytes:", node.ddoPayloadAsHex(pieces, 4))
