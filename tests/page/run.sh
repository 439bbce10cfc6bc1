#!/usr/bin/env bash
# The page tests: the embedded page in headless Chromium, driven by playwright-core, against the
# real core behind the test page host. Argument: the CMake build folder.
set -euo pipefail
BUILD=$(cd "${1:?usage: tests/page/run.sh BUILD_DIR}" && pwd)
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

cd "$ROOT"
# One file at a time: each page host holds the program's fixed local port while it runs.
exec node --test --test-concurrency=1 "$HERE"/*.test.mjs
