#!/usr/bin/python3
"""statistics_page: the board's statistics as a static HTML page.

    statistics_page.py NODEDIR OUTPUT.html

Looks at the board without changing it (vxapi.load_node) and writes one page: the board's name and
sysop, today's counts from SYSDAT1.DAT, the number of users, the message areas with their highest
message numbers, and who is on each node. The page is written to a temporary file beside OUTPUT
and renamed over it, so a web server never serves half a page.
"""

import html
import os
import sys
import tempfile
from typing import Iterable, Sequence, TypeVar

import vxapi


R = TypeVar("R")


def records(data_file: Iterable[R]) -> list[R]:
    """Every record of the file; none when the board has no such file yet (a board whose nodes
    have not written it: looking only, the program creates nothing)."""
    try:
        return list(data_file)
    except FileNotFoundError:
        return []


def table(rows: Iterable[Sequence[object]], heading: Sequence[str]) -> str:
    cells = "".join(f"<th>{html.escape(str(cell))}</th>" for cell in heading)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(str(cell))}</td>" for cell in row) +
                   "</tr>\n" for row in rows)
    return f"<table>\n<tr>{cells}</tr>\n{body}</table>\n"


def page(board: vxapi.Board) -> str:
    config = board.sysdat1[1]
    users = sum(1 for user in records(board.users) if user.Name)
    areas = [(number, area.Name, area.HighestMessageNumber)
             for number, area in enumerate(records(board.mconf), 1)]
    nodes = [(number, entry.Name or "(waiting for a call)")
             for number, entry in enumerate(records(board.whoson), 1)]
    title = html.escape(config.BoardName)
    return f"""<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>{title}: statistics</title></head>
<body>
<h1>{title}</h1>
<p>Sysop: {html.escape(config.SysopName)}. Nodes: {config.TotalNodes}. Users: {users}.</p>
<h2>Today</h2>
{table([("Calls", config.CallsToday), ("Messages", config.MessagesToday),
        ("Uploads", config.UploadsToday), ("Downloads", config.DownloadsToday),
        ("Calls in all", config.TotalCalls)], ("", "Count"))}
<h2>Message areas</h2>
{table(areas, ("Area", "Name", "Highest message"))}
<h2>Who is on</h2>
{table(nodes, ("Node", "Caller"))}
</body>
</html>
"""


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: statistics_page.py NODEDIR OUTPUT.html", file=sys.stderr)
        return 2
    try:
        text = page(vxapi.load_node(argv[1]))
    except vxapi.Error as failed:
        print(f"statistics_page.py: {failed}", file=sys.stderr)
        return 1
    directory = os.path.dirname(os.path.abspath(argv[2]))
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=directory, delete=False) as out:
        out.write(text)
    os.chmod(out.name, 0o644)
    os.replace(out.name, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
