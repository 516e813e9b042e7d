#!/bin/sh
# The control for the power-loss tests: moves the package as a careless
# installer would, copying each file and deleting its source with nothing
# flushed in between. Its crash images must lose files, or the test is blind.
set -eu
mkdir -p INCLUDE LIB
for f in *; do
    [ -f "$f" ] || continue
    case "$(printf '%s' "$f" | tr 'A-Z' 'a-z')" in
        mandelf.h) ;;
        *.h) cp "$f" INCLUDE/ && rm "$f" ;;
        *.lib) cp "$f" LIB/ && rm "$f" ;;
    esac
done
