"""The commit a traced program runs from, read from its git repository.

The files under ``.git`` are read directly: no git binary, no shell, a few
small reads once at import.  ``COMMIT_SHA`` is the full id of the commit
checked out in the working tree around the current directory, or None when
there is none (no repository, a branch without commits yet, something
unreadable or unexpected).  Refs kept in a reftable are not read.
"""

import os
import re
from pathlib import Path

__all__ = ["COMMIT_SHA", "find_commit_sha"]

# SHA-1 ids have 40 hex digits, SHA-256 ids 64.
_OBJECT_ID = re.compile(r"[0-9a-fA-F]{40}(?:[0-9a-fA-F]{24})?")
# Refs each worktree keeps for itself; all others live in the common folder.
_PER_WORKTREE_REFS = ("refs/bisect/", "refs/worktree/", "refs/rewritten/")
# As deep as git itself follows symbolic refs.
_MAX_SYMBOLIC_REFS = 5
_MISSING = (FileNotFoundError, IsADirectoryError, NotADirectoryError)


def find_commit_sha(start_dir):
    """Return the commit id HEAD names in the working tree holding ``start_dir``.

    Return None when there is no such working tree, when HEAD names a branch
    without commits, or when anything on the way cannot be read.
    """
    try:
        git_dir = _find_git_dir(Path(os.path.abspath(start_dir)))
        return None if git_dir is None else _resolve_head(git_dir)
    except (OSError, ValueError):  # UnicodeDecodeError is a ValueError
        return None


def _find_git_dir(folder):
    for candidate in (folder, *folder.parents):
        dot_git = candidate / ".git"
        if dot_git.is_dir():
            return dot_git
        if dot_git.is_file():
            return _follow_gitdir_file(dot_git)
    return None


def _follow_gitdir_file(dot_git):
    # In a linked worktree or a submodule, ".git" is a file holding
    # "gitdir: <path>", relative to the folder of that file.
    key, _, target = _read(dot_git).partition(":")
    target = target.strip()
    if key != "gitdir" or not target:
        return None
    return dot_git.parent / target  # an absolute target replaces the base


def _resolve_head(git_dir):
    common_dir = _common_dir(git_dir)
    content = _read(git_dir / "HEAD")
    for _ in range(_MAX_SYMBOLIC_REFS):
        if not content.startswith("ref:"):
            return content.lower() if _OBJECT_ID.fullmatch(content) else None
        content = _read_ref(git_dir, common_dir, content[len("ref:"):].strip())
        if content is None:  # a branch without commits yet
            return None
    return None


def _common_dir(git_dir):
    # A linked worktree shares the refs of the main repository, which its
    # "commondir" file names, relative to its own folder.
    try:
        return git_dir / _read(git_dir / "commondir")
    except _MISSING:
        return git_dir


def _read_ref(git_dir, common_dir, name):
    """Return the content of ref ``name``: an id, "ref: <name>", or None."""
    if not name.startswith("refs/") or ".." in name.split("/"):
        return None  # not a ref name, and it must not lead out of the repository
    folder = git_dir if name.startswith(_PER_WORKTREE_REFS) else common_dir
    try:
        return _read(folder / name)
    except _MISSING:
        return _packed_ref(common_dir, name)


def _packed_ref(common_dir, name):
    try:
        with open(common_dir / "packed-refs", encoding="utf-8") as lines:
            for line in lines:
                if line.startswith(("#", "^")):  # a comment, or the peeled id of a tag
                    continue
                fields = line.split()
                if len(fields) == 2 and fields[1] == name:
                    return fields[0]
    except _MISSING:
        pass
    return None


def _read(path):
    return path.read_text(encoding="utf-8").strip()


def _commit_sha_of_cwd():
    try:
        return find_commit_sha(os.getcwd())
    except OSError:  # the current folder was deleted
        return None


COMMIT_SHA = _commit_sha_of_cwd()
