#!/usr/bin/env bash
# JPEG and YUV conversion figures: our encoder against libjpeg-turbo in the
# same process (float DCT with SIMD off, then its defaults), against cjpeg
# run from here on the same picture, and our 4:2:0 to RGB against libyuv.
# Usage: bench/picture/run.sh [seconds per figure]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
bash scripts/build.sh release >/dev/null
bench=$root/build/release/service/picture_bench
secs=${1:-2}

echo "== JPEG, libjpeg-turbo float DCT, SIMD off (the same arithmetic) =="
JSIMD_FORCENONE=1 "$bench" jpeg-float "$secs"
echo "== JPEG, libjpeg-turbo defaults (integer DCT, SIMD) =="
"$bench" jpeg-default "$secs"

echo "== JPEG, cjpeg -quality 75 -sample 1x1,1x1,1x1 -dct float, a process per picture (RGB in) =="
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 640x480 1920x1080; do
  w=${size%x*}; h=${size#*x}
  "$bench" ppm "$w" "$h" "$tmp/in.ppm"
  n=20
  start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do
    cjpeg -quality 75 -sample 1x1,1x1,1x1 -dct float -outfile "$tmp/out.jpg" "$tmp/in.ppm"
  done
  end=$(date +%s.%N)
  ours=$("$bench" jpeg-float 1 | awk -v s="$size" '$2 == s { print $4 }')
  awk -v n="$n" -v a="$start" -v b="$end" -v o="$ours" -v s="$size" \
    'BEGIN { c = n / (b - a); printf "cjpeg %s %.1f pictures/s  ours %.1f  ratio %.2f\n", s, c, o, o / c }'
done

echo "== 4:2:0 to bottom-up RGB =="
"$bench" yuv "$secs"
