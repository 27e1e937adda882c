#!/usr/bin/env bash
# Makes the seed inputs of the media fuzz targets in FOLDER: small streams from ffmpeg's test
# sources and our own writers (fuzz_seed_writer: the element suites' hand-made streams, encoder protocol frames). Each seed
# is a byte picking the buffer size, then the stream (see MediaElementFuzz.cpp).
#   make-media-seeds.sh FOLDER SEED_WRITER
set -euo pipefail
folder="$1"
writer="$2"
mkdir -p "$folder"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
video=(-f lavfi -i "testsrc=size=64x48:rate=25:duration=0.3")
audio=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=0.3")

# seed TARGET NAME SELECTOR FILE: the selector byte, then the file.
seed() {
  mkdir -p "$folder/$1"
  { printf "\\x$(printf %02x "$3")"; cat "$4"; } > "$folder/$1/$2"
}

ff "${video[@]}" "${audio[@]}" -c:v libx264 -preset ultrafast -g 4 -c:a aac -b:a 32k -f mpegts "$work/av.ts"
ff "${video[@]}" -c:v mpeg2video -g 3 -bf 1 -f mpegts "$work/mpeg2.ts"
for target in tsdemux tsparse; do
  seed $target av-whole 15 "$work/av.ts"
  seed $target av-188 7 "$work/av.ts"
  seed $target mpeg2-small 3 "$work/mpeg2.ts"
done

ff "${audio[@]}" -c:a aac -b:a 32k -f adts "$work/a.aac"
seed aactransform_adts frames 15 "$work/a.aac"
seed aactransform_adts small 6 "$work/a.aac"
ff "${audio[@]}" -c:a aac -b:a 32k -f latm "$work/a.latm"
seed aactransform_loas frames 15 "$work/a.latm"
seed aactransform_loas small 6 "$work/a.latm"

# A frame whose payload is empty (found by the fuzzer: it was copied to no memory).
printf '\x0b\x56\xe0\x01\x00\x00\x07\x24\x00' > "$folder/aactransform_loas/empty-payload"

ff "${audio[@]}" -ac 2 -c:a truehd -strict -2 -f truehd "$work/a.thd"
seed mlpparse frames 15 "$work/a.thd"
seed mlpparse small 8 "$work/a.thd"
# A byte per buffer: mlpparse framed all it held again for every byte (seconds for 5 KB).
seed mlpparse bytewise 0 "$work/a.thd"

ff "${video[@]}" -c:v mpeg2video -g 3 -bf 1 -f mpeg2video "$work/v.m2v"
seed mpegtimestampparser ffmpeg 15 "$work/v.m2v"
ff "${video[@]}" -c:v mpeg4 -g 3 -bf 1 -f m4v "$work/v.m4v"
seed mpeg4timestampparser ffmpeg 15 "$work/v.m4v"

# Every container the key-frame readers know, whole files with a few key frames each.
mkdir -p "$folder/key_frame_index"
keys=(-c:v libx264 -preset ultrafast -g 3 -bf 2)
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a aac -b:a 32k "$folder/key_frame_index/cues.mkv"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a aac -b:a 32k -f matroska pipe:1 > "$folder/key_frame_index/no-cues.mkv"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a aac -b:a 32k "$folder/key_frame_index/index-at-end.mp4"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a aac -b:a 32k -movflags +faststart -output_ts_offset 1 \
  "$folder/key_frame_index/late.mov"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a aac -b:a 32k -movflags frag_keyframe+empty_moov \
  "$folder/key_frame_index/fragmented.mp4"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a aac -b:a 32k -flvflags add_keyframe_index \
  "$folder/key_frame_index/indexed.flv"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a mp3 "$folder/key_frame_index/h264.avi"
ff "${video[@]}" "${audio[@]}" "${keys[@]}" -c:a ac3 -mpegts_m2ts_mode 1 "$folder/key_frame_index/b-frames.m2ts"
cp "$work/av.ts" "$folder/key_frame_index/av.ts"
cp "$work/mpeg2.ts" "$folder/key_frame_index/mpeg2.ts"

# Property-list files as libplist reads them, binary and XML, written by Python's plistlib.
mkdir -p "$folder/property_list_file"
/usr/bin/python3 - "$folder/property_list_file" <<'PY'
import datetime, plistlib, sys
value = {
    "iTunesRecentDatabases": ["file://localhost/home/x/Music/iTunes%20Library.xml", 3, "", "y"],
    "iPhotoRecentDatabases": "not an array",
    "n": {"a": [1.5, True, b"\x00\x01", datetime.datetime(2020, 1, 2, 3, 4, 5)], "u": 2**63},
}
for name, form in (("binary", plistlib.FMT_BINARY), ("xml", plistlib.FMT_XML)):
    with open(f"{sys.argv[1]}/{name}", "wb") as out:
        plistlib.dump(value, out, fmt=form)
PY

"$writer" "$folder"
