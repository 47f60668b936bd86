#!/usr/bin/env bash
# The bundle's closure: what the check reports on a small bundle made of this system's files, and
# that supplying fills the gaps it reports; and that the build tree's PROGRAMs, which tests and the
# demo run, have no run path entry that makes the loader search the current folder.
#   closure_test.sh BUNDLE_CLOSURE BASELINE [PROGRAM]...
set -euo pipefail
closure=$1 baseline=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
contents=$work/Vantorel.app/Contents
mkdir -p "$contents/MacOS" "$contents/Frameworks"

fail() { echo "FAILED: $*" >&2; exit 1; }
expect_fault() {  # expect_fault TEXT: the check fails and names TEXT
  if "$closure" check "$contents" "$baseline" >"$work/out" 2>&1; then
    fail "the check passed; expected: $1"
  fi
  grep -qF -- "$1" "$work/out" || { cat "$work/out"; fail "the check did not say: $1"; }
}

# A program that finds the bundle's Frameworks by run path and needs libcurl, which is not on the
# baseline and not yet in the bundle.
cp /usr/bin/curl "$contents/MacOS/program"
patchelf --set-rpath '$ORIGIN/../Frameworks' "$contents/MacOS/program"
expect_fault "MacOS/program needs libcurl.so.4: not in the bundle, not on the baseline"

# Supplying copies libcurl and everything it needs beyond the baseline, each finding the others.
"$closure" supply "$contents" "$baseline" >"$work/out"
"$closure" check "$contents" "$baseline" >"$work/out" || { cat "$work/out"; fail "after supply"; }
for library in libcurl.so.4 libssl.so.3 libnghttp2.so.14; do
  [[ -f $contents/Frameworks/$library ]] || fail "$library was not supplied"
  [[ $(patchelf --print-rpath "$contents/Frameworks/$library") == '$ORIGIN' ]] ||
    fail "$library has no run path \$ORIGIN"
done
[[ -f $contents/Resources/licenses/libcurl4.copyright ]] || fail "no licence text for libcurl"

# A library that asks glibc for more than the baseline allows: Debian's own libarchive wants
# arc4random_buf from glibc 2.36.
cp /usr/lib/x86_64-linux-gnu/libarchive.so.13 "$contents/Frameworks/"
expect_fault "Frameworks/libarchive.so.13 needs GLIBC_2.36; the baseline allows up to GLIBC_2.34"
rm "$contents/Frameworks/libarchive.so.13"

# A run path with an empty entry (as a trailing ':' leaves) or a relative one: the loader would
# search the folder the program was started from.
patchelf --set-rpath '$ORIGIN/../Frameworks:' "$contents/MacOS/program"
expect_fault "MacOS/program has the run path entry ''"
patchelf --set-rpath 'lib:$ORIGIN/../Frameworks' "$contents/MacOS/program"
expect_fault "MacOS/program has the run path entry 'lib'"

for program in "$@"; do
  runpath=$(readelf -d "$program" | sed -n 's/.*Library r[a-z]*path: \[\(.*\)\]$/\1/p')
  case ":$runpath:" in
    *::*) fail "$program has an empty run path entry: [$runpath]" ;;
  esac
done
echo "passed"
