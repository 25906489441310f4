#!/usr/bin/env node
// Writes the MurmurHash3 x64-128 and Bloom filter test vectors used by the
// service's tests, computed with an independent implementation (the npm
// package murmurhash3js-revisited). Run once; the output is committed:
//
//   npm install --prefix /tmp/mm murmurhash3js-revisited
//   NODE_PATH=/tmp/mm/node_modules node tools/bloom/make_vectors.js \
//       > tests/unit/service/routing/fixtures/murmur3_bloom.json
'use strict';
const mm = require('murmurhash3js-revisited');

const M64 = (1n << 64n) - 1n;

function hash128(bytes) {
  const hex = mm.x64.hash128(bytes, 0);
  return [BigInt('0x' + hex.slice(0, 16)), BigInt('0x' + hex.slice(16, 32))];
}

// The four base hashes: the text, then the text followed by one byte 1.
function baseHashes(text) {
  const b = Buffer.from(text, 'utf8');
  const a = hash128(new Uint8Array(b));
  const c = hash128(new Uint8Array(Buffer.concat([b, Buffer.from([1])])));
  return [a[0], a[1], c[0], c[1]];
}

function location(h, i, m) {
  const ii = BigInt(i);
  const v = (h[i % 2] + ii * h[2 + Math.floor(((i + (i % 2)) % 4) / 2)]) & M64;
  return v % m;
}

function buildFilter(m, k, members) {
  const words = new Array(Number((m + 63n) / 64n)).fill(0n);
  for (const t of members) {
    const h = baseHashes(t);
    for (let i = 0; i < k; i++) {
      const pos = location(h, i, m);
      words[Number(pos / 64n)] |= 1n << (pos % 64n);
    }
  }
  const out = Buffer.alloc(24 + words.length * 8);
  out.writeBigUInt64BE(m, 0);
  out.writeBigUInt64BE(BigInt(k), 8);
  out.writeBigUInt64BE(m, 16);
  words.forEach((w, i) => out.writeBigUInt64BE(w, 24 + i * 8));
  return out;
}

function test(m, k, filter, text) {
  const h = baseHashes(text);
  for (let i = 0; i < k; i++) {
    const pos = location(h, i, m);
    const w = filter.readBigUInt64BE(24 + Number(pos / 64n) * 8);
    if (((w >> (pos % 64n)) & 1n) === 0n) return false;
  }
  return true;
}

// Every tail length and a few block counts, then texts like the names the
// service hashes.
const murmur = [];
const inputs = [];
for (let n = 0; n <= 40; n++) inputs.push(Buffer.from(Array.from({length: n}, (_, i) => (i * 37 + 11) & 0xff)));
for (const t of ['example.org', 'x.y.example.org', 'mail.google.com', 'a', 'org\u0001'])
  inputs.push(Buffer.from(t, 'utf8'));
for (const b of inputs) {
  const [h1, h2] = hash128(new Uint8Array(b));
  murmur.push({input_hex: b.toString('hex'), h1: h1.toString(16).padStart(16, '0'), h2: h2.toString(16).padStart(16, '0')});
}

const m = 2048n, k = 4;
const members = ['example.org', 'google.com', 'corp.example.net', 'slack.com', 'zoom.us'];
const filter = buildFilter(m, k, members);
const probes = members.concat(['example.com', 'x.example.org', 'org', 'com', 'github.com', 'notmember.io']);
const answers = probes.map((t) => ({text: t, member: test(m, k, filter, t)}));

// A filter holding a single label and a three-label suffix: app discovery
// must try "y.example.org" before shorter suffixes and never "org" alone.
const keyMembers = ['org', 'y.example.org'];
const keyFilter = buildFilter(256n, 3, keyMembers);

process.stdout.write(JSON.stringify({
  generator: 'murmurhash3js-revisited x64.hash128, seed 0',
  murmur3_x64_128: murmur,
  bloom: {m: Number(m), k, members, data_base64: filter.toString('base64'), probes: answers},
  bloom_keys: {m: 256, k: 3, members: keyMembers, data_base64: keyFilter.toString('base64'),
               probes: ['org', 'y.example.org', 'example.org', 'other.org'].map((t) => ({text: t, member: test(256n, 3, keyFilter, t)}))},
}, null, 1) + '\n');
