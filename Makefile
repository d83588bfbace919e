# make        optimised build into build/ (build/lib/libmox.a, build/bin/*)
# make test   warnings as errors, ASan + UBSan, every test through ctest;
#             then make tsan
# make tsan   the tests that run threads (ctest label "threads") built
#             with ThreadSanitizer into build-tsan/ (it cannot share a
#             build with ASan)
# make demo   build, trace the bundled sample message and turn the bundled
#             sample archive into records
# make fuzz   every fuzz target for FUZZ_SECONDS; make fuzz-smoke: 30 s each
# make abi-baseline  record the shared library's interface in abi/
# make format rewrite the sources in the house style (.clang-format);
#             make format-check only checks, as CI does
# make bench  micro-benchmarks, then bench/compare.sh against other
#             implementations (SCALE=0.05 for a quick run; see the script),
#             bench/codec_compare.sh for the codec tools on ~100 MB files
#             (BASELINE=COMMIT times that build beside this tree),
#             and bench/mimejson_compare.sh for archives,
#             bench/mimejson_real_mail.sh for the corpus of real mail,
#             bench/long_line_memory.sh for the memory a 50 MB line takes,
#             bench/mimejson_jobs.sh for mimejson -j 1 against -j 2,
#             bench/shared_static.sh for the programs linked with the
#             shared library against the static one,
#             bench/python_walk.py and bench/python_records.py for the
#             Python package, bench/compose_compare.sh for mimecompose
#             against Python's email package and mpack, and its
#             throughput and memory on 1 GiB bodies
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test tsan demo fuzz fuzz-build fuzz-smoke bench format format-check clean abi-baseline

all:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

test:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DMOX_TESTS=ON \
	  -DMOX_SANITIZE=ON -DMOX_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan

# Optimised (-O2 -g), so that the threads overlap at a speed near that of a
# release build; halt_on_error: the first race fails the test;
# tests/tsan.supp: the C library's own locking that the sanitizer cannot see.
TSAN_TARGETS = threads_test mbox_test mimejson_test mimejson
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOX_TESTS=ON \
	  -DMOX_TSAN=ON -DMOX_WERROR=ON -DMOX_PYTHON=OFF
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) -L threads

# The shared library's interface as abi/libmox.so.N.abi records it, from
# a plain build with debug information (the types come from it); refused
# for an incompatible change unless the SONAME was raised (tests/abi_check.sh).
abi-baseline:
	cmake -S . -B build-abi -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOX_PYTHON=OFF
	cmake --build build-abi -j $(JOBS) --target mox_shared
	sh tests/abi_check.sh --update build-abi/lib/libmox.so .

demo: all
	./build/bin/mimetrace examples/sample.eml
	./build/bin/mimejson examples/sample.mbox

# Each fuzz target for FUZZ_SECONDS (default 600), with ASan + UBSan;
# fuzz-smoke runs each for FUZZ_SMOKE_SECONDS (default 30), as CI does.
# FUZZ_TARGETS (for example "header_fuzz qp_fuzz") picks some of them.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 30
FUZZ_TARGETS ?=
fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMOX_FUZZ=ON -DMOX_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-smoke: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SMOKE_SECONDS) $(FUZZ_TARGETS)

# Every C and C++ source file the repository tracks, in the style of
# .clang-format: make format rewrites them, make format-check (run by CI)
# fails on the first file out of style.
SOURCES = git ls-files '*.c' '*.cpp' '*.h' '*.hpp'
format:
	$(SOURCES) | xargs clang-format -i

format-check:
	$(SOURCES) | xargs clang-format --dry-run -Werror

# Release build of its own, so that the timings never come from a
# sanitized or debug build.
bench:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DMOX_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bin/*_bench; do $$b || exit 1; done
	status=0; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/compare.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/codec_compare.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/mimejson_compare.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/mimejson_real_mail.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/limits_memory.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/mimejson_jobs.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/shared_static.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench /usr/bin/python3 bench/python_walk.py || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench /usr/bin/python3 bench/python_records.py || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/long_line_memory.sh || status=1; \
	MOX_BUILD_DIR=$(CURDIR)/build-bench bench/compose_compare.sh || status=1; \
	exit $$status

clean:
	rm -rf build build-test build-tsan build-fuzz build-bench
