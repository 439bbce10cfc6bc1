#!/usr/bin/env bash
# The page tests: the embedded page in headless Chromium, driven by playwright-core, against the
# real core behind the test page host. Arguments: the CMake build folder, then the test files to
# run (all of them when none is given). Each run takes free ports, so runs may go in parallel.
set -euo pipefail
BUILD=$(cd "${1:?usage: tests/page/run.sh BUILD_DIR [TEST_FILE...]}" && pwd)
shift
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

export ORVEL_PAGE_HOST_BIN="$BUILD/tests/orvel_page_host"
export ORVEL_FAKE_PLATFORM_BIN="$BUILD/tests/fake_platform"
if [[ ! -x "$ORVEL_PAGE_HOST_BIN" ]]; then
  echo "page tests: $ORVEL_PAGE_HOST_BIN is missing (build the orvel_page_host target)" >&2
  exit 1
fi
if [[ ! -x "$ORVEL_FAKE_PLATFORM_BIN" ]]; then
  echo "page tests: $ORVEL_FAKE_PLATFORM_BIN is missing (build the fake_platform target)" >&2
  exit 1
fi
if [[ ! -d "$ROOT/node_modules/playwright-core" ]]; then
  echo "page tests: node_modules is missing (run scripts/setup)" >&2
  exit 1
fi

files=("$@")
((${#files[@]})) || files=("$HERE"/*.test.mjs)
# Screenshots beside ctest's temporary files, one folder per run of one file or of them all.
name=all
((${#files[@]} == 1)) && name=$(basename "${files[0]}" .test.mjs)
export ORVEL_PAGE_SCREENSHOTS="$BUILD/Testing/Temporary/page-$name"
rm -rf "$ORVEL_PAGE_SCREENSHOTS"
mkdir -p "$ORVEL_PAGE_SCREENSHOTS"

cd "$ROOT"
exec node --test --test-concurrency=1 "${files[@]}"
