#!/usr/bin/python3
"""bulletin: the last callers and who is on each node, as a text bulletin.

    bulletin.py NODEDIR [COUNT]

Looks at the board without changing it (vxapi.load_node: nothing is created, every file is opened
for reading only) and prints the COUNT (10) users who called last, newest first, then one line per
node of WHOSON.DAT. The board's texts are code page 437; the bulletin is written in the encoding of
standard output.
"""

import sys
from typing import Iterable, TypeVar

import vxapi


R = TypeVar("R")


def records(data_file: Iterable[R]) -> list[R]:
    """Every record of the file; none when the board has no such file yet (a board whose nodes
    have not written it: looking only, the program creates nothing)."""
    try:
        return list(data_file)
    except FileNotFoundError:
        return []


def last_call_key(user: vxapi.USERSDATA) -> str:
    """DateAndTimeOfLastCall as MM-DD-YYHH:MM, turned into something that sorts by time."""
    stamp = user.DateAndTimeOfLastCall
    if len(stamp) < 13:
        return ""
    month, day, year, time = stamp[0:2], stamp[3:5], stamp[6:8], stamp[8:13]
    century = "19" if year >= "80" else "20"
    return century + year + month + day + time


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print("usage: bulletin.py NODEDIR [COUNT]", file=sys.stderr)
        return 2
    count = int(argv[2]) if len(argv) == 3 else 10
    try:
        board = vxapi.load_node(argv[1])
        users = [user for user in records(board.users) if user.Name and user.DateAndTimeOfLastCall]
        on = [(number, entry) for number, entry in enumerate(records(board.whoson), 1)]
    except vxapi.Error as failed:
        print(f"bulletin.py: {failed}", file=sys.stderr)
        return 1

    name = board.sysdat1[1].BoardName
    print(f"{name}: the last callers")
    print()
    users.sort(key=last_call_key, reverse=True)
    for user in users[:count]:
        print(f"  {user.Name:<30} {user.City:<20} {user.DateAndTimeOfLastCall}")
    if not users:
        print("  nobody has called yet")
    print()
    print("Who is on")
    print()
    for number, entry in on:
        print(f"  node {number:>3}  {entry.Name or '(waiting for a call)'}")
    if not on:
        print("  no node has written its entry yet")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
