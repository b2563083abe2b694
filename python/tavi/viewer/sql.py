"""The SQL statements of a trace: each with its duration and the recorded
frame that issued it, identical ones grouped, and the statements of one
shape that one line of code ran again and again (the N+1 pattern: a loop
that queries once per item of an earlier query)."""

import re
from array import array

# From this many runs of one shape from one line, a trace is flagged.
REPEATED = 3

_LITERALS = re.compile(
    r"'(?:[^']|'')*'"  # a string
    r"|(?<![\w.])-?\d+(?:\.\d+)?(?:e[+-]?\d+)?\b"  # a number, not part of a name
    r"|%s|%\(\w+\)s|\?|:\w+|\$\d+",  # a placeholder
    re.IGNORECASE,
)
_LISTS = re.compile(r"\(\s*\?(?:\s*,\s*\?)+\s*\)")
_SPACES = re.compile(r"\s+")


def shape(sql):
    """sql with its literals and placeholders as ?, and lists of them as one:
    the statements a loop sends with different values have one shape."""
    text = _LITERALS.sub("?", sql)
    text = _LISTS.sub("(?)", text)
    return _SPACES.sub(" ", text).strip()


class SqlLedger:
    """Every statement of a trace, in the order each thread ran them."""

    def __init__(self, strings):
        self.strings = strings
        self.thread = array("I")
        self.node = array("I")
        self.text = array("i")  # a string id, or -1 for a statement not read
        self.duration = array("d")  # ms; NaN when not recorded
        self.site = array("i")  # an index in self.sites, or -1
        self.sites = []  # (function, path, line)
        self._site_ids = {}
        self._summary = None

    def __len__(self):
        return len(self.node)

    def add(self, thread, node, sql, duration_ms, issuer):
        self.thread.append(thread)
        self.node.append(node)
        self.text.append(self.strings.id(sql) if isinstance(sql, str) else -1)
        self.duration.append(float(duration_ms) if isinstance(duration_ms, (int, float)) else float("nan"))
        if issuer is None:
            self.site.append(-1)
        else:
            key = issuer[:3]
            number = self._site_ids.get(key)
            if number is None:
                number = self._site_ids[key] = len(self.sites)
                self.sites.append(key)
            self.site.append(number)
        self._summary = None

    def statement(self, number):
        text, site = self.text[number], self.site[number]
        duration = self.duration[number]
        return {
            "thread": self.thread[number],
            "node": self.node[number],
            "sql": None if text < 0 else self.strings[text],
            "duration_ms": None if duration != duration else duration,
            "site": None if site < 0 else _site(self.sites[site]),
        }

    def summary(self):
        """{"count", "total_ms", "groups": identical statements, "repeated":
        the shapes run REPEATED times or more from one line}."""
        if self._summary is None:
            self._summary = self._summarize()
        return self._summary

    def _summarize(self):
        identical, shapes, shape_of = {}, {}, {}
        total = 0.0
        for number in range(len(self)):
            duration = self.duration[number]
            if duration == duration:
                total += duration
            text = self.text[number]
            if text < 0:
                continue
            _tally(identical, text, number, duration)
            if text not in shape_of:
                shape_of[text] = shape(self.strings[text])
            _tally(shapes, (shape_of[text], self.site[number]), number, duration)
        groups = [
            {**self.statement(first), "count": count, "total_ms": ms}
            for count, ms, first in sorted(identical.values(), key=lambda g: (-g[0], -g[1]))
        ]
        repeated = [
            {"shape": key[0], "count": count, "total_ms": ms, "example": self.statement(first),
             "site": None if key[1] < 0 else _site(self.sites[key[1]])}
            for key, (count, ms, first) in sorted(shapes.items(), key=lambda item: -item[1][0])
            if count >= REPEATED
        ]
        return {"count": len(self), "total_ms": total, "groups": groups, "repeated": repeated}


def _tally(table, key, number, duration):
    count, ms, first = table.get(key, (0, 0.0, number))
    table[key] = (count + 1, ms + (duration if duration == duration else 0.0), first)


def _site(site):
    function, path, line = site
    return {"function": function, "path": path, "line": line}
