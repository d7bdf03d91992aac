#!/usr/bin/env bash
# Installs the Debian packages that building, testing and CI need (Debian 12, as root):
# the compilers, CMake, Python, GoogleTest, Google Benchmark, AspectJ, Maven with what the
# Maven consumer test compiles with (the resources and compiler plugins, and JUnit 5 for
# the BOM their POMs import; all read offline from Debian's /usr/share/maven-repo) and,
# when there is no javac at all, Debian's JDK.
# A machine that has them all does not touch apt.
set -euo pipefail

packages=(cmake g++ clang python3 libgtest-dev libgmock-dev libbenchmark-dev
          aspectj libaspectj-java libjetty9-java
          maven libmaven-resources-plugin-java libmaven-compiler-plugin-java junit5)
# Any JDK 17 or later will do (the build finds it from javac).
if ! command -v javac >/dev/null 2>&1; then
    packages+=(default-jdk-headless)
fi

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg -s "$package" 2>/dev/null || true)
    if [[ $status != *"Status: install ok installed"* ]]; then
        missing+=("$package")
    fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "install-deps: run as root to install ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
fi
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
