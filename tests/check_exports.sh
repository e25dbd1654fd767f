#!/bin/sh
# Fails when the shared library exports any symbol of ours beyond its public interface:
# the C functions, the Eul_ functions, VortanHelper, VortanClient, VortanServerDiscovery and
# the constructor of the frame record. Instances of standard-library templates that an
# unoptimised build leaves out of line are the standard library's, not ours.
set -eu
library=$1
unexpected=$(nm -D --defined-only "$library" | awk '$2 ~ /[TtWwDdBbRrVvu]/ {print $3}' \
  | c++filt \
  | grep -v -E '^(Vortan_|Eul_)' \
  | grep -v -E '^(VortanHelper::|VortanClient::|VortanServerDiscovery::|sFrameOfMocapData::sFrameOfMocapData\(\))' \
  | grep -v -E '^(typeinfo|vtable|typeinfo name) for (VortanClient|VortanServerDiscovery)' \
  | grep -v -E '^_(init|fini|edata|end|_bss_start)$' \
  | grep -v -E '^(void |bool |char |int |unsigned |long )?(std::|__gnu_cxx::)' || true)
if [ -n "$unexpected" ]; then
  echo "unexpected exported symbols:"
  echo "$unexpected"
  exit 1
fi
count=$(nm -D --defined-only "$library" | wc -l)
echo "exported symbols: $count, all public"
