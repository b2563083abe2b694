"""A small Django project for the benchmark's request case: one model, one
view that makes one query, about a hundred calls of its own code and one
template render."""
