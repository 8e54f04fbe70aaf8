# make          build into build/ (library: build/lib/libzedodozovud.so, tool: build/bin/zedo)
# make demo     install what is missing, build, and run the main job against an embedded Kafka
# make test     install what is missing, then build and run every test: normal, ASan+UBSan,
#               TSan, and a short run of every fuzz target
# make install  build (in build-install/, without tests or benchmarks) and install, stripped,
#               the library, its headers, pkg-config and CMake package files, the zedo tool
#               and its host stand-in; PREFIX=/usr/local by default, DESTDIR is honoured
# make bench    build and run the benchmarks and the side-by-side comparisons
# make deb      build the Debian packages (libzedodozovud1, libzedodozovud-dev, zedo) into
#               build-deb/ with debhelper
#
# Each goal that installs packages asks scripts/install-deps for its own set only.

BUILD ?= build
INSTALL_BUILD ?= build-install
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all build deps test demo install bench deb clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)

# Everything any goal needs.
deps:
	scripts/install-deps test bench deb

test:
	scripts/install-deps test
	scripts/run-tests

# The demo builds what it runs and nothing more: zedo, the library and the
# host stand-in (zedo depends on them), no test or benchmark.
DEMO_TARGETS = zedo

demo:
	scripts/install-deps demo
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) --target $(DEMO_TARGETS)
	BUILD=$(BUILD) scripts/demo

install:
	scripts/install-deps install
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DZEDO_TESTS=OFF -DZEDO_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(INSTALL_BUILD)
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX) --strip

bench:
	scripts/install-deps bench
	$(MAKE) build
	scripts/run-benchmarks

deb:
	scripts/install-deps deb
	scripts/build-deb build-deb

clean:
	rm -rf build build-asan build-tsan build-fuzz build-install build-deb
