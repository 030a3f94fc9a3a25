#!/usr/bin/env bash
# Builds the Debian package from this build tree, installs it with
# `dpkg --root` into a throw-away root and checks what an operator gets: the
# program runs and prints its usage text, the files have their places and
# modes, the options file is a conffile, the unit passes `systemd-analyze
# verify` and its sandbox rates at most 2.5 (`systemd-analyze security`),
# the manual page renders cleanly and names every option, the dependencies
# were computed, and purging the package leaves the state directory alone.
#
# Usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR BUILT_AGENT PACKAGED_BUILD
# Exit 77 (skipped) without dpkg, or when PACKAGED_BUILD is 0
# (sanitizer builds are not packaged).
set -euo pipefail

cpack=$1 build_dir=$2 source_dir=$3 built_agent=$4 packaged_build=$5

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

# --- control fields ------------------------------------------------------
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == quenlow-agent ]] || fail "Package is '$(field Package)'"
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
expect_entry drwx------ root/root ./var/lib/quenlow-agent/
expect_entry -rw-r--r-- root/root ./etc/default/quenlow-agent
unexpected=$(awk '$1 !~ /^d/ { print $NF }' "$work/contents" | grep -v -x \
  -e ./usr/bin/quenlow-agent -e ./lib/systemd/system/quenlow-agent.service \
  -e ./usr/share/man/man8/quenlow-agent.8.gz -e ./etc/default/quenlow-agent || true)
[[ -z $unexpected ]] || fail "unexpected files in the package: $unexpected"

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
if ! dpkg_root --install "$deb"; then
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
    done < <(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  fi
fi

# --- manual page -------------------------------------------------------------
page=$root/usr/share/man/man8/quenlow-agent.8.gz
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
if dpkg_root --purge quenlow-agent; then
  for gone in usr/bin/quenlow-agent lib/systemd/system/quenlow-agent.service \
    usr/share/man/man8/quenlow-agent.8.gz etc/default/quenlow-agent; do
    [[ ! -e $root/$gone ]] || fail "purging left /$gone"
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
