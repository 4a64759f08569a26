#!/usr/bin/env python3
# Writes uuid_forms.txt: one UUID from RFC 9562 (the DNS namespace ID) in
# the text forms an auth UUID may be given in, as Python's uuid module
# spells them, then its 16 bytes in hex. Run: python3 uuid_forms.py > uuid_forms.txt
import uuid

u = uuid.UUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8")
print(str(u))                     # hyphenated, lower case
print(u.hex.upper())              # 32 digits, upper case
print("{" + str(u).upper() + "}")  # braced, upper case
print(u.urn)                      # urn:uuid: prefix
print(u.bytes.hex())
