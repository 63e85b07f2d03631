"""The one reader of the report lines the demo kernel prints ("orvek-demo: ..."), for the boot
tests and the demo kernel's own tests; the benchmark's probes print their readings in the same
form under their own prefix ("orvek-bench: ...").

A report line starts with the prefix; the rest is "key=value" words separated by blanks, the
first word naming the line. The bootargs and model lines hold their value (escaped, possibly
with blanks) up to the line's end. A line that starts with a bare PASS or FAIL is the verdict,
FAIL followed by what failed. Lines are taken as printed: nothing is stripped, so a value's
trailing blanks stay.
"""
import dataclasses

PREFIX = "orvek-demo: "
BENCH_PREFIX = "orvek-bench: "
WHOLE_LINE_KEYS = ("bootargs", "model")  # their value runs to the end of the line


@dataclasses.dataclass
class Report:
    fields: dict  # key -> value, the first "key=value" of that key on any report line
    by_line: dict  # a line's first key -> that line's "key=value" words
    rest: dict  # a line's name (all before its first "=") -> all after that "="; first line wins
    verdict: object  # "PASS", "FAIL" (FAIL on any verdict line) or None when no verdict line came
    failures: list  # the words after FAIL
    lines: list  # every report line after the prefix, in order

    def num(self, key):
        return int(self.fields[key], 16)

    def verdict_text(self):
        """The verdict as the kernel prints it ("PASS", "FAIL checksum"), or None."""
        return None if self.verdict is None else " ".join([self.verdict, *self.failures])


def parse_report(text, prefix=PREFIX):
    """The Report of the lines of `text` that start with `prefix`."""
    fields, by_line, rest, verdict, failures, lines = {}, {}, {}, None, [], []
    for raw in text.splitlines():
        if not raw.startswith(prefix):
            continue
        line = raw[len(prefix):]
        lines.append(line)
        words = line.split()
        if words and words[0] in ("PASS", "FAIL"):
            verdict = "FAIL" if "FAIL" in (verdict, words[0]) else "PASS"
            failures += words[1:]
            continue
        name, _, value = line.partition("=")
        rest.setdefault(name, value)
        if name in WHOLE_LINE_KEYS:
            fields.setdefault(name, value)
            continue
        kv = dict(w.partition("=")[::2] for w in words if "=" in w)
        if words and "=" in words[0]:
            by_line.setdefault(words[0].partition("=")[0], kv)
        for key, value in kv.items():
            fields.setdefault(key, value)
    return Report(fields, by_line, rest, verdict, failures, lines)
