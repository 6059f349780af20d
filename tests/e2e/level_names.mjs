// Archives whose member names begin with another member's name and "!/" (the separator of the
// levels in an archive address): a file "readme.md" beside "readme.md!/zz.txt", a file "Hello"
// beside "Hello!/readme.txt", a real "inner.zip" beside a folder "inner.zip!" holding "cc.txt"
// and an "other.txt" of its own, a file "a" beside a member 39 folders "a!" deep; and names with
// "!!" and a trailing "!". Written by zip, bsdtar and 7zz from one tree on disk.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC', 'base64');

export const DEEP = 'a!/'.repeat(39) + 'm39.txt';
// The top-level files of the tree, with their bytes.
export const TOP = {
  'readme.md': '# readme\n',
  'readme.md!/zz.txt': 'zz under readme.md!\n',
  Hello: 'a file named Hello\n',
  'Hello!/readme.txt': 'under Hello!\n',
  'Hello!/dot.png': PNG,
  'inner.zip!/cc.txt': 'cc beside inner.zip\n',
  'inner.zip!/other.txt': 'OUTER\n',
  a: 'just a\n',
  [DEEP]: 'the 39th level\n',
  'two!!/x!.txt': 'doubled\n',
};
// The nested archives of the tree and their members.
export const NESTED = {
  'inner.zip': { 'other.txt': 'INNER\n' },
  'n!.zip': { 'hi!.txt': 'hi from n!.zip\n' },
};
export const ARCHIVES = ['levels.zip', 'levels.tar', 'levels.7z'];

// The exact address of `names` (nested archives, then an entry), as the page asks with it.
export const exactAddr = (names) => names.map((n) => n.replaceAll('!', '!!')).join('!/');

// Writes the three archives into `dir`.
export function makeLevelArchives(dir) {
  const tree = fs.mkdtempSync(path.join(dir, '.tree-'));
  const put = (root, name, data) => {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), data);
  };
  for (const [archive, members] of Object.entries(NESTED)) {
    const src = fs.mkdtempSync(path.join(dir, '.nested-'));
    for (const [name, data] of Object.entries(members)) put(src, name, data);
    execFileSync('zip', ['-q', '-X', path.join(tree, archive), ...Object.keys(members)], { cwd: src });
    fs.rmSync(src, { recursive: true, force: true });
  }
  for (const [name, data] of Object.entries(TOP)) put(tree, name, data);
  const top = fs.readdirSync(tree);
  execFileSync('zip', ['-q', '-X', '-r', path.join(dir, 'levels.zip'), ...top], { cwd: tree });
  execFileSync('bsdtar', ['-cf', path.join(dir, 'levels.tar'), ...top], { cwd: tree });
  execFileSync('7zz', ['a', '-bd', '-bso0', path.join(dir, 'levels.7z'), '--', ...top], { cwd: tree });
  fs.rmSync(tree, { recursive: true, force: true });
}

// What bsdtar gives for the member at `names` (nested archives, then the entry) of `archive`.
export function peer(archive, names) {
  let bytes = execFileSync('bsdtar', ['-xOf', archive, names[0]], { maxBuffer: 1 << 26 });
  for (const name of names.slice(1)) bytes = execFileSync('bsdtar', ['-xOf', '-', name], { input: bytes, maxBuffer: 1 << 26 });
  return bytes;
}
