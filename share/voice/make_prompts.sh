#!/bin/sh
# make_prompts.sh TABLE OUTDIR: speaks every prompt of TABLE with espeak-ng in
# each theme's language and converts it with sox to the players' raw format
# (signed 16-bit little-endian, mono, 22,050 Hz); makes the plain sounds.
set -eu
table=$1
out=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
raw() { sox "$1" -r 22050 -c 1 -b 16 -e signed-integer -L -t raw "$2"; }

# theme folder, column of the table, espeak-ng voice
speak() {
  theme=$1 col=$2 voice=$3
  dir="$out/share/themes/$theme/sound"
  mkdir -p "$dir"
  grep -v '^#' "$table" | while IFS= read -r line; do
    id=$(printf '%s\n' "$line" | cut -f1)
    text=$(printf '%s\n' "$line" | cut -f"$col")
    [ -n "$id" ] || continue
    espeak-ng -v "$voice" -s 150 -w "$tmp/$theme-$id.wav" -- "$text"
    raw "$tmp/$theme-$id.wav" "$dir/$id.pcm"
  done
}

speak default 2 en &
speak Korea 3 ko &
speak Japan 4 ja &
speak China 5 cmn &
speak Russia 6 ru &
wait

# The program folder's own sound/ holds the default language's set.
mkdir -p "$out/sound" "$out/share/sound"
cp "$out/share/themes/default/sound/"*.pcm "$out/sound/"

# Plain sounds: a touch click, the event chime and the lane-warning alarm.
sox -n -r 22050 -c 1 -b 16 -e signed-integer -L -t raw "$out/share/sound/waterdrop.pcm" \
  synth 0.06 sine 1800-700 fade q 0.003 0.06 0.04 vol 0.6
sox -n -r 22050 -c 1 -b 16 -e signed-integer -L -t raw "$out/share/sound/event.pcm" \
  synth 0.12 sine 988 : synth 0.18 sine 1319 fade q 0.005 0.18 0.06 vol 0.7
sox -n -r 22050 -c 1 -b 16 -e signed-integer -L -t raw "$out/share/sound/ldws.pcm" \
  synth 0.15 square 880 : synth 0.15 square 660 : synth 0.15 square 880 vol 0.4
for f in waterdrop event ldws; do cp "$out/share/sound/$f.pcm" "$out/sound/$f.pcm"; done
