#!/bin/sh
# Builds a tiny Win32 program against the layer with nothing but its
# pkg-config file, and runs it.
set -eu
build=$1
cxx=$2
extra=${3:-}  # the sanitizer flags when the layer was built with them
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/prog.cpp" <<'PROG'
#include "win32.h"
int main() {
  HANDLE r, w;
  if (!CreatePipe(&r, &w, NULL, 0)) return 1;
  DWORD n;
  if (!WriteFile(w, "ok", 2, &n, NULL) || !CloseHandle(w)) return 2;
  char buf[8];
  if (!ReadFile(r, buf, sizeof buf, &n, NULL) || n != 2) return 3;
  if (ReadFile(r, buf, sizeof buf, &n, NULL) || GetLastError() != ERROR_BROKEN_PIPE) return 4;
  char text[64];
  wsprintfA(text, "pipe %lu\n", (DWORD)n);
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, lstrlenA(text), &n, NULL);
  return 0;
}
PROG
cd "$work"
"$cxx" -std=c++20 $extra prog.cpp $(PKG_CONFIG_PATH="$build" pkg-config --cflags --libs ntlayer) -o prog
out=$(./prog)
[ "$out" = "pipe 0" ] || { echo "unexpected output: $out"; exit 1; }
echo "built and ran against the layer"
