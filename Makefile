# The two everyday commands: `make run` and `make test`. Both install what is missing first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-main test-asan test-tsan bench demo format format-check lint clean \
	fuzz fuzz-build

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD)

run: build
	cd $(BUILD) && ./velmora

# The hub against a simulated farm, cloud and real-time server on loopback; Ctrl-C stops it.
demo: build
	scripts/demo $(BUILD)

test: build
	$(MAKE) --no-print-directory test-main test-asan test-tsan

test-main:
	ctest --test-dir $(BUILD) --output-on-failure -j2

# Unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVELMORA_SANITIZE=address,undefined -DVELMORA_BENCH=OFF \
	  -DVELMORA_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -L unit --output-on-failure -j2

# Concurrency-heavy suites under ThreadSanitizer (only those labelled tsan).
test-tsan:
	@if grep -qs 'VELMORA_TSAN_SUITES' tests/CMakeLists.txt; then \
	  cmake -S . -B $(TSAN_BUILD) -G Ninja -DVELMORA_SANITIZE=thread -DVELMORA_BENCH=OFF \
	    -DVELMORA_TOOLS=OFF -DVELMORA_TSAN_ONLY=ON $(CMAKE_FLAGS) && \
	  cmake --build $(TSAN_BUILD) && \
	  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) -L tsan --output-on-failure -j2; \
	else echo "no tsan suites yet"; fi

# libFuzzer targets (clang, address and undefined sanitizers) in a tree of their own; `make fuzz`
# runs each for FUZZ_SECONDS over its corpus (FUZZ_JOBS at once) and fails on any finding.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_TOOLS=OFF -DVELMORA_WERROR=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) --target fuzz_all

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# Every C++ source and header of ours.
SOURCES = git ls-files -- '*.cpp' '*.hpp'

format:
	$(SOURCES) | xargs clang-format -i

# The format check CI runs: fails, naming the files, when any source differs from .clang-format.
format-check:
	@$(SOURCES) | xargs clang-format --dry-run --Werror

# Before committing: the format check, then clang-tidy on the sources changed since the merge base
# with main (needs the compile database of a configured build).
lint: format-check
	@base=$$(git merge-base HEAD main 2>/dev/null || git rev-list --max-parents=0 HEAD); \
	files=$$(git diff --name-only --diff-filter=AM $$base -- '*.cpp'; git ls-files --others --exclude-standard -- '*.cpp'); \
	if [ -z "$$files" ]; then echo "lint: no changed sources"; exit 0; fi; \
	[ -f $(BUILD)/compile_commands.json ] || $(MAKE) --no-print-directory configure; \
	clang-tidy -p $(BUILD) --quiet $$files

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
