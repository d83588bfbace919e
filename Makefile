# make        optimised build into build/ (build/lib/libmox.a, build/bin/*)
# make test   warnings as errors, ASan + UBSan, every test through ctest
# make demo   build and trace the bundled sample message
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test demo fuzz clean

all:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

test:
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DMOX_TESTS=ON \
	  -DMOX_SANITIZE=ON -DMOX_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

demo: all
	./build/bin/mimetrace examples/sample.eml

# Each fuzz target for FUZZ_SECONDS (default 600), with ASan + UBSan.
FUZZ_SECONDS ?= 600
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DMOX_FUZZ=ON -DMOX_SANITIZE=ON
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-fuzz
