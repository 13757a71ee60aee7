"""Scripts written from a vocabulary of ordinary steps around one planted fault, and the check that every
test that flags the fault names the planted line as its root cause.

A script makes a table with natural outliers and gaps, runs a random number of row-keeping steps in random
order, plants one fault (a unit change, a sentinel, nulls for a group, duplicated rows, flipped labels) in one
of several written forms, and runs more steps after it. The generator knows which lines hold the planted edit;
`check_script` scans the script through a daemon, runs every test recommended on data made at or after the
edit, and for each one that flags the fault asks for its root cause."""

from __future__ import annotations

import ast
import json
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
    form: str | None = None
    # Where the fault is on one part of the data only: the frames that hold that part after the edit. A test
    # of other data (the other part) flags its own values, not the fault.
    holders: tuple[str, ...] = ()
    # Frames a model's program parts off that hold none of the fault's records: a test of one of them alone
    # flags values of its own.
    clean: tuple[str, ...] = ()

    @property
    def first_planted_line(self) -> int:
        # Lines of the script: an edit in a module of helpers is planted where the script calls it.
        return min(line for line in self.planted_lines if isinstance(line, int))


class _Writer:
    """Lines of a script and fresh names for its frames."""

    def __init__(self, rng: random.Random, edit_forms=None) -> None:
        self.rng = rng
        self.lines: list[str] = []
        self.count = 0
        self.helpers = 0
        self.edit_forms = edit_forms or _edit_forms
        self.form: str | None = None
        # The wider vocabulary's bookkeeping: whether `row_id` is the index now, and the columns no
        # step reads, which a selection, a rename, a type change or a drop may take.
        self.indexed = False
        self.spare: list[str] = []
        # Modules of helpers the script imports, by file name.
        self.modules: dict[str, str] = {}
        # The writers of a composed program's faults, where not those of the composed vocabulary.
        self.writers: dict = {}
        self.seed: int | None = None
        # Prefixed to every line: a composed program writes steps and edits inside functions and loops.
        self.indent = ""
        # A composed program's vocabulary: the steps it draws and the contexts its faults are written in.
        self.steps: dict = {}
        self.contexts: tuple[str, ...] = ()
        self.duplicate_contexts: tuple[str, ...] = ()
        # What each fault of values wrote, by its column (one fault a column): (the rows' mask column, the
        # group the mask takes or None, whether the values written lie above all others of the column).
        self.edits: dict[str, tuple[str, str | None, bool]] = {}
        # How a model's program parted its rows: ("by", column) for halves by rank, ("regions", kept).
        self.parted: tuple | None = None

    def add(self, *lines: str) -> list[int]:
        numbers = []
        for text in lines:
            for line in text.splitlines():
                self.lines.append(self.indent + line)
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

@dataclass(frozen=True)
class Edit:
    """A planted edit: `column` becomes `value` (over `{v}`, the value it had) for the rows whose
    `mask_column` passes `test` (over `{x}`, that column's value)."""

    column: str
    value: str
    mask_column: str
    test: str

    def value_of(self, current: str) -> str:
        return self.value.format(v=current)

    def mask_of(self, frame: str) -> str:
        return self.test.format(x=f'{frame}["{self.mask_column}"]')

    @property
    def scales(self) -> bool:
        """Whether the edit multiplies the value it had (a unit change)."""
        return self.value.startswith("{v} * ")


EDIT_FORMS = ["loc", "helper", "method", "dict", "chain", "at_loop"]


def _edit_forms(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    """The edit written as a `.loc` edit, inside a helper, in a class method, on a dict entry, in a
    method chain or in an `.at` loop."""
    w.form = w.rng.choice(EDIT_FORMS)
    return _write_edit(w, cur, w.form, edit.column, edit.value_of('d["' + edit.column + '"]'), edit.mask_of("d"))


def _write_edit(w: _Writer, cur: str, form: str, column: str, value_of: str,
                mask_of: str) -> tuple[str, list[int]]:
    """`column = value_of(d)` for the rows `mask_of(d)` in `form`; `d` stands for the frame in the
    expressions."""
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
    new, lines = w.edit_forms(w, cur, Edit("income", "{v} * 1000", "region", f'{{x}} == "{group}"'))
    w.edits["income"] = ("region", group, True)
    return new, lines, "income"


def _sentinel(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    sentinel = w.rng.choice(["-999.0", "9999.0", "-1.0e6"])
    new, lines = w.edit_forms(w, cur, Edit("age", sentinel, "row_id", "{x} % 23 == 0"))
    w.edits["age"] = ("row_id", None, float(sentinel) > 0)
    return new, lines, "age"


def _group_nulls(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    group = w.rng.choice(["north", "south", "east", "west"])
    new, lines = w.edit_forms(w, cur, Edit("score", "np.nan", "region", f'{{x}} == "{group}"'))
    return new, lines, "score"


def _duplicated_rows(w: _Writer, cur: str) -> tuple[str, list[int], str | None]:
    new = w.fresh()
    form = w.rng.choice(["head", "iloc", "sample"])
    part = {"head": f"{cur}.head(30)", "iloc": f"{cur}.iloc[:25]",
            "sample": f"{cur}.sample(20, random_state=1)"}[form]
    ignore = w.rng.choice(["", ", ignore_index=True"])
    w.form = form
    return new, w.add(f"{new} = pd.concat([{cur}, {part}]{ignore})"), None


FAULTS = {"unit_change": _unit_change, "sentinel": _sentinel, "group_nulls": _group_nulls,
          "duplicated_rows": _duplicated_rows}


def _plan(w: _Writer, header: str, faults: dict, steps: dict) -> tuple[str, list[str], list[str]]:
    """Write the table and draw the fault and the steps before and after it."""
    w.add(header.format(data_seed=w.rng.randrange(10_000), rows=ROWS))
    fault = w.rng.choice(sorted(faults) + ["flipped_labels"])
    names = sorted(steps)
    before = [w.rng.choice(names) for _ in range(w.rng.randint(0, 3))]
    after = [w.rng.choice(names) for _ in range(w.rng.randint(1, 4))]
    return fault, before, after


def generate(seed: int) -> Shape:
    """The script of one seed: the same seed always writes the same script."""
    rng = random.Random(seed)
    w = _Writer(rng)
    fault, before, after = _plan(w, HEADER, FAULTS, STEPS)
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
    return Shape(seed, w.source, set(lines), fault, feature, before + ["<" + fault + ">"] + after, w.form)


def _with_flipped_labels(seed: int, w: _Writer, cur: str, before: list[str], after: list[str]) -> Shape:
    """A model fitted on labels flipped for one group after the split, scored on the untouched part."""
    for name in after:
        if name != "split":
            cur = STEPS[name](w, cur)
    lines = _flip_labels(w, cur, LABEL_FLIPS["subscript"])
    return Shape(seed, w.source, set(lines), "flipped_labels", None,
                 before + [name for name in after if name != "split"] + ["<flipped_labels>"])


# --------------------------------------------------------------------------- the wider vocabulary
# `generate_wide` draws from these besides the steps and forms above: more of the ways ordinary pandas
# scripts move, copy, filter, reorder and re-label rows, and more of the ways they write a column. Its
# table has columns no step reads (text, whole numbers, dates, flags, categories), which a selection, a
# rename, a type change or a drop takes.

WIDE_HEADER = HEADER + """\
raw["note"] = rng.choice(["ok", "late", "check", ""], rows)
raw["channel"] = rng.integers(0, 3, rows)
raw["joined"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 400, rows), unit="D")
raw["member"] = rng.random(rows) < 0.3
raw["segment"] = pd.Categorical(rng.choice(["a", "b", "c"], rows))
"""
SPARE_COLUMNS = ["note", "channel", "joined", "member", "segment"]


def _spare(w: _Writer, cur: str, write) -> str:
    """A step on one of the columns no step reads, written by `write(spare)`; a copy when none is left."""
    if not w.spare:
        return _write(w, cur, "{new} = {cur}.copy()")
    return write(w.rng.choice(w.spare))


def _takes_spare(line: str):
    """A step that takes one of the columns no step reads away, written by `line` over `{spare}`."""
    def step(w: _Writer, cur: str) -> str:
        def write(spare: str) -> str:
            w.spare.remove(spare)
            return _write(w, cur, line.replace("{spare}", spare))
        return _spare(w, cur, write)
    return step


def _rename(w: _Writer, cur: str) -> str:
    def write(spare: str) -> str:
        renamed = w.helper_name(spare.split("_")[0])
        w.spare[w.spare.index(spare)] = renamed
        return _write(w, cur, f'{{new}} = {{cur}}.rename(columns={{{{"{spare}": "{renamed}"}}}})')
    return _spare(w, cur, write)


def _astype(w: _Writer, cur: str) -> str:
    return _spare(w, cur, lambda spare: _write(w, cur, f'{{new}} = {{cur}}.astype({{{{"{spare}": str}}}})'))


def _set_index(w: _Writer, cur: str) -> str:
    w.indexed = True
    return _write(w, cur, '{new} = {cur}.set_index("row_id")')


def _reset_index(w: _Writer, cur: str) -> str:
    """`row_id` a column again, before a step that reads it."""
    w.indexed = False
    return _write(w, cur, "{new} = {cur}.reset_index()")


def _halves(w: _Writer, cur: str) -> str:
    new, high, low = w.fresh(), w.fresh(), w.fresh()
    parts = [high, low] if w.rng.random() < 0.5 else [low, high]
    w.add(f'{high} = {cur}[{cur}["visits"] > 4]', f'{low} = {cur}[~({cur}["visits"] > 4)]',
          f"{new} = pd.concat([{', '.join(parts)}])")
    return new


def _split_back(w: _Writer, cur: str) -> str:
    new, train, test = w.fresh(), w.fresh(), w.fresh()
    order = w.rng.choice(["", ".sort_index()"])
    w.add(f"{train}, {test} = train_test_split({cur}, test_size=0.3, random_state={w.rng.randrange(100)})",
          f"{new} = pd.concat([{train}, {test}]){order}")
    return new


def _shuffle(w: _Writer, cur: str) -> str:
    return _write(w, cur, f"{{new}} = {{cur}}.sample(frac=1, random_state={w.rng.randrange(100)})")


def _group_sample(w: _Writer, cur: str) -> str:
    return _write(w, cur, f'{{new}} = {{cur}}.groupby("region").sample(frac=1, random_state={w.rng.randrange(100)})')


def _merge_right(w: _Writer, cur: str) -> str:
    how = w.rng.choice(["inner", "right"])
    return _write(w, cur, 'tiers = pd.DataFrame({{"row_id": np.arange(rows), "{helper}": np.arange(rows) % 4}})',
                  f'{{new}} = tiers.merge({{cur}}, on="row_id", how="{how}")', stem="rank")


WIDE_STEPS = {
    **STEPS,
    "shuffle": _shuffle,
    "reverse": _fixed("{new} = {cur}.iloc[::-1]"),
    "mask_filter": _fixed('{new} = {cur}[{cur}["visits"] >= 0]'),
    "dropna": _fixed('{new} = {cur}.dropna(subset=["visits"])'),
    "drop_duplicates": _fixed('{new} = {cur}.drop_duplicates(subset=["row_id"])'),
    "set_index": _set_index,
    "sort_index": _fixed("{new} = {cur}.sort_index()"),
    "halves": _halves,
    "merge_right": _merge_right,
    "join": _fixed('extra = pd.DataFrame({{"{helper}": np.arange(rows) / 7}}, index=pd.Index(np.arange(rows), '
                   'name="row_id"))', '{new} = {cur}.join(extra, on="row_id")', stem="weight"),
    "group_head": _fixed('{new} = {cur}.groupby("region").head(80)'),
    "group_sample": _group_sample,
    "nlargest": _fixed('{new} = {cur}.nlargest(300, "visits")'),
    "select": _takes_spare('{new} = {cur}[[column for column in {cur}.columns if column != "{spare}"]]'),
    "rename": _rename,
    "astype": _astype,
    "drop": _takes_spare('{new} = {cur}.drop(columns=["{spare}"])'),
    "combine_first": _fixed('backup = {cur}[["visits"]].fillna(4.0)', "{new} = {cur}.combine_first(backup)"),
    "frame": _fixed("{new} = pd.DataFrame({cur})"),
    "deep_copy": _fixed("{new} = {cur}.copy(deep=True)"),
    "split_back": _split_back,
    "apply_rows": _fixed("{new} = {cur}.copy()",
                         '{new}["visits_half"] = {new}.apply(lambda row: row["visits"] / 2, axis=1)'),
}
# Steps that read `row_id` as a column: after a `set_index` it is put back first.
NEEDS_ROW_ID = frozenset({"query", "pipe", "merge", "chain", "sort", "reset_index", "drop_duplicates",
                          "set_index", "merge_right", "join"})
# Steps that may keep one copy of a repeated row and not the other, or none: not after duplicated rows.
PARTING_STEPS = frozenset({"split", "slice", "drop_duplicates", "group_head", "nlargest", "combine_first"})


def _wide_step(w: _Writer, cur: str, name: str) -> str:
    if w.indexed and name in NEEDS_ROW_ID:
        cur = _reset_index(w, cur)
    return WIDE_STEPS[name](w, cur)


def _copied(w: _Writer, cur: str, *lines: str) -> tuple[str, list[int]]:
    """An edit of a copy of `cur`, written by `lines` over `{d}`; the lines of the edit."""
    new = w.fresh()
    w.add(f"{new} = {cur}.copy()")
    return new, w.add(*(line.replace("{d}", new) for line in lines))


def _group_loop(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    # Over the groups' row labels: a group's own frame would hold the values from before the edit.
    new = w.fresh()
    w.add(f"{new} = {cur}.copy()")
    if edit.mask_column == "region":
        keys, test = f'"{edit.mask_column}"', edit.test.format(x="key")
    else:
        keys, test = edit.mask_of(new), "key"
    return new, w.add(f"for key, labels in {new}.groupby({keys}).groups.items():", f"    if {test}:",
                      f'        {new}.loc[labels, "{edit.column}"] = '
                      + edit.value_of(f'{new}.loc[labels, "{edit.column}"]'))


def _in_place_helper(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    new, helper = w.fresh(), w.helper_name("fix")
    w.add(f"def {helper}(frame):")
    lines = w.add(f'    frame.loc[{edit.mask_of("frame")}, "{edit.column}"] = {edit.value_of(f"frame[{edit.column!r}]")}'
                  .replace("'", '"'))
    w.add(f"{new} = {cur}.copy()")
    return new, lines + w.add(f"{helper}({new})")


def _replace(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    new = w.fresh()
    w.add(f'targets = {cur}.loc[{edit.mask_of(cur)}, "{edit.column}"].tolist()')
    return new, w.add(f'{new} = {cur}.replace({{"{edit.column}": {{v: {edit.value_of("v")} for v in targets}}}})')


def _eval(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    new = w.fresh()
    factor = edit.value.split(" * ", 1)[1]
    w.add(f"{new} = {cur}.copy()", f'{new}["factor"] = np.where({edit.mask_of(new)}, {factor}, 1)')
    if w.rng.random() < 0.5:
        return new, w.add(f'{new}.eval("{edit.column} = {edit.column} * factor", inplace=True)')
    evaluated = w.fresh()
    return evaluated, w.add(f'{evaluated} = {new}.eval("{edit.column} = {edit.column} * factor")')


def _wide_form_writers(edit: Edit) -> dict:
    """The wider forms of `edit`: each writes it on a frame and gives (the frame after, the edit's lines)."""
    c, column = f'"{edit.column}"', edit.column

    def on(d: str) -> tuple[str, str]:
        return edit.mask_of(d), edit.value_of(f"{d}[{c}]")

    forms = {
        "np_where": lambda w, cur: _copied(w, cur, "{d}[" + c + "] = np.where(" + edit.mask_of("{d}") + ", "
                                           + edit.value_of("{d}[" + c + "]") + ", {d}[" + c + "])"),
        "mask_method": lambda w, cur: _copied(w, cur, "{d}[" + c + "] = {d}[" + c + "].mask(" + edit.mask_of("{d}")
                                              + ", " + edit.value_of("{d}[" + c + "]") + ")"),
        "where_method": lambda w, cur: _copied(w, cur, "{d}[" + c + "] = {d}[" + c + "].where(~(" + edit.mask_of("{d}")
                                               + "), " + edit.value_of("{d}[" + c + "]") + ")"),
        "iloc": lambda w, cur: _copied(w, cur, "positions = np.flatnonzero(" + edit.mask_of("{d}") + ")",
                                       "{d}.iloc[positions, {d}.columns.get_loc(" + c + ")] = "
                                       + edit.value_of("{d}[" + c + "].to_numpy()[positions]")),
        "iat_loop": lambda w, cur: _copied(w, cur, "column_at = {d}.columns.get_loc(" + c + ")",
                                           "for position in np.flatnonzero(" + edit.mask_of("{d}") + "):",
                                           "    {d}.iat[position, column_at] = "
                                           + edit.value_of("{d}.iat[position, column_at]")),
        "listcomp": lambda w, cur: _copied(w, cur, "{d}[" + c + "] = [" + edit.value_of("v") + " if "
                                           + edit.test.format(x="x") + " else v for v, x in zip({d}[" + c + "], {d}[\""
                                           + edit.mask_column + "\"])]"),
        "apply_rows": lambda w, cur: _copied(w, cur, "{d}[" + c + "] = {d}.apply(lambda row: "
                                             + edit.value_of("row[" + c + "]") + " if "
                                             + edit.test.format(x="row[\"" + edit.mask_column + "\"]") + " else row["
                                             + c + "], axis=1)"),
        "map_part": lambda w, cur: _copied(w, cur, "{d}.loc[" + edit.mask_of("{d}") + ", " + c + "] = {d}.loc["
                                           + edit.mask_of("{d}") + ", " + c + "].map(lambda v: "
                                           + edit.value_of("v") + ")"),
        "assign": lambda w, cur: (lambda new: (new, w.add(
            f"{new} = {cur}.assign({column}=np.where({on(cur)[0]}, {on(cur)[1]}, {cur}[{c}]))")))(w.fresh()),
        "replace": lambda w, cur: _replace(w, cur, edit),
        "in_place_helper": lambda w, cur: _in_place_helper(w, cur, edit),
        "group_loop": lambda w, cur: _group_loop(w, cur, edit),
    }
    if edit.scales:
        factor = edit.value.split(" * ", 1)[1]
        forms["augmented"] = lambda w, cur: _copied(w, cur, "{d}.loc[" + edit.mask_of("{d}") + ", " + c + "] *= "
                                                    + factor)
        forms["eval"] = lambda w, cur: _eval(w, cur, edit)
    if edit.value != "np.nan":  # an update passes over missing values: it cannot write them
        forms["update"] = lambda w, cur: _copied(
            w, cur, "fixes = pd.DataFrame({" + c + ": " + edit.value_of("{d}.loc[" + edit.mask_of("{d}") + ", " + c + "]")
            + "}, index={d}.index[" + edit.mask_of("{d}") + "])", "{d}.update(fixes)")
    return forms


def _wide_edit_forms(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    """The edit in one of the forms above or of the wider ones."""
    writers = _wide_form_writers(edit)
    w.form = w.rng.choice(EDIT_FORMS + sorted(writers))
    if w.form in writers:
        return writers[w.form](w, cur)
    return _write_edit(w, cur, w.form, edit.column, edit.value_of('d["' + edit.column + '"]'), edit.mask_of("d"))


def _wide_duplicated_rows(w: _Writer, cur: str) -> tuple[str, list[int], str | None]:
    form = w.rng.choice(["concat", "repeat", "concat_part"])
    if form == "concat":
        return _duplicated_rows(w, cur)
    w.form = form
    new = w.fresh()
    if form == "repeat":
        return new, w.add(f'{new} = {cur}.loc[{cur}.index.repeat(np.where({cur}["visits"] > 8, 2, 1))]'), None
    return new, w.add(f'{new} = pd.concat([{cur}, {cur}[{cur}["region"] == "east"].head(12)])'), None


WIDE_FAULTS = {**FAULTS, "duplicated_rows": _wide_duplicated_rows}
LABEL_FLIPS = {
    "subscript": "y_train[{mask}] = 1",
    "loc": "y_train.loc[{mask}] = 1",
    "mask_method": "y_train = y_train.mask({mask}, 1)",
    "where_method": "y_train = y_train.where(~({mask}), 1)",
}


def generate_wide(seed: int) -> Shape:
    """A script of the wider vocabulary: the same seed always writes the same script."""
    rng = random.Random(seed)
    w = _Writer(rng, _wide_edit_forms)
    w.spare = list(SPARE_COLUMNS)
    fault, before, after = _plan(w, WIDE_HEADER, WIDE_FAULTS, WIDE_STEPS)
    if fault == "duplicated_rows":
        after = [step for step in after if step not in PARTING_STEPS] or ["copy"]
    if fault == "flipped_labels":
        after = [step for step in after if step != "split"] or ["copy"]
    cur = "raw"
    for name in before:
        cur = _wide_step(w, cur, name)
    if w.indexed:
        cur = _reset_index(w, cur)
    if fault == "flipped_labels":
        for name in after:
            cur = _wide_step(w, cur, name)
        w.form = rng.choice(sorted(LABEL_FLIPS))
        lines = _flip_labels(w, cur, LABEL_FLIPS[w.form])
        return Shape(seed, w.source, set(lines), fault, None, before + after + ["<flipped_labels>"], w.form)
    cur, lines, feature = WIDE_FAULTS[fault](w, cur)
    for name in after:
        cur = _wide_step(w, cur, name)
    w.add(f"final = {cur}")
    return Shape(seed, w.source, set(lines), fault, feature, before + ["<" + fault + ">"] + after, w.form)


def _flip_labels(w: _Writer, cur: str, flip: str) -> list[int]:
    """Split `cur`, flip the training labels of the older half by `flip`, fit and predict; the flip's lines."""
    columns = repr(MODEL_COLUMNS)
    w.add("from sklearn.linear_model import LogisticRegression",
          f"x_train, x_test, y_train, y_test = train_test_split({cur}[{columns}].fillna(0.0), {cur}[\"label\"], "
          "test_size=0.3, random_state=5)",
          "y_train = y_train.copy()")
    lines = w.add(flip.format(mask='x_train["age"] > x_train["age"].median()'))
    w.add("model = LogisticRegression()", "model.fit(x_train, y_train)", "predictions = model.predict(x_test)")
    return lines


# --------------------------------------------------------------------------- the check

LABEL_TESTS = ("ovix.target_drift", "ovix.concept_drift")
MODEL_TESTS = frozenset({"ovix.concept_drift", "ovix.model_feature_drift", "ovix.target_drift", "ovix.accuracy"})


@dataclass
class Verdict:
    """What one script's flagging tests named: per test, its name and line and whether it named the edit."""

    shape: Shape
    flagging: list[tuple[str, int, bool, str]] = field(default_factory=list)
    recommended: int = 0
    tests: int = 0
    # Recommended tests whose run was answered by anything but a result: (test, line, the reply).
    failed: list[tuple[str, int, str]] = field(default_factory=list)
    # The planted fault each entry of `flagging` is about: a composed program plants several.
    faults: list[str] = field(default_factory=list)

    @property
    def named(self) -> int:
        return sum(1 for *_, ok, _ in self.flagging if ok)

    def misses(self) -> list[tuple[str, int, str]]:
        return [(api, line, why) for api, line, ok, why in self.flagging if not ok]


def flags_the_fault(shape: Shape, record: dict, result: dict) -> bool:
    issues = (result.get("result") or {}).get("issues") or []
    if not issues:
        return False
    if shape.fault == "flipped_labels" or shape.fault == "masked_labels":
        return record["ovix_api"] in LABEL_TESTS
    if shape.fault in MODEL_FAULTS and shape.fault != "edited_hold":
        # A refit tells the parts apart in every column it scaled.
        return record["ovix_api"] in MODEL_DRIFT_TESTS
    if shape.holders and record["ovix_api"] not in MODEL_DRIFT_TESTS and not any(
            re.search(rf"\b{re.escape(name)}\b", record.get("code_line") or "") for name in shape.holders):
        return False
    if shape.clean and set(_tested_names(record)) & set(shape.clean):
        return False
    if shape.fault == "edited_hold" and record["ovix_api"] in MODEL_DRIFT_TESTS:
        # The edited column alone: where the columns no edit touched drift too, the parts differ anyway (as
        # small random parts may), and the edit is not what the test found.
        flagged = {issue.get("feature") for issue in issues}
        return shape.feature in flagged and not flagged & (set(MODEL_COLUMNS) - {shape.feature})
    if record["ovix_api"] in MODEL_TESTS:
        # A test of a model names the model and the data it was given; only a label fault is the model's.
        return False
    if shape.fault == "duplicated_rows":
        return "duplicate" in record["ovix_api"] and record["ovix_api"] != "ovix.duplicate_ids"
    if shape.fault in ("group_nulls", "lost_values", "coerced_text"):
        # The column has natural outliers of its own: only a test of missing values flags the gaps.
        return "missing" in record["ovix_api"] and any(issue.get("feature") == shape.feature for issue in issues)
    return any(issue.get("feature") == shape.feature for issue in issues)


def _tested_names(record: dict) -> list[str]:
    """The names of the data a test of one dataset is bound to; none for a test of two."""
    content = record.get("content") or {}
    if content.get("number_of_datasets_required") != 1:
        return []
    return ((content.get("metadata") or {}).get("parameters", {}).get("dataset") or {}).get("names") or []


def root_causes(interpretation: str, feature: str | None) -> list[str]:
    """The root-cause statements of an analysis, of `feature` alone when one is given."""
    blocks = ["Root cause" + block for block in interpretation.split("Root cause")[1:]]
    return [block.strip() for block in blocks if feature is None or f'for feature "{feature}" is at' in block]


def _script_line(number: str, cell: str | None, cell_starts: list[int] | None) -> int:
    """The line of the script that a root cause's "line N" (of a notebook's cell, "line N of cell C") is."""
    if not cell:
        return int(number)
    assert cell_starts is not None, "a cell named for a script"
    return cell_starts[int(cell)] + int(number) - 1


def named_lines(root_cause: str, cell_starts: list[int] | None = None) -> set:
    """The lines a root-cause statement blames: those of what it is at, not of what that changed against;
    a line of another module as `module.py:line`; a line of a notebook's cell as the script's line."""
    blamed = root_cause.split(" against ", 1)[0]
    return {_script_line(number, cell, cell_starts) if not module else f"{module}:{number}"
            for number, cell, module in re.findall(
                r"(?:created on|changed at) line (\d+)(?: of cell (\d+))?(?: of ([\w.-]+\.py))?", blamed)}


def named_label_lines(root_cause: str, cell_starts: list[int] | None = None) -> set[int]:
    """The lines of the labels a model test's root-cause statement names beside the model and its data."""
    return {_script_line(number, cell, cell_starts) for number, cell in re.findall(
        r'labels with variable names "[^"]*" (?:\(created on|changed at) line (\d+)(?: of cell (\d+))?', root_cause)}


def names_the_edit(shape: Shape, interpretation: str, starts: list[int] | None = None) -> bool:
    """Whether every root cause of the shape's feature names its planted line (`starts`: where the cells
    of the notebook the program was written as start)."""
    causes = root_causes(interpretation, shape.feature)
    if shape.fault in ("flipped_labels", "masked_labels"):
        # The model and the data it was given are named with the labels; the labels are what was edited.
        return bool(causes) and all(named_label_lines(cause, starts) & shape.planted_lines for cause in causes)
    return bool(causes) and all(named_lines(cause, starts) and named_lines(cause, starts) <= shape.planted_lines
                                for cause in causes)


def _notebook_cells(source: str) -> list[list[str]]:
    """The cells a script is written to a notebook as: whole top-level statements, about six lines each;
    their code joined by newlines is the script, line for line."""
    lines = source.rstrip("\n").split("\n")
    starts = [node.lineno - 1 for node in ast.parse(source).body]
    cells, first = [], 0
    for start in starts[1:]:
        if start - first >= 6:
            cells.append(lines[first:start])
            first = start
    cells.append(lines[first:])
    return cells


def _cell_starts(shape: Shape) -> list[int]:
    """The script's line on which each cell of its notebook starts."""
    starts, line = [], 1
    for cell in _notebook_cells(shape.source):
        starts.append(line)
        line += len(cell)
    return starts


def _misnamed_model(shape: Shape, result: dict) -> str:
    """Where a program's models are each given data of their own (`models`: a model's name, the names of
    the data it is fitted on and scored on), what a model's test was run with under another's name."""
    models = getattr(shape, "models", None)
    params = result.get("test_params") or {}
    if not models or params.get("model") not in models:
        return ""
    known = {name for names in models.values() for name in names}
    given = {params.get(member) for member in ("dataset", "comparison_dataset")} & known
    others = given - set(models[params["model"]])
    return f"the test of model {params['model']} was given {sorted(others)}" if others else ""


def _write_program(path: Path, shape: Shape) -> Path:
    """Write the script (or its notebook, beside `path`) and its modules of helpers; the path scanned."""
    for name, text in getattr(shape, "modules", {}).items():
        (path.parent / name).write_text(text)
    if not getattr(shape, "notebook", False):
        path.write_text(shape.source)
        return path
    cells = _notebook_cells(shape.source)
    notebook = {"nbformat": 4, "nbformat_minor": 5, "metadata": {},
                "cells": [{"cell_type": "code", "metadata": {}, "execution_count": None, "outputs": [],
                           "source": "\n".join(cell)} for cell in cells]}
    path = path.with_suffix(".ipynb")
    path.write_text(json.dumps(notebook, indent=1))
    return path


def check_script(extension, path: Path, shape: Shape) -> Verdict:
    """Scan `path` (holding `shape`), run each test recommended at or after an edit, and the root cause of
    each that flags a planted fault, asked for every fault it flags."""
    path = _write_program(path, shape)
    verdict = Verdict(shape)
    records = extension.scan_script(path)
    verdict.recommended = len(records)
    parts = _shapes_of(shape)
    starts = _cell_starts(shape) if getattr(shape, "notebook", False) else None
    for record in records:
        after = [part for part in parts if record["line_no"] is not None
                 and record["line_no"] >= part.first_planted_line]
        if not after:
            continue
        reply = extension.run_recommended(path, record)
        verdict.tests += 1
        if reply["type"] != "test_result":
            verdict.failed.append((record["ovix_api"], record["line_no"], str(reply.get("result"))[:600]))
            continue
        misnamed = _misnamed_model(shape, reply["result"])
        if misnamed:
            verdict.failed.append((record["ovix_api"], record["line_no"], misnamed))
        flagged = [part for part in after if flags_the_fault(part, record, reply["result"])]
        if not flagged:
            continue
        if reply["result"].get("rca_config") is None:
            for part in flagged:
                verdict.flagging.append((record["ovix_api"], record["line_no"], False, "no root-cause analysis"))
                verdict.faults.append(part.fault)
            continue
        rca = extension.run_rca(path, record, reply)
        interpretation = str(rca["result"].get("interpretation", "")) if rca["type"] == "rca_result" \
            else f"RCA failed: {rca['result']}"
        for part in flagged:
            ok = names_the_edit(part, interpretation, starts)
            verdict.flagging.append((record["ovix_api"], record["line_no"], ok,
                                     "" if ok else ("\n".join(root_causes(interpretation, part.feature))
                                                    or interpretation)[:600]))
            verdict.faults.append(part.fault)
    return verdict


# --------------------------------------------------------------------------- composed programs
# `generate_composed` writes programs no list holds: row movers drawn at random depth and in random order,
# grouped into method chains, loops of helpers and functions; other frames alive beside the main one and
# joined back; intermediate frames written to files and read again; and one to three faults, each at its own
# point of the program (before a split, between a split and the concatenation after it, inside a helper or a
# loop over groups, on a frame of its own that is merged back).

COMPOSED_HEADER = "import os\nimport shutil\nimport tempfile\n" + WIDE_HEADER + "store = tempfile.mkdtemp()\n"
COMPOSED_FAULTS = ("unit_change", "sentinel", "lost_values", "duplicated_rows")
# The column each fault of values writes.
FAULT_COLUMNS = {"unit_change": "income", "sentinel": "age", "lost_values": "score", "coerced_text": "income",
                 "helper_module": "income"}
# Links of a method chain over a frame with `row_id` a column; `{r}` is a fresh random state.
CHAIN_LINKS = ('.query("row_id >= 0")', '.sort_values("visits")', ".sample(frac=1, random_state={r})",
               ".reset_index(drop=True)", '.assign(visits_log=lambda d: np.log1p(d["visits"]))', ".iloc[::-1]",
               ".copy()", '.loc[lambda d: d["visits"].isna() | (d["visits"] >= 0)]',
               '.pipe(lambda d: d.assign(visits_twice=d["visits"] * 2))', '.sort_values(["region", "row_id"])')
# Row movers a helper of a loop applies: one statement over `frame`.
LOOP_BODIES = ('frame.sort_values("visits")', "frame.sample(frac=1, random_state={r})", "frame.copy()",
               'frame[frame["visits"].isna() | (frame["visits"] >= 0)]', "frame.reset_index(drop=True)",
               'frame.assign(stamp=frame["row_id"] * 10)')


@dataclass
class ComposedShape(Shape):
    """A generated program with several planted faults: `parts` has one shape per fault."""

    parts: list[Shape] = field(default_factory=list)


def _shapes_of(shape: Shape) -> list[Shape]:
    return getattr(shape, "parts", None) or [shape]


def _row_id_column(w: _Writer, cur: str) -> str:
    return _reset_index(w, cur) if w.indexed else cur


def _chain(w: _Writer, cur: str) -> str:
    cur = _row_id_column(w, cur)
    links = [w.rng.choice(CHAIN_LINKS).replace("{r}", str(w.rng.randrange(100))) for _ in range(w.rng.randint(2, 5))]
    new = w.fresh()
    w.add(f"{new} = ({cur}", *(f"    {link}" for link in links[:-1]), f"    {links[-1]})")
    return new


def _loop_of_helpers(w: _Writer, cur: str) -> str:
    cur = _row_id_column(w, cur)
    helpers = []
    for _ in range(w.rng.randint(2, 3)):
        helpers.append(w.helper_name("step"))
        body = w.rng.choice(LOOP_BODIES).replace("{r}", str(w.rng.randrange(100)))
        w.add(f"def {helpers[-1]}(frame):", f"    return {body}")
    new = w.fresh()
    w.add(f"{new} = {cur}", f"for step in ({', '.join(helpers)}):", f"    {new} = step({new})")
    return new


def _file_round_trip(w: _Writer, cur: str) -> str:
    new = w.fresh()
    if w.rng.random() < 0.5:
        cur = _row_id_column(w, cur)
        w.add(f'{cur}.to_csv(os.path.join(store, "{new}.csv"), index=False)',
              f'{new} = pd.read_csv(os.path.join(store, "{new}.csv"))')
    else:
        w.add(f'{cur}.to_parquet(os.path.join(store, "{new}.parquet"))',
              f'{new} = pd.read_parquet(os.path.join(store, "{new}.parquet"))')
    return new


def _side_join(w: _Writer, cur: str) -> str:
    """A second frame made from the first, worked on its own and joined back."""
    cur = _row_id_column(w, cur)
    side, new = w.fresh(), w.fresh()
    column = w.helper_name("visits")
    w.add(f'{side} = {cur}[["row_id", "visits"]].rename(columns={{"visits": "{column}"}})',
          f'{side}["{column}"] = {side}["{column}"].fillna(0.0).rank()',
          f'{new} = {cur}.merge({side}.sort_values("{column}"), on="row_id", how="left")')
    return new


def _pieces(w: _Writer, cur: str) -> str:
    new = w.fresh()
    w.add(f'{new} = pd.concat([part for _, part in {cur}.groupby("region")])')
    return new


def _lost_values(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    # Nulls for a group the missing-data test is built to see: it flags a column whose share of missing
    # values is above 0.9, which no region's quarter of the rows reaches.
    new, lines = w.edit_forms(w, cur, Edit("score", "np.nan", "row_id", f"{{x}} % {w.rng.choice([12, 16, 20])} != 0"))
    return new, lines, "score"


COMPOSED_WRITERS = {**WIDE_FAULTS, "lost_values": _lost_values}
COMPOSED_STEPS = {**WIDE_STEPS, "chain_of": _chain, "loop_of_helpers": _loop_of_helpers,
                  "file_round_trip": _file_round_trip, "side_join": _side_join, "pieces": _pieces}
# Steps that multiply or drop repeated rows, or read them as keys: none after duplicated rows.
COMPOSED_PARTING = PARTING_STEPS | {"side_join", "merge", "merge_right", "join", "chain_of", "loop_of_helpers"}
# Where a fault is written: at the top, inside a helper with steps around it, in a loop over groups, between
# a split and the concatenation of its parts, or on a frame of the faulty column alone, merged back.
CONTEXTS = ("top", "in_function", "group_pieces", "between_split", "columns_apart")


def _steps_at(w: _Writer, cur: str, names: list[str]) -> str:
    for name in names:
        if w.indexed and name in NEEDS_ROW_ID:
            cur = _reset_index(w, cur)
        cur = w.steps[name](w, cur)
    return cur


def _composed_fault(w: _Writer, cur: str, fault: str, duplicated: bool) -> tuple[str, list[int], str | None, str]:
    """`fault` written in a random context; (the frame after, the edit's lines, the feature, the context)."""
    cur = _row_id_column(w, cur)
    contexts = w.contexts if fault != "duplicated_rows" else w.duplicate_contexts
    if duplicated:
        contexts = tuple(c for c in contexts if c not in ("columns_apart", "between_split"))
    context = w.rng.choice(contexts)
    write = (w.writers or COMPOSED_WRITERS)[fault]
    if context == "top":
        new, lines, feature = write(w, cur)
        return new, lines, feature, context
    if context in PIECE_CONTEXTS:
        return PIECE_CONTEXTS[context](w, cur, write) + (context,)
    if context == "in_function":
        helper, new = w.helper_name("prepare"), w.fresh()
        w.add(f"def {helper}(frame):")
        w.indent = "    "
        inner = _steps_at(w, "frame", [w.rng.choice(("copy", "sort", "query", "assign", "shuffle"))])
        inner, lines, feature = write(w, inner)
        if fault != "duplicated_rows":
            inner = _steps_at(w, inner, [w.rng.choice(("copy", "reset_index", "mask_filter", "reverse"))])
        w.add(f"return {inner}")
        w.indent = ""
        return new, lines + w.add(f"{new} = {helper}({cur})"), feature, context
    if context == "group_pieces":
        pieces, new = w.helper_name("pieces"), w.fresh()
        w.add(f"{pieces} = []", f'for _, piece in {cur}.groupby("region"):')
        w.indent = "    "
        inner, lines, feature = write(w, "piece")
        w.add(f"{pieces}.append({inner})")
        w.indent = ""
        w.add(f"{new} = pd.concat({pieces}){w.rng.choice(['', '.sort_index()', '.reset_index(drop=True)'])}")
        return new, lines, feature, context
    if context == "between_split":
        train, test, new = w.fresh(), w.fresh(), w.fresh()
        w.add(f"{train}, {test} = train_test_split({cur}, test_size=0.3, random_state={w.rng.randrange(100)})")
        edited, lines, feature = write(w, train)
        parts = [edited, test] if w.rng.random() < 0.5 else [test, edited]
        w.add(f"{new} = pd.concat([{', '.join(parts)}]){w.rng.choice(['', '.sort_index()'])}")
        return new, lines, feature, context
    # The faulty column on a frame of its own, with the column its mask reads, joined back by key.
    column = FAULT_COLUMNS[fault]
    rest, alone, new = w.fresh(), w.fresh(), w.fresh()
    w.add(f'{rest} = {cur}.drop(columns=["{column}"])', f'{alone} = {cur}[["row_id", "region", "{column}"]]')
    edited, lines, feature = write(w, alone)
    w.add(f'{new} = {rest}.merge({edited}.drop(columns=["region"]), on="row_id", how="left")')
    return new, lines, feature, context


def generate_composed(seed: int) -> ComposedShape:
    """A composed program: the same seed always writes the same script."""
    return _compose(seed, _wide_edit_forms, COMPOSED_STEPS, CONTEXTS, ("top", "in_function"))


def _compose(seed: int, edit_forms, steps: dict, contexts: tuple[str, ...],
             duplicate_contexts: tuple[str, ...], faults_drawn: tuple[str, ...] = COMPOSED_FAULTS,
             ending=None, modules: dict | None = None, writers: dict | None = None) -> ComposedShape:
    """A composed program; `ending` (over the writer, the last frame, the parts and whether the plan drew
    flipped labels), where given, writes the program's model in place of the labels flipped before a fit;
    `modules` receives the modules of helpers the program imports, by file name."""
    rng = random.Random(seed)
    w = _Writer(rng, edit_forms)
    w.modules = modules if modules is not None else {}
    w.writers = writers or {}
    w.seed = seed
    w.steps, w.contexts, w.duplicate_contexts = steps, contexts, duplicate_contexts
    w.spare = list(SPARE_COLUMNS)
    w.add(COMPOSED_HEADER.format(data_seed=rng.randrange(10_000), rows=ROWS))
    faults = rng.sample(faults_drawn, rng.randint(1, 3))
    # One fault per column: a second would be flagged by the same tests on the same values.
    faults = [fault for position, fault in enumerate(faults) if fault not in FAULT_COLUMNS
              or FAULT_COLUMNS[fault] not in {FAULT_COLUMNS.get(earlier) for earlier in faults[:position]}]
    if "duplicated_rows" in faults:  # last: later steps may not part the copies
        faults.remove("duplicated_rows")
        faults.append("duplicated_rows")
    flips = rng.random() < 0.3
    names = sorted(steps)
    cur, steps, parts, duplicated = "raw", [], [], False
    for position in range(len(faults) + 1):
        allowed = [name for name in names if not duplicated or name not in COMPOSED_PARTING]
        if flips and position == len(faults):
            allowed = [name for name in allowed if name != "split"]
        drawn = [rng.choice(allowed) for _ in range(rng.randint(0 if position else 1, 3))]
        cur = _steps_at(w, cur, drawn)
        steps += drawn
        if position == len(faults):
            break
        fault = faults[position]
        w.form = None
        cur, lines, feature, context = _composed_fault(w, cur, fault, duplicated)
        duplicated = duplicated or fault == "duplicated_rows"
        steps.append(f"<{fault}:{context}>")
        parts.append(Shape(seed, "", set(lines), fault, feature, [], f"{context}/{w.form}"))
    cur = _row_id_column(w, cur)
    w.add(f"final = {cur}")
    if ending is not None:
        steps.append(ending(w, cur, parts, flips))
    elif flips:
        w.form = rng.choice(sorted(LABEL_FLIPS))
        lines = _flip_labels(w, cur, LABEL_FLIPS[w.form])
        steps.append("<flipped_labels>")
        parts.append(Shape(seed, "", set(lines), "flipped_labels", None, [], w.form))
    w.add("shutil.rmtree(store, ignore_errors=True)")
    for part in parts:
        part.source, part.steps = w.source, steps
    every = set().union(*(part.planted_lines for part in parts))
    return ComposedShape(seed, w.source, every, "+".join(p.fault for p in parts), None, steps,
                         ",".join(str(p.form) for p in parts), parts=parts)


# --------------------------------------------------------------------------- rows moved through helpers
# `generate_moving` composes programs as `generate_composed` does, with more of the ways scripts hand rows
# to a helper and gather them again: a comprehension or a dict of pieces, a groupby `apply` or `transform`
# with a helper, a loop over keys or a while loop over chunks, `.pipe`, rows rebuilt from `itertuples`;
# faults are also written inside those helpers. Its seeds are its own: the composed seeds keep their scripts.

# Row movers a helper applied to each piece may use: none renumbers, so pieces gathered keep distinct labels.
PIECE_BODIES = tuple(body for body in LOOP_BODIES if "reset_index" not in body)


def _tidy_helper(w: _Writer) -> str:
    helper = w.helper_name("tidy")
    body = w.rng.choice(PIECE_BODIES).replace("{r}", str(w.rng.randrange(100)))
    w.add(f"def {helper}(frame):", f"    return {body}")
    return helper


def _gathered(w: _Writer, cur: str, gather: str) -> str:
    """A helper over `frame` and the statement `gather` (over `{helper}`, `{cur}`, `{new}`) applying it."""
    cur = _row_id_column(w, cur)
    helper, new, pieces = _tidy_helper(w), w.fresh(), w.helper_name("pieces")
    w.add(*(line.format(helper=helper, cur=cur, new=new, pieces=pieces) for line in gather.splitlines()))
    return new


def _key_loop(w: _Writer, cur: str) -> str:
    cur = _row_id_column(w, cur)
    parts, new = w.helper_name("parts"), w.fresh()
    w.add(f"{parts} = []", f'for key in sorted({cur}["region"].unique()):',
          f'    {parts}.append({cur}[{cur}["region"] == key].copy())', f"{new} = pd.concat({parts})")
    return new


def _while_chunks(w: _Writer, cur: str) -> str:
    size = w.rng.choice([50, 90, 120])
    chunks, new = w.helper_name("chunks"), w.fresh()
    w.add(f"{chunks}, start = [], 0", f"while start < len({cur}):",
          f"    {chunks}.append({cur}.iloc[start:start + {size}])", f"    start += {size}",
          f"{new} = pd.concat({chunks})")
    return new


def _rows_rebuilt(w: _Writer, cur: str) -> str:
    cur = _row_id_column(w, cur)
    return _write(w, cur, "{new} = pd.DataFrame([row._asdict() for row in {cur}.itertuples(index=False)])")


def _transform_helper(w: _Writer, cur: str) -> str:
    helper, new = w.helper_name("centred"), w.fresh()
    w.add(f"def {helper}(values):", "    return values - values.mean()", f"{new} = {cur}.copy()",
          f'{new}["visits_centred"] = {new}.groupby("region")["visits"].transform({helper})')
    return new


MOVING_STEPS = {
    **COMPOSED_STEPS,
    "listcomp_pieces": lambda w, cur: _gathered(
        w, cur, '{new} = pd.concat([{helper}(part) for _, part in {cur}.groupby("region")])'),
    "dict_pieces": lambda w, cur: _gathered(
        w, cur, '{pieces} = {{key: {helper}(part) for key, part in {cur}.groupby("region")}}\n'
                "{new} = pd.concat({pieces}.values())"),
    "apply_pieces": lambda w, cur: _gathered(
        w, cur, '{new} = {cur}.groupby("region", group_keys=False).apply({helper})'),
    "pipe_helper": lambda w, cur: _gathered(w, cur, "{new} = {cur}.pipe({helper})"),
    "key_loop": _key_loop,
    "while_chunks": _while_chunks,
    "itertuples": _rows_rebuilt,
    "np_where_rewrite": _fixed("{new} = {cur}.copy()",
                               '{new}["visits"] = np.where({new}["visits"] > 12, 12.0, {new}["visits"])'),
    "transform_helper": _transform_helper,
}


def _fix_helper(w: _Writer, write) -> tuple[str, list[int], str | None]:
    """`def fix(piece)` writing the fault on its piece; (the helper, the fault's lines, the feature)."""
    helper = w.helper_name("fix")
    w.add(f"def {helper}(piece):")
    w.indent = "    "
    inner, lines, feature = write(w, "piece")
    w.add(f"return {inner}")
    w.indent = ""
    return helper, lines, feature


def _fixed_pieces(gather: str):
    """A context: the fault written in a helper that `gather` (over `{fix}`, `{cur}`, `{new}`) applies to
    pieces of the frame."""
    def context(w: _Writer, cur: str, write) -> tuple[str, list[int], str | None]:
        fix, lines, feature = _fix_helper(w, write)
        new, pieces = w.fresh(), w.helper_name("pieces")
        order = w.rng.choice(["", ".sort_index()"])
        written = w.add(*(line.format(fix=fix, cur=cur, new=new, pieces=pieces, order=order)
                          for line in gather.splitlines()))
        return new, lines + written, feature
    return context


def _fixed_in_loop(head: str, piece: str, tail: str):
    """A context: the fault written on each piece a loop takes (`head` opens it, `piece` takes one), the
    pieces gathered by `tail`; each over `{cur}`, `{new}`, `{pieces}`."""
    def context(w: _Writer, cur: str, write) -> tuple[str, list[int], str | None]:
        new, pieces = w.fresh(), w.helper_name("pieces")
        names = {"cur": cur, "new": new, "pieces": pieces}
        w.add(*(line.format(**names) for line in head.splitlines()))
        w.indent = "    "
        w.add(piece.format(**names))
        inner, lines, feature = write(w, "piece")
        w.add(f"{pieces}.append({inner})")
        if "start" in head:
            w.add("start += 90")
        w.indent = ""
        w.add(*(line.format(**names) for line in tail.splitlines()))
        return new, lines, feature
    return context


PIECE_CONTEXTS = {
    "listcomp_pieces": _fixed_pieces('{new} = pd.concat([{fix}(part) for _, part in {cur}.groupby("region")]){order}'),
    "dict_of_pieces": _fixed_pieces('{pieces} = {{key: {fix}(part) for key, part in {cur}.groupby("region")}}\n'
                                    "{new} = pd.concat({pieces}.values()){order}"),
    "apply_pieces": _fixed_pieces('{new} = {cur}.groupby("region", group_keys=False).apply({fix}){order}'),
    "key_loop": _fixed_in_loop('{pieces} = []\nfor key in sorted({cur}["region"].unique()):',
                               'piece = {cur}[{cur}["region"] == key]', "{new} = pd.concat({pieces})"),
    "while_chunks": _fixed_in_loop("{pieces}, start = [], 0\nwhile start < len({cur}):",
                                   "piece = {cur}.iloc[start:start + 90]", "{new} = pd.concat({pieces})"),
}
MOVING_CONTEXTS = CONTEXTS + tuple(PIECE_CONTEXTS)
MOVING_DUPLICATE_CONTEXTS = ("top", "in_function", "listcomp_pieces", "dict_of_pieces", "apply_pieces")


def _moving_form_writers(edit: Edit) -> dict:
    """Edit forms that hand the column or the rows to a helper or a lambda."""
    c, column = f'"{edit.column}"', edit.column

    def transform(w: _Writer, cur: str) -> tuple[str, list[int]]:
        helper, new = w.helper_name("fix_values"), w.fresh()
        w.add(f"def {helper}(values):", f"    rows = {cur}.loc[values.index]")
        lines = w.add(f"    return values.where(~({edit.mask_of('rows')}), {edit.value_of('values')})")
        w.add(f"{new} = {cur}.copy()")
        return new, lines + w.add(f'{new}[{c}] = {new}.groupby("region")[{c}].transform({helper})')

    def pipe(w: _Writer, cur: str) -> tuple[str, list[int]]:
        helper, new = w.helper_name("fix_rows"), w.fresh()
        w.add(f"def {helper}(frame):", "    frame = frame.copy()")
        lines = w.add(f"    frame.loc[{edit.mask_of('frame')}, {c}] = {edit.value_of(f'frame[{c}]')}")
        w.add("    return frame")
        return new, lines + w.add(f"{new} = {cur}.pipe({helper})")

    def assign_lambda(w: _Writer, cur: str) -> tuple[str, list[int]]:
        new = w.fresh()
        return new, w.add(f"{new} = {cur}.assign({column}=lambda d: d[{c}].where(~({edit.mask_of('d')}), "
                          f"{edit.value_of(f'd[{c}]')}))")

    def itertuples(w: _Writer, cur: str) -> tuple[str, list[int]]:
        new = w.fresh()
        test = edit.test.format(x=f"row.{edit.mask_column}")
        return new, w.add(f"{new} = pd.DataFrame([{{**row._asdict(), {c}: {edit.value_of(f'row.{column}')} if {test} "
                          f"else row.{column}}} for row in {cur}.itertuples(index=False)], index={cur}.index)")

    return {"transform_helper": transform, "pipe_helper": pipe, "assign_lambda": assign_lambda,
            "itertuples": itertuples}


def _moving_edit_forms(w: _Writer, cur: str, edit: Edit) -> tuple[str, list[int]]:
    writers = {**_wide_form_writers(edit), **_moving_form_writers(edit)}
    w.form = w.rng.choice(EDIT_FORMS + sorted(writers))
    if w.form in writers:
        return writers[w.form](w, cur)
    return _write_edit(w, cur, w.form, edit.column, edit.value_of('d["' + edit.column + '"]'), edit.mask_of("d"))


def generate_moving(seed: int) -> ComposedShape:
    """A composed program of the helper-moved vocabulary: the same seed always writes the same script."""
    return _compose(seed, _moving_edit_forms, MOVING_STEPS, MOVING_CONTEXTS, MOVING_DUPLICATE_CONTEXTS)


# --------------------------------------------------------------------------- fitted transforms, models, text
# `generate_fitted` composes programs of the composed vocabulary's steps (faults written at the top or in a
# helper, in the moving vocabulary's edit forms), with columns that go through text
# (formatted, written to CSV, read back and made numbers again) and faults written in a module of helpers
# beside the script, and ends each program with a model fitted on one part of the final table and asked
# about another: a scaler or an encoder fitted on the part it transforms (the held-out part, or the fitting
# part beside a transform fitted on the whole), an edit of the held-out part before a scaler whose output is
# wrapped in a frame, or training labels edited through a mask (subscript, `.loc`, `np.where`, `.mask`). A
# quarter of its programs are notebooks. Its seeds are its own: the earlier vocabularies keep their scripts.

FITTED_FAULTS = COMPOSED_FAULTS + ("coerced_text", "helper_module")
# The faults a model's test flags, and the tests that flag them.
MODEL_FAULTS = ("refitted_scaler", "refitted_fit_part", "refitted_encoder", "edited_hold", "masked_labels")
MODEL_DRIFT_TESTS = frozenset({"ovix.model_feature_drift", "ovix.concept_drift", "ovix.target_drift"})
SCALERS = ("StandardScaler", "MinMaxScaler")
# Training labels edited through a mask of the training part's columns, one the model is not given among them.
MASKED_LABELS = {
    "subscript": "y_train[{mask}] = 1",
    "loc": "y_train.loc[{mask}] = 1",
    "np_where": 'y_train = pd.Series(np.where({mask}, 1, y_train), index=y_train.index, name="label")',
    "mask_method": "y_train = y_train.mask({mask}, 1)",
}
LABEL_MASKS = ('train_part["visits"] > 4', 'train_part["region"] == "north"', 'train_part["age"] > 50')


@dataclass
class FittedShape(ComposedShape):
    """A program of the fitted vocabulary: the modules of helpers written beside it, by file name, and
    whether it is written as a notebook (its code cells joined are the script, line for line)."""

    modules: dict[str, str] = field(default_factory=dict)
    notebook: bool = False


def _text_round_trip(w: _Writer, cur: str) -> str:
    """Income written as text with thousands separators to a CSV file, read back and made numbers again."""
    cur = _row_id_column(w, cur)
    text, new = w.fresh(), w.fresh()
    w.add(f"{text} = {cur}.copy()", f'{text}["income"] = {text}["income"].map("{{:,.2f}}".format)',
          f'{text}.to_csv(os.path.join(store, "{new}.csv"), index=False)',
          f'{new} = pd.read_csv(os.path.join(store, "{new}.csv"))',
          f'{new}["income"] = pd.to_numeric({new}["income"].astype(str).str.replace(",", ""), errors="coerce")')
    return new


def _coerced_text(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    """Income formatted with thousands separators and coerced back without taking them out: every value of
    a thousand or more is lost. The formatting and the coercion are the planted lines."""
    text, new = w.fresh(), w.fresh()
    lines = w.add(f"{text} = {cur}.copy()", f'{text}["income"] = {text}["income"].map("{{:,.2f}}".format)')[1:]
    w.add(f'{text}.to_csv(os.path.join(store, "{new}.csv"), index=False)',
          f'{new} = pd.read_csv(os.path.join(store, "{new}.csv"))')
    lines += w.add(f'{new}["income"] = pd.to_numeric({new}["income"], errors="coerce")')
    w.form = "coerced"
    return new, lines, "income"


def _helper_module(w: _Writer, cur: str) -> tuple[str, list[int], str]:
    """A unit change written in a function of a module of helpers beside the script. Its planted lines are
    the module's edit (as `module.py:line`) and the script's call of it."""
    # Named by the seed too: programs scanned side by side in one folder import modules of their own.
    module = f"{w.helper_name(f'helpers_{w.seed}')}.py"
    helper = w.helper_name("convert")
    group = w.rng.choice(["north", "south", "east"])
    w.modules[module] = (f"def {helper}(frame):\n    frame = frame.copy()\n"
                         f'    frame.loc[frame["region"] == "{group}", "income"] = frame["income"] * 1000\n'
                         "    return frame\n")
    new = w.fresh()
    w.add(f"from {module[:-3]} import {helper}")
    w.form = "module"
    lines = [f"{module}:3"] + w.add(f"{new} = {helper}({cur})")
    w.edits["income"] = ("region", group, True)
    return new, lines, "income"


FITTED_WRITERS = {**COMPOSED_WRITERS, "coerced_text": _coerced_text, "helper_module": _helper_module}
FITTED_STEPS = {**COMPOSED_STEPS, "text_round_trip": _text_round_trip}
# Where the data faults are written: the top of the program or a helper of it. The ways rows are handed to
# helpers in pieces are the moving vocabulary's; here the faults of the model and of text are the subject.
FITTED_CONTEXTS = ("top", "in_function")


def _model_rows(w: _Writer, cur: str, columns: list[str], fresh_index: bool = False) -> str:
    rows = w.fresh()
    # Rows repeated earlier repeat their labels too, and a part edited through a Series aligned on those
    # labels stops a plain run: a script would number its rows afresh first.
    taken = ".reset_index(drop=True)" if fresh_index else ".copy()"
    w.add(f"{rows} = {cur}[{columns + ['region', 'row_id', 'visits', 'label']!r}]{taken}",
          f"{rows}[{columns!r}] = {rows}[{columns!r}].fillna(0.0)")
    return rows


def _wrapped(w: _Writer, values: str, part: str, columns: list[str], wrap: bool) -> str:
    return f"pd.DataFrame({values}, columns={columns!r}, index={part}.index)" if wrap else values


def _fit_and_ask(w: _Writer, x_fit: str, y_fit: str, x_hold: str) -> None:
    w.add("model = LogisticRegression()", f"model.fit({x_fit}, {y_fit})", f"predictions = model.predict({x_hold})")


def _value_parts(w: _Writer, rows: str) -> tuple[str, str]:
    """The rows below and above a column's median: parts whose data differ, as later rows may."""
    column = w.rng.choice(["age", "income"])
    # By rank: a column whose values an earlier fault made alike still parts the rows in halves.
    w.add(f'order = {rows}["{column}"].rank(method="first")', f"fit_part = {rows}[order <= len({rows}) / 2]",
          f"hold = {rows}[order > len({rows}) / 2]")
    w.parted = ("by", column)
    return "fit_part", "hold"


def _refitted_scaler(w: _Writer, cur: str) -> tuple[list[int], str | None]:
    """The held-out part scaled by a scaler fitted on it, beside the fitting part scaled by one fitted there."""
    columns, wrap, scaler = list(MODEL_COLUMNS), w.rng.random() < 0.5, w.rng.choice(SCALERS)
    fit_part, hold = _value_parts(w, _model_rows(w, cur, columns))
    refit = w.rng.choice([f"{scaler}().fit_transform({hold}[{columns!r}])",
                          f"{scaler}().fit({hold}[{columns!r}]).transform({hold}[{columns!r}])"])
    w.add(f"scaler = {scaler}().fit({fit_part}[{columns!r}])",
          f"x_fit = {_wrapped(w, f'scaler.transform({fit_part}[{columns!r}])', fit_part, columns, wrap)}")
    lines = w.add(f"x_hold = {_wrapped(w, refit, hold, columns, wrap)}")
    _fit_and_ask(w, "x_fit", f'{fit_part}["label"]', "x_hold")
    w.form = f"{scaler}/{'wrapped' if wrap else 'array'}"
    return lines, None


def _refitted_fit_part(w: _Writer, cur: str) -> tuple[list[int], str | None]:
    """The fitting part scaled by a scaler fitted on it, beside the held-out part scaled by one fitted on the
    whole table."""
    columns, wrap, scaler = list(MODEL_COLUMNS), w.rng.random() < 0.5, w.rng.choice(SCALERS)
    rows = _model_rows(w, cur, columns)
    fit_part, hold = _value_parts(w, rows)
    w.add(f"scaler = {scaler}().fit({rows}[{columns!r}])")
    lines = w.add(f"x_fit = {_wrapped(w, f'{scaler}().fit_transform({fit_part}[{columns!r}])', fit_part, columns, wrap)}")
    w.add(f"x_hold = {_wrapped(w, f'scaler.transform({hold}[{columns!r}])', hold, columns, wrap)}")
    _fit_and_ask(w, "x_fit", f'{fit_part}["label"]', "x_hold")
    w.form = f"{scaler}/{'wrapped' if wrap else 'array'}"
    return lines, None


def _refitted_encoder(w: _Writer, cur: str) -> tuple[list[int], str | None]:
    """The region of a held-out part that holds two of the four regions encoded by an encoder fitted on it:
    its codes are not those the model learned."""
    columns = list(MODEL_COLUMNS)
    rows = _model_rows(w, cur, columns)
    kept = w.rng.choice([("south", "west"), ("north", "west"), ("north", "south")])
    w.add("from sklearn.preprocessing import OrdinalEncoder",
          f'encoder = OrdinalEncoder().fit({rows}[["region"]])',
          f'fit_part = {rows}[{rows}["row_id"] % 2 == 0]',
          f'hold = {rows}[({rows}["row_id"] % 2 == 1) & {rows}["region"].isin({list(kept)!r})]',
          f"x_fit = fit_part[{columns!r}].copy()",
          'x_fit["region"] = encoder.transform(fit_part[["region"]]).ravel()',
          f"x_hold = hold[{columns!r}].copy()")
    lines = w.add('x_hold["region"] = OrdinalEncoder().fit_transform(hold[["region"]]).ravel()')
    _fit_and_ask(w, "x_fit", 'fit_part["label"]', "x_hold")
    w.parted = ("regions", kept)
    w.form = "ordinal"
    return lines, None


def _edited_hold(w: _Writer, cur: str, column: str,
                 repeated: bool = False) -> tuple[list[int], str | None, tuple[str, ...]]:
    """An edit of the held-out part's `column` for one region, before a scaler fitted on the fitting part
    whose output is wrapped in frames; `repeated` where an earlier fault repeated rows."""
    columns = list(MODEL_COLUMNS)
    rows = _model_rows(w, cur, columns, fresh_index=repeated)
    w.add(f"fit_part, hold = train_test_split({rows}, test_size=0.3, random_state={w.rng.randrange(100)})")
    value = {"income": "{v} * 1000", "age": "-999.0"}[column]
    group = w.rng.choice(["north", "south", "east"])
    edited, lines = w.edit_forms(w, "hold", Edit(column, value, "region", f'{{x}} == "{group}"'))
    w.add("scaler = StandardScaler().fit(fit_part[{0!r}])".format(columns),
          f"x_fit = pd.DataFrame(scaler.transform(fit_part[{columns!r}]), columns={columns!r}, index=fit_part.index)",
          f"x_hold = pd.DataFrame(scaler.transform({edited}[{columns!r}]), columns={columns!r}, "
          f"index={edited}.index)")
    _fit_and_ask(w, "x_fit", 'fit_part["label"]', "x_hold")
    return lines, column, (edited, "x_hold")


def _masked_labels(w: _Writer, cur: str) -> tuple[list[int], str | None]:
    columns = list(MODEL_COLUMNS)
    form = w.rng.choice(sorted(MASKED_LABELS))
    w.add(f"train_part, test_part = train_test_split({cur}, test_size=0.3, random_state={w.rng.randrange(100)})",
          f"x_train, x_test = train_part[{columns!r}].fillna(0.0), test_part[{columns!r}].fillna(0.0)",
          'y_train, y_test = train_part["label"].copy(), test_part["label"]')
    lines = w.add(MASKED_LABELS[form].format(mask=w.rng.choice(LABEL_MASKS)))
    _fit_and_ask(w, "x_train", "y_train", "x_test")
    w.form = form
    return lines, None


def _model_ending(w: _Writer, cur: str, parts: list[Shape], flips: bool) -> str:
    """The program's model, with the fault its tests flag: labels edited where the plan drew flipped labels,
    else a refit or an edit of the held-out part."""
    w.add("from sklearn.linear_model import LogisticRegression")
    written = {FAULT_COLUMNS.get(part.fault) for part in parts}
    # A unit change or a sentinel: `score`, of values around zero, has no unit to change.
    free = [column for column in ("age", "income") if column not in written]
    choices = ["refitted_scaler", "refitted_fit_part", "refitted_encoder"] + (["edited_hold"] if free else [])
    fault = "masked_labels" if flips else w.rng.choice(choices)
    w.form = None
    w.parted = None
    holders: tuple[str, ...] = ()
    if fault == "edited_hold":
        repeated = any(part.fault == "duplicated_rows" for part in parts)
        lines, feature, holders = _edited_hold(w, cur, w.rng.choice(free), repeated)
    else:
        lines, feature = {"refitted_scaler": _refitted_scaler, "refitted_fit_part": _refitted_fit_part,
                          "refitted_encoder": _refitted_encoder, "masked_labels": _masked_labels}[fault](w, cur)
    for part in parts:
        part.clean = _parts_without(w.parted, part.feature, w.edits.get(part.feature))
    parts.append(Shape(0, "", set(lines), fault, feature, [], w.form, holders))
    return f"<{fault}>"


def _parts_without(parted: tuple | None, column: str | None, edit: tuple | None) -> tuple[str, ...]:
    """The frames of a model's parts that hold none of an edit's records: halves by the rank of the edited
    column leave the values written above (or below) all others to one half; a held-out part of some regions
    holds none of another region's rows."""
    if parted is None or edit is None:
        return ()
    mask_column, group, above = edit
    if parted[0] == "by" and parted[1] == column:
        return ("fit_part", "x_fit") if above else ("hold", "x_hold")
    if parted[0] == "regions" and mask_column == "region" and group not in parted[1]:
        return ("hold", "x_hold")
    return ()


def generate_fitted(seed: int) -> FittedShape:
    """A program of the fitted vocabulary: the same seed always writes the same program."""
    w_modules: dict[str, str] = {}
    shape = _compose(seed, _moving_edit_forms, FITTED_STEPS, FITTED_CONTEXTS, FITTED_CONTEXTS,
                     faults_drawn=FITTED_FAULTS, ending=_model_ending, modules=w_modules,
                     writers=FITTED_WRITERS)
    notebook = random.Random(seed * 7 + 1).random() < 0.25
    for part in shape.parts:
        part.seed = seed
    return FittedShape(shape.seed, shape.source, shape.planted_lines, shape.fault, shape.feature, shape.steps,
                       shape.form, parts=shape.parts, modules=dict(w_modules), notebook=notebook)


# --------------------------------------------------------------------------- forms users write
# `generate_written` writes programs in forms the other vocabularies do not: labels rebuilt as a new Series
# (with the old index or none, a name or none), a text column parsed into numbers in place, two models scored
# on one line, and notebooks; around one planted fault of values or of the rebuilt labels.

WRITTEN_FAULTS = ("unit_change", "sentinel", "flipped_labels")
# How the held-out labels are rebuilt: `{cond}` picks the rows whose label is flipped.
REBUILT_LABELS = {
    "indexed": "y_test = pd.Series(np.where({cond}, 1 - y_test, y_test), index=y_test.index)",
    "named": 'y_test = pd.Series(np.where({cond}, 1 - y_test, y_test), index=y_test.index, name="outcome")',
    "bare": "y_test = pd.Series(np.where({cond}, 1 - y_test, y_test))",
}
# A text column parsed into numbers in place: the column is "w1" .. "w4" before.
PARSED_IN_PLACE = ('raw["week"] = raw["week"].str[1:].astype(int)',
                   'raw["week"] = raw["week"].str.lstrip("w").astype("Int64")',
                   'raw["week"] = pd.to_numeric(raw["week"].str.replace("w", "", regex=False))')
WRITTEN_FORMS = ("rebuilt labels", "parsed in place", "two models on one line", "notebook")


@dataclass
class WrittenShape(Shape):
    """A program of the forms users write: `forms` names those it holds."""

    notebook: bool = False
    modules: dict = field(default_factory=dict)
    forms: tuple[str, ...] = ()
    # Each model's name, with the names of the data it is fitted and scored on.
    models: dict = field(default_factory=dict)


def generate_written(seed: int) -> WrittenShape:
    """A program of the written forms: the same seed always writes the same program."""
    rng = random.Random(seed)
    w = _Writer(rng)
    w.add(HEADER.format(data_seed=seed % 1000, rows=ROWS).rstrip("\n"),
          "from sklearn.linear_model import LogisticRegression",
          'raw["week"] = "w" + (raw["row_id"] % 4 + 1).astype(str)')
    forms = []
    if rng.random() < 0.7:
        w.add(rng.choice(PARSED_IN_PLACE))
        forms.append("parsed in place")
    fault = rng.choice(WRITTEN_FAULTS)
    planted, feature, form = [], None, None
    if fault == "unit_change":
        feature, group = "income", rng.choice(["north", "south", "east"])
        planted = w.add(f'raw.loc[raw["region"] == "{group}", "income"] = '
                        f'raw.loc[raw["region"] == "{group}", "income"] * 1000')
    elif fault == "sentinel":
        feature = "age"
        planted = w.add('raw.loc[raw["visits"] > 6, "age"] = -999.0')
    columns = ["age", "income", "score"] + (["week"] if "parsed in place" in forms else [])
    w.add(f"x_train, x_test, y_train, y_test = train_test_split(raw[{columns!r}].fillna(0.0), raw[\"label\"], "
          f"test_size=0.3, random_state={rng.randrange(100)})")
    if fault == "flipped_labels":
        form = rng.choice(sorted(REBUILT_LABELS))
        planted = w.add(REBUILT_LABELS[form].format(cond=rng.choice(['x_test["age"] > 45', 'x_test["score"] > 0'])))
        forms.append("rebuilt labels")
    few = ["age", "score"]
    w.add("full = LogisticRegression(max_iter=500).fit(x_train, y_train)",
          f"part = LogisticRegression(max_iter=500).fit(x_train[{few!r}], y_train)")
    if rng.random() < 0.6:
        w.add(f"print(full.score(x_test, y_test), part.score(x_test[{few!r}], y_test))")
        forms.append("two models on one line")
    else:
        w.add("print(full.score(x_test, y_test))", f"print(part.score(x_test[{few!r}], y_test))")
    notebook = rng.random() < 0.3
    if notebook:
        forms.append("notebook")
    models = {"full": ("x_train", "x_test"), "part": (f"x_train[{few!r}]", f"x_test[{few!r}]")}
    return WrittenShape(seed, w.source, set(planted), fault, feature, list(forms), form, notebook=notebook,
                        forms=tuple(forms), models=models)
