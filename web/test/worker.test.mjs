// The page's worker under Node, on files that misbehave as a browser's may
// (unreadable from the start, failing part way, shorter than announced,
// changed under it), with a private file system that works or runs out of
// room, and stopped part way; once writing each piece itself, once through
// its own writer worker (as browsers run it).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { nativeConversion, webPage } from './native.mjs';

// A private file system as the browsers give it to a worker, kept in memory:
// `room` bytes may be written in all before writes fail as a full one's do.
const privateSystem = { files: new Map(), room: Infinity, quota: 2 ** 40 };
class FakeFileHandle {
    constructor(name) {
        this.name = name;
        this.pieces = [];
    }

    async createSyncAccessHandle() {
        return {
            write: (bytes, { at }) => {
                const used = [...privateSystem.files.values()].reduce((sum, file) => sum + file.pieces.reduce((s, p) => s + p.bytes.length, 0), 0);
                if (used + bytes.length > privateSystem.room)
                    throw new DOMException('no room', 'QuotaExceededError');
                this.pieces.push({ at, bytes: bytes.slice() });
                return bytes.length;
            },
            close: () => {},
        };
    }

    async getFile() {
        const ordered = [...this.pieces].sort((a, b) => a.at - b.at);
        return new File(ordered.map((p) => p.bytes), this.name);
    }
}
globalThis.FileSystemFileHandle = FakeFileHandle;
globalThis.navigator = {
    storage: {
        estimate: async () => ({ quota: privateSystem.quota, usage: 0 }),
        getDirectory: async () => ({
            getFileHandle: async (name, { create = false } = {}) => {
                if (create)
                    privateSystem.files.set(name, new FakeFileHandle(name));
                if (!privateSystem.files.has(name))
                    throw new DOMException('gone', 'NotFoundError');
                return privateSystem.files.get(name);
            },
            removeEntry: async (name) => {
                if (!privateSystem.files.delete(name))
                    throw new DOMException('gone', 'NotFoundError');
            },
            keys: async function* keys() { yield* privateSystem.files.keys(); },
        }),
    },
};

// The worker's globals, as a browser gives them.
const posted = [];
globalThis.postMessage = (message) => posted.push(message);
globalThis.onmessage = null;
const pageModule = (name) => pathToFileURL(path.join(webPage, name)).href;
const { serveWrites } = await import(pageModule('writer.mjs'));

// The writer worker, run in this thread behind a pair of ports, its answers
// a little late (as a busy writer's are) so that the reader runs ahead as
// far as it may. `away` counts the buffers handed over and not yet back.
const writer = { away: 0, most: 0, sent: 0, ports: [], kill: null };
class FakeWorker {
    constructor(url, options) {
        assert.match(String(url), /\/writer\.mjs$/);
        assert.equal(options.type, 'module');
        const { port1, port2 } = new MessageChannel();
        writer.ports.push(port1, port2);
        const post = port1.postMessage.bind(port1);
        port1.postMessage = (message, transfer) => {
            writer.sent += 1;
            if (message.type === 'write')
                writer.most = Math.max(writer.most, ++writer.away);
            post(message, transfer);
        };
        port1.addEventListener('message', ({ data }) => {
            if (data.buffer)
                --writer.away;
        });
        let dead = false;
        serveWrites({
            set onmessage(handler) { port2.onmessage = (event) => dead || handler(event); },
            postMessage: (message, transfer) => setTimeout(() => dead || port2.postMessage(message, transfer), 5),
        });
        // Ends it as a crash would: it answers no more, the worker hears an error.
        writer.kill = () => {
            dead = true;
            port1.onerror({ preventDefault() {} });
        };
        return port1;
    }
}
after(() => writer.ports.forEach((port) => port.close()));

// The worker as a browser starts it, with a writer worker or without one.
async function startWorker(withWriter) {
    globalThis.Worker = withWriter ? FakeWorker : undefined;
    await import(`${pageModule('worker.mjs')}?${withWriter ? 'writer' : 'inline'}`);
    assert.deepEqual(posted.splice(0), [{ type: 'ready' }]);
}

async function run(file, encode = false) {
    await globalThis.onmessage({ data: { type: 'convert', file, encode } });
    return posted.splice(0);
}

const MiB = 1 << 20;
const LIMIT = { timeout: 120_000 };

// A file of `size` bytes (`bytes`, or zeros) whose stream goes wrong as
// `fail(n)` says for its nth chunk (a rejected read or an early end), and
// whose bytes read again later are `later(from, to)`.
function strangeFile(name, size, { fail = () => null, later, bytes = new Uint8Array(size) } = {}) {
    return {
        name,
        size,
        stream() {
            let n = 0;
            let at = 0;
            return new ReadableStream({
                type: 'bytes',
                pull(controller) {
                    const what = fail(++n);
                    if (what === 'error' || at >= bytes.length && what !== null)
                        return controller.error(new DOMException('gone', 'NotFoundError'));
                    if (what === 'end' || at >= bytes.length) {
                        controller.close();
                        // A byte stream ends a reader's pending read so.
                        return controller.byobRequest?.respond(0);
                    }
                    // A copy: the stream takes it over.
                    const chunk = Uint8Array.prototype.slice.call(bytes, at, Math.min(at + MiB, bytes.length));
                    at += chunk.length;
                    controller.enqueue(chunk);
                },
            });
        },
        slice: (from, to) => ({ arrayBuffer: async () => (later ? later(from, to) : bytes.slice(from, to).buffer) }),
    };
}

for (const withWriter of [false, true]) {
describe(withWriter ? 'through its writer worker' : 'writing in line', () => {
    before(() => startWorker(withWriter));
    // Every buffer handed to the writer came back, and no more were away at
    // once than the worker's bound.
    const buffersBack = (label) => {
        assert.equal(writer.away, 0, `${label}: buffers back`);
        assert.ok(writer.most <= 2, `${label}: ${writer.most} buffers away at once`);
    };

    test('a file that fails to be read or changes under the worker ends with a message, never hangs', LIMIT, async () => {
        const gone = () => Promise.reject(new DOMException('gone', 'NotFoundError'));
        const data = new Uint8Array(randomBytes(36 * MiB));
        const changedTail = (from, to) => { const copy = data.slice(from, to); copy[copy.length - 1] ^= 1; return copy.buffer; };
        const readError = { type: 'failed', message: 'Stream read error', hint: 'SCENE.FF7 changed or disappeared while it was being read; nothing was saved.' };
        // [file, outcome]
        const cases = [
            [strangeFile('scene.ff7', 36 * MiB, { fail: () => 'error', later: gone }), { type: 'failed', message: 'Cannot open file SCENE.FF7' }],
            // An empty file that is a folder, or gone, is found out when read again.
            [strangeFile('empty.ff7', 0, { later: gone }), { type: 'failed', message: 'Cannot open file EMPTY.FF7' }],
            [strangeFile('scene.ff7', 36 * MiB, { fail: (n) => (n > 2 ? 'error' : null), bytes: data }), readError],
            // Shorter than announced: the stream ends early (zeros, so its ends
            // read again look the same).
            [strangeFile('scene.ff7', 36 * MiB, { fail: (n) => (n > 5 ? 'end' : null) }), readError],
            // Read whole, then found removed, or with other bytes at its end.
            [strangeFile('scene.ff7', 36 * MiB, { bytes: data, later: gone }), readError],
            [strangeFile('scene.ff7', 36 * MiB, { bytes: data, later: changedTail }), readError],
        ];
        for (const [file, outcome] of cases) {
            const messages = await run(file);
            assert.deepEqual(messages.at(-1), outcome, `${file.name}, ${file.size} bytes`);
            assert.ok(messages.slice(0, -1).every((m) => m.type === 'stars'));
            assert.equal(privateSystem.files.size, 0, 'no private file left');
            // A failed read took the reused buffer with it: the next run works all the same.
            const after = await run(new File([data.subarray(0, 5 * MiB)], 'next.bin'));
            assert.equal(after.at(-1).type, 'done', `after ${file.name}: ${after.at(-1).message}`);
            await globalThis.onmessage({ data: { type: 'release', name: after.at(-1).private } });
            buffersBack(file.name);
        }
    });

    test('a file of several pieces becomes what the native program writes, through the private file or without one', LIMIT, async () => {
        // [size, encode, room in the private file system: all, none, or part]
        const cases = [
            [36 * MiB + 1500, false, Infinity],
            [32 * MiB, true, Infinity],
            [0, true, Infinity],
            [36 * MiB + 7, true, 0],
            // Runs out of room part way: the run starts again without it.
            [36 * MiB + 7, false, 20 * MiB],
        ];
        for (const [size, encode, room] of cases) {
            const label = `${size} bytes, room ${room}`;
            privateSystem.room = room;
            writer.most = 0;
            const bytes = randomBytes(size);
            const native = await nativeConversion('file.bin', bytes, { encode });
            const messages = await run(new File([bytes], 'file.bin'), encode);
            const done = messages.pop();
            assert.equal(done.type, 'done', `${label}: ${done.message}`);
            assert.equal(done.blob.type, 'application/octet-stream', label);
            assert.ok(Buffer.from(await done.blob.arrayBuffer()).equals(native.bytes), label);
            // One message per change of the star count, each with more stars.
            const stars = messages.map((m) => m.stars);
            assert.ok(stars.every((count, k) => k === 0 || count > stars[k - 1]), `${label}: each message brings more stars`);
            assert.equal(stars.at(-1) ?? 0, native.stars, `${label}: the program's stars`);
            assert.deepEqual([...privateSystem.files.keys()], room === Infinity ? [done.private] : [], label);
            await globalThis.onmessage({ data: { type: 'release', name: done.private } });
            assert.equal(privateSystem.files.size, 0, `${label}: released`);
            buffersBack(label);
            // The next pieces are read while the writer writes.
            if (withWriter && room !== 0 && size > 32 * MiB)
                assert.equal(writer.most, 2, label);
        }
        privateSystem.room = Infinity;
    });

    test('a stop ends the run with "stopped", whatever way it writes', LIMIT, async () => {
        for (const room of [Infinity, 0]) {
            privateSystem.room = room;
            const running = globalThis.onmessage({ data: { type: 'convert', file: new File([randomBytes(64 * MiB)], 'big.bin'), encode: false } });
            await globalThis.onmessage({ data: { type: 'stop' } });
            await running;
            const messages = posted.splice(0);
            assert.deepEqual(messages.at(-1), { type: 'stopped' });
            // Stopped at once, not at the end of the file.
            assert.ok(!messages.some((m) => m.stars === 50), `room ${room}: stopped at the first piece`);
            assert.ok(messages.slice(0, -1).every((m) => m.type === 'stars'));
            assert.equal(privateSystem.files.size, 0);
            buffersBack(`room ${room}`);
        }
        privateSystem.room = Infinity;
    });

    test('a picked file receives the result straight, and is left as it was when the run fails, is stopped or cannot be written', LIMIT, async () => {
        // A file the user picked, as the browser gives it: writes go to a
        // copy that close() puts in place and abort() drops; a write holds
        // its bytes until it is done. `failAt` makes the nth write fail, at
        // once if `failsAtOnce` (while the one before is still under way).
        const pickedFile = (name, { failAt = Infinity, failsAtOnce = false, was = new Uint8Array(0) } = {}) => {
            const target = { name, content: was, removed: false, writesAtOnce: 0 };
            return Object.assign(target, {
                async createWritable() {
                    const copy = [];
                    let writes = 0;
                    let under = 0;
                    return {
                        write: async (bytes) => {
                            target.writesAtOnce = Math.max(target.writesAtOnce, ++under);
                            const kept = bytes;
                            const fails = ++writes >= failAt;
                            if (!(fails && failsAtOnce))
                                await new Promise((resolve) => setTimeout(resolve, 5));
                            --under;
                            if (fails)
                                throw new DOMException('disk full', 'QuotaExceededError');
                            // Read only now: a buffer given back early would show here.
                            copy.push(kept.slice());
                        },
                        close: async () => { target.content = Buffer.concat(copy); },
                        abort: async () => { copy.length = 0; },
                    };
                },
                async getFile() { return new File([target.content], name); },
                async remove() { target.removed = true; },
            });
        };
        const bytes = randomBytes(36 * MiB + 99);
        const native = await nativeConversion('scene.ff7', bytes, { encode: true });
        const target = pickedFile('scene');
        let messages = await globalThis.onmessage({ data: { type: 'convert', file: new File([bytes], 'scene.ff7'), encode: true, target } })
            .then(() => posted.splice(0));
        assert.deepEqual(messages.at(-1), { type: 'done', saved: 'scene' });
        assert.ok(Buffer.from(target.content).equals(native.bytes));
        assert.ok(target.writesAtOnce <= 2, `${target.writesAtOnce} writes at once`);
        assert.equal(privateSystem.files.size, 0, 'no private copy: no second write');
        // [what, target, file, outcome]
        const earlier = new Uint8Array([1, 2, 3]);
        const cases = [
            ['changed', pickedFile('a'), strangeFile('scene.ff7', 36 * MiB, { fail: (n) => (n > 2 ? 'error' : null) }),
             { type: 'failed', message: 'Stream read error', hint: 'SCENE.FF7 changed or disappeared while it was being read; nothing was saved.' }],
            ['disk full', pickedFile('b', { failAt: 2, was: earlier }), new File([bytes], 'scene.ff7'),
             { type: 'failed', message: 'Stream write error',
               hint: 'The browser could not write the result (disk full); the file chosen to save into is as it was.' }],
            // Failed before anything waits for it: still the run's failure,
            // never a rejection left unheard.
            ['disk full at once', pickedFile('d', { failAt: 2, failsAtOnce: true }), new File([bytes], 'scene.ff7'),
             { type: 'failed', message: 'Stream write error',
               hint: 'The browser could not write the result (disk full); the file chosen to save into is as it was.' }],
        ];
        for (const [what, picked, file, outcome] of cases) {
            messages = await globalThis.onmessage({ data: { type: 'convert', file, encode: false, target: picked } }).then(() => posted.splice(0));
            assert.deepEqual(messages.at(-1), outcome, what);
            // A new, empty file is removed; one that held bytes keeps them.
            assert.equal(picked.removed, picked.content.length === 0, what);
            assert.deepEqual([...picked.content], picked === cases[1][1] ? [...earlier] : [], what);
        }
        const stopped = pickedFile('c');
        const running = globalThis.onmessage({ data: { type: 'convert', file: new File([randomBytes(64 * MiB)], 'big.bin'), encode: false, target: stopped } });
        await globalThis.onmessage({ data: { type: 'stop' } });
        await running;
        assert.deepEqual(posted.splice(0).at(-1), { type: 'stopped' });
        assert.equal(stopped.removed, true);
    });

    // Last: the worker carries on without its writer afterwards.
    if (withWriter) test('a writer that crashes part way: the run ends right all the same, and later runs write in line', LIMIT, async () => {
        const bytes = randomBytes(40 * MiB);
        const native = await nativeConversion('file.bin', bytes, { encode: false });
        const running = run(new File([bytes], 'file.bin'));
        while (!posted.some((m) => m.type === 'stars'))
            await new Promise((resolve) => setTimeout(resolve, 1));
        writer.kill();
        const sent = writer.sent;
        for (const outcome of [() => running, () => run(new File([bytes], 'file.bin'))]) {
            const done = (await outcome()).at(-1);
            assert.equal(done.type, 'done', done.message);
            assert.ok(Buffer.from(await done.blob.arrayBuffer()).equals(native.bytes));
            await globalThis.onmessage({ data: { type: 'release', name: done.private } });
            assert.equal(privateSystem.files.size, 0);
        }
        // The second run wrote in line: nothing more went to the writer.
        assert.equal(writer.sent, sent);
    });
});
}
