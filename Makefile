# orvmetricd: build, run and test. Every target installs the Debian packages
# it needs first (apt-get, as root or through sudo).

PACKAGES = g++ cmake make pkg-config nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libmicrohttpd-dev \
           libnats-dev libre2-dev libfmt-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev \
           nats-server victoria-metrics prometheus curl clang libclang-rt-14-dev \
           ganglia-monitor libganglia1 libganglia1-dev
# Packaging: make deb, and its check in make test.
PACKAGES += debhelper lintian dpkg-dev fakeroot man-db systemd
# IPMI and Redfish receivers: ipmi-sensors at run time; ipmi_sim and the
# loopback Redfish service (Python; openssl makes its test certificate) in the tests.
PACKAGES += freeipmi-tools openipmi python3 openssl
# The rocm_smi collector's daemon test loads the ROCm SMI library Debian ships.
PACKAGES += librocm-smi64-1
# The LIKWID collector's test against the real library.
PACKAGES += likwid
# The HTTP receiver's test with InfluxDB's 1.x client library. Its 2.x
# client (JavaScript) comes from npm into the build tree; npm itself is
# installed below only where there is none (a nodejs package of another
# origin bundles npm and conflicts with Debian's).
PACKAGES += python3-influxdb
# The prometheus sink: protobuf's lite runtime, protoc at build time, snappy.
PACKAGES += libprotobuf-dev protobuf-compiler libsnappy-dev

JOBS  ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# The daemon and its network module only: what make run needs.
.PHONY: all deps build build-daemon run deb test-package test test-unit test-concurrency test-peer test-tsan test-asan sanitize thread-safety bench fuzz fuzz-run clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi
	@if ! command -v npm >/dev/null 2>&1; then \
	  echo "Installing: nodejs npm"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nodejs npm; \
	fi

$(BUILD)/Makefile: CMakeLists.txt
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/Makefile
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	$(MAKE) -C $(BUILD) -j$(JOBS) orvmetricd
	$(MAKE) -C $(BUILD) -j$(JOBS)

build-daemon: deps $(BUILD)/Makefile
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	$(MAKE) -C $(BUILD) -j$(JOBS) orvmetricd orvmetricd-net

# Runs the daemon in the foreground with the shipped configuration.
run: build-daemon
	./$(BUILD)/orvmetricd -config config/config.json

test-unit: build
	ctest --test-dir $(BUILD) -L unit --output-on-failure -j$(JOBS)

test-concurrency: build
	ctest --test-dir $(BUILD) -L concurrency --output-on-failure

test-peer: build
	ctest --test-dir $(BUILD) -L peer --output-on-failure

# The concurrency tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=thread -DORV_BENCH=OFF \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
	$(MAKE) -C build-tsan -j$(JOBS) concurrency_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir build-tsan -L concurrency --output-on-failure

# The unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZE=address,undefined -DORV_BENCH=OFF \
	  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
	$(MAKE) -C build-asan -j$(JOBS) unit_tests
	ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" ctest --test-dir build-asan -L unit --output-on-failure -j$(JOBS)

sanitize: test-tsan test-asan

# Clang's thread-safety analysis over the daemon's and the module's sources:
# a member marked ORV_GUARDED_BY touched without its lock fails the build.
thread-safety: deps
	cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DORV_THREAD_SAFETY=ON -DORV_TESTS=OFF -DORV_BENCH=OFF >/dev/null
	$(MAKE) -C build-tsa -j$(JOBS) orv orvmetricd-net

# Every test: unit, concurrency and peer tests, then the sanitizer runs.
# The build prints no warnings: here every warning is an error (the setting
# stays in the build directory's cache).
test: CMAKE_FLAGS += -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L 'unit|concurrency'
	ctest --test-dir $(BUILD) --output-on-failure -L peer
	$(MAKE) sanitize
	$(MAKE) thread-safety
	$(MAKE) fuzz-run
	$(MAKE) test-package

# The Debian package, into build-deb/ (debhelper; the package build has a
# build directory of its own and builds neither tests nor benchmarks).
deb: deps
	rm -rf build-deb && mkdir -p build-deb
	dpkg-buildpackage -us -uc -b -j$(JOBS) >build-deb/build.log 2>&1 || { tail -n 40 build-deb/build.log; exit 1; }
	mv ../orvmetricd_*.deb ../orvmetricd_*.buildinfo ../orvmetricd_*.changes build-deb/ 2>/dev/null; \
	  mv ../orvmetricd-dbgsym_*.deb build-deb/ 2>/dev/null; ls build-deb/*.deb

# Builds the package, checks its contents, metadata and lintian, installs it
# with apt (as root, where no orvmetricd package of an administrator's is
# installed), checks the installed service and purges it again.
test-package: deb
	bash dist/test-package.sh build-deb

bench: build
	./$(BUILD)/bench/orv_bench

fuzz: deps
	bash fuzz/build.sh

# Every fuzz target for FUZZ_SECONDS (default 20) each: part of make test.
FUZZ_SECONDS ?= 20
fuzz-run: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh

clean:
	rm -rf $(BUILD) build-tsan build-asan build-deb build-tsa
