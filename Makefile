.PHONY: demo test bench

demo:
	bash scripts/run.sh demo

test:
	bash scripts/run.sh test

bench:
	bash scripts/run.sh bench
