"""What the daemon answers the requests and starts a newcomer gets wrong: what is wrong, and the nearest
right thing to do."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from ovix_vantrel.agent.settings import KEY_VARIABLES

from .conftest import REPO_ROOT, as_ordinary_user_or_skip
from .daemon_ports import free_port

SCRIPTS = Path(__file__).resolve().parent / "scripts"
DAEMON = "ovix_vantrel.engine.daemons.full.daemon"


def test_a_cell_sent_to_a_daemon_outside_ipython_is_refused_saying_how_to_start_one_that_serves_it(extension):
    reply = extension.request({"action": "scan_cell", "cellId": "c1", "code": "x = 1", "filename": "book.ipynb"})
    assert (reply["type"], reply["filename"]) == ("scan_failure", "book.ipynb")
    assert reply["result"].startswith("No IPython shell runs this daemon"), reply
    assert f"{sys.executable} -m IPython -m {DAEMON} -- --publish-port PORT --subscribe-port PORT" in reply["result"]


def test_a_daemon_started_inside_ipython_as_the_refusal_says_scans_cells_among_the_earlier_cells_names(
        start_extension):
    extension = start_extension(entry=["-m", "IPython", "-m", DAEMON, "--"])
    first = extension.request({"action": "scan_cell", "cellId": "c1", "filename": "book.ipynb",
                               "code": "import pandas as pd\ntable = pd.DataFrame({'v': [1.0, 2.0]})\n"})
    assert first["type"] == "df_lineage_cell" and first["filename"] == "c1", first
    second = extension.request({"action": "scan_cell", "cellId": "c2", "filename": "book.ipynb",
                                "code": "halved = table / 2\n"})
    assert (second["type"], second["scan_error"]) == ("df_lineage_cell", None), second
    assert '"label": "halved"' in second["result"]


@pytest.mark.parametrize("cell", [
    "!echo preparing\nimport pandas as pd\ntable = pd.DataFrame({'v': [1.0, 2.0]})\n",
    "import pandas as pd\nif True:\n    !echo inside a block\ntable = pd.DataFrame({'v': [1.0, 2.0]})\n",
])
def test_a_cell_with_a_shell_command_is_scanned_as_its_notebook_would_be(start_extension, cell):
    # A kernel hands `!` lines to the shell; the scan runs the rest of the cell, as it does for a notebook.
    extension = start_extension(entry=["-m", "IPython", "-m", DAEMON, "--"])
    reply = extension.request({"action": "scan_cell", "cellId": "c1", "filename": "book.ipynb", "code": cell})
    assert (reply["type"], reply.get("scan_error")) == ("df_lineage_cell", None), reply
    assert '"label": "table"' in reply["result"]


@pytest.mark.parametrize("earlier, cell, line", [
    ("import pandas as pd\n", "table = pd.DataFrame({'v': [1.0]})\ntable['w'] = missing_name\n", 2),
    # A helper of an earlier cell that raises: the line of this cell that called it.
    ("def broken(frame):\n    return frame['absent']\n",
     "import pandas as pd\ntable = pd.DataFrame({'v': [1.0]})\nbroken(table)\n", 3),
])
def test_a_cell_that_raises_names_its_notebook_and_its_own_line(start_extension, earlier, cell, line):
    extension = start_extension(entry=["-m", "IPython", "-m", DAEMON, "--"])
    first = extension.request({"action": "scan_cell", "cellId": "c1", "filename": "book.ipynb", "code": earlier})
    assert (first["type"], first["scan_error"]) == ("df_lineage_cell", None), first
    reply = extension.request({"action": "scan_cell", "cellId": "c2", "filename": "book.ipynb", "code": cell})
    assert reply["type"] == "df_lineage_cell", reply
    assert (reply["scan_error"]["filename"], reply["scan_error"]["line_number"]) == ("book.ipynb", line), reply


@pytest.mark.parametrize("path, shown", [("script.py", "the text 'script.py'"), (["script.py"], "a JSON array")])
def test_a_scan_whose_path_is_not_an_object_says_how_a_scan_names_its_script(extension, path, shown):
    assert extension.request({"action": "scan", "path": path}) == {
        "type": "scan_failure", "filename": None,
        "result": f'No file provided: "path" is {shown}, where a scan names its script as '
                  '{"path": {"file": SCRIPT, "workspace": FOLDER}}'}


@pytest.mark.parametrize("name, message", [
    # The third cell of the notebook (a text cell lies between the two code cells), its second line.
    ("unclosed_cell.ipynb", "'(' was never closed (unclosed_cell.ipynb, cell 3, line 2)"),
    # The line the message itself names is one of the cell too.
    ("unindented_cell.ipynb",
     "expected an indented block after 'if' statement on line 1 (unindented_cell.ipynb, cell 2, line 2)"),
])
def test_a_syntax_error_in_a_notebook_names_its_cell_and_the_lines_of_that_cell(extension, name, message):
    notebook = SCRIPTS / name
    reply = extension.request({"action": "scan", "path": {"file": str(notebook), "workspace": str(SCRIPTS)}})
    assert (reply["type"], reply["result"]) == ("scan_failure", message), reply


@pytest.fixture
def scanned(extension):
    script = SCRIPTS / "small_pipeline.py"
    extension.send({"action": "scan", "path": {"file": str(script), "workspace": str(SCRIPTS)}})
    assert extension.recv()["type"] == "df_lineage"
    recommendations = extension.recv()
    assert recommendations["type"] == "recommendations", recommendations
    return extension, script, recommendations["result"][0]


@pytest.mark.parametrize("broken, expected", [
    (lambda config: {},
     "it has no 'name', 'category', 'parameters', 'number_of_datasets_required', 'number_of_models_required', "
     "'description', 'feature_type', 'active'."),
    (lambda config: {("parameter" if key == "parameters" else key): value for key, value in config.items()},
     "it has no 'parameters'; 'parameter' is no field of a test (did you mean 'parameters'?)."),
])
def test_an_rca_of_a_config_that_is_no_test_names_what_it_lacks_and_where_tests_come_from(scanned, broken,
                                                                                           expected):
    extension, script, record = scanned
    reply = extension.request({"action": "rca", "test_id": record["test_id"], "path": str(script),
                               "test_config": broken(record["content"]), "rca_config": {}})
    assert reply["type"] == "rca_failure", reply
    assert reply["result"]["result"] == (
        f'The request\'s "test_config" is not a recommended test: {expected} Send the "content" of a record of '
        'the "recommendations" reply as it came')


@pytest.mark.parametrize("key, nearest", [("testname", "test_name"), ("test_name__eq", "test_name_eq"),
                                          ("started_ge", "test_started_ge"), ("colour", None)])
def test_logs_asked_by_a_field_there_is_not_list_the_fields_with_the_nearest(extension, key, nearest):
    reply = extension.request({"action": "get_logs", "query_args": {key: "z_score"}})
    assert reply["type"] == "get_logs_failure", reply
    hint = f" (did you mean {nearest!r}?)" if nearest else ""
    assert reply["result"] == (
        f"get() got unexpected keyword argument {key!r}{hint}: a filter key is a test-log field (run_id, test_name, "
        "test_params, test_started, test_finished, result, project, pipeline), alone or followed by one of _eq, "
        "_ge, _gt, _le, _lt, _between, _in")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the settings named are those of Linux")
def test_without_a_home_folder_the_daemon_names_the_folder_it_needs_and_the_settings_that_choose_it(tmp_path):
    # As an ordinary user, who cannot make the folder the way root could.
    prefix = as_ordinary_user_or_skip() if os.geteuid() == 0 else []
    # Nor a provider key an earlier test of this process left set: a daemon started with one starts again
    # without it first, and where the ordinary user may not run the interpreter's path again says so.
    env = {name: value for name, value in os.environ.items()
           if not name.startswith("XDG_") and name not in KEY_VARIABLES}
    env["HOME"] = "/nonexistent"
    run = subprocess.run([*prefix, sys.executable, "-m", DAEMON, "--publish-port", str(free_port()),
                          "--subscribe-port", str(free_port())], cwd="/", env=env, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stderr == ""  # no traceback
    assert run.stdout.splitlines() == [
        "Unable to start: the data folder /nonexistent/.local/share/ovix_vantrel cannot be made (Permission denied "
        "at /nonexistent): the daemon keeps its settings, provider keys and databases there; set XDG_DATA_HOME to a "
        "folder you can write in (the daemon uses $XDG_DATA_HOME/ovix_vantrel), or HOME to a home folder of yours "
        "(it then uses $HOME/.local/share/ovix_vantrel)"]
