"""Plain-Python renderings of the extension modules' operations.

They serve two purposes: the tests compare the extension modules against them on tables of
inputs (results and errors alike), and the benchmarks time them as the baseline.  Each mirrors
the straightforward Python a developer would write for the same behaviour.
"""
