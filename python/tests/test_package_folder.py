"""The package folder of the build tree holds exactly the package's files."""

import subprocess
from pathlib import Path

import lirex

SCRIPT = Path(__file__).parents[1] / "replace_package.cmake"


def test_the_build_tree_package_is_the_imported_one():
    package = Path(lirex.__file__).parent
    # A namespace package (an empty folder on the path) has no __file__ of its own.
    assert (package / "__init__.py").is_file() and Path(lirex._native.__file__).parent == package


def test_a_stale_or_empty_package_folder_is_replaced_whole(tmp_path):
    sources = tmp_path / "sources"
    sources.mkdir()
    (sources / "__init__.py").write_text("fresh = True\n")
    (sources / "_part.py").write_text("")
    package = tmp_path / "python" / "lirex"
    package.mkdir(parents=True)
    (package / "_left_over.py").write_text("stale = True\n")
    files = ";".join(str(sources / name) for name in ("__init__.py", "_part.py"))
    for _ in range(2):  # a stale folder, then the last build's own
        subprocess.run(["cmake", f"-DPACKAGE_DIR={package}", f"-DFILES={files}", "-P", str(SCRIPT)], check=True,
                       timeout=60)
        assert sorted(p.name for p in package.iterdir()) == ["__init__.py", "_part.py"]
        assert (package / "__init__.py").read_text() == "fresh = True\n"
    assert not (tmp_path / "python" / "lirex.new").exists()
