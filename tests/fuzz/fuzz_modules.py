"""atheris entry point: `python tests/fuzz/fuzz_modules.py [libFuzzer options]`, e.g.
-max_total_time=60.  The harness and the Python renderings are instrumented, so coverage of the
renderings guides the inputs towards the branches the native modules mirror."""

import logging
import os
import sys

import atheris

# The modules' error logs (the root-key service logs every failed decryption) would otherwise
# reach stderr through logging's last-resort handler, a line per input.
for name in ("qen", "reference"):
    logging.getLogger(name).addHandler(logging.NullHandler())

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

with atheris.instrument_imports(include=["harness", "surface", "reference", "qen"]):
    import harness
    import surface

    for name in surface.present_modules():
        surface.reference_module(name)


def main():
    run = harness.Harness()
    print(f"fuzzing {len(run.entries)} callables of {', '.join(surface.present_modules())}", flush=True)
    atheris.Setup(sys.argv, run)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
