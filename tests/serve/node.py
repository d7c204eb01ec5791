"""A node of the test board, in a process of its own: it starts the node and then does what each
line of its standard input says, answering "ok" (or "error: ...") on its standard output.

    logon NODE NAME     NAME on NODE in WHOSON.DAT (the rest of the line, code page 437)
    logoff NODE         nobody on NODE
    chat NODE TEXT      TEXT into NODE's chat ring
    adduser NAME        a new user (the rest of the line)
    call                one more call counted in SYSDAT1.DAT
    hold FILE RECORD    holds a record of a data file (users, whoson, ...) until "release"
    release             writes the held record back and lets it go
    quit
"""

import sys

import vxapi


def count_call(record):
    record.CallsToday += 1
    record.TotalCalls += 1


def main():
    board = vxapi.start_node(sys.argv[1])
    held = None
    print("ok", flush=True)
    for line in sys.stdin:
        words = line.rstrip("\n").split(" ", 2)
        try:
            if words[0] == "logon":
                node = int(words[1])
                record = board.whoson[node] if node <= len(board.whoson) else vxapi.WHOSONDATA()
                record.Name = words[2]
                board.whoson[node] = record
            elif words[0] == "logoff":
                record = board.whoson[int(words[1])]
                record.Name = ""
                board.whoson[int(words[1])] = record
            elif words[0] == "chat":
                board.whoson.puts(int(words[1]), words[2])
            elif words[0] == "adduser":
                board.add_user(vxapi.USERSDATA(Name=" ".join(words[1:])))
            elif words[0] == "call":
                board.sysdat1.update(count_call)
            elif words[0] == "hold":
                held = getattr(board, words[1]).hold(int(words[2]))
                held.__enter__()
            elif words[0] == "release":
                held.__exit__(None, None, None)
                held = None
            elif words[0] == "quit":
                print("ok", flush=True)
                return
            print("ok", flush=True)
        except Exception as error:  # the test reads the reason
            print("error: %r" % (error,), flush=True)


main()
