"""Sphinx configuration of the documentation site of zentov_pay, zentov-pay-sandbox and zentov-pay-django.

Built by scripts/docs.sh, against the three wheels installed in its venv: autodoc reads the
installed code, the reference tables come from it (_ext/zentov_reference.py), and the doctest
builder runs every Python example against a stand-in and the quickstart's shop (_ext/docs_harness.py).
"""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE / "_ext"), str(HERE / "quickstart_shop")]
os.environ["DJANGO_SETTINGS_MODULE"] = "docs_settings"

import django

django.setup()

from importlib.metadata import version as _version

project = "Zentov Pay"
author = "the zentov_pay developers"
copyright = "the zentov_pay developers, MIT licence"
release = _version("zentov_pay")

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "zentov_reference",
]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "quickstart_shop", "_ext", "requirements.txt", "test_examples.py"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

html_theme = "furo"
html_title = "Zentov Pay"
html_static_path = ["_static"]
html_css_files = ["zentov.css"]
html_show_sourcelink = False
pygments_style = "friendly"
highlight_language = "text"  # a block without a language is a message or an output, not Python

autodoc_member_order = "bysource"
autodoc_typehints = "description"
autodoc_typehints_format = "short"
autodoc_default_options = {"members": True, "undoc-members": False}

nitpicky = True
# Names from outside these three distributions (no inventories are fetched: the build runs without network).
nitpick_ignore_regex = [
    (r"py:.*", r"(django|pytest|_pytest|asgiref|decimal|datetime|pathlib|os|collections\.abc|typing|http|urllib|contextlib)\..*"),
    (r"py:.*", r"zentov_pay_(django|sandbox)\..*"),
    (r"py:class", r"(Decimal|Path|Iterator|Any|Callable|Mapping|Sequence|Iterable|Signal|Request|Payment|PaymentEvent|HttpRequest|HttpResponse|QuerySet|Model|TracebackType|Clock|Store|Faults|ManualClock)"),
    (r"py:class", r"zentov_pay_(django|sandbox)\..*"),
]

doctest_global_setup = """
import docs_harness
_harness = docs_harness.start()
zentov_sandbox = _harness.standin
"""
doctest_test_doctest_blocks = ""
