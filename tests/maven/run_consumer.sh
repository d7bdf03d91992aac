#!/usr/bin/env bash
# Builds the tiny Maven project in consumer/ offline against the API's Maven artifact,
# then runs it without the agent and under it (breakpoints mode), on the module path.
#
#   run_consumer.sh JAVA AGENT ARTIFACT_REPO VERSION PLUGIN_REPO WORK
#
# ARTIFACT_REPO is the build's Maven repository; PLUGIN_REPO holds Maven's own plugins
# (Debian's /usr/share/maven-repo). Maven reads both as file: repositories, offline, into
# a fresh local repository under WORK. Without Maven or its plugins the test is skipped
# (exit code 77): it never passes without having built the project.
set -euo pipefail
java=$1 agent=$2 artifacts=$3 version=$4 plugins=$5 work=$6
here=$(cd "$(dirname "$0")" && pwd)

if ! command -v mvn >/dev/null; then
    echo "SKIP: mvn not found (Debian: maven; tools/install-deps.sh installs it)"
    exit 77
fi
# What compiling needs from PLUGIN_REPO, and the Debian package of each (the compiler
# plugin's POMs import JUnit's BOM).
for needed in org/apache/maven/plugins/maven-resources-plugin:libmaven-resources-plugin-java \
              org/apache/maven/plugins/maven-compiler-plugin:libmaven-compiler-plugin-java \
              org/junit/junit-bom:junit5; do
    if [ ! -d "$plugins/${needed%%:*}" ]; then
        echo "SKIP: ${needed%%:*} not in $plugins (Debian: ${needed##*:}; tools/install-deps.sh installs it)"
        exit 77
    fi
done

rm -rf "$work"
mkdir -p "$work"
cp -R "$here/consumer" "$work/project"
# Maven's plugins from the Debian repository in place of Maven Central; offline, Maven
# still reads file: repositories when told they are local (aether.offline.protocols).
cat > "$work/settings.xml" <<SETTINGS
<settings>
  <offline>true</offline>
  <mirrors>
    <mirror><id>plugins</id><mirrorOf>central</mirrorOf><url>file://$plugins</url></mirror>
  </mirrors>
</settings>
SETTINGS

export JAVA_HOME
JAVA_HOME=$(dirname "$(dirname "$(readlink -f "$java")")")
(cd "$work/project" && mvn --batch-mode --quiet --offline --settings "$work/settings.xml" \
    -Dstyle.color=never -Daether.offline.protocols=file -Dmaven.repo.local="$work/m2" \
    -Dveskline.repository="file://$artifacts" -Dveskline.version="$version" compile)

jar=$work/m2/org/veskline/veskline/$version/veskline-$version.jar
if [ ! -f "$jar" ]; then
    echo "FAIL: Maven did not fetch $jar"
    exit 1
fi
modules=$work/project/target/classes:$jar

status=0
check() {
    local label=$1 expected=$2
    shift 2
    local output
    if ! output=$("$java" "$@" --module-path "$modules" --module consumer/consumer.Main 2>&1); then
        echo "FAIL ($label): the program failed: $output"
        status=1
    elif [ "$output" != "$expected" ]; then
        echo "FAIL ($label): printed '$output', expected '$expected'"
        status=1
    else
        echo "PASS ($label): $output"
    fi
}
check "no agent" \
    "consumer: module veskline $version, main NOT_SEEN, child NOT_SEEN, submit NOT_SEEN, supplyAsync NOT_SEEN, wrapped NOT_SEEN"
check "breakpoints mode" \
    "consumer: module veskline $version, main 7, child 7, submit 7, supplyAsync 7, wrapped 7" \
    "-agentpath:$agent=breakpoints"
exit "$status"
