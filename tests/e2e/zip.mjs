// A minimal zip writer for packages generated inside tests: deflated entries by default, stored
// ones with { store: true }. Entries are strings or Buffers.
import zlib from 'node:zlib';

export function makeZip(files, { store = false } = {}) {
  const locals = [], dirs = [];
  let offset = 0;
  for (const [name, content] of Object.entries(files)) {
    const data = Buffer.from(content);
    const packed = store ? data : zlib.deflateRawSync(data);
    const method = store ? 0 : 8;
    const nameBuf = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc, 14); local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22); local.writeUInt16LE(nameBuf.length, 26);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0); dir.writeUInt16LE(20, 4); dir.writeUInt16LE(20, 6);
    dir.writeUInt16LE(method, 10); dir.writeUInt32LE(crc, 16); dir.writeUInt32LE(packed.length, 20);
    dir.writeUInt32LE(data.length, 24); dir.writeUInt16LE(nameBuf.length, 28);
    dir.writeUInt32LE(offset, 42);
    locals.push(local, nameBuf, packed);
    dirs.push(dir, nameBuf);
    offset += 30 + nameBuf.length + packed.length;
  }
  const cd = Buffer.concat(dirs);
  const end = Buffer.alloc(22);
  const n = Object.keys(files).length;
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(n, 8); end.writeUInt16LE(n, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

export const makeStoredZip = (files) => makeZip(files, { store: true });

// A zip without a comment made `size` bytes long by one, so that writing it over another zip of
// that size keeps the file's size.
export function padZip(zip, size) {
  const pad = size - zip.length;
  if (pad < 0 || pad > 0xffff || zip.readUInt32LE(zip.length - 22) !== 0x06054b50 || zip.readUInt16LE(zip.length - 2) !== 0)
    throw new Error(`padZip: cannot make ${zip.length} bytes ${size}`);
  const out = Buffer.concat([zip, Buffer.alloc(pad, 0x20)]);
  out.writeUInt16LE(pad, zip.length - 2);
  return out;
}

// CRC-32 of zip and PNG: zlib's own where node has it (Node.js 20.15 and 22.2), a table otherwise.
const nativeCrc32 = zlib.crc32;
let crcTable;
export function crc32(buf) {
  if (nativeCrc32) return nativeCrc32(buf);
  crcTable ??= Uint32Array.from({ length: 256 }, (_, n) => {
    for (let k = 0; k < 8; k++) n = n & 1 ? 0xedb88320 ^ (n >>> 1) : n >>> 1;
    return n;
  });
  let crc = 0xffffffff;
  for (const byte of buf) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}
