// Generated Numbers packages for page tests and benchmarks: one table of any size, written as a
// zip of .iwa streams (protobuf records in Snappy literal blocks) the way numbers do it: a
// document, a sheet, a table placed on it, a shared string list, and tiles of 256 packed rows.
// Cells of column 0 are shared texts ("label k"), column 1 dates, the others the number
// row × 10 + column.
import { makeStoredZip } from "../e2e/zip.mjs";

function varint(v) {
  const out = [];
  while (v >= 0x80) { out.push((v % 0x80) | 0x80); v = Math.floor(v / 0x80); }
  out.push(v);
  return Buffer.from(out);
}
const le = (v, n) => { const b = Buffer.alloc(n); b.writeUIntLE(v, 0, n); return b; };
const cat = (...parts) => Buffer.concat(parts.map(p => Buffer.isBuffer(p) ? p : Buffer.from(p)));
const fv = (n, v) => cat(varint(n * 8), varint(v));
const fb = (n, bytes) => { const b = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes); return cat(varint(n * 8 + 2), varint(b.length), b); };
const ref = (n, id) => fb(n, fv(1, id));

// One record: its header (identifier, one descriptor with the type and payload size), then the payload.
function record(id, type, payload) {
  const header = cat(fv(1, id), fb(2, cat(fv(1, type), fv(3, payload.length))));
  return cat(varint(header.length), header, payload);
}

// A stream as .iwa chunks of at most 65,536 bytes, each one Snappy block of one literal.
function iwa(stream) {
  const out = [];
  for (let at = 0; at < stream.length; at += 65536) {
    const part = stream.subarray(at, at + 65536);
    const n = part.length - 1;
    const lit = n < 60 ? Buffer.from([n << 2]) : cat(Buffer.from([(59 + 2) << 2]), le(n, 2));
    const block = cat(varint(part.length), lit, part);
    out.push(Buffer.from([0]), le(block.length, 3), block);
  }
  return Buffer.concat(out);
}

// A version-5 cell record: number (type 2), text (3, a key of the string list) or date (5).
function cell(type, value) {
  const head = Buffer.alloc(12);
  head[0] = 5; head[1] = type;
  if (type === 3) { head[8] = 8; return cat(head, le(value, 4)); }
  head[8] = type === 5 ? 4 : 2;
  const d = Buffer.alloc(8); d.writeDoubleLE(value);
  return cat(head, d);
}

// A row record with wide (4-byte unit) offsets.
function rowRecord(row, cells) {
  const storage = [], offsets = [];
  let size = 0;
  for (const c of cells) {
    offsets.push(le(size / 4, 2));
    const padded = cat(c, Buffer.alloc((4 - (c.length % 4)) % 4));
    storage.push(padded);
    size += padded.length;
  }
  return cat(fv(1, row), fb(6, Buffer.concat(storage)), fb(7, Buffer.concat(offsets)), fv(8, 1));
}

export function numbersPackage(rows, cols, name = "Table 1") {
  const perTile = 256, labels = 500;
  let list = [];
  for (let k = 0; k < labels; k++) list.push(fb(3, cat(fv(1, k), fb(3, "label " + k))));
  const tiles = [];
  for (let t = 0; t * perTile < rows; t++) tiles.push(fb(1, cat(fv(1, t), ref(2, 1000 + t))));
  const store = cat(fb(4, fv(1, 50)), fb(3, cat(fv(2, perTile), ...tiles)));
  const model = cat(fb(8, name), fv(7, cols), fv(6, rows), fb(4, store));
  const files = {
    "Index/Document.iwa": iwa(cat(record(1, 1, ref(1, 2)), record(2, 2, ref(2, 3)), record(3, 6000, ref(2, 10)),
      record(10, 6001, model), record(50, 6005, Buffer.concat(list)))),
  };
  for (let t = 0; t * perTile < rows; t++) {
    const recs = [];
    for (let r = 0; r < perTile && t * perTile + r < rows; r++) {
      const at = t * perTile + r, cells = [];
      for (let c = 0; c < cols; c++) {
        if (c === 0) cells.push(cell(3, at % labels));
        else if (c === 1) cells.push(cell(5, 7.0e8 + at * 60));
        else cells.push(cell(2, at * 10 + c));
      }
      recs.push(fb(5, rowRecord(r, cells)));
    }
    files["Index/Tables/Tile-" + t + ".iwa"] = iwa(record(1000 + t, 6002, Buffer.concat(recs)));
  }
  return makeStoredZip(files);
}
