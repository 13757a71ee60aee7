"""Statement index and structural queries over the source text of a scanned script."""

from __future__ import annotations

import itertools
import textwrap
from collections import defaultdict, deque
from types import FrameType
from typing import Optional

import astroid
from astroid import nodes
from astroid.builder import AstroidBuilder
from astroid.exceptions import AstroidSyntaxError
from astroid.manager import AstroidManager
from astroid.raw_building import InspectBuilder

from ovix_vantrel.engine.implementations.scanner.in_place_edits import OWNER_NAMES, InPlaceEdit, in_place_edit
from ovix_vantrel.engine.memory_bound import memory_bound

ANON_RETURN = "anon_return"
MAIN_FUNC_NAME = "main"
_LOOP_TYPES = (nodes.For, nodes.AsyncFor, nodes.While)
_COMPREHENSION_TYPES = (nodes.ListComp, nodes.GeneratorExp, nodes.SetComp, nodes.DictComp, nodes.Lambda)
_MAY_EDIT_IN_PLACE = (nodes.Assign, nodes.AugAssign, nodes.Delete, nodes.Expr)


def anonymous_return_names(node: nodes.NodeNG | None, bound_names: list[str], frame: FrameType | None = None
                           ) -> set[str]:
    """The names a value gets where no variable names it: the text of the expression that made
    it in `return <expression>` (of a returned tuple, the part `frame` is working out), or of the
    attribute it is assigned to (`self.model = ...`).

    Only the value of the expression itself takes its text: what a call inside it returns on the
    way (the array `np.asarray(X)` makes in `return model.predict(np.asarray(X))`) is not what the
    statement names, and `frame` tells the two apart by the instruction it is running."""
    if isinstance(node, nodes.Assign):
        names = {target.as_string() for target in node.targets if isinstance(target, nodes.AssignAttr)}
        if names and frame is not None and not _finishes(node.value, instruction_span(frame)):
            return set()
        return names
    if ANON_RETURN not in bound_names or not isinstance(node, nodes.Return) or node.value is None:
        return set()
    span = instruction_span(frame) if frame is not None else None
    value = node.value
    if isinstance(value, (nodes.Tuple, nodes.List)):
        value = part_at(value.elts, span) or value
    if not _finishes(value, span):
        return set()
    return {value.as_string()}


def _finishes(expression: nodes.NodeNG, span: tuple[int, int, int, int] | None) -> bool:
    """Whether the instruction at `span` is the one that works out `expression` as a whole (it
    ends where the expression ends) rather than a part inside it; True where positions are not
    known."""
    if span is None or None in span[1::2] or expression.end_lineno is None:
        return True
    _, end_line, _, end_column = span
    return (end_line, end_column) >= (expression.end_lineno, expression.end_col_offset)


def instruction_span(frame: FrameType) -> tuple[int, int, int, int] | None:
    """The source span of the instruction the frame is running (first line, last line, first
    column, last column); None where the interpreter keeps no positions."""
    positions = getattr(frame.f_code, "co_positions", None)
    if positions is None:
        return None
    return next(itertools.islice(positions(), frame.f_lasti // 2, None), None)


def part_at(parts: list[nodes.NodeNG], span: tuple[int, int, int, int] | None) -> nodes.NodeNG | None:
    """The expression among `parts` whose source holds the span (first line, last line, first
    column, last column)."""
    if span is None or None in span:
        return None
    line, end_line, column, end_column = span
    return next((part for part in parts
                 if (part.lineno, part.col_offset) <= (line, column)
                 and (end_line, end_column) <= (part.end_lineno, part.end_col_offset)), None)


def _holding(statements: list[nodes.NodeNG], span: tuple[int, int, int, int] | None) -> nodes.NodeNG | None:
    """The last (so the innermost) of `statements` whose source holds the span."""
    if span is None or None in span:
        return None
    line, end_line, column, end_column = span
    for statement in reversed(statements):
        if statement.end_lineno is None:
            continue
        if (statement.lineno, statement.col_offset) <= (line, column) \
                and (end_line, end_column) <= (statement.end_lineno, statement.end_col_offset):
            return statement
    return None


def binds(statement: nodes.NodeNG | None, name: str) -> bool:
    """Whether `statement` is an assignment to the variable `name` (or to a tuple holding it)."""
    return isinstance(statement, nodes.Assign) and any(
        bound.name == name for target in statement.targets for bound in target.nodes_of_class(nodes.AssignName))


def held_name(name_node: nodes.Name) -> str:
    """The name a statement reads data by: `self.frame` for what an object holds in its own
    methods (the object itself is no data), else the variable's name."""
    attribute = name_node.parent
    if name_node.name in OWNER_NAMES and isinstance(attribute, nodes.Attribute) and attribute.expr is name_node:
        return f"{name_node.name}.{attribute.attrname}"
    return name_node.name


def _empty_parent_info() -> defaultdict[str, set[str]]:
    return defaultdict(set)


class _SyntaxOnlyBuilder(AstroidBuilder):
    """Builds the syntax tree and nothing else.

    The scanner reads statements, names and source renderings only. Everything else astroid does
    around a parse serves inference: the model of the builtins it bootstraps first, the objects
    of `self.x = ...` it infers after building, the modules of `from m import *` it imports, and
    its plugins, which infer class bases and calls. For a short script that subclasses an
    estimator that meant loading and inferring half of scikit-learn, for seconds.
    """

    def __init__(self) -> None:
        InspectBuilder.__init__(self, AstroidManager())
        self._apply_transforms = False

    def _post_build(self, module: nodes.Module, builder, encoding: str) -> nodes.Module:
        module.file_encoding = encoding
        return module


def parse_syntax(source: str, path: Optional[str] = None) -> nodes.Module:
    """The module node of `source` as `astroid.parse` builds it, without inference or plugins. A syntax
    error is raised as the interpreter raises it, naming the file at `path` (else "<unknown>")."""
    try:
        return _SyntaxOnlyBuilder().string_build(textwrap.dedent(source))
    except AstroidSyntaxError as error:
        cause = error.error
        if isinstance(cause, MemoryError):
            # The interpreter's parser says nothing of why it ran out: say it, with what it was given.
            raise MemoryError(f"Parsing Python code failed: the parser ran out of memory on {len(source):,} "
                              "characters of code; a script this size needs more memory than this process may "
                              "use") from cause
        if path is None or not isinstance(cause, SyntaxError):
            raise
        raise SyntaxError(cause.msg, (str(path), cause.lineno, cause.offset, cause.text, cause.end_lineno,
                                      cause.end_offset)) from None


def _plain_annotated_bindings(module: nodes.Module) -> None:
    """Put a plain assignment in the place of each annotated one that binds a value
    (`clean: pd.DataFrame = load()`): the annotation says nothing of the value, which the scanner
    names as it names `clean = load()`. A bare annotation (`n: int`) binds nothing and stays."""
    for annotated in list(module.nodes_of_class(nodes.AnnAssign)):
        if annotated.value is None:
            continue
        plain = nodes.Assign(annotated.lineno, annotated.col_offset, annotated.parent,
                             end_lineno=annotated.end_lineno, end_col_offset=annotated.end_col_offset)
        plain.postinit(targets=[annotated.target], value=annotated.value, type_annotation=None)
        annotated.target.parent = plain
        annotated.value.parent = plain
        holder = annotated.parent
        for field in holder._astroid_fields:
            body = getattr(holder, field, None)
            if isinstance(body, list) and any(child is annotated for child in body):
                body[next(index for index, child in enumerate(body) if child is annotated)] = plain
                break


class AstParser:
    """One parsed source text: which statement owns each line, and what a statement reads and assigns."""

    NODE_TYPES_TO_CAPTURE = (
        nodes.Expr,
        nodes.Assign,
        nodes.Return,
        nodes.For,
        nodes.If,
        nodes.With,
        nodes.AsyncWith,
    )

    def __init__(self) -> None:
        self.line_mappings: defaultdict[int, nodes.NodeNG | None] = defaultdict(lambda: None)
        # Every statement on each line that holds more than one (`c = a.head(2); d = b.tail(3)`, or
        # `if ready: model.fit(X, y)`), in source order: the line alone cannot tell them apart.
        self.shared_lines: dict[int, list[nodes.NodeNG]] = {}
        # Each line of a statement that edits data in place, with its edit.
        self.in_place_edits: dict[int, InPlaceEdit] = {}

    def parse_source(self, source_str: str, path: Optional[str] = None) -> None:
        with memory_bound("the parsing of the script"):
            module = parse_syntax(source_str, path)
        _plain_annotated_bindings(module)
        self._parse_line_ranges(module)

    def _parse_line_ranges(self, node: nodes.NodeNG) -> None:
        # Iterative pre-order walk: deep sources must not hit the recursion limit.
        pending = [node]
        while pending:
            current = pending.pop()
            if isinstance(current, self.NODE_TYPES_TO_CAPTURE) and current.lineno is not None:
                first, last = current.block_range(current.lineno)
                for line in range(first, last + 1):
                    earlier = self.line_mappings.get(line)
                    if earlier is not None:
                        self.shared_lines.setdefault(line, [earlier]).append(current)
                    self.line_mappings[line] = current
            if isinstance(current, nodes.FunctionDef) and current.lineno is not None:
                self.line_mappings[current.lineno] = current
            if isinstance(current, _MAY_EDIT_IN_PLACE) and current.lineno is not None:
                edit = in_place_edit(current)
                if edit is not None:
                    for line in range(edit.first_line, edit.last_line + 1):
                        self.in_place_edits[line] = edit
            children = list(current.get_children())
            pending.extend(reversed(children))

    def statement_at(self, frame: FrameType) -> nodes.NodeNG | None:
        """The statement the frame is running: on a line of several, the innermost one whose source
        holds the frame's instruction (the line's last where positions are not known)."""
        line = frame.f_lineno
        shared = self.shared_lines.get(line)
        if shared is None:
            return self.line_mappings.get(line)
        return _holding(shared, instruction_span(frame)) or self.line_mappings.get(line)

    def statement_binding(self, line: int, name: str) -> nodes.NodeNG | None:
        """The statement of `line` that binds `name`: on a line of several, the last that assigns it
        (`X = data.data; y = data.target` binds each name in its own statement)."""
        shared = self.shared_lines.get(line)
        if shared is not None:
            for statement in reversed(shared):
                if binds(statement, name):
                    return statement
        return self.line_mappings.get(line)

    def get_func_name(self, lineno: int) -> str:
        function = self.function_at(lineno)
        return MAIN_FUNC_NAME if function is None else function.repr_name()

    def function_at(self, lineno: int) -> nodes.FunctionDef | None:
        """The innermost function definition that owns the line, or None at module level."""
        node = self.line_mappings.get(lineno)
        if node is None:
            return None
        if isinstance(node, nodes.FunctionDef):
            return node
        for ancestor in node.node_ancestors():
            if isinstance(ancestor, nodes.FunctionDef):
                return ancestor
        return None

    def parse_node_info(self, node: nodes.NodeNG) -> tuple[defaultdict[str, set[str]], list[str]]:
        if isinstance(node, nodes.Assign):
            return self._parse_assign(node)
        if isinstance(node, nodes.Call):
            return self._parse_call(node)
        if isinstance(node, nodes.Return):
            return self._parse_return(node)
        if isinstance(node, nodes.For) and isinstance(node.iter, nodes.Call):
            return self._parse_call(node.iter)
        return self._parse_anon_node(node)

    def _parse_assign(self, node: nodes.Assign) -> tuple[defaultdict[str, set[str]], list[str]]:
        assign_names: list[str] = []
        parent_info = _empty_parent_info()
        types_to_chain = (nodes.Call, nodes.Attribute, nodes.Expr, nodes.Subscript, nodes.Slice)
        for target in node.targets:
            if isinstance(target, nodes.Tuple):
                assign_names.extend(element.repr_name() for element in target.elts)
            else:
                assign_names.append(target.repr_name())
        for name_node in node.value._get_name_nodes():
            full_name = name_node
            while full_name.parent is not node and isinstance(full_name.parent, types_to_chain):
                full_name = full_name.parent
            parent_info[held_name(name_node)].add(self.format_func_name(full_name))
        return parent_info, assign_names

    def _parse_call(self, node: nodes.Call) -> tuple[defaultdict[str, set[str]], list[str]]:
        assign_names: list[str] = []
        parent_info = _empty_parent_info()
        call_text = self.format_func_name(node)
        for name_node in node._get_name_nodes():
            if not assign_names:
                assign_names.append(name_node.repr_name())
            parent_info[held_name(name_node)].add(call_text)
        return parent_info, assign_names

    def _parse_return(self, node: nodes.Return) -> tuple[defaultdict[str, set[str]], list[str]]:
        parent_info = _empty_parent_info()
        if node.value is not None:
            value_text = self.format_func_name(node.value)
            for name_node in node.value._get_name_nodes():
                parent_info[held_name(name_node)].add(value_text)
        return parent_info, [ANON_RETURN]

    def _parse_anon_node(self, node: nodes.NodeNG) -> tuple[defaultdict[str, set[str]], list[str]]:
        parent_info = _empty_parent_info()
        node_text = self.format_func_name(node)
        for name_node in node._get_name_nodes():
            parent_info[held_name(name_node)].add(node_text)
        return parent_info, [ANON_RETURN]

    @staticmethod
    def format_func_name(node: nodes.NodeNG) -> str:
        text = node.as_string()
        cut = text.find("(")
        return text if cut < 0 else text[:cut]

    @staticmethod
    def is_tuple_return(node: astroid.nodes.NodeNG) -> bool:
        if not isinstance(node, nodes.Assign):
            return False
        first_target = node.targets[0]
        if not isinstance(first_target, nodes.Tuple) or not isinstance(node.value, nodes.Tuple):
            return False
        return len(first_target.elts) == len(node.value.elts)

    @staticmethod
    def is_list_comprehension(node: astroid.nodes.NodeNG) -> bool:
        return isinstance(node, nodes.Assign) and isinstance(node.value, _COMPREHENSION_TYPES)

    @staticmethod
    def split_tuple_return(node: astroid.nodes.Assign) -> deque[astroid.nodes.Assign]:
        return_nodes: deque[nodes.Assign] = deque()
        first_target = node.targets[0]
        if not isinstance(first_target, nodes.Tuple) or not isinstance(node.value, nodes.Tuple):
            return return_nodes
        for index, target_node in enumerate(first_target.elts):
            value_node = node.value.elts[index]
            new_assign = nodes.Assign(
                target_node.lineno,
                target_node.col_offset,
                node.parent,
                end_lineno=value_node.end_lineno,
                end_col_offset=value_node.end_col_offset,
            )
            new_assign.targets = [target_node]
            new_assign.value = value_node
            if AstParser.is_tuple_return(new_assign):
                return_nodes.extend(AstParser.split_tuple_return(new_assign))
            else:
                return_nodes.append(new_assign)
        return return_nodes

    @staticmethod
    def get_imports(code_str) -> str:
        module = parse_syntax(code_str)
        to_visit = list(module.get_children())
        import_lines: list[str] = []
        while to_visit:
            node = to_visit.pop()
            if isinstance(node, (nodes.Import, nodes.ImportFrom)):
                import_lines.append(node.as_string())
            to_visit.extend(node.get_children())
        return "\n".join(import_lines)

    @staticmethod
    def find_enclosing_loop_astroid(node: astroid.NodeNG) -> astroid.NodeNG | None:
        current = node
        while current is not None:
            if isinstance(current, _LOOP_TYPES):
                return current
            current = current.parent
        return None

    @staticmethod
    def find_all_enclosing_loop_astroid(node) -> list[astroid.NodeNG]:
        current_node = node
        enclosing_loop_nodes: list[astroid.NodeNG] = []
        while current_node is not None and not isinstance(current_node, nodes.FunctionDef):
            if isinstance(current_node, _LOOP_TYPES):
                enclosing_loop_nodes.append(current_node)
            current_node = current_node.parent
        return enclosing_loop_nodes

    @staticmethod
    def get_loop_iterated_variables(loop_node: astroid.NodeNG) -> set[tuple[str, int]]:
        iter_vars: set[tuple[str, int]] = set()
        if isinstance(loop_node, (nodes.For, nodes.AsyncFor)):
            for assign_name in loop_node.target.nodes_of_class(nodes.AssignName):
                if assign_name.lineno is not None:
                    iter_vars.add((assign_name.name, assign_name.lineno))
        for statement in getattr(loop_node, "body", None) or ():
            for inner_loop in statement.nodes_of_class(_LOOP_TYPES):
                iter_vars |= AstParser.get_loop_iterated_variables(inner_loop)
        return iter_vars

    @staticmethod
    def get_function_inputs(mapped_node: astroid.nodes.NodeNG) -> list[str]:
        input_names: list[str] = []
        for call in mapped_node.nodes_of_class(nodes.Call):
            input_names.extend(arg.name for arg in call.args if isinstance(arg, nodes.Name))
            input_names.extend(
                keyword.value.name for keyword in call.keywords or () if isinstance(keyword.value, nodes.Name)
            )
        return input_names
