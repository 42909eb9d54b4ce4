"""The end-to-end tests of romconv: the harness, and one module per
behaviour family.  tests/end_to_end.py runs them."""
