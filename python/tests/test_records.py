"""Records as Python objects: the layout against the C++ one, values, and refused input."""

import copy
import os
import re

import pytest

import vxapi
from conftest import SOURCE_DIR

RECORD_TYPES = [vxapi.SYSDAT1DATA, vxapi.SYSDAT2DATA, vxapi.NODEDATA, vxapi.USERSDATA,
                vxapi.USERSINDEX, vxapi.USERSSUPMESSAGES, vxapi.USERSSUPFILES, vxapi.MCONFDATA,
                vxapi.NETWORKDATA, vxapi.MHDRDATA, vxapi.FAREADATA, vxapi.DOORSTMPDATA,
                vxapi.WHOSONDATA, vxapi.EVENTSDATA]


def header_fields():
    """{struct: [field, ...]} as vxapi/records.h declares them, read from the header itself."""
    with open(os.path.join(SOURCE_DIR, "include", "vxapi", "records.h")) as header:
        text = header.read()
    structs = {}
    for name, body in re.findall(r"struct (\w+) \{(.*?)\};", text, re.S):
        structs[name] = re.findall(r"(\w+)(?:\[\d+\])*;", body)
    return structs


def test_every_field_of_the_header_is_bound_in_order():
    structs = header_fields()
    assert sorted(structs) == sorted(t.__name__ for t in RECORD_TYPES)
    for record_type in RECORD_TYPES:
        assert list(record_type.fields) == structs[record_type.__name__], record_type.__name__


def extreme(kind, size):
    """A value that sets every byte the field may set."""
    return {"text": lambda: "\xff" * (size - 1),  # U+00FF is byte 0x98 of code page 437
            "short": lambda: -1, "long": lambda: -1,
            "flags": lambda: b"\xff" * size, "bytes": lambda: b"\xff" * size}[kind]()


@pytest.mark.parametrize("record_type", RECORD_TYPES, ids=lambda t: t.__name__)
def test_each_attribute_touches_exactly_the_bytes_of_its_cxx_field(record_type):
    # The C++ layout (offsetof, sizeof) against what setting the Python attribute changes.
    covered = 0
    for name, offset, size, kind in record_type._layout:
        record = record_type()
        if kind == "texts":
            count = len(getattr(record, name))
            setattr(record, name, ["\xff" * (size // count - 1)] * count)
        else:
            setattr(record, name, extreme(kind, size))
        changed = [i for i, byte in enumerate(bytes(record)) if byte]
        ends_in_nul = kind in ("text", "texts")
        assert changed[0] == offset, name
        assert changed[-1] == offset + size - 1 - ends_in_nul, name
        covered += size
    assert covered == record_type.size == len(bytes(record_type()))


def sample(kind, size, seed):
    if kind == "text":
        return ("Çé" + str(seed) + "x" * size)[: size - 1]
    if kind == "short":
        return [-32768, 32767, -1, 12345][seed % 4]
    if kind == "long":
        return [-2**31, 2**31 - 1, -7, 123456789][seed % 4]
    return bytes((seed * 7 + i) % 256 for i in range(size))


@pytest.mark.parametrize("record_type", RECORD_TYPES, ids=lambda t: t.__name__)
def test_every_field_round_trips_through_bytes(record_type):
    record, expected = record_type(), {}
    for seed, (name, _, size, kind) in enumerate(record_type._layout):
        if kind == "texts":
            count = len(getattr(record, name))
            value = tuple(sample("text", size // count, seed + i) for i in range(count))
        else:
            value = sample(kind, size, seed)
        setattr(record, name, value)
        expected[name] = value
    again = record_type.from_bytes(bytes(record))
    assert again == record
    for name, _, _, kind in record_type._layout:
        got = getattr(again, name)
        assert (bytes(got) if kind == "flags" else got) == expected[name], name


def test_texts_are_code_page_437_and_end_at_the_nul():
    raw = bytearray(vxapi.USERSINDEX.size)
    raw[0:4] = b"\x80\x81\xe1\x00"
    raw[4:8] = b"junk"  # after the NUL: not part of the text
    index = vxapi.USERSINDEX.from_bytes(bytes(raw))
    assert index.Name == "Çüß"
    # A field with no NUL in it (as a damaged file may hold) reads whole.
    full = vxapi.USERSINDEX.from_bytes(b"A" * 61 + b"\0\0\0\0")
    assert full.Name == "A" * 61
    # Setting a text clears the rest of the field.
    index.Name = "Ç"
    assert bytes(index)[:8] == b"\x80" + b"\0" * 7


@pytest.mark.parametrize("field, value, error", [
    ("Name", "x" * 61, ValueError),             # 60 characters and the NUL
    ("Name", "price in €", ValueError),          # no euro sign in code page 437
    ("Name", "a\0b", ValueError),
    ("Name", 5, TypeError),
    ("Name", b"bytes", TypeError),
    ("SecurityLevel", 32768, ValueError),
    ("SecurityLevel", -32769, ValueError),
    ("SecurityLevel", 2**70, ValueError),
    ("SecurityLevel", "5", TypeError),
    ("SecurityLevel", 5.0, TypeError),
    ("NumberOfMessagesPosted", 2**31, ValueError),
    ("NumberOfMessagesPosted", -2**31 - 1, ValueError),
    ("BitFields", b"\0" * 9, ValueError),
    ("BitFields", "ten chars!", TypeError),
    ("ReservedDataArea", b"\0" * 557, ValueError),
    ("ReservedDataArea", None, TypeError),
])
def test_refused_values_raise_and_change_nothing(field, value, error):
    user = vxapi.USERSDATA(Name="Ann", SecurityLevel=10, NumberOfMessagesPosted=3)
    before = bytes(user)
    with pytest.raises(error):
        setattr(user, field, value)
    assert bytes(user) == before


def test_a_text_array_is_checked_whole_before_any_of_it_is_stored():
    area = vxapi.FAREADATA()
    paths = ["C:\\FILES\\%d" % i for i in range(10)]
    area.AdditionalFileAreaPaths = paths
    assert area.AdditionalFileAreaPaths == tuple(paths)
    before = bytes(area)
    for bad in (paths[:9], paths[:9] + ["€"], "a str", paths[:9] + ["x" * 81]):
        with pytest.raises((ValueError, TypeError)):
            area.AdditionalFileAreaPaths = bad
        assert bytes(area) == before


def test_from_bytes_takes_exactly_one_record():
    with pytest.raises(ValueError):
        vxapi.EVENTSDATA.from_bytes(b"\0" * 255)
    with pytest.raises(TypeError):
        vxapi.EVENTSDATA.from_bytes("\0" * 256)
    assert vxapi.EVENTSDATA.from_bytes(bytearray(256)) == vxapi.EVENTSDATA()


def test_flags_by_number_are_bits_of_their_bytes():
    user = vxapi.USERSDATA()
    user.BitFields[0] = True
    user.BitFields[11] = 1
    user.NetworkFlags[15] = True
    raw = bytes(user)
    assert raw[458:460] == b"\x01\x08" and raw[456:458] == b"\x00\x80"
    assert user.BitFields.set() == [0, 11] and len(user.BitFields) == 80
    user.BitFields[0] = False
    assert not user.BitFields[0] and user.BitFields[11]
    for bad in (80, -1):
        with pytest.raises(IndexError):
            user.BitFields[bad]
    with pytest.raises(TypeError):
        user.BitFields["1"]
    # A view keeps its record alive and changes it.
    flags = vxapi.USERSSUPFILES().BitFields
    flags[7] = True
    assert bytes(flags) == b"\x80"


def test_equality_copy_and_repr():
    user = vxapi.USERSDATA(Name="Zoë", SecurityLevel=-5)
    user.BitFields[3] = True
    assert repr(user) == "USERSDATA(Name='Zoë', SecurityLevel=-5, BitFields=[3])"
    twin = copy.copy(user)
    assert twin == user and twin is not user
    twin.SecurityLevel = 6
    assert twin != user and user.SecurityLevel == -5
    assert user != bytes(user)
    with pytest.raises(TypeError):
        hash(user)
    with pytest.raises(TypeError):
        vxapi.USERSDATA(NoSuchField=1)
