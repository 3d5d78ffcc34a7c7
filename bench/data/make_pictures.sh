#!/bin/sh
# Makes the two 1920x1080 screen pictures that screenshot_bench reads from files: a page of
# rendered text and a photo-like picture (smooth colour fields with fine grain). Its third, a page
# of small text and thin lines, is drawn in code (testing/small_text_page.cc). Needs ImageMagick's convert
# and the DejaVu fonts (Debian: imagemagick fonts-dejavu-core). The outputs are committed; run
# this again only to change them.
set -eu
cd "$(dirname "$0")"
CONVERT=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/body.txt" <<'TEXT'
Screen pictures are identified by the digest of their pixels. When the driver already knows a digest, the launcher answers with the digest alone and spares the encoding and the transfer of several megabytes; an all-white screen is reported as blank in the same way. Any other picture travels as a PNG file compressed at the fastest level, because the launcher serves one request at a time and every millisecond spent here delays the next request of the test run.

With a time budget, the launcher grabs the screen again every half second until the screen shows a picture the driver knows, or the budget is spent. A page that is still loading, a dialog that fades in or a cursor that blinks all produce a new digest on every grab, and the driver decides what to make of them.

Before each grab the launcher asks whether the browser still runs. A browser that has gone away leaves the bare root window of the X server behind; the launcher recognises that picture by its digest, stops what is left of the browser and reports the picture, so that the driver can tell a crash on start-up from a slow page.

The numbers below come from a display of 1920 by 1080 pixels at 24 bits. Reading the screen costs one request to the server through shared memory, converting the pixels costs one pass over the buffer, and the digest another pass. The encoder works on its own thread while the digest is computed, so a picture that is needed costs about as much as its encoding alone.

  grab        shared memory segment, kept between grabs of the same size
  convert     one pass, 32-bit pixels to packed red, green, blue
  digest      one pass, no copy of the pixel buffer
  encode      zlib level 1, default strategy, default filters

Results of the last run: 41 pages compared, 39 matched a known digest, 2 were attached as pictures (a tooltip that appeared late, and a progress bar that had not finished). The slowest request took 1.7 seconds of a 5 second budget.
TEXT

# Title bar, address field and tab strip of a browser window, then the page body.
$CONVERT -size 1920x1080 xc:white \
  -fill '#dfe3e8' -draw 'rectangle 0,0 1919,84' \
  -fill '#c5cad1' -draw 'rectangle 0,84 1919,86' \
  -fill white -stroke '#aab0b8' -draw 'roundrectangle 150,44 1500,76 8,8' -stroke none \
  -fill '#f4f6f8' -draw 'roundrectangle 12,6 300,38 6,6' \
  -fill '#2d5d9b' -draw 'rectangle 0,87 1919,150' \
  -font DejaVu-Sans -pointsize 15 -fill '#333333' -annotate +28+28 'Screenshot service notes' \
  -fill '#555555' -annotate +170+66 'http://testhost.example:8080/notes/screenshots.html' \
  -font DejaVu-Sans-Bold -pointsize 30 -fill white -annotate +120+131 'How the launcher answers a screenshot request' \
  "$tmp/frame.png"
$CONVERT -size 300x760 xc:'#f2f4f7' -font DejaVu-Sans -pointsize 17 -fill '#2d5d9b' \
  -annotate +24+40 'Contents' -fill '#444444' -pointsize 15 \
  -annotate +24+80 'Digests' -annotate +24+110 'Blank screens' -annotate +24+140 'Time budget' \
  -annotate +24+170 'Browser status' -annotate +24+200 'Root background' \
  -annotate +24+230 'Figures' -annotate +24+260 'Results' "$tmp/side.png"
$CONVERT "$tmp/frame.png" -font DejaVu-Serif -pointsize 19 -fill '#222222' \
  -interline-spacing 6 -annotate +120+215 "$(fold -s -w 118 "$tmp/body.txt")" \
  "$tmp/side.png" -geometry +1560+190 -composite \
  -depth 8 -type TrueColor -define png:color-type=2 -strip text_page.png

# Photo-like: a seeded plasma field, blurred into smooth gradients, with mild grain on top.
$CONVERT -size 480x270 -seed 20261222 plasma:'#3a6ea5'-'#d9a55b' -blur 0x6 \
  -resize 1920x1080! -blur 0x3 \
  -attenuate 0.12 +noise Gaussian \
  -depth 8 -type TrueColor -define png:color-type=2 -strip photo.png
ls -l text_page.png photo.png
