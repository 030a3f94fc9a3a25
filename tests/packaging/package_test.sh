#!/usr/bin/env bash
# Builds the Debian packages (the program's and its debug symbols) from this
# build tree, installs them with `dpkg --root` into a throw-away root and
# checks what an operator and an auditor get: lintian reports no error or
# warning, the version is the program's everywhere (package, changelog,
# manual page), the program runs and prints its usage text and keeps its
# hardening (hardening_test.sh, with the debug symbols of the other
# package), the files have their places and modes, the options file is a
# conffile, the bill of materials names every library with its version and
# source package, the unit passes `systemd-analyze verify` and its sandbox
# rates at most 2.5 (`systemd-analyze security`), the manual page renders
# cleanly and names every option, the dependencies were computed, and
# purging the package leaves the state directory alone.
#
# Usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR BUILT_AGENT PACKAGED_BUILD VERSION
#          [STATIC_CURL_PREFIX]
# Exit 77 (skipped) without dpkg, or when PACKAGED_BUILD is 0
# (sanitizer builds are not packaged).
set -euo pipefail

cpack=$1 build_dir=$2 source_dir=$3 built_agent=$4 packaged_build=$5 version=$6
static_curl=${7:-}

if [[ $packaged_build != 1 ]]; then
  echo "skipped: sanitizer builds are not packaged (the release build checks the package)"
  exit 77
fi
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg >/dev/null; then
  echo "skipped: dpkg is not installed"
  exit 77
fi

work=$(mktemp -d /tmp/quenlow-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- build ---------------------------------------------------------------
if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack could not build the package" >&2
  exit 1
fi
debs=("$work"/out/quenlow-agent_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "FAIL: expected one quenlow-agent .deb, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"
dbgsym=$work/out/quenlow-agent-dbgsym_${version}_$(dpkg --print-architecture).deb
[[ -f $dbgsym ]] || fail "no debug-symbols package $(basename "$dbgsym")"
unexpected=$(find "$work/out" -maxdepth 1 -type f ! -name "$(basename "$deb")" \
  ! -name "$(basename "$dbgsym")")
[[ -z $unexpected ]] || fail "cpack wrote more than the two packages: $unexpected"

# --- what an auditor runs --------------------------------------------------------
if command -v lintian >/dev/null; then
  lintian_status=0
  report=$(lintian --no-cfg --fail-on error,warning "$deb" "$dbgsym" 2>&1) || lintian_status=$?
  report=$(grep -v '^running with root privileges' <<<"$report" || true)
  if ((lintian_status != 0)); then
    fail "lintian: $report"
  else
    echo "lintian: no error or warning${report:+ ($(wc -l <<<"$report") other notes)}"
  fi
else
  echo "lintian is not installed: the packages are not checked by it"
fi

# --- control fields ------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quenlow-agent ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', not $version"
if command -v dpkg >/dev/null; then
  [[ $(field Architecture) == $(dpkg --print-architecture) ]] ||
    fail "Architecture is '$(field Architecture)'"
fi
depends=$(field Depends)
echo "depends: $depends"
[[ $depends == *"libc6 (>="* ]] || fail "Depends does not name libc6 with a version: $depends"

# --- files and modes, as the package records them ------------------------
dpkg-deb --contents "$deb" >"$work/contents"
expect_entry() { # mode owner path
  if ! awk -v mode="$1" -v owner="$2" -v path="$3" \
    '$1 == mode && $2 == owner && $NF == path { found = 1 } END { exit !found }' \
    "$work/contents"; then
    fail "package lacks $1 $2 $3"
  fi
}
expect_entry -rwxr-xr-x root/root ./usr/bin/quenlow-agent
expect_entry -rw-r--r-- root/root ./lib/systemd/system/quenlow-agent.service
expect_entry -rw-r--r-- root/root ./usr/share/man/man8/quenlow-agent.8.gz
expect_entry -rw-r--r-- root/root ./etc/default/quenlow-agent
docs=./usr/share/doc/quenlow-agent
for doc in copyright changelog.gz quenlow-agent.spdx.json; do
  expect_entry -rw-r--r-- root/root "$docs/$doc"
done
# With the static libcurl, its lintian override says why it is embedded.
overrides=./usr/share/lintian/overrides/quenlow-agent
if [[ -n $static_curl ]]; then
  expect_entry -rw-r--r-- root/root "$overrides"
fi
unexpected=$(awk '$1 !~ /^d/ { print $NF }' "$work/contents" | grep -v -x \
  -e ./usr/bin/quenlow-agent -e ./lib/systemd/system/quenlow-agent.service \
  -e ./usr/share/man/man8/quenlow-agent.8.gz -e ./etc/default/quenlow-agent \
  -e "$docs/copyright" -e "$docs/changelog.gz" -e "$docs/quenlow-agent.spdx.json" \
  ${static_curl:+-e "$overrides"} || true)
[[ -z $unexpected ]] || fail "unexpected files in the package: $unexpected"
# The state directory is postinst's, owned by no package.
grep -q ' \./var/lib/quenlow-agent/$' "$work/contents" &&
  fail "the package owns the state directory"

# --- maintainer scripts ----------------------------------------------------
dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
  if [[ ! -f $work/control/$script ]]; then
    fail "no $script script"
    continue
  fi
  [[ $(stat -c %a "$work/control/$script") == 755 ]] || fail "$script is not mode 0755"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
# The unit's options file is the operator's: kept on upgrades.
[[ $(cat "$work/control/conffiles" 2>/dev/null) == /etc/default/quenlow-agent ]] ||
  fail "conffiles does not name exactly /etc/default/quenlow-agent"

# --- install into a throw-away root ----------------------------------------
# dpkg --root works without privileges here. The empty root has none of the
# libraries the package depends on, and the maintainer scripts run outside
# it with DPKG_ROOT set (they must not touch the real system then).
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
export PATH="$PATH:/usr/sbin:/sbin"
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless \
    --force-depends "$@" >>"$work/dpkg.log" 2>&1
}
if ! dpkg_root --install "$deb" "$dbgsym"; then
  cat "$work/dpkg.log" >&2
  echo "FAIL: dpkg could not install the package into $root" >&2
  exit 1
fi
installed=$(dpkg-query --admindir="$root/var/lib/dpkg" --show --showformat='${Status}' \
  quenlow-agent)
[[ $installed == "install ok installed" ]] || fail "after installing, the package is '$installed'"
agent=$root/usr/bin/quenlow-agent
[[ $(stat -c %a "$root/var/lib/quenlow-agent") == 700 ]] ||
  fail "state directory mode is not 0700"
cmp -s "$root/lib/systemd/system/quenlow-agent.service" \
  "$source_dir/packaging/quenlow-agent.service" ||
  fail "the packaged unit differs from packaging/quenlow-agent.service"
cmp -s "$root/etc/default/quenlow-agent" "$source_dir/packaging/quenlow-agent.default" ||
  fail "the packaged options file differs from packaging/quenlow-agent.default"
changelog_version=$(zcat "$root/usr/share/doc/quenlow-agent/changelog.gz" |
  sed -n '1s/^quenlow-agent (\([^)]*\)).*/\1/p')
[[ $changelog_version == "$version" ]] ||
  fail "the changelog's latest version is '$changelog_version', not $version"

# The packaged (stripped) program keeps its hardening; the debug symbols
# found by its build ID show how each unit was compiled.
build_id=$(readelf -n "$root/usr/bin/quenlow-agent" | sed -n 's/.*Build ID: //p')
debug_file=$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ $(dpkg-deb --field "$dbgsym" Build-Ids) == "$build_id" ]] ||
  fail "the debug-symbols package is not for the packaged program ($build_id)"
if [[ -f $debug_file ]]; then
  if command -v hardening-check >/dev/null; then
    bash "$source_dir/tests/packaging/hardening_test.sh" elf "$root/usr/bin/quenlow-agent" \
      "$debug_file" >"$work/hardening.log" 2>&1 ||
      fail "the packaged program lost its hardening: $(cat "$work/hardening.log")"
  fi
else
  fail "no debug symbols at ${debug_file#"$root"}"
fi

# The program runs from the package and says what the built one says.
if usage=$("$agent" --help); then
  [[ $usage == "$("$built_agent" --help)" ]] ||
    fail "usage text differs from the built program's"
  [[ $(head -n 1 <<<"$usage") == "Quenlow endpoint agent" ]] ||
    fail "usage text starts with '$usage'"
  [[ $("$agent") == "$usage" ]] ||
    fail "without arguments the program does not print its usage text"
else
  fail "the packaged program failed to print its usage text"
fi
set +e
error=$("$agent" frobnicate 2>&1 >/dev/null)
status=$?
set -e
[[ $status -eq 2 ]] || fail "an unknown command exits with $status, not 2"
[[ $error == "Quenlow agent: unknown command frobnicate; run with help" ]] ||
  fail "an unknown command says '$error'"

needed_packages=()
if command -v readelf >/dev/null; then
  readelf -S "$agent" | grep -q '\.symtab' && fail "the packaged program is not stripped"
  # Every library the program needs comes from a package named in Depends.
  if command -v dpkg >/dev/null; then
    while read -r soname; do
      path=$(ldd "$agent" | awk -v lib="$soname" '$1 == lib && $3 ~ /^\// { print $3 }')
      [[ -n $path ]] || continue
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
        dpkg -S "${path#/usr}" 2>/dev/null || true)
      owner=${owner%%:*}
      [[ -n $owner ]] || continue
      [[ ", $depends" == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
        fail "$soname comes from $owner, which Depends does not name"
      needed_packages+=("$owner")
    done < <(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  fi
fi

# --- bill of materials ---------------------------------------------------------
# Each package the program links from, each package Depends names and the
# header-only libraries compiled in, with this machine's version and the
# source package it was built from.
sbom=$root/usr/share/doc/quenlow-agent/quenlow-agent.spdx.json
expected=("${needed_packages[@]}" nlohmann-json3-dev libasio-dev)
for relation in ${depends//,/ }; do
  [[ $relation =~ ^[a-z0-9][a-z0-9+.-]+$ ]] && expected+=("$relation")
done
for package in "${expected[@]}"; do
  echo "$package $(dpkg-query -W -f='${Version} ${source:Package} ${source:Version}' "$package")"
done | sort -u >"$work/expected-components"
# The static libcurl, by the source package it was built from.
if [[ -n $static_curl ]]; then
  while read -r source source_version; do
    echo "$source $source_version $source $source_version"
  done <"$static_curl/versions.txt" >>"$work/expected-components"
fi
if ! problems=$(python3 - "$sbom" "$version" "$work/expected-components" <<'PYTHON'
import json, sys
doc = json.load(open(sys.argv[1]))
packages = {p["name"]: p for p in doc["packages"]}
agent = packages.get("quenlow-agent", {})
problems = []
if doc.get("spdxVersion") != "SPDX-2.3" or agent.get("versionInfo") != sys.argv[2]:
    problems.append("not an SPDX 2.3 document of quenlow-agent %s" % sys.argv[2])
linked = {r["relatedSpdxElement"] for r in doc["relationships"]
          if r["spdxElementId"] == agent.get("SPDXID")}
for line in open(sys.argv[3]):
    name, version, source, source_version = line.split()
    entry = packages.get(name)
    if entry is None or entry["SPDXID"] not in linked:
        problems.append("%s is not named as a library of the program" % name)
    elif entry["versionInfo"] != version or (
            "source package %s %s" % (source, source_version)) not in entry.get("sourceInfo", ""):
        problems.append("%s: %s, %s" % (name, entry["versionInfo"], entry.get("sourceInfo")))
print("; ".join(problems))
sys.exit(1 if problems else 0)
PYTHON
); then
  fail "bill of materials: $problems"
fi

# --- manual page -------------------------------------------------------------
page=$root/usr/share/man/man8/quenlow-agent.8.gz
[[ $(zcat "$page" | head -n 1) == ".TH QUENLOW-AGENT 8 \"\" \"quenlow-agent $version\""* ]] ||
  fail "the manual page's header does not show version $version: $(zcat "$page" | head -n 1)"
source_text=$(zcat "$page" | sed 's/\\-/-/g')
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS FILES ENVIRONMENT "EXIT STATUS" \
  SIGNALS; do
  grep -q "^\.SH \"\?$section\"\?\$" <<<"$source_text" ||
    fail "manual page lacks the section $section"
done
while read -r option; do
  grep -q -- "$option" <<<"$source_text" || fail "manual page does not mention $option"
done < <(grep -o -- '--[a-z0-9-]*' <<<"$usage" | sort -u)
for command_word in enroll run service status; do
  grep -q "^\.B $command_word\$" <<<"$source_text" ||
    fail "manual page does not describe $command_word"
done
if command -v groff >/dev/null; then
  warnings=$(zcat "$page" | groff -man -ww -z -Tutf8 2>&1 || true)
  [[ -z $warnings ]] || fail "manual page warnings: $warnings"
fi

# --- the unit ------------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/bin/quenlow-agent; verify a copy that points at the
  # unpacked program, with the unpacked manual page on MANPATH, so that both
  # references are checked too. Any message counts as a failure.
  mkdir "$work/unit"
  sed "s#/usr/bin/quenlow-agent#$agent#g" "$root/lib/systemd/system/quenlow-agent.service" \
    >"$work/unit/quenlow-agent.service"
  if ! messages=$(cd "$work" && MANPATH=$root/usr/share/man SYSTEMD_LOG_COLOR=0 \
    systemd-analyze verify "$work/unit/quenlow-agent.service" 2>&1) || [[ -n $messages ]]; then
    fail "systemd-analyze verify: $messages"
  fi
  # The sandbox as systemd rates it (0 is best, 10 worst).
  exposure=$(SYSTEMD_LOG_COLOR=0 systemd-analyze security --offline=true --no-pager \
    "$work/unit/quenlow-agent.service" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security: exposure $exposure"
  awk -v score="${exposure:-99}" 'BEGIN { exit !(score <= 2.5) }' ||
    fail "systemd-analyze security rates the unit's exposure ${exposure:-unknown}, above 2.5"
else
  echo "systemd-analyze is not installed: the unit is not verified"
fi

# --- purging keeps the state ------------------------------------------------
# An enrolled machine whose service was enabled: purging removes the program,
# the unit and the enable link, and leaves the state directory alone.
state=$root/var/lib/quenlow-agent
wants=$root/etc/systemd/system/multi-user.target.wants
echo '{}' >"$state/state-a.json"
mkdir -p "$wants"
ln -s /lib/systemd/system/quenlow-agent.service "$wants/quenlow-agent.service"
if dpkg_root --purge quenlow-agent-dbgsym quenlow-agent; then
  for gone in usr/bin/quenlow-agent lib/systemd/system/quenlow-agent.service \
    usr/share/man/man8/quenlow-agent.8.gz etc/default/quenlow-agent \
    usr/share/doc/quenlow-agent etc/systemd/system/quenlow-agent.service; do
    [[ ! -e $root/$gone && ! -L $root/$gone ]] || fail "purging left /$gone"
  done
  [[ ! -L $wants/quenlow-agent.service ]] || fail "purging left the link of systemctl enable"
  [[ -f $state/state-a.json ]] || fail "purging deleted the state directory"
else
  cat "$work/dpkg.log" >&2
  fail "dpkg could not purge the package"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
