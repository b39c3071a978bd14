#!/usr/bin/env bash
# Compiles the Linux locales wine derives the test code pages from (en_US: 1252,
# ja_JP: 932) into a private folder, used through LOCPATH: nothing system-wide changes.
#   make_locales.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
for locale in en_US ja_JP; do
  if [ ! -d "$dir/$locale.UTF-8" ]; then
    # localedef warns about harmless details of the source files and exits with 1 for them.
    localedef -i "$locale" -f UTF-8 "$dir/$locale.UTF-8" >/dev/null 2>&1 || true
  fi
  [ -f "$dir/$locale.UTF-8/LC_CTYPE" ] || { echo "make_locales: $locale.UTF-8 not made (is the locales package installed?)" >&2; exit 1; }
done
echo "locales in $dir: $(ls "$dir" | paste -sd' ')"
