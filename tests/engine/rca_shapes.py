"""Scripts written from a vocabulary of ordinary steps around one planted fault, and the check that every
test that flags the fault names the planted line as its root cause.

A script makes a table with natural outliers and gaps, runs a random number of row-keeping steps in random
order, plants one fault (a unit change, a sentinel, nulls for a group, duplicated rows, flipped labels) in one
of several written forms, and runs more steps after it. The generator knows which lines hold the planted edit;
`check_script` scans the script through a daemon, runs every test recommended on data made at or after the
edit, and for each one that flags the fault asks for its root cause."""

from __future__ import annotations

import random
import re
from dataclasses import dataclass, field
from pathlib import Path

ROWS = 360

HEADER = """\
import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import MinMaxScaler, StandardScaler

rng = np.random.default_rng({data_seed})
rows = {rows}
raw = pd.DataFrame({{
    "row_id": np.arange(rows),
    "region": rng.choice(["north", "south", "east", "west"], rows),
    "age": rng.normal(45.0, 12.0, rows).round(1),
    "income": rng.lognormal(10.0, 0.6, rows).round(2),
    "score": rng.normal(0.0, 1.0, rows),
    "visits": rng.poisson(4.0, rows).astype(float),
    "label": rng.integers(0, 2, rows),
}})
raw.loc[rng.choice(rows, 18, replace=False), "visits"] = np.nan
"""

# Columns no step writes after the table is made: the planted fault is in one of them.
NUMERIC = ["age", "income", "score"]
MODEL_COLUMNS = ["age", "income", "score"]


@dataclass
class Shape:
    """One generated script: its text, the lines of its planted edit, what it plants and where."""

    seed: int
    source: str
    planted_lines: set[int]
    fault: str
    feature: str | None
    steps: list[str] = field(default_factory=list)

    @property
    def first_planted_line(self) -> int:
        return min(self.planted_lines)


class _Writer:
    """Lines of a script and fresh names for its frames."""

    def __init__(self, rng: random.Random) -> None:
        self.rng = rng
        self.lines: list[str] = []
        self.count = 0
        self.helpers = 0

    def add(self, *lines: str) -> list[int]:
        numbers = []
        for text in lines:
            for line in text.splitlines():
                self.lines.append(line)
                numbers.append(len(self.lines))
        return numbers

    def fresh(self) -> str:
        self.count += 1
        return f"frame_{self.count}"

    def helper_name(self, stem: str) -> str:
        self.helpers += 1
        return f"{stem}_{self.helpers}"

    @property
    def source(self) -> str:
        return "\n".join(self.lines) + "\n"


# --------------------------------------------------------------------------- row-keeping steps
# Each takes the frame's name and returns the name of the frame after it. None of them writes `age`,
# `income`, `score` or `label` except the scalers, which keep which records stand out.

def _write(w: _Writer, cur: str, *lines: str, stem: str | None = None) -> str:
    """Write `lines` with `{new}` the fresh frame, `{cur}` the frame before and `{helper}` a fresh name from
    `stem`; the fresh frame is the step's result."""
    names = {"new": w.fresh(), "cur": cur}
    if stem is not None:
        names["helper"] = w.helper_name(stem)
    w.add(*(line.format(**names) for line in lines))
    return names["new"]


def _fixed(*lines: str, stem: str | None = None):
    return lambda w, cur: _write(w, cur, *lines, stem=stem)


def _sort(w: _Writer, cur: str) -> str:
    key = w.rng.choice(['"visits"', '"region"', '["region", "row_id"]'])
    return _write(w, cur, "{new} = {cur}.sort_values(" + key + ")")


def _slice(w: _Writer, cur: str) -> str:
    return _write(w, cur, w.rng.choice(["{new} = {cur}.iloc[: len({cur}) - 4]", "{new} = {cur}.iloc[3:]",
                                        "{new} = {cur}.loc[:, :]"]))


def _scaler(w: _Writer, cur: str) -> str:
    scaler = w.rng.choice(["StandardScaler", "MinMaxScaler"])
    return _write(w, cur, "{new} = {cur}.copy()",
                  f"{{new}}[{NUMERIC!r}] = {scaler}().fit_transform({{new}}[{NUMERIC!r}])")


def _split(w: _Writer, cur: str) -> str:
    new, held = w.fresh(), w.fresh()
    w.add(f"{new}, {held} = train_test_split({cur}, test_size=0.25, random_state={w.rng.randrange(100)})")
    return new


STEPS = {
    "query": _fixed('{new} = {cur}.query("row_id >= 0")'),
    "assign": _fixed('{new} = {cur}.assign(visits_per_year=lambda d: d["visits"] / 12.0)'),
    "pipe": _fixed("def {helper}(frame):", "    frame = frame.copy()", '    frame["parity"] = frame["row_id"] % 2',
                   "    return frame", "{new} = {cur}.pipe({helper})", stem="with_parity"),
    "where": _fixed("{new} = {cur}.copy()", '{new}["band"] = np.where({new}["visits"] > 4, "high", "low")'),
    "mask": _fixed("{new} = {cur}.copy()", '{new}["visits"] = {new}["visits"].mask({new}["visits"] > 40, 40.0)'),
    "at_loop": _fixed("{new} = {cur}.copy()", '{new}["checked"] = 0', "for position in {new}.index[:6]:",
                      '    {new}.at[position, "checked"] = 1'),
    "fillna": _fixed('{new} = {cur}.fillna({{"visits": -1.0}})'),
    "replace": _fixed('{new} = {cur}.replace({{"region": {{"west": "western"}}}})'),
    "sort": _sort,
    "slice": _slice,
    "copy": _fixed("{new} = {cur}.copy()"),
    "reset_index": _fixed("{new} = {cur}.reset_index(drop=True)"),
    "transform": _fixed("{new} = {cur}.copy()",
                        '{new}["region_visits"] = {new}.groupby("region")["visits"].transform("mean")'),
    # A column of its own: a second merge would clash.
    "merge": _fixed('tiers = pd.DataFrame({{"row_id": np.arange(rows), "{helper}": np.arange(rows) % 3}})',
                    '{new} = {cur}.merge(tiers, on="row_id", how="left", validate="many_to_one")', stem="tier"),
    "helper": _fixed("def {helper}(frame):", "    out = frame.copy()", '    out["visits_twice"] = out["visits"] * 2',
                     "    return out", "{new} = {helper}({cur})", stem="prepared"),
    "holder": _fixed("class {helper}:", "    def __init__(self, frame):", "        self.frame = frame",
                     "    def table(self):", "        return self.frame.copy()", "{new} = {helper}({cur}).table()",
                     stem="Holder"),
    "dict_entry": _fixed('parts = {{"main": {cur}}}', '{new} = parts["main"]'),
    "chain": _fixed("{new} = ({cur}.copy()", '    .assign(flag=lambda d: d["row_id"] % 5 == 0)',
                    "    .reset_index(drop=True))"),
    "scaler": _scaler,
    "split": _split,
}


# --------------------------------------------------------------------------- planted faults
# Each writes the edit in one of its forms on frame `cur` and returns (new name, the edit's lines,
# the feature the fault is in).

def _edit_forms(w: _Writer, cur: str, column: str, value_of: str, mask_of: str) -> tuple[str, list[int]]:
    """The assignment `column = value_of(d)` for the rows `mask_of(d)` written as a `.loc` edit, inside a
    helper, in a class method, on a dict entry, in a method chain or in an `.at` loop; `d` stands for the
    frame in the expressions."""
    form = w.rng.choice(["loc", "helper", "method", "dict", "chain", "at_loop"])
    new = w.fresh()

    def on(name: str) -> tuple[str, str]:
        return value_of.replace("d[", f"{name}["), mask_of.replace("d[", f"{name}[")

    if form == "loc":
        value, mask = on(new)
        w.add(f"{new} = {cur}.copy()")
        return new, w.add(f'{new}.loc[{mask}, "{column}"] = {value}')
    if form == "helper":
        helper = w.helper_name("edited")
        value, mask = on("frame")
        w.add(f"def {helper}(frame):", "    frame = frame.copy()")
        lines = w.add(f'    frame.loc[{mask}, "{column}"] = {value}')
        w.add("    return frame")
        return new, lines + w.add(f"{new} = {helper}({cur})")
    if form == "method":
        holder = w.helper_name("Cleaner")
        value, mask = on("self.frame")
        w.add(f"class {holder}:", "    def __init__(self, frame):", "        self.frame = frame.copy()",
              "    def edit(self):")
        lines = w.add(f'        self.frame.loc[{mask}, "{column}"] = {value}')
        w.add("        return self.frame")
        return new, lines + w.add(f"{new} = {holder}({cur}).edit()")
    if form == "dict":
        value, mask = on('frames["edited"]')
        w.add(f'frames = {{"edited": {cur}.copy()}}')
        lines = w.add(f'frames["edited"].loc[{mask}, "{column}"] = {value}')
        return new, lines + w.add(f'{new} = frames["edited"]')
    if form == "chain":
        value, mask = on("d")
        return new, w.add(f"{new} = ({cur}.query(\"row_id >= 0\")",
                          f"    .assign({column}=lambda d: np.where({mask}, {value}, d[\"{column}\"]))",
                          "    .reset_index(drop=True))")
    value, mask = on(new)
    w.add(f"{new} = {cur}.copy()")
    return new, w.add(f"for position in {new}.index[{mask}]:",
                      f'    {new}.at[position, "{column}"] = {_at_value(new, value, column)}')


def _at_value(name: str, value: str, column: str) -> str:
    # A per-row write: the row's own value where the edit reads the column.
    return re.sub(rf'{re.escape(name)}\["{column}"\]', f'{name}.at[position, "{column}"]', value)


def _unit_change(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    group = w.rng.choice(["north", "south", "east"])
    new, lines = _edit_forms(w, cur, "income", 'd["income"] * 1000', f'd["region"] == "{group}"')
    return new, lines, "income"


def _sentinel(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    sentinel = w.rng.choice(["-999.0", "9999.0", "-1.0e6"])
    new, lines = _edit_forms(w, cur, "age", sentinel, 'd["row_id"] % 23 == 0')
    return new, lines, "age"


def _group_nulls(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    group = w.rng.choice(["north", "south", "east", "west"])
    new, lines = _edit_forms(w, cur, "score", "np.nan", f'd["region"] == "{group}"')
    return new, lines, "score"


def _duplicated_rows(w: _Writer, cur: str) -> tuple[str, list[int], str | None]:
    new = w.fresh()
    form = w.rng.choice(["head", "iloc", "sample"])
    part = {"head": f"{cur}.head(30)", "iloc": f"{cur}.iloc[:25]",
            "sample": f"{cur}.sample(20, random_state=1)"}[form]
    ignore = w.rng.choice(["", ", ignore_index=True"])
    return new, w.add(f"{new} = pd.concat([{cur}, {part}]{ignore})"), None


FAULTS = {"unit_change": _unit_change, "sentinel": _sentinel, "group_nulls": _group_nulls,
          "duplicated_rows": _duplicated_rows}


def generate(seed: int) -> Shape:
    """The script of one seed: the same seed always writes the same script."""
    rng = random.Random(seed)
    w = _Writer(rng)
    w.add(HEADER.format(data_seed=rng.randrange(10_000), rows=ROWS))
    fault = rng.choice(sorted(FAULTS) + ["flipped_labels"])
    names = sorted(STEPS)
    before = [rng.choice(names) for _ in range(rng.randint(0, 3))]
    after = [rng.choice(names) for _ in range(rng.randint(1, 4))]
    if fault == "duplicated_rows":
        # Rows the split or a slice sends elsewhere are no duplicates of the part kept: the road
        # keeps duplicates whole, and a fillna of the gaps would tell the copies apart from nothing.
        after = [step for step in after if step not in ("split", "slice")] or ["copy"]
    cur = "raw"
    for name in before:
        cur = STEPS[name](w, cur)
    if fault == "flipped_labels":
        return _with_flipped_labels(seed, w, cur, before, after)
    cur, lines, feature = FAULTS[fault](w, cur)
    for name in after:
        cur = STEPS[name](w, cur)
    w.add(f"final = {cur}")
    return Shape(seed, w.source, set(lines), fault, feature, before + ["<" + fault + ">"] + after)


def _with_flipped_labels(seed: int, w: _Writer, cur: str, before: list[str], after: list[str]) -> Shape:
    """A model fitted on labels flipped for one group after the split, scored on the untouched part."""
    for name in after:
        if name != "split":
            cur = STEPS[name](w, cur)
    columns = repr(MODEL_COLUMNS)
    w.add("from sklearn.linear_model import LogisticRegression",
          f"x_train, x_test, y_train, y_test = train_test_split({cur}[{columns}].fillna(0.0), {cur}[\"label\"], "
          "test_size=0.3, random_state=5)",
          "y_train = y_train.copy()")
    lines = w.add('y_train[x_train["age"] > x_train["age"].median()] = 1')
    w.add("model = LogisticRegression()", "model.fit(x_train, y_train)", "predictions = model.predict(x_test)")
    return Shape(seed, w.source, set(lines), "flipped_labels", None,
                 before + [name for name in after if name != "split"] + ["<flipped_labels>"])


# --------------------------------------------------------------------------- the check

LABEL_TESTS = ("ovix.target_drift", "ovix.concept_drift")


@dataclass
class Verdict:
    """What one script's flagging tests named: per test, its name and line and whether it named the edit."""

    shape: Shape
    flagging: list[tuple[str, int, bool, str]] = field(default_factory=list)
    recommended: int = 0
    tests: int = 0

    @property
    def named(self) -> int:
        return sum(1 for *_, ok, _ in self.flagging if ok)

    def misses(self) -> list[tuple[str, int, str]]:
        return [(api, line, why) for api, line, ok, why in self.flagging if not ok]


def flags_the_fault(shape: Shape, record: dict, result: dict) -> bool:
    issues = (result.get("result") or {}).get("issues") or []
    if not issues:
        return False
    if shape.fault == "flipped_labels":
        return record["ovix_api"] in LABEL_TESTS
    if shape.fault == "duplicated_rows":
        return "duplicate" in record["ovix_api"] and record["ovix_api"] != "ovix.duplicate_ids"
    if shape.fault == "group_nulls":
        # The column has natural outliers of its own: only a test of missing values flags the gaps.
        return "missing" in record["ovix_api"] and any(issue.get("feature") == shape.feature for issue in issues)
    return any(issue.get("feature") == shape.feature for issue in issues)


def root_causes(interpretation: str, feature: str | None) -> list[str]:
    """The root-cause statements of an analysis, of `feature` alone when one is given."""
    blocks = ["Root cause" + block for block in interpretation.split("Root cause")[1:]]
    return [block.strip() for block in blocks if feature is None or f'for feature "{feature}" is at' in block]


def named_lines(root_cause: str) -> set[int]:
    """The lines a root-cause statement blames: those of what it is at, not of what that was compared with."""
    blamed = root_cause.split(" compared with ", 1)[0]
    return {int(number) for number in re.findall(r"created on line (\d+)", blamed)}


def named_label_lines(root_cause: str) -> set[int]:
    """The lines of the labels a model test's root-cause statement names beside the model and its data."""
    return {int(number) for number in re.findall(r'labels with variable names "[^"]*" \(created on line (\d+)\)',
                                                 root_cause)}


def names_the_edit(shape: Shape, interpretation: str) -> bool:
    causes = root_causes(interpretation, shape.feature)
    if shape.fault == "flipped_labels":
        # The model and the data it was given are named with the labels; the labels are what was edited.
        return bool(causes) and all(named_label_lines(cause) & shape.planted_lines for cause in causes)
    return bool(causes) and all(named_lines(cause) and named_lines(cause) <= shape.planted_lines
                                for cause in causes)


def check_script(extension, path: Path, shape: Shape) -> Verdict:
    """Scan `path` (holding `shape`), run each test recommended at or after the edit, and the root cause of
    each that flags the fault."""
    path.write_text(shape.source)
    verdict = Verdict(shape)
    records = extension.scan_script(path)
    verdict.recommended = len(records)
    for record in records:
        if record["line_no"] is None or record["line_no"] < shape.first_planted_line:
            continue
        reply = extension.run_recommended(path, record)
        verdict.tests += 1
        if reply["type"] != "test_result" or not flags_the_fault(shape, record, reply["result"]):
            continue
        if reply["result"].get("rca_config") is None:
            verdict.flagging.append((record["ovix_api"], record["line_no"], False, "no root-cause analysis"))
            continue
        rca = extension.request({"action": "rca", "test_id": record["test_id"], "path": str(path),
                                 "test_config": record["content"], "rca_config": reply["result"]["rca_config"]})
        interpretation = str(rca["result"].get("interpretation", "")) if rca["type"] == "rca_result" \
            else f"RCA failed: {rca['result']}"
        ok = names_the_edit(shape, interpretation)
        verdict.flagging.append((record["ovix_api"], record["line_no"], ok,
                                 "" if ok else ("\n".join(root_causes(interpretation, shape.feature))
                                                or interpretation)[:600]))
    return verdict
