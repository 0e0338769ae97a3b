#!/usr/bin/env bash
# Builds the benchmark's official-client harness into bench/hy2client/bin/hy2client; does nothing when it is up to date.
set -euo pipefail
export PATH="$PATH:/usr/local/go/bin"
here=$(cd "$(dirname "$0")" && pwd)
out="$here/bin/hy2client"
if [ -x "$out" ] && [ -z "$(find "$here" -maxdepth 1 \( -name '*.go' -o -name 'go.mod' -o -name 'go.sum' \) -newer "$out")" ]; then
  exit 0
fi
cd "$here"
go build -trimpath -o "$out.tmp" .
mv "$out.tmp" "$out"
