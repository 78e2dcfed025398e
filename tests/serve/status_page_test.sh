#!/bin/sh
# The status page in headless Chromium, against any running server:
#   status_page_test.sh URL [ADDRESS NAME]
# URL is the page (http://127.0.0.1:PORT/). The page must show the holder
# (ADDRESS and NAME when given, else those that URL's /status gives), at
# least the exchanges that /status counted just before, and a histogram per
# command of /status with a bar per bucket, each bar's height its count's
# share of the command's fullest bucket. Exits 77 (skipped) where Chromium
# is missing. SCREENSHOT=FILE also takes a picture of the page.
url=${1:?usage: status_page_test.sh URL [ADDRESS NAME]}
url=${url%/}
expect_address=$2
expect_name=$3
prefix=
. "$(dirname "$0")/../e2e/common.sh"

browser=$(command -v chromium || command -v chromium-browser)
if [ -z "$browser" ]; then
    echo "chromium is not installed: skipped"
    exit 77
fi

# browse URL ARGS...: the page's DOM after its script ran for 3 s of virtual
# time, in a profile of this run's own.
browse() {
    page=$1
    shift
    "$browser" --headless --no-sandbox --disable-gpu --user-data-dir="$work/profile" \
        --virtual-time-budget=3000 "$@" "$page" 2>>"$work/chromium.log"
}

browse "$url/status" --dump-dom >"$work/status.html"
# Chromium shows the JSON as the text of a <pre>; its keys come sorted.
json=$(sed -n 's/.*<pre[^>]*>\(.*\)<\/pre>.*/\1/p' "$work/status.html")
check "/status answers JSON" test -n "$json"
if [ -z "$expect_address" ]; then
    expect_address=$(printf '%s' "$json" | sed -n 's/.*"holder":{"address":"\([^"]*\)".*/\1/p')
    expect_name=$(printf '%s' "$json" | sed -n 's/.*"holder":{[^}]*"name":"\([^"\\]*\)".*/\1/p')
fi
# The top-level count: "driver" comes before it and holds none, "latency" after.
least_exchanges=$(printf '%s' "$json" | sed -n 's/^.*"driver":{[^}]*},"exchanges":\([0-9]*\).*/\1/p')
commands=$(printf '%s' "$json" | grep -o '"command":' | wc -l)

browse "$url/" --dump-dom >"$work/page.html"
page=$(tr '\n' ' ' <"$work/page.html")

# shown ID: the text of the element with that id.
shown() { printf '%s' "$page" | sed -n "s/.*id=\"$1\"[^>]*>\([^<]*\)<.*/\1/p"; }

check "the page is live" test "$(shown state)" = live
check "a lease is held (the holder in /status)" test -n "$expect_address"
check "the holder's address: '$(shown holder-address)' is '$expect_address'" test "$(shown holder-address)" = "$expect_address"
if [ -n "$expect_name" ]; then
    check "the holder's name: '$(shown holder-name)' is '$expect_name'" test "$(shown holder-name)" = "$expect_name"
fi
check "how long the lease is held" test -n "$(shown holder-for)"
exchanges=$(shown exchanges)
check "the exchanges: '$exchanges', at least $least_exchanges" test "${exchanges:-0}" -ge "${least_exchanges:-1}"

# The bars, one line each: the command's SVG, then height and count per bar.
printf '%s\n' "$page" | sed 's/<svg/\n<svg/g' | while IFS= read -r line; do
    case $line in
    "<svg"*)
        printf '%s\n' "$line" | grep -o '<rect class="bar"[^>]*>' |
            sed 's/.* height="\([0-9]*\)" data-count="\([0-9]*\)".*/\1 \2/' | tr '\n' ' '
        echo
        ;;
    esac
done >"$work/bars"
check "a histogram for each of the $commands commands" test "$(wc -l <"$work/bars")" -eq "$commands"
check "some bar is drawn" grep -q '[1-9][0-9]* [1-9]' "$work/bars"
# Each bar's height: round(count * 100 / the command's largest count).
check "the bars' heights follow the counts (height count: $(head -1 "$work/bars"))" awk '
    { most = 1; for (i = 2; i <= NF; i += 2) if ($i > most) most = $i
      if (NF != 24) exit 1
      for (i = 1; i <= NF; i += 2) if ($i != int($(i + 1) * 100 / most + 0.5)) exit 1 }' "$work/bars"
check "the bucket labels" grep -q '&lt;50µs.*&lt;100µs.*≥100ms' "$work/page.html"

if [ -n "$SCREENSHOT" ]; then
    browse "$url/" --screenshot="$SCREENSHOT" --window-size=1100,800 --hide-scrollbars >/dev/null
    check "the screenshot $SCREENSHOT" test -s "$SCREENSHOT"
fi
summary
