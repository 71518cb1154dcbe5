.PHONY: demo test test313 clang bench sanitize fuzz wheel

demo:
	bash scripts/run.sh demo

test:
	bash scripts/run.sh test

test313:
	bash scripts/run.sh test313

clang:
	bash scripts/run.sh clang

bench:
	bash scripts/run.sh bench

sanitize:
	bash scripts/run.sh sanitize

fuzz:
	bash scripts/run.sh fuzz

wheel:
	bash scripts/run.sh wheel
