.PHONY: demo test bench sanitize

demo:
	bash scripts/run.sh demo

test:
	bash scripts/run.sh test

bench:
	bash scripts/run.sh bench

sanitize:
	bash scripts/run.sh sanitize
