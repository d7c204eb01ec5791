#!/usr/bin/python3
"""call_counter: a door that counts calls in the board's SYSDAT1.DAT.

    call_counter.py NODEDIR [CALLS]

Starts the node whose main directory is NODEDIR, counts CALLS calls (one when left out) in
CallsToday and TotalCalls, and prints the CallsToday it wrote last. Any number of nodes may run it
at once: each count holds record 1 from the read to the write, so no node's count is lost. Exit
code 0 when every call was counted, 1 when the node cannot be started or a count could not be
made, 2 for wrong arguments.
"""

import sys

import vxapi


def count(record: vxapi.SYSDAT1DATA) -> None:
    record.CallsToday += 1
    record.TotalCalls += 1


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3) or (len(argv) == 3 and not argv[2].isdigit()):
        print("usage: call_counter.py NODEDIR [CALLS]", file=sys.stderr)
        return 2
    calls = int(argv[2]) if len(argv) == 3 else 1
    try:
        board = vxapi.start_node(argv[1])
        calls_today = board.sysdat1[1].CallsToday
        for _ in range(calls):
            # Runs while record 1 is held: other nodes wait for it.
            calls_today = board.sysdat1.update(count).CallsToday
    except vxapi.NotANode as refused:
        print(f"call_counter.py: cannot start the node at {argv[1]}: {refused.strerror}",
              file=sys.stderr)
        return 1
    except (vxapi.Error, ValueError) as failed:
        # A missing record, another node holding it for the whole minute, a count at its limit.
        print(f"call_counter.py: cannot count the call: {failed}", file=sys.stderr)
        return 1
    print(f"CallsToday {calls_today}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
