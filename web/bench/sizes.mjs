// Download sizes of the package: each built file and the JavaScript of
// src/, raw, gzip -9 and brotli (quality 11). Run after make web.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';

const web = new URL('..', import.meta.url).pathname;
const rows = [];
for (const [folder, filter] of [['dist', () => true], ['src', (f) => f.endsWith('.js')]]) {
  for (const f of readdirSync(join(web, folder)).filter(filter).sort()) {
    const b = readFileSync(join(web, folder, f));
    rows.push([`${folder}/${f}`, b.length, gzipSync(b, { level: 9 }).length,
      brotliCompressSync(b, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length]);
  }
}
const src = rows.filter(([n]) => n.startsWith('src/') && !/worker|recorder|inline/.test(n));
const total = (i) => src.reduce((s, r) => s + r[i], 0);
console.log('file\tbytes\tgzip\tbrotli');
for (const r of rows) console.log(r.join('\t'));
console.log(`src core (index, options, errors, worker_client)\t${total(1)}\t${total(2)}\t${total(3)}`);
