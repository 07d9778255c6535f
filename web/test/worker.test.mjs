// The page's worker under Node, on files that misbehave as a browser's may:
// unreadable from the start, failing part way, or shorter than announced.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { nativeConversion, webPage } from './native.mjs';

// The worker's globals, as a browser gives them.
const posted = [];
globalThis.postMessage = (message) => posted.push(message);
globalThis.onmessage = null;
await import(pathToFileURL(path.join(webPage, 'worker.mjs')).href);
const { starsAt } = await import(pathToFileURL(path.join(webPage, 'display.mjs')).href);
assert.deepEqual(posted.splice(0), [{ type: 'ready' }]);

async function run(file, encode = false) {
    await globalThis.onmessage({ data: { file, encode } });
    return posted.splice(0);
}

// A file of `size` bytes whose reads go wrong as `reads` says: the nth read
// gets reads(n, from, to), a promise of an ArrayBuffer.
function strangeFile(name, size, reads) {
    let count = 0;
    return {
        name,
        size,
        slice: (from, to) => ({ arrayBuffer: () => reads(++count, from, to) }),
    };
}

const LIMIT = { timeout: 60_000 };
const MiB = 1 << 20;

test('a file that fails to be read ends with a message, never hangs', LIMIT, async () => {
    const gone = () => Promise.reject(new DOMException('gone', 'NotFoundError'));
    const bytes = (from, to) => Promise.resolve(new ArrayBuffer(to - from));
    // [file, message]
    const cases = [
        [strangeFile('scene.ff7', 40 * MiB, gone), 'Cannot open file SCENE.FF7'],
        [strangeFile('empty.ff7', 0, gone), 'Cannot open file EMPTY.FF7'],
        [strangeFile('scene.ff7', 40 * MiB, (n, from, to) => (n === 1 ? bytes(from, to) : gone())), 'Stream read error'],
        // Shorter than announced: the reads come back empty.
        [strangeFile('scene.ff7', 40 * MiB, (n, from, to) => (n === 1 ? bytes(from, to) : bytes(0, 0))), 'Stream read error'],
    ];
    for (const [file, message] of cases) {
        const messages = await run(file);
        assert.deepEqual(messages.at(-1), { type: 'failed', message }, `${file.name}, ${file.size} bytes`);
        assert.ok(messages.slice(0, -1).every((m) => m.type === 'stars'));
    }
});

test('a file of several slices becomes what the native program writes, the stars rising to the console\'s count', LIMIT, async () => {
    for (const [size, encode] of [[40 * MiB + 1500, false], [33 * MiB, true], [0, true]]) {
        const bytes = randomBytes(size);
        const native = await nativeConversion('file.bin', bytes, { encode });
        const messages = await run(Object.assign(new Blob([bytes]), { name: 'file.bin' }), encode);
        const done = messages.pop();
        assert.equal(done.type, 'done');
        assert.equal(done.blob.type, 'application/octet-stream');
        assert.ok(Buffer.from(await done.blob.arrayBuffer()).equals(native.bytes), `${size} bytes`);
        const stars = messages.map((m) => m.stars);
        assert.ok(stars.every((count, k) => k === 0 || count > stars[k - 1]), 'each message brings more stars');
        assert.equal(stars.at(-1) ?? 0, starsAt(size, size));
    }
});
