# The two set-up commands: `make run` and `make test`. Both install what is missing first.
CONFIG ?= config/default.yaml
# Let ccache reuse objects across clones of the repository (CI builds a fresh clone).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps build run test test-asan test-tsan fuzz-smoke fuzz bench e2e-deps lint clean

deps:
	@bash scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

run: build
	./build/release/tollmark --config $(CONFIG)

# The npm packages of the node tests, each from its lock file: the client library and browser
# driver (tests/e2e), and the coding agents (tests/agents). The agents' lock records only the
# Linux builds of their native packages (the others cannot be resolved from here), which
# `npm ci` refuses; `npm install --no-save` installs the same locked versions and leaves the
# lock as it is.
e2e-deps: deps
	@if [ -f tests/e2e/package.json ]; then cd tests/e2e && ( npm ls --silent >/dev/null 2>&1 || npm ci --no-audit --no-fund --silent ); fi
	@if [ -f tests/agents/package.json ]; then cd tests/agents && ( npm ls --silent >/dev/null 2>&1 || npm install --no-save --no-audit --no-fund --silent ); fi

test: e2e-deps build
	ctest --preset release

test-asan: e2e-deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan
	ctest --preset asan

test-tsan: e2e-deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan --target tollmark test_integration test_http
	ctest --preset tsan -L 'integration|http'

# Format (clang-format) and static checks (clang-tidy on src/); `scripts/lint --fix` formats.
lint: deps
	bash scripts/lint

# A short run of every fuzz target (CI); `make fuzz SECONDS=600` for a real campaign.
fuzz-smoke:
	bash fuzz/run 20

SECONDS ?= 300
fuzz:
	bash fuzz/run $(SECONDS)

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	for b in build/bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

.PHONY: bench-routing
# Precision and recall of the local route on the labelled corpus in bench/routing/corpus, through
# the real route planner; exits 1 when a target is missed.
bench-routing: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target routing_quality
	./build/release/bench/routing/routing_quality --config config/default.yaml bench/routing/corpus

.PHONY: bench-load
# Load benchmark against a direct call and nginx on loopback; writes bench/load/results.md.
bench-load:
	bash bench/load/run

.PHONY: bench-soak
# Soak and fault-injection run against misbehaving fake servers (not part of CI). N=100000 by default.
bench-soak:
	bash bench/soak/run $(N)

clean:
	rm -rf build
