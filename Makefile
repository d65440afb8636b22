# SPDX-License-Identifier: LGPL-2.1-or-later
# Entry points: `make demo` and `make test` set up, build and run everything.
# The other targets are what CI runs besides: the aarch64 cross build under
# qemu-user and the sanitizer builds.

# The entry commands show the build's own lines, not make's directory changes.
MAKEFLAGS += --no-print-directory

JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 300

# CI (which sets CI=true) builds with warnings as errors, the packages too.
ifeq ($(CI),true)
ZK_CMAKE_FLAGS += -DZK_WERROR=ON
export ZK_WERROR := ON
endif

DEPS := cmake make g++ pkg-config help2man googletest libgtest-dev libbenchmark-dev libyuv-dev libpng-dev libjpeg62-turbo-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gstreamer1.0-plugins-base-apps ffmpeg v4l-utils python3-opencv python3-dev python3-numpy python3-pytest pybind11-dev python3-pybind11 libgstrtspserver-1.0-dev libsoup-3.0-dev chromium curl openssl iproute2 mypy ustreamer libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice nodejs gstreamer1.0-rtsp srt-tools
DEPS_AARCH64 := g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
DEPS_FUZZ := clang libclang-rt-14-dev
DEPS_PACKAGE := debhelper dpkg-dev lintian dh-python
DEPS_FORMAT := clang-format git
DEPS_LINT := flake8 shellcheck git

.PHONY: all build build-types deps demo test test-aarch64 test-asan test-tsan bench fuzz fuzz-ci fuzz-build package package-test package-arm64-test format format-check lint spdx-check clean

all: build

deps:
	@cmake/ensure-deps.sh $(DEPS)

build/CMakeCache.txt: | deps
	cmake -S . -B build $(ZK_CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# The build types the others leave out, built but not run: Release (-O3) and
# MinSizeRel (-Os) each warn where the others do not, and CI keeps them free of it.
BUILD_TYPES := Release MinSizeRel

build-types: deps
	@set -e; for t in $(BUILD_TYPES); do \
	  dir=build-$$(echo $$t | tr A-Z a-z); \
	  cmake -S . -B $$dir $(ZK_CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=$$t -DZK_BUILD_BENCH=OFF; \
	  cmake --build $$dir -j $(JOBS); \
	done

demo: build
	tools/demo.sh build/bin build

test: build
	cd build && ctest $(CTEST_FLAGS)

bench: build
	build/bin/bench_frame
	build/bin/bench_trans
	build/bin/bench_frontend_call
	build/bin/bench_v4l2
	/usr/bin/python3 bench/bench_python.py build
	bench/bench_serve.py build/bin
	/usr/bin/python3 bench/bench_push.py build/bin

test-aarch64: deps
	@cmake/ensure-deps.sh $(DEPS_AARCH64)
	cmake -S . -B build-aarch64 $(ZK_CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DZK_BUILD_BENCH=OFF
	cmake --build build-aarch64 -j $(JOBS)
	cd build-aarch64 && ctest $(CTEST_FLAGS)

test-asan: deps
	cmake -S . -B build-asan $(ZK_CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=address,undefined -DZK_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest $(CTEST_FLAGS)

test-tsan: deps
	cmake -S . -B build-tsan $(ZK_CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DZK_SANITIZE=thread -DZK_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest $(CTEST_FLAGS) -L tsan

# The libFuzzer targets (clang, ASan, UBSan; the main project with ZK_FUZZ=ON)
# against in-process stand-ins for the devices: `make fuzz` runs each for FUZZ_SECONDS (default 600), FUZZ_JOBS at a
# time; `make fuzz-ci` is CI's bounded run of about a minute per target.
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= $(JOBS)

fuzz-build: deps
	@cmake/ensure-deps.sh $(DEPS_FUZZ)
	cmake -S . -B build-fuzz $(ZK_CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZK_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-ci: fuzz-build
	fuzz/run.sh build-fuzz 60 $(FUZZ_JOBS)

# The Debian packages (dpkg-buildpackage -us -uc -b on a copy of the tree, into
# build-deb/), and their check: lintian, then the installed files on the board.
# The package build skips the test suite (nocheck), which `make test` runs on its
# own; PACKAGE_BUILD_OPTIONS= (empty) runs it in the package build too, as a plain
# dpkg-buildpackage does.
# PACKAGE_TEST_FLAGS=--system installs them on this machine (root), --check runs
# the suite in the package build (CI gives both).
PACKAGE_BUILD_OPTIONS ?= nocheck
PACKAGE_TEST_FLAGS ?=

package: deps
	@cmake/ensure-deps.sh $(DEPS_PACKAGE)
	rm -rf build-deb/src && mkdir -p build-deb/src
	git ls-files -co --exclude-standard | tar cf - -T - | tar xf - -C build-deb/src
	cd build-deb/src && DEB_BUILD_OPTIONS="$(PACKAGE_BUILD_OPTIONS) parallel=$(JOBS)" dpkg-buildpackage -us -uc -b
	lintian --fail-on error,warning build-deb/zkpciv_*.changes

package-test: deps
	@cmake/ensure-deps.sh $(DEPS_PACKAGE)
	JOBS=$(JOBS) tests/package/deb_test.sh $(PACKAGE_TEST_FLAGS) build-deb

# The arm64 packages cross-built with the multiarch arm64 development packages
# (root: adds the architecture), lintian, and a capture by their zkboard and
# zkcam under qemu-user.
package-arm64-test:
	JOBS=$(JOBS) tests/package/deb_arm64_test.sh build-deb-arm64

# Every C and C++ file as .clang-format has it (gst/ has GStreamer's layout), and
# every source, header, script and build file with its licence line.
format:
	@cmake/ensure-deps.sh $(DEPS_FORMAT)
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@cmake/ensure-deps.sh $(DEPS_FORMAT)
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# flake8 over every Python file and shellcheck over every shell script
# (.flake8, .shellcheckrc).
lint:
	@cmake/ensure-deps.sh $(DEPS_LINT)
	cmake/lint.sh

spdx-check:
	cmake/check-spdx.sh

clean:
	rm -rf build build-release build-minsizerel build-aarch64 build-asan build-tsan build-fuzz build-deb build-deb-arm64
