"""Reference tables built from the installed code at build time, so they cannot drift from it.

Each directive reads the vocabulary from the code (settings keys and defaults, check ids,
signals, states, management commands, template tags, the stand-in's command line) and takes
the prose from its content as ``NAME: text`` lines; a name the code has and the page does not
describe, or the other way round, stops the build with an error that names it.
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import os
import re

from docutils import nodes
from docutils.parsers.rst import Directive
from sphinx.application import Sphinx


def _described(directive: Directive) -> dict[str, str]:
    """The ``NAME: text`` lines of a directive's content (a line starting with blanks continues the one before)."""
    described: dict[str, str] = {}
    name = None
    for line in directive.content:
        if line[:1].isspace() and name:
            described[name] += " " + line.strip()
        elif line.strip():
            name, _, text = line.partition(":")
            name = name.strip()
            described[name] = text.strip()
    return described


def _matched(directive: Directive, in_code: list[str], what: str) -> dict[str, str]:
    described = _described(directive)
    missing = [name for name in in_code if name not in described]
    unknown = [name for name in described if name not in in_code]
    if missing or unknown:
        raise directive.error(
            f"the {what} on this page and in the code differ: not described here: {missing or 'none'};"
            f" described here but not in the code: {unknown or 'none'}"
        )
    return described


def _inline(directive: Directive, text: str) -> list[nodes.Node]:
    """Parses ``text`` as the page's inline markup (MyST or reST), so descriptions keep their links and code."""
    paragraph = nodes.paragraph()
    directive.state.nested_parse(
        __import__("docutils.statemachine", fromlist=["StringList"]).StringList([text], "<zentov-reference>"),
        directive.content_offset, paragraph)
    return paragraph.children[0].children if paragraph.children and isinstance(paragraph.children[0], nodes.paragraph) else paragraph.children


def _table(directive: Directive, header: list[str], rows: list[list[object]], widths: list[int]) -> nodes.table:
    table = nodes.table(classes=["zentov-reference"])
    group = nodes.tgroup(cols=len(header))
    table += group
    for width in widths:
        group += nodes.colspec(colwidth=width)
    head = nodes.thead()
    group += head
    row = nodes.row()
    for title in header:
        row += nodes.entry("", nodes.paragraph(text=title))
    head += row
    body = nodes.tbody()
    group += body
    for cells in rows:
        row = nodes.row()
        for cell in cells:
            entry = nodes.entry()
            if isinstance(cell, nodes.Node):
                entry += cell
            elif isinstance(cell, list):
                entry += nodes.paragraph("", "", *cell)
            else:
                entry += nodes.paragraph("", "", nodes.literal(text=str(cell)))
            row += entry
        body += row
    return table


def _prose(directive: Directive, text: str) -> list[nodes.Node]:
    return list(_inline(directive, text))


class SettingsTable(Directive):
    """Every key of ``ZENTOV_PAY`` with its default, from ``zentov_pay_django.conf``."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        from django.test import override_settings
        from zentov_pay_django import conf

        with override_settings(ZENTOV_PAY={}):
            defaults = conf.get_config()
        described = _matched(self, list(conf.KNOWN_KEYS), "keys of ZENTOV_PAY")
        rows = []
        for key in conf.KNOWN_KEYS:
            value = getattr(defaults, key.lower())
            if key == "TIMEOUT" and value is None:
                value = conf.DEFAULT_TIMEOUT
            if isinstance(value, float) and value.is_integer():
                value = int(value)
            rows.append([f'"{key}"', repr(value), _prose(self, described[key])])
        return [_table(self, ["key", "default", "meaning"], rows, [18, 14, 68])]


def _check_ids() -> list[tuple[str, str, bool]]:
    """(id, level, deploy only) of every check message in zentov_pay_django/checks.py, in the file's order."""
    from zentov_pay_django import checks

    with open(checks.__file__, encoding="utf-8") as source:
        tree = ast.parse(source.read())
    found = []
    for function in tree.body:
        if not isinstance(function, ast.FunctionDef):
            continue
        deploy = any(
            isinstance(decorator, ast.Call) and any(
                k.arg == "deploy" and isinstance(k.value, ast.Constant) and k.value.value for k in decorator.keywords)
            for decorator in function.decorator_list)
        for node in ast.walk(function):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in ("Error", "Warning",
                                                                                                     "Critical", "Info"):
                for keyword in node.keywords:
                    if keyword.arg == "id" and isinstance(keyword.value, ast.Constant):
                        found.append((keyword.value.value, node.func.id.lower(), deploy))
    return sorted(set(found), key=lambda item: item[0][-3:])


class ChecksTable(Directive):
    """Every system check message of the app, read from the source of ``zentov_pay_django.checks``."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        ids = _check_ids()
        described = _matched(self, [name for name, _, _ in ids], "system check ids")
        rows = [[name, f"{level} ({'check --deploy' if deploy else 'check'})", _prose(self, described[name])]
                for name, level, deploy in ids]
        return [_table(self, ["id", "level (run by)", "finds"], rows, [24, 22, 54])]


class SignalsTable(Directive):
    """Every signal of ``zentov_pay_django.signals``, with the state it announces from ``states.TABLE``."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        from zentov_pay_django import signals, states

        names = [f"payment_{kind}" for kind in signals.BY_KIND]
        described = _matched(self, names, "signals")
        rows = []
        for kind in signals.BY_KIND:
            info = states.BY_NAME.get(kind)
            when = f"the payment reached {kind!r} ({info.label})" if info else "a verified report contradicted what is known"
            rows.append([f"payment_{kind}", [nodes.Text(when)], _prose(self, described[f"payment_{kind}"])])
        return [_table(self, ["signal", "sent when", "notes"], rows, [22, 30, 48])]


class StatesTable(Directive):
    """The app's one table of payment states, ``zentov_pay_django.states.TABLE``, as it is."""

    def run(self) -> list[nodes.Node]:
        from zentov_pay_django import states

        rows = []
        for info in states.TABLE:
            codes = ", ".join(f"{key}={value!r}" for key, value in info.codes.items() if not key.endswith("_text"))
            rows.append([info.name, [nodes.Text(info.label)], [nodes.Text(str(info.rank))],
                         [nodes.Text(info.branch or "(start)")], [nodes.Text("yes" if info.final else "no")], codes])
        return [_table(self, ["state", "label", "rank", "branch", "final", "query_order codes"], rows,
                       [12, 10, 6, 10, 8, 54])]


def _help_block(text: str) -> nodes.literal_block:
    block = nodes.literal_block(text, text)
    block["language"] = "text"
    return block


@contextlib.contextmanager
def _help_width():
    saved = {key: os.environ.get(key) for key in ("COLUMNS", "NO_COLOR")}
    os.environ.update(COLUMNS="80", NO_COLOR="1")  # the width of a code block on the page
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def _section_like(title: str, anchor: str, body: list[nodes.Node]) -> list[nodes.Node]:
    rubric = nodes.rubric(text=title, ids=[anchor])
    return [rubric, *body]


class CommandsHelp(Directive):
    """``manage.py COMMAND --help`` of each of the app's management commands, as Django prints it."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        from django.core.management import get_commands, load_command_class

        names = sorted(name for name, app in get_commands().items() if app == "zentov_pay_django")
        described = _matched(self, names, "management commands")
        out: list[nodes.Node] = []
        with _help_width():
            for name in names:
                command = load_command_class("zentov_pay_django", name)
                parser = command.create_parser("manage.py", name)
                usage = _app_options(parser)
                out += _section_like(name, f"command-{name.replace('_', '-')}",
                                     [nodes.paragraph("", "", *_prose(self, described[name])), _help_block(usage)])
        return out


def _app_options(parser: argparse.ArgumentParser) -> str:
    """The parser's help without Django's own options (--settings, --traceback, ...), which every command has."""
    django_own = {"--version", "--verbosity", "--settings", "--pythonpath", "--traceback", "--no-color",
                  "--force-color", "--skip-checks"}
    keep = argparse.ArgumentParser(prog=parser.prog, description=parser.description, add_help=False)
    for action in parser._actions:
        if action.option_strings and set(action.option_strings) & django_own:
            continue
        if isinstance(action, argparse._HelpAction):
            continue
        keep._add_action(action)
    return keep.format_help().strip() + "\n\n(and Django's own options: -v, --settings, --pythonpath, --traceback, ...)"


class StandinHelp(Directive):
    """``zentov-sandbox --help`` and ``zentov-sandbox COMMAND --help``, from the stand-in's own parser."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        from zentov_pay_sandbox import __main__ as cli

        with _help_width():
            parser = cli._parser()
            sub = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
            names = list(sub.choices)
            described = _matched(self, names, "stand-in commands")
            out: list[nodes.Node] = [_help_block(parser.format_help().strip())]
            for name in names:
                text = sub.choices[name].format_help().strip()
                text = re.sub(r"/root/|/home/[^/]+/", "~/", text)
                out += _section_like(f"zentov-sandbox {name}", f"standin-{name}",
                                     [nodes.paragraph("", "", *_prose(self, described[name])), _help_block(text)])
        return out


class TemplateTags(Directive):
    """Every tag of the app's template library ``{% load zentov_pay %}``, with its docstring."""

    has_content = True

    def run(self) -> list[nodes.Node]:
        from zentov_pay_django.templatetags import zentov_pay

        names = sorted(zentov_pay.register.tags)
        described = _matched(self, names, "template tags")
        rows = []
        for name in names:
            function = zentov_pay.register.tags[name]
            doc = (getattr(function, "__doc__", None) or "").strip().splitlines()
            rows.append([f"{{% {name} payment %}}", [nodes.Text(doc[0] if doc else "")], _prose(self, described[name])])
        return [_table(self, ["tag", "what it does (its docstring)", "notes"], rows, [26, 30, 44])]


def setup(app: Sphinx) -> dict[str, object]:
    app.add_directive("zentov-settings", SettingsTable)
    app.add_directive("zentov-checks", ChecksTable)
    app.add_directive("zentov-signals", SignalsTable)
    app.add_directive("zentov-states", StatesTable)
    app.add_directive("zentov-commands", CommandsHelp)
    app.add_directive("zentov-standin-cli", StandinHelp)
    app.add_directive("zentov-template-tags", TemplateTags)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
