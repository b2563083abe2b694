import hashlib
import os
import shutil
import subprocess
import sys

import pytest

from tavi.git import find_commit_sha

A, B, C, D = (hashlib.sha1(name.encode()).hexdigest() for name in "abcd")
SHA256 = hashlib.sha256(b"a").hexdigest()
PACKED_REFS = (
    "# pack-refs with: peeled fully-peeled sorted \n"
    f"{C} refs/heads/mainline\n"
    f"{D} refs/tags/v1\n"
    f"^{A}\n"
    f"{B} refs/heads/main\n"
)


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)


def make_repository(root, head, files=None):
    """A .git folder in ``root`` with HEAD and ``files`` (paths below .git)."""
    write(root / ".git" / "HEAD", head if isinstance(head, bytes) else head + "\n")
    for name, content in (files or {}).items():
        write(root / ".git" / name, content)
    return root


@pytest.mark.parametrize(
    "head, files, expected",
    [
        (A, {}, A),
        (SHA256, {}, SHA256),
        (A.upper(), {}, A),
        ("ref: refs/heads/main", {"refs/heads/main": A + "\n"}, A),
        ("ref: refs/heads/feature/x", {"refs/heads/feature/x": A}, A),
        ("ref: refs/heads/main", {"packed-refs": PACKED_REFS}, B),
        ("ref: refs/heads/main", {"refs/heads/main": A, "packed-refs": PACKED_REFS}, A),
        ("ref: refs/heads/alias", {"refs/heads/alias": "ref: refs/heads/main",
                                   "refs/heads/main": A}, A),
        ("ref: refs/heads/main", {}, None),
        ("ref: refs/heads/main", {"packed-refs": f"{C} refs/heads/mainline\n"}, None),
        ("ref: refs/heads/loop", {"refs/heads/loop": "ref: refs/heads/loop"}, None),
        ("ref: refs/heads/main", {"refs/heads/main": "garbage"}, None),
        ("ref: refs/../../outside", {"../outside": A, "refs/heads/main": B}, None),
        ("not a commit", {}, None),
        (A[:39], {}, None),
        (A + "0", {}, None),
        ("g" * 40, {}, None),
        (b"\xff\xfe" * 20, {}, None),
    ],
    ids=[
        "detached", "detached sha256", "detached upper case", "loose branch",
        "branch with slash", "packed branch", "loose beats packed", "symbolic ref",
        "unborn branch", "unborn branch among packed", "symbolic loop", "garbage ref",
        "ref leaving the repository", "garbage head", "short id", "long id", "not hex",
        "not utf-8",
    ],
)
def test_head_is_resolved_from_a_subfolder(tmp_path, head, files, expected):
    root = make_repository(tmp_path / "repo", head, files)
    start = root / "src" / "package"
    start.mkdir(parents=True)
    assert find_commit_sha(start) == expected
    assert find_commit_sha(str(root)) == expected


def test_linked_worktree_reads_branches_from_the_common_folder(tmp_path):
    main = make_repository(tmp_path / "main", "ref: refs/heads/main",
                           {"refs/heads/main": B, "refs/heads/feature": A})
    write(main / ".git" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/feature\n")
    write(main / ".git" / "worktrees" / "wt" / "commondir", "../..\n")
    write(tmp_path / "wt" / ".git", "gitdir: ../main/.git/worktrees/wt\n")
    assert find_commit_sha(tmp_path / "wt") == A
    assert find_commit_sha(main) == B


def test_gitdir_file_may_hold_an_absolute_path(tmp_path):
    modules = make_repository(tmp_path / "super", C)
    write(tmp_path / "sub" / ".git", f"gitdir: {modules / '.git'}\n")
    assert find_commit_sha(tmp_path / "sub" / "deeper") == C


@pytest.mark.parametrize("content", ["nonsense", "gitdir:", "gitdir: no/such/folder", "gitdir: \0"])
def test_bad_gitdir_file_means_no_commit(tmp_path, content):
    write(tmp_path / "wt" / ".git", content)
    assert find_commit_sha(tmp_path / "wt") is None


def test_nearest_repository_wins(tmp_path):
    outer = make_repository(tmp_path / "outer", A)
    inner = make_repository(outer / "vendor" / "inner", B)
    assert find_commit_sha(inner / "src") == B
    assert find_commit_sha(outer / "vendor") == A


def test_no_repository_means_no_commit(tmp_path):
    if any((folder / ".git").exists() for folder in tmp_path.parents):
        pytest.skip("the temporary folder is inside a git repository")
    assert find_commit_sha(tmp_path) is None


def import_commit_sha(cwd, prologue=""):
    """COMMIT_SHA as a fresh interpreter started in ``cwd`` computes it."""
    code = f"{prologue}\nfrom tavi.git import COMMIT_SHA\nprint(COMMIT_SHA)"
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, sys.path))}
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=cwd, env=environment,
        capture_output=True, text=True, check=True,
    )
    return result.stdout.strip()


def test_commit_sha_is_read_from_the_working_folder_at_import(tmp_path):
    root = make_repository(tmp_path, "ref: refs/heads/main", {"refs/heads/main": D})
    (root / "run").mkdir()
    assert import_commit_sha(root / "run") == D


def test_import_from_a_deleted_folder_gives_none(tmp_path):
    gone = tmp_path / "gone"
    gone.mkdir()
    prologue = f"import os\nos.chdir({str(gone)!r})\nos.rmdir({str(gone)!r})"
    assert import_commit_sha(tmp_path, prologue) == "None"


@pytest.mark.skipif(shutil.which("git") is None, reason="no git binary")
def test_agrees_with_git(tmp_path):
    environment = {
        name: value for name, value in os.environ.items() if not name.startswith("GIT_")
    }
    environment.update(HOME=str(tmp_path), GIT_CONFIG_NOSYSTEM="1",
                       GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.com",
                       GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com")

    def git(*arguments, cwd=tmp_path / "repo"):
        return subprocess.run(["git", *arguments], cwd=cwd, env=environment,
                              capture_output=True, text=True, check=True).stdout.strip()

    git("init", "-q", "-b", "main", "repo", cwd=tmp_path)
    assert find_commit_sha(tmp_path / "repo") is None
    git("commit", "-q", "--allow-empty", "-m", "first")
    assert find_commit_sha(tmp_path / "repo") == git("rev-parse", "HEAD")
    git("commit", "-q", "--allow-empty", "-m", "second")
    git("pack-refs", "--all")
    assert find_commit_sha(tmp_path / "repo") == git("rev-parse", "HEAD")
    git("worktree", "add", "-q", "-b", "other", "../wt", "HEAD~1")
    assert find_commit_sha(tmp_path / "wt") == git("rev-parse", "HEAD", cwd=tmp_path / "wt")
    assert find_commit_sha(tmp_path / "wt") != find_commit_sha(tmp_path / "repo")
