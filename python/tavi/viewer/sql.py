"""The SQL statements of a trace: each with its parameters, its duration and
the recorded frame that issued it; the identical ones (same text, same
parameters) and the similar ones (same shape) grouped; and the statements
of one shape that one line of code ran again and again (the N+1 pattern: a
loop that queries once per item of an earlier query)."""

import re
from array import array

from tavi.show import readable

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
        self.params = array("i")  # a string id of the parameters' text, or -1 when not recorded
        self.duration = array("d")  # ms; NaN when not recorded
        self.site = array("i")  # an index in self.sites, or -1
        self.sites = []  # (function, path, line)
        self._site_ids = {}
        self._summary = None

    def __len__(self):
        return len(self.node)

    def add(self, thread, node, sql, duration_ms, issuer, params=None):
        self.thread.append(thread)
        self.node.append(node)
        self.text.append(self.strings.id(sql) if isinstance(sql, str) else -1)
        # As show prints them: a statement run again with the same values
        # has the same text of them.
        self.params.append(-1 if params is None else self.strings.id(readable(params)))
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
        text, site, params = self.text[number], self.site[number], self.params[number]
        duration = self.duration[number]
        return {
            "thread": self.thread[number],
            "node": self.node[number],
            "sql": None if text < 0 else self.strings[text],
            "params": None if params < 0 else self.strings[params],
            "duration_ms": None if duration != duration else duration,
            "site": None if site < 0 else _site(self.sites[site]),
        }

    def summary(self):
        """{"count", "total_ms", "identical": the statements run more than
        once with the same text and parameters, "similar": those of one
        shape run more than once, "repeated": the shapes run REPEATED times
        or more from one line}; each group with its count, its total time
        and its first statement."""
        if self._summary is None:
            self._summary = self._summarize()
        return self._summary

    def _summarize(self):
        identical, similar, from_one_line, shape_of = {}, {}, {}, {}
        total = 0.0
        for number in range(len(self)):
            duration = self.duration[number]
            if duration == duration:
                total += duration
            text = self.text[number]
            if text < 0:
                continue
            _tally(identical, (text, self.params[number]), number, duration)
            if text not in shape_of:
                shape_of[text] = shape(self.strings[text])
            _tally(similar, shape_of[text], number, duration)
            _tally(from_one_line, (shape_of[text], self.site[number]), number, duration)
        return {
            "count": len(self),
            "total_ms": total,
            "identical": [{**self.statement(first), "count": count, "total_ms": ms}
                          for _, (count, ms, first) in _most_first(identical, 2)],
            "similar": [{"shape": key, "count": count, "total_ms": ms, "example": self.statement(first)}
                        for key, (count, ms, first) in _most_first(similar, 2)],
            "repeated": [{"shape": key[0], "count": count, "total_ms": ms, "example": self.statement(first),
                          "site": None if key[1] < 0 else _site(self.sites[key[1]])}
                         for key, (count, ms, first) in _most_first(from_one_line, REPEATED)],
        }


def _most_first(table, least):
    """The groups of at least `least` statements, the largest first, then the longest."""
    groups = [item for item in table.items() if item[1][0] >= least]
    return sorted(groups, key=lambda item: (-item[1][0], -item[1][1]))


def _tally(table, key, number, duration):
    count, ms, first = table.get(key, (0, 0.0, number))
    table[key] = (count + 1, ms + (duration if duration == duration else 0.0), first)


def _site(site):
    function, path, line = site
    return {"function": function, "path": path, "line": line}
