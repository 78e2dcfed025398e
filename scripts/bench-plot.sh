#!/usr/bin/env bash
# Draws the round-trip benchmark's times as SVG pictures with gnuplot, one per
# build, from the data directory that scripts/bench.sh fills (or that
# round_trip_bench --samples wrote by hand):
#
#   bash scripts/bench-plot.sh DATA OUT [BUILD...]
#
# DATA/BUILD/NN_ROW.plain.txt and NN_ROW.library.txt: the time of every timed
#     exchange of a row, in us, one a line (NN the row's place, ROW its name
#     with '-' for each space). Each BUILD becomes OUT/BUILD.svg: a panel per
#     row with the distribution (CDF) of the library's times against the
#     plain exchange's, p50 and p99 marked (over all rounds together).
# DATA/proxy.dat (optional): lines "build probe direct_MBps proxy_MBps
#     socat_MBps" (a '-' where not measured, '#' comments); a build's lines
#     are drawn as bars in the last panel of its picture.
# DATA/machine.txt (optional): one line saying what machine made the figures,
#     put in each picture's title.
#
# With BUILDs, only theirs are drawn. Prints the path of each picture
# written. Needs gnuplot (gnuplot-nox).
set -euo pipefail

usage() { sed -n '2,21s/^# \{0,1\}//p' "$0"; }
if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then usage; exit 0; fi
[ $# -ge 2 ] || { usage >&2; exit 2; }
data=$1
out=$2
shift 2
only=("$@")
[ -d "$data" ] || { echo "bench-plot.sh: no data directory $data" >&2; exit 2; }
command -v gnuplot >/dev/null || { echo "bench-plot.sh: gnuplot is not installed (scripts/setup-debian.sh installs it)" >&2; exit 1; }
mkdir -p "$out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

machine=
[ -f "$data/machine.txt" ] && machine=$(head -n 1 "$data/machine.txt")

# Text for gnuplot inside double quotes.
quote() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

# Sorts one side's times and writes the curve of its distribution (at most
# 400 points: every rank would make a picture of megabytes) to $2; prints
# "count p50 p99 p0.1 p99.9" (nearest rank).
side_figures() {
  grep -E '^[[:space:]]*[0-9.eE+-]+[[:space:]]*$' "$1" | sort -g | awk -v curve="$2" '
    { t[++n] = $1 }
    function rank(p,  r) { r = int(p * n); if (r < p * n) r++; if (r < 1) r = 1; if (r > n) r = n; return t[r] }
    END {
      if (n == 0) exit 1
      last = 0
      for (j = 0; j <= 400; j++) {
        r = j == 0 ? 1 : int(j * n / 400); if (r < 1) r = 1
        if (r > last) { printf "%.3f %.6f\n", t[r], r / n > curve; last = r }
      }
      printf "%d %.3f %.3f %.3f %.3f\n", n, rank(0.5), rank(0.99), rank(0.001), rank(0.999)
    }'
}

# The tics of a log axis from $1 to $2: 1, 2 and 5 of each decade, or more
# steps of it where that gives fewer than four.
log_tics() {
  awk -v lo="$1" -v hi="$2" '
    function list(steps,  k, d, i, s, v, out, m) {
      m = split(steps, s, " "); out = ""; count = 0
      for (d = 10 ^ int(log(lo) / log(10) - 1); d <= hi; d *= 10)
        for (i = 1; i <= m; i++) { v = s[i] * d; if (v >= lo && v <= hi) { out = out (count++ ? ", " : "") "\"" v "\" " v } }
      return out
    }
    BEGIN {
      t = list("1 2 5")
      if (count < 4) t = list("1 2 3 5")
      if (count < 4) t = list("1 1.5 2 3 4 5 6 8")
      print "(" t ")"
    }'
}

plain_colour='#0072B2'
library_colour='#D55E00'

# One CDF panel: the commands for row stem $2 of build directory $1, or
# nothing when the row has no times.
cdf_panel() {
  local dir=$1 stem=$2 title side file figures n p50 p99 lo hi
  title=$(printf '%s' "${stem#*_}" | tr '-' ' ')
  local plots=() los=() his=() p99s=()
  for side in plain library; do
    file=$dir/$stem.$side.txt
    [ -f "$file" ] || continue
    figures=$(side_figures "$file" "$work/$stem.$side.cdf") || continue
    read -r n p50 p99 lo hi <<<"$figures"
    printf '%s 0.5\n%s 0.99\n' "$p50" "$p99" >"$work/$stem.$side.marks"
    los+=("$lo") his+=("$hi") p99s+=("$p99")
    local colour=$plain_colour
    [ $side = library ] && colour=$library_colour
    # Where the side's p50 and p99 are: a dashed line down to the axis.
    printf 'set arrow from %s, graph 0 to %s, first 0.5 nohead dt 2 lw 1 lc rgb "%s"\n' "$p50" "$p50" "$colour"
    printf 'set arrow from %s, graph 0 to %s, first 0.99 nohead dt 2 lw 1 lc rgb "%s"\n' "$p99" "$p99" "$colour"
    plots+=("\"$(quote "$work/$stem.$side.cdf")\" using 1:2 with lines lw 2 lc rgb \"$colour\" title \"$(printf '%-7s  p50 %7.1f us   p99 %7.1f us   n %d' "$side" "$p50" "$p99" "$n")\"")
    plots+=("\"$(quote "$work/$stem.$side.marks")\" using 1:2 with points pt 7 ps 0.9 lc rgb \"$colour\" notitle")
  done
  [ ${#plots[@]} -gt 0 ] || return 0
  # The time axis: from the fastest side's 0.1th percentile to the slowest
  # side's 99.9th, but no further past the larger p99 than twice the span up
  # to it (one far tail would squeeze both curves into a corner); on a log
  # scale where that spans more than a factor of 2.5.
  local top99
  read -r lo hi top99 <<<"$(printf '%s\n' "${los[@]}" | sort -g | head -n 1) $(printf '%s\n' "${his[@]}" | sort -g | tail -n 1) $(printf '%s\n' "${p99s[@]}" | sort -g | tail -n 1)"
  hi=$(awk -v lo="$lo" -v hi="$hi" -v p99="$top99" 'BEGIN { cap = p99 + 2 * (p99 - lo); print (hi > cap ? cap : hi) }')
  local scale
  scale=$(awk -v lo="$lo" -v hi="$hi" 'BEGIN { print (lo > 0 && hi / lo > 2.5) ? "log" : "linear" }')
  printf 'set title "%s" font ",13"\n' "$(quote "$title")"
  if [ "$scale" = log ]; then
    read -r lo hi <<<"$(awk -v lo="$lo" -v hi="$hi" 'BEGIN { print lo / 1.1, hi * 1.1 }')"
    printf 'set logscale x\nset xtics %s\nset mxtics default\nset xlabel "us per exchange (log scale)"\n' "$(log_tics "$lo" "$hi")"
  else
    read -r lo hi <<<"$(awk -v lo="$lo" -v hi="$hi" 'BEGIN { pad = (hi - lo) * 0.05 + 0.5; print lo - pad, hi + pad }')"
    printf 'unset logscale x\nset xtics autofreq\nset mxtics default\nset xlabel "us per exchange"\n'
  fi
  printf 'set xrange [%s:%s]\n' "$lo" "$hi"
  local IFS=,
  printf 'plot %s\n' "${plots[*]}"
  printf 'unset arrow\n'
}

# The proxy's bars of build $1 from proxy.dat: per probe direct, the proxy
# and socat, MB/s on a log axis, each bar with its figure.
proxy_panel() {
  local build=$1
  [ -f "$data/proxy.dat" ] || return 0
  awk -v build="$build" -v bars="$work/$build.bars" -v labels="$work/$build.labels" -v axes="$work/$build.axes" '
    /^[[:space:]]*(#|$)/ { next }
    $1 == build && NF >= 5 {
      x = probes++ * 4
      tic = tic (probes > 1 ? ", " : "") "\"" $2 "\" " (x + 1)
      for (i = 0; i < 3; i++) {
        v = $(3 + i)
        if (v == "-" || v + 0 <= 0) { missing[x + i] = 1; continue }
        printf "%d %s %d\n", x + i, v, i > bars
        seen[i] = 1
        printf "%d %s \"%s\"\n", x + i, v * 1.12, v > labels
        if (v + 0 > top) top = v + 0
        if (low == "" || v + 0 < low) low = v + 0
      }
    }
    END {
      if (low == "") exit
      # A bar not measured says so, low in its place.
      for (x in missing) printf "%d %s \"not measured\"\n", x, low / 2 > labels
      print "(" tic ")" > axes; print low / 3 > axes; print top * 3 > axes; print probes * 4 - 1.2 > axes
      for (i = 0; i < 3; i++) if (i in seen) printf "%d ", i > axes
      print "" > axes
    }' "$data/proxy.dat"
  [ -s "$work/$build.axes" ] || return 0
  local tic low top right seen i
  { read -r tic; read -r low; read -r top; read -r right; read -r seen; } <"$work/$build.axes"
  # A key entry only for what was measured.
  local names=(direct proxy socat) colours=("#56B4E9" "#E69F00" "#009E73") bars=()
  for i in $seen; do
    bars+=("\"$(quote "$work/$build.bars")\" using 1:(\$3 == $i ? \$2 : 1/0) with boxes lc rgb \"${colours[$i]}\" title \"${names[$i]}\"")
  done
  cat <<EOF
set title "recording proxy: 64 KiB reads, MB/s (higher is better)" font ",13"
unset logscale x
set logscale y
set xrange [-0.8:$right]
set yrange [$low:$top]
set xtics $tic scale 0
unset mxtics
set ytics auto
set mytics default
set xlabel "probe"
set ylabel "MB/s (log scale)"
set boxwidth 0.9
set style fill solid 0.85 noborder
set key inside top right Right noreverse box opaque
EOF
  local IFS=,
  printf 'plot %s, "%s" using 1:2:3 with labels rotate by 90 left font ",9" notitle\n' "${bars[*]}" "$(quote "$work/$build.labels")"
}

written=0
for dir in "$data"/*/; do
  dir=${dir%/}
  build=$(basename "$dir")
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $build "* ]]; then continue; fi
  stems=$(find "$dir" -maxdepth 1 \( -name '*_*.plain.txt' -o -name '*_*.library.txt' \) |
    sed 's|.*/||; s/\.\(plain\|library\)\.txt$//' | sort -u)
  [ -n "$stems" ] || continue
  panels=()
  while IFS= read -r stem; do
    cdf_panel "$dir" "$stem" >"$work/panel-$build-$stem.gp"
    [ -s "$work/panel-$build-$stem.gp" ] && panels+=("$work/panel-$build-$stem.gp")
  done <<<"$stems"
  proxy_panel "$build" >"$work/panel-$build-proxy.gp"
  [ -s "$work/panel-$build-proxy.gp" ] && panels+=("$work/panel-$build-proxy.gp")
  [ ${#panels[@]} -gt 0 ] || continue
  columns=2
  [ ${#panels[@]} -eq 1 ] && columns=1
  rows=$(((${#panels[@]} + columns - 1) / columns))
  height=$((110 + rows * 360))
  heading="probelink round trips: $build build"
  [ -n "$machine" ] && heading="$heading, $machine"
  svg=$out/$build.svg
  {
    cat <<EOF
set terminal svg size 900,$height noenhanced font "sans,11" background rgb "white"
set encoding utf8
set output "$(quote "$svg")"
set datafile missing "-"
set grid xtics ytics mxtics lc rgb "#dddddd" lw 1
set key below left Left reverse font "monospace,9" samplen 2 spacing 1.1
set border 3
set bmargin 6
set tics nomirror
set ylabel "fraction of exchanges"
set yrange [0:1.02]
set ytics 0, 0.25, 1
set multiplot layout $rows,$columns title "$(quote "$heading")\nthe distribution (CDF) of every timed exchange of all rounds: plain (blue) and library (orange)\ndots and dashed lines: p50 and p99; the time axis ends at the 99.9th percentile, or sooner where a far tail would squeeze the rest" font ",12"
EOF
    for panel in "${panels[@]}"; do
      cat "$panel"
      # The proxy panel changes the axes: put them back for the next.
      printf 'unset logscale y\nset yrange [0:1.02]\nset ytics 0, 0.25, 1\nunset mytics\nset ylabel "fraction of exchanges"\nset key below left Left reverse nobox\n'
    done
    echo "unset multiplot"
  } >"$work/$build.gp"
  if ! gnuplot "$work/$build.gp" 2>"$work/$build.err"; then
    cat "$work/$build.err" >&2
    echo "bench-plot.sh: gnuplot failed on $build" >&2
    exit 1
  fi
  echo "$svg"
  written=$((written + 1))
done
[ $written -gt 0 ] || { echo "bench-plot.sh: no times found under $data (DATA/BUILD/NN_ROW.plain.txt)" >&2; exit 1; }
