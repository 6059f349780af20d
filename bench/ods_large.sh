#!/usr/bin/env bash
# A 200,000 x 10 ods (content.xml of about 290 MB, cell markup as LibreOffice writes it) loaded by
# kiv against LibreOffice's conversion of the same file to CSV, with kiv's peak memory against the
# size of the sheet store it builds.
# Usage: bench/ods_large.sh [BUILD_DIR] [ROWS]   (needs bench_ods_large; soffice is optional)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rows=${2:-200000}
bench=$build/bench/bench_ods_large
[ -x "$bench" ] || { echo "missing $bench (build with -DKIV_BENCH=ON)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-ods-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$work/big.ods" "$rows" <<'PY'
import sys, zipfile
path, rows = sys.argv[1], int(sys.argv[2])
head = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
        'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
        'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" '
        'office:version="1.3"><office:body><office:spreadsheet><table:table table:name="Sheet1" '
        'table:style-name="ta1"><table:table-column table:style-name="co1" '
        'table:number-columns-repeated="10" table:default-cell-style-name="Default"/>')
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
    # LibreOffice refuses a package without its manifest.
    z.writestr("META-INF/manifest.xml",
               '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest '
               'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">'
               '<manifest:file-entry manifest:full-path="/" manifest:version="1.3" '
               'manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
               '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
               '</manifest:manifest>')
    with z.open("content.xml", "w", force_zip64=True) as f:
        f.write(head.encode())
        for r in range(rows):
            cells = []
            for c in range(10):
                if c % 3 == 2:
                    t = f"text {r} {c} lorem ipsum"
                    cells.append(f'<table:table-cell office:value-type="string" calcext:value-type="string"><text:p>{t}</text:p></table:table-cell>')
                else:
                    v = r * 10 + c
                    cells.append(f'<table:table-cell office:value-type="float" office:value="{v}" calcext:value-type="float"><text:p>{v}</text:p></table:table-cell>')
            f.write(('<table:table-row table:style-name="ro1">' + "".join(cells) + "</table:table-row>").encode())
        f.write(b"</table:table></office:spreadsheet></office:body></office:document-content>")
PY
python3 -c "import zipfile,sys; i=zipfile.ZipFile(sys.argv[1]).getinfo('content.xml'); print(f'content.xml: {i.file_size/1e6:.0f} MB, file {i.compress_size/1e6:.0f} MB')" "$work/big.ods"
out=$("$bench" "$work/big.ods")
echo "$out"
kiv_s=$(echo "$out" | sed -n 's/^load_seconds=//p')
if command -v soffice >/dev/null; then
  # A first conversion makes LibreOffice's profile, which would otherwise be timed too.
  mkdir -p "$work/warm"
  python3 -c "import zipfile,sys; s=zipfile.ZipFile(sys.argv[1]); d=zipfile.ZipFile(sys.argv[2],'w'); [d.writestr(i, s.read(i) if i.filename!='content.xml' else b'') for i in s.infolist()]" "$work/big.ods" "$work/warm/w.ods" 2>/dev/null || true
  soffice --headless -env:UserInstallation=file://$work/lo --convert-to csv --outdir "$work/warm" "$work/warm/w.ods" >/dev/null 2>&1 || true
  t0=$(date +%s.%N)
  soffice --headless -env:UserInstallation=file://$work/lo --convert-to csv --outdir "$work/out" "$work/big.ods" >/dev/null 2>&1 || true
  lo_s=$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { print a - b }')
  if [ -s "$work/out/big.csv" ]; then
    awk -v k="$kiv_s" -v l="$lo_s" 'BEGIN { printf "kiv %.2f s, LibreOffice to CSV %.2f s: %.1fx  (target >= 10x)\n", k, l, l / k }'
  else
    echo "LibreOffice did not convert the file (calc missing?)"
  fi
fi
