"""The configuration flags of SYSDAT1.DAT have one list, vxapi/sysdat1flags.h: the C++ accessors,
`vxboard show` and the module's names all come from it."""

import os
import re
import subprocess

from conftest import SOURCE_DIR, VXBOARD

import vxapi


def table():
    with open(os.path.join(SOURCE_DIR, "include", "vxapi", "sysdat1flags.h")) as header:
        rows = re.findall(r"^\s*X\((\d+), (\w+)\)", header.read(), re.MULTILINE)
    return [(int(number), name) for number, name in rows]


def test_the_flags_of_the_table_are_the_modules_the_tools_and_the_files_bits(board):
    rows = table()
    assert [number for number, _ in rows] == list(range(19))
    assert vxapi.SYSDAT1_FLAGS == tuple(name for _, name in rows)
    shown = subprocess.run([VXBOARD, "show", board.directory], capture_output=True, text=True,
                           check=True).stdout
    # The flags follow the last number of the section, TotalCalls.
    section = shown.split("[SYSDAT1.DAT]")[1].split("\n[")[0]
    listed = re.findall(r"^(\w+): [01]$", section.split("\nTotalCalls: ")[1], re.MULTILINE)
    assert listed == [name for _, name in rows]
    sysdat1 = board.sysdat1
    original = sysdat1.open_read_close()
    try:
        for number, name in rows:
            setattr(sysdat1, name, not original.BitFields[number])
            record = sysdat1[1]
            assert record.BitFields[number] != original.BitFields[number], name
            assert [k for k in range(19) if record.BitFields[k] != original.BitFields[k]] == [number]
            setattr(sysdat1, name, original.BitFields[number])
            assert getattr(sysdat1, name) == original.BitFields[number]
    finally:
        sysdat1.update(lambda record: setattr(record, "BitFields", original.BitFields))
