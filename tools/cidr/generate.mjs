// Writes resources/china_cidrs.txt: mainland China's IPv4 space (country code CN; Hong Kong,
// Macao and Taiwan have their own codes and stay out) as the fewest CIDR blocks that cover
// exactly the listed ranges, sorted, non-overlapping, prefix lengths 10 to 32.
//
// Usage: npm ci && node generate.mjs [output]   (default: ../../resources/china_cidrs.txt)
import { readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const dataset = '@ip-location-db/geo-whois-asn-country';
const csv = require.resolve(`${dataset}/geo-whois-asn-country-ipv4-num.csv`);
const out = process.argv[2] ?? path.join(here, '..', '..', 'resources', 'china_cidrs.txt');

// The list holds prefix lengths 10 to 32 only; a wider block would be written as /10 pieces.
const MIN_PREFIX = 10;

function readRanges(text) {
  const ranges = [];
  for (const line of text.split('\n')) {
    const [start, end, code] = line.trim().split(',');
    if (code !== 'CN') continue;
    const s = Number(start), e = Number(end);
    if (!Number.isInteger(s) || !Number.isInteger(e) || s > e || e > 0xffffffff) {
      throw new Error(`bad row: ${line}`);
    }
    ranges.push([s, e]);
  }
  return ranges;
}

// Joins overlapping and touching ranges.
function merge(ranges) {
  ranges.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged = [];
  for (const [s, e] of ranges) {
    const last = merged[merged.length - 1];
    if (last && s <= last[1] + 1) last[1] = Math.max(last[1], e);
    else merged.push([s, e]);
  }
  return merged;
}

// The fewest aligned blocks covering [s, e] exactly, in address order.
function toBlocks(s, e) {
  const blocks = [];
  while (s <= e) {
    let prefix = 32;
    // Widen while the block stays aligned at s and inside the range.
    while (prefix > MIN_PREFIX) {
      const size = 2 ** (32 - (prefix - 1));
      if (s % size !== 0 || s + size - 1 > e) break;
      prefix--;
    }
    blocks.push([s, prefix]);
    s += 2 ** (32 - prefix);
  }
  return blocks;
}

const dotted = (n) => [24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.');

const ranges = merge(readRanges(readFileSync(csv, 'utf8')));
const lines = ranges.flatMap(([s, e]) => toBlocks(s, e)).map(([a, p]) => `${dotted(a)}/${p}\n`);
writeFileSync(out, lines.join(''));
const version = JSON.parse(readFileSync(require.resolve(`${dataset}/package.json`), 'utf8')).version;
console.log(`${out}: ${lines.length} blocks from ${dataset} ${version}`);
