.PHONY: demo test test313 bench sanitize fuzz

demo:
	bash scripts/run.sh demo

test:
	bash scripts/run.sh test

test313:
	bash scripts/run.sh test313

bench:
	bash scripts/run.sh bench

sanitize:
	bash scripts/run.sh sanitize

fuzz:
	bash scripts/run.sh fuzz
