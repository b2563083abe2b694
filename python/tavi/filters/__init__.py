"""Hook processors: turn a framework frame into a record of its own kind."""
