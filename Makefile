# make run      set up, build and start the desktop program
# make service  set up, build and start the headless back end (--service)
# make test     set up, build and run every test, then again under ASan+UBSan,
#               then each fuzz harness for 30 s
# make fuzz     build the fuzz harnesses with clang and run each briefly
# make check    build and run the tests once (no set-up, no sanitizers); the
#               end-to-end window runs leave build/artifacts/desktop-search.png,
#               desktop-no-hits.png and desktop-port-in-use.png
# make ui       build the web interface into ui/dist (the program embeds it)
# make test-ui  build the web interface and run its unit and page tests
# make bench    build and run the benchmarks
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
GENERATOR  := -G Ninja

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: deps build run service test check test-asan fuzz bench clean ui test-ui

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DRA_SANITIZE=ON -DRA_BUILD_BENCH=OFF

$(FUZZ_BUILD)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DRA_FUZZ=ON -DRA_BUILD_TESTS=OFF -DRA_BUILD_BENCH=OFF

ui/node_modules/.install-stamp: ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund --loglevel=error
	touch $@

ui: ui/node_modules/.install-stamp
	cd ui && npm run build

test-ui: ui
	cd ui && npm test

build: ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	./$(BUILD)/rodazavur-adure

service: deps build
	./$(BUILD)/rodazavur-adure --service

# The end-to-end window runs leave their pictures here; CI keeps this output.
E2E_SHOTS := $(addprefix $(BUILD)/artifacts/,desktop-search.png desktop-no-hits.png desktop-port-in-use.png)

check: build
	rm -f $(E2E_SHOTS)
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure
	@for shot in $(E2E_SHOTS); do \
	  if [ -f $$shot ]; then echo "End-to-end screenshot: $(CURDIR)/$$shot"; \
	  else echo "End-to-end screenshot: none for $$shot (the window run was skipped)"; fi; done

test-asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure

fuzz: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	scripts/run-fuzz $(FUZZ_BUILD)

test: deps
	$(MAKE) check
	$(MAKE) test-ui
	$(MAKE) test-asan
	$(MAKE) fuzz

bench: deps build
	@for b in $(BUILD)/bench/*_bench; do [ -x "$$b" ] && "$$b" || exit 1; done
	@# The agents' searches through the real service, beside the in-process run above.
	$(BUILD)/bench/mcp_bench --service

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
