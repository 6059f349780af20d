import { launchBrowser, startKiv } from './browser.mjs';
import fs from 'node:fs';
const dir = '/tmp/ex/m'; fs.rmSync(dir, { recursive: true, force: true }); fs.mkdirSync(dir);
const N = +process.argv[2] || 40;
for (let i = 0; i < N; i++) fs.writeFileSync(`${dir}/f${i}.txt`, `file ${i} first\n`);
const kiv = await startKiv(dir);
const browser = await launchBrowser();
const ctx = await browser.newContext({ viewport: { width: 1000, height: 600 } });
const pages = [];
const times = [];
for (let i = 0; i < N; i++) {
  const page = await ctx.newPage();
  const t0 = Date.now();
  await page.goto(kiv.pageUrl(`${dir}/f${i}.txt`));
  await page.waitForFunction((i) => document.body.innerText.includes(`file ${i} first`), i, { timeout: 60000 });
  times.push(Date.now() - t0);
  pages.push(page);
}
console.log('shown ms', times.join(' '));
await new Promise(r => setTimeout(r, 1500));
const t1 = Date.now();
for (let i = 0; i < N; i++) fs.appendFileSync(`${dir}/f${i}.txt`, `appended ${i}\n`);
const follow = await Promise.all(pages.map((p, i) => p.waitForFunction((i) => document.body.innerText.includes(`appended ${i}`), i, { timeout: 60000 }).then(() => Date.now() - t1, () => 'never')));
console.log('followed ms', follow.join(' '));
await browser.close();
await kiv.stop();
