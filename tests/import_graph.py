"""Which modules of a package import which, read from their source, and the circles among them."""

import ast
from pathlib import Path


def _module_name(path: Path, root: Path) -> str:
    parts = list(path.relative_to(root).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def package_imports(package: Path, root: Path) -> dict:
    """Per module of ``package`` (named from ``root``, the folder imports start from), the modules of
    the package it names in an import statement, at its top or inside a function (a name imported
    from a package counts as its submodule where there is one)."""
    paths = {_module_name(path, root): path for path in package.rglob("*.py")}
    return {name: {target for target in targets if target in paths and target != name}
            for name, targets in named_imports(package, root).items()}


def named_imports(package: Path, root: Path) -> dict:
    """Per module of ``package``, every module name its import statements name, inside the package or
    not, with each name imported from a module also as a submodule of it."""
    paths = {_module_name(path, root): path for path in package.rglob("*.py")}
    found = {}
    for name, path in paths.items():
        here = name if path.name == "__init__.py" else name.rpartition(".")[0]
        targets = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                targets.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    anchor = here.split(".")[: len(here.split(".")) - node.level + 1]
                    base = ".".join([*anchor, *([node.module] if node.module else [])])
                targets.add(base)
                targets.update(f"{base}.{alias.name}" for alias in node.names)
        found[name] = targets
    return found


def circles(imports: dict) -> list:
    """The groups of modules that reach one another through their imports."""
    reach = {}
    for start in imports:
        seen, stack = set(), [start]
        while stack:
            for target in imports[stack.pop()]:
                if target not in seen:
                    seen.add(target)
                    stack.append(target)
        reach[start] = seen
    groups = {frozenset({name, *[other for other in reach[name] if name in reach[other]]}) for name in reach}
    return sorted(sorted(group) for group in groups if len(group) > 1)
