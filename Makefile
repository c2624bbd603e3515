# Set-up and checks. Every target installs what it needs, so each works as the
# first command on a fresh machine.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV    ?= .venv
PYTHON3 ?= python3
PY      := $(VENV)/bin/python
PIP     := $(PY) -m pip
STAMPS  := $(VENV)/.stamps
CPP_BUILD := build/cpp
# Environment with ONNX Runtime's OpenVINO provider.
OVEP_VENV   := .venv-ovep
OVEP_PY     := $(OVEP_VENV)/bin/python
OVEP_STAMPS := $(OVEP_VENV)/.stamps

APT_PACKAGES := build-essential libssl-dev libflatbuffers-dev flatbuffers-compiler libgtest-dev libprotobuf-dev libxxhash-dev
CORE_SOURCES := $(shell find csrc -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test pytest pytest-ovep ctest bench build fuzz clean

# MODEL=<ONNX file or hub id> runs the demo on that model instead of a small CNN;
# HUB_FILE=<file in the repository> names the ONNX file of a hub id (default onnx/model.onnx).
demo: $(STAMPS)/build
	$(PY) examples/factory_demo.py $(if $(MODEL),--model "$(MODEL)") $(if $(HUB_FILE),--hub-file "$(HUB_FILE)")

test: pytest ctest pytest-ovep

pytest: $(STAMPS)/build
	$(PY) -m pytest -q tests

ctest: $(STAMPS)/deps
	$(VENV)/bin/cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DMORVANE_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	$(VENV)/bin/cmake --build $(CPP_BUILD)
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

# The tests that need ONNX Runtime's OpenVINO provider, in .venv-ovep (see below).
pytest-ovep: $(OVEP_STAMPS)/build
	MORVANE_REQUIRE_OVEP=1 $(OVEP_PY) -m pytest -q tests/ovep

bench: $(STAMPS)/build
	$(PY) bench/bench_ort.py
	$(PY) bench/bench_openvino.py
	$(PY) bench/bench_optimizer.py
	$(PY) bench/bench_import.py
	$(PY) bench/bench_tensorrt.py
	$(PY) bench/bench_digest.py
	$(PY) bench/bench_factory.py

build: $(STAMPS)/build

# libFuzzer targets for the native readers (clang from apt).
fuzz: $(STAMPS)/deps
	@command -v clang++ >/dev/null || (apt-get update -qq && apt-get install -y -qq clang)
	$(VENV)/bin/cmake -S . -B build/fuzz -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_CXX_COMPILER=clang++ -DMORVANE_BUILD_FUZZERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(VENV)/bin/cmake --build build/fuzz

$(STAMPS)/system:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
		echo "apt: installing$$missing"; \
		SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
		$$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@mkdir -p $(STAMPS) && touch $@

# torch is pinned and installed first: it is the CPU build this machine keeps on disk.
$(STAMPS)/deps: $(STAMPS)/system pyproject.toml
	@test -x $(PY) || $(PYTHON3) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q torch==2.13.0
	$(PIP) install -q "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
	$(PIP) install -q numpy "onnx>=1.16" onnxruntime "openvino>=2024.0" "pytest>=7" "tabulate>=0.9" "flatbuffers>=23.0" huggingface_hub
	$(PIP) install -q "onnxsim>=0.8.1" "sympy>=1.12"
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/build: $(STAMPS)/deps $(CORE_SOURCES)
	$(PIP) install -q --no-build-isolation --no-deps -e .
	@touch $@

# Second environment: onnxruntime-openvino ships its own "onnxruntime" module, so
# it replaces onnxruntime there, and morvane goes in without its dependencies.
# The main environment's pip fills it (no pip of its own to set up, no byte
# compiling of packages the tests never import); its own build directory keeps
# the two environments' builds apart.
OVEP_PIP := $(PIP) --python $(OVEP_PY) install -q --no-compile

$(OVEP_STAMPS)/deps: $(STAMPS)/deps pyproject.toml
	@test -x $(OVEP_PY) || $(PYTHON3) -m venv --without-pip $(OVEP_VENV)
	$(OVEP_PIP) "scikit-build-core>=0.10" "nanobind>=2.0" cmake ninja
	$(OVEP_PIP) numpy "onnx>=1.16" onnxruntime-openvino "openvino>=2024.0" "pytest>=7" "tabulate>=0.9" "flatbuffers>=23.0" huggingface_hub
	@mkdir -p $(OVEP_STAMPS) && touch $@

$(OVEP_STAMPS)/build: $(OVEP_STAMPS)/deps $(CORE_SOURCES)
	$(OVEP_PIP) --no-build-isolation --no-deps -e . --config-settings=build-dir=build/ovep-{wheel_tag}
	@touch $@

clean:
	rm -rf build $(VENV) $(OVEP_VENV)
