// Converts one file off the page's thread. The file is read as a stream into
// a few buffers that are used again and again; each piece is converted and
// written through a synchronous access handle to a private file in the
// browser's own file system (the Origin Private File System); the page then
// downloads that file. A worker of this worker's own (writer.mjs) converts
// and writes, so that the next piece is read meanwhile; where a worker cannot
// start one, this one converts and writes each piece itself. Neither the
// workers nor the page ever hold more than a few pieces, however large the
// file. Where that file system is missing or has too little room, the
// converted pieces are kept as Blobs instead and the download is one Blob
// made of them, which the browser holds.
//
// Given a file the user picked to save into (a FileSystemFileHandle from
// showSaveFilePicker), it writes the converted pieces straight into that
// file instead, which the browser puts in place only once the run is done.
//
// In:  { type: 'convert', file, encode, target }   target: the picked file, or null
//      { type: 'stop' }       ends the run under way with 'stopped'
//      { type: 'release', name }   the download has started: the private copy goes
// Out: { type: 'ready' }                 once, when it can take files
//      { type: 'cannot-start', reason, remedy }   instead, when the converter cannot load
//      { type: 'stars', stars }          each time the console would draw more stars
//      { type: 'done', blob, private }   private: the private file's name, or false
//      { type: 'done', saved }           written into the picked file, now named `saved`
//      { type: 'stopped' }
//      { type: 'failed', message, hint }
const PIECE = 16 << 20;
// Pieces handed to the writer and not yet back: with the one being read, the
// buffers a run uses at most.
const WRITING = 2;
// Bytes at each end of the file read again before "Done": a file changed or
// replaced during the run shows there, when the browser itself does not say.
const SAMPLE = 4096;
const PRIVATE_PREFIX = 'zemrik-result-';

class Stopped extends Error {}
class ReadFailed extends Error {}
class NoPrivateFile extends Error {}
// A write into the file the user picked failed (the disk full, the file
// taken away): the program's "Stream write error".
class WriteFailed extends Error {}

// The reused buffers. A read hands one to the stream and gets it back with
// the bytes, and the sink gives it back once the piece is written; a read
// that fails or is cancelled keeps it, so a new one is made in its place.
const spares = [];

function takeBuffer() {
    return spares.pop() ?? new ArrayBuffer(PIECE);
}

function giveBack(buffer) {
    if (buffer.byteLength === PIECE && spares.length <= WRITING)
        spares.push(buffer);
}

// Reads up to a whole piece: the bytes read (a view of the reused buffer),
// empty at the end of the file.
async function readPiece(reader) {
    let buffer = takeBuffer();
    let filled = 0;
    try {
        while (filled < buffer.byteLength) {
            const { value, done } = await reader.read(new Uint8Array(buffer, filled));
            if (value)
                buffer = value.buffer;
            if (done)
                break;
            filled += value.byteLength;
        }
    } catch (error) {
        throw Object.assign(new ReadFailed(String(error?.message ?? error)), { opened: filled > 0 });
    }
    if (buffer.byteLength === 0)
        throw new ReadFailed('the stream kept the buffer');
    return new Uint8Array(buffer, 0, filled);
}

// A stream's reader over `file` that fills buffers of our own, or, where the
// browser has no such reader for a file, one that copies its chunks in.
function pieceReader(file) {
    const stream = file.stream();
    try {
        return stream.getReader({ mode: 'byob' });
    } catch {
        const chunks = stream.getReader();
        let left = null;
        return {
            async read(view) {
                if (left === null || left.length === 0) {
                    const { value, done } = await chunks.read();
                    if (done)
                        return { value: view.subarray(0, 0), done: true };
                    left = value;
                }
                const count = Math.min(left.length, view.length);
                view.set(left.subarray(0, count));
                left = left.subarray(count);
                return { value: view.subarray(0, count), done: false };
            },
            cancel: (reason) => chunks.cancel(reason),
        };
    }
}

// Where converted pieces go. The private file where the browser has one with
// room for the file, else Blobs.
const storage = globalThis.navigator?.storage;
const locks = globalThis.navigator?.locks;
// Private files not yet removed, by name: each the lock's release.
const privateFiles = new Map();

async function removePrivateFile(name) {
    const release = privateFiles.get(name);
    if (!release)
        return;
    privateFiles.delete(name);
    try {
        await (await storage.getDirectory()).removeEntry(name);
    } catch {
        // Already gone, or the browser still reads it: a later start of the
        // page removes it.
    }
    release();
}

// Holds a lock named `name` until the function returned is called: a private
// file's lock tells another tab of the page that the file is in use.
function holdLock(name) {
    if (!locks)
        return Promise.resolve(() => {});
    return new Promise((granted) => {
        locks.request(name, () => new Promise((release) => granted(release)));
    });
}

// Private files left by a tab that was closed or crashed during a run.
async function removeLeftovers() {
    if (!storage?.getDirectory || !locks)
        return;
    try {
        const root = await storage.getDirectory();
        for await (const name of root.keys()) {
            if (!name.startsWith(PRIVATE_PREFIX))
                continue;
            await locks.request(name, { ifAvailable: true }, async (lock) => {
                if (lock)
                    await root.removeEntry(name).catch(() => {});
            });
        }
    } catch {
        // Nothing to clean, or no private file system.
    }
}

// The writer worker, once it has started; null where there is none, or it
// failed: then pieces are written in line.
let writer = null;
// What the writer says goes to the run under way.
let fromWriter = () => {};
// A writer that has not started by then is given up.
const WRITER_START_MS = 10_000;

function startWriter() {
    if (typeof Worker !== 'function')
        return Promise.resolve();
    return new Promise((resolve) => {
        let starting;
        try {
            starting = new Worker(new URL('./writer.mjs', import.meta.url), { type: 'module' });
        } catch {
            resolve();
            return;
        }
        const givenUp = setTimeout(() => {
            starting.terminate?.();
            resolve();
        }, WRITER_START_MS);
        starting.onmessage = ({ data }) => {
            if (data.type !== 'ready')
                return;
            clearTimeout(givenUp);
            writer = starting;
            writer.onmessage = ({ data: reply }) => fromWriter(reply);
            resolve();
        };
        starting.onerror = (event) => {
            event.preventDefault?.();
            clearTimeout(givenUp);
            // Gone: the run under way hears it as a failed write, later runs
            // write in line.
            if (writer === starting) {
                writer = null;
                fromWriter({ type: 'failed' });
            }
            resolve();
        };
    });
}

// Writes through the writer worker: each piece's buffer goes over (not a
// copy) and comes back once written, so a run uses at most WRITING + 1
// buffers.
async function writerSink(name, fileHandle, size) {
    const theWriter = writer;
    let writing = 0;
    let failed = false;
    let waiting = null; // resolves when the writer next answers
    fromWriter = (reply) => {
        if (reply.buffer) {
            --writing;
            giveBack(reply.buffer);
        }
        if (reply.type === 'failed')
            failed = true;
        const wake = waiting;
        waiting = null;
        wake?.(reply);
    };
    const answer = () => new Promise((resolve) => { waiting = resolve; });
    const settle = async () => {
        while (writing > 0 && !failed)
            await answer();
        // A failed writer answers the pieces still on their way as failed;
        // a writer gone answers no more.
        while (writing > 0 && writer === theWriter)
            await answer();
    };
    const close = async () => {
        await settle();
        if (writer === theWriter) {
            const closed = answer();
            writer.postMessage({ type: 'close' });
            await closed;
        }
    };
    const opened = answer();
    writer.postMessage({ type: 'open', name });
    if ((await opened).type !== 'opened')
        throw new NoPrivateFile();
    return {
        private: name,
        async put(bytes, at, encode) {
            if (failed)
                throw new NoPrivateFile();
            ++writing;
            writer.postMessage({ type: 'write', buffer: bytes.buffer, length: bytes.length, at, encode }, [bytes.buffer]);
            while (writing >= WRITING && !failed)
                await answer();
            if (failed)
                throw new NoPrivateFile();
        },
        async finish() {
            await close();
            if (failed)
                throw new NoPrivateFile();
            // Without a type a browser may add .txt to a name without an ending.
            return (await fileHandle.getFile()).slice(0, size, 'application/octet-stream');
        },
        async discard() {
            await close();
            await removePrivateFile(name);
        },
    };
}
// Writes in line: each piece is converted and written before the next is read.
async function inlineSink(name, fileHandle, size) {
    let handle = await fileHandle.createSyncAccessHandle();
    return {
        private: name,
        async put(bytes, at, encode) {
            convert(bytes, { encode });
            let written;
            try {
                written = handle.write(bytes, { at });
            } catch {
                // Out of room (QuotaExceededError), or the disk full.
                throw new NoPrivateFile();
            }
            if (written !== bytes.length)
                throw new NoPrivateFile();
            giveBack(bytes.buffer);
        },
        async finish() {
            handle.close();
            handle = null;
            // Without a type a browser may add .txt to a name without an ending.
            return (await fileHandle.getFile()).slice(0, size, 'application/octet-stream');
        },
        async discard() {
            handle?.close();
            handle = null;
            await removePrivateFile(name);
        },
    };
}

async function privateSink(size) {
    if (!storage?.getDirectory || typeof FileSystemFileHandle !== 'function'
        || !('createSyncAccessHandle' in FileSystemFileHandle.prototype))
        throw new NoPrivateFile();
    const { quota, usage } = await storage.estimate();
    // Room for the file and a little more: the browser counts its own records.
    if (quota - usage < size + (16 << 20))
        throw new NoPrivateFile();
    const name = `${PRIVATE_PREFIX}${crypto.randomUUID()}`;
    const release = await holdLock(name);
    try {
        const root = await storage.getDirectory();
        const fileHandle = await root.getFileHandle(name, { create: true });
        privateFiles.set(name, release);
        return await (writer ? writerSink : inlineSink)(name, fileHandle, size);
    } catch (error) {
        if (privateFiles.has(name))
            await removePrivateFile(name);
        else
            release();
        throw error instanceof NoPrivateFile ? error : new NoPrivateFile();
    }
}

// Writes into the file the user picked. The browser writes to a copy of its
// own beside it and puts it in place on close(), so a run that fails or is
// stopped leaves the file as it was (abort() drops the copy). A write holds
// on to its bytes until it is done, so a buffer goes back only then; two
// writes at most are under way, and the next piece is read meanwhile.
async function pickedSink(target) {
    const writable = await target.createWritable();
    const writes = [];
    return {
        private: undefined,
        async put(bytes, at, encode) {
            convert(bytes, { encode });
            const write = writable.write(bytes).then(() => giveBack(bytes.buffer), (error) => {
                throw new WriteFailed(String(error?.message ?? error));
            });
            // A write may fail before the run waits for it; the run still
            // hears of it when it does, and no rejection goes unheard.
            write.catch(() => {});
            writes.push(write);
            if (writes.length >= WRITING)
                await writes.shift();
        },
        async finish() {
            await Promise.all(writes.splice(0));
            try {
                await writable.close();
            } catch (error) {
                throw new WriteFailed(String(error?.message ?? error));
            }
            return null;
        },
        async discard() {
            await Promise.allSettled(writes.splice(0));
            await writable.abort().catch(() => {});
            // Chromium makes the picked file, empty, when the user picks a new
            // name: nothing is saved, so none is left.
            try {
                if ((await target.getFile()).size === 0)
                    await target.remove?.();
            } catch {
                // Gone already, or not ours to remove.
            }
        },
    };
}

function blobSink() {
    let parts = [];
    return {
        private: false,
        async put(bytes, at, encode) {
            convert(bytes, { encode });
            // A copy: the buffer is read into again.
            parts.push(new Blob([bytes]));
            giveBack(bytes.buffer);
        },
        async finish() {
            return new Blob(parts, { type: 'application/octet-stream' });
        },
        async discard() {
            parts = [];
        },
    };
}

let stopRequested = false;

// A read may resolve without the worker going back to its event loop (as
// Firefox's do when the bytes are at hand), and a stop waits there as a
// message: each piece lets it in.
// The channel lives for one run (an open one would keep Node's event loop,
// and so the tests, from ever ending).
let turn = null;
function letMessagesIn() {
    turn ??= new MessageChannel();
    return new Promise((resolve) => {
        turn.port1.onmessage = resolve;
        turn.port2.postMessage(null);
    });
}

function closeTurn() {
    turn?.port1.close();
    turn?.port2.close();
    turn = null;
}

// The bytes at [from, from + expected.length) of `file` as it is now equal
// `expected`.
async function unchanged(file, from, expected) {
    const now = new Uint8Array(await file.slice(from, from + expected.length).arrayBuffer());
    return now.length === expected.length && now.every((byte, k) => byte === expected[k]);
}

// One pass over the file into `sink`; `shown` keeps the stars drawn so far, so
// a pass that starts again draws no star twice. A ReadFailed says whether any
// byte had been read: a file that cannot be read at all cannot be opened.
async function convertInto(file, encode, sink, shown) {
    const size = file.size;
    const reader = pieceReader(file);
    let done = 0;
    let head = new Uint8Array(0);
    let tail = new Uint8Array(0);
    const failed = (what) => Object.assign(new ReadFailed(what), { opened: done > 0 });
    try {
        for (;;) {
            let bytes;
            try {
                bytes = await readPiece(reader);
            } catch (error) {
                throw error.opened ? Object.assign(error, { opened: true }) : failed(error.message);
            }
            await letMessagesIn();
            if (stopRequested)
                throw new Stopped();
            if (bytes.length === 0) {
                giveBack(bytes.buffer);
                break;
            }
            if (done + bytes.length > size)
                throw failed('longer than announced');
            if (done === 0)
                head = bytes.slice(0, SAMPLE);
            tail = bytes.slice(-SAMPLE);
            const length = bytes.length;
            await sink.put(bytes, done, encode);
            done += length;
            const due = starsAt(done, size);
            if (due > shown.stars) {
                shown.stars = due;
                postMessage({ type: 'stars', stars: due });
            }
        }
    } catch (error) {
        reader.cancel().catch(() => {});
        throw error;
    }
    // The stream does not always notice a file changed, cut or removed under
    // it; reading its ends again does (an empty file is read here too: a
    // folder or a file gone fails).
    if (done !== size)
        throw Object.assign(new ReadFailed('shorter than announced'), { opened: true });
    let same;
    try {
        same = await unchanged(file, 0, head) && await unchanged(file, size - tail.length, tail);
    } catch (error) {
        throw failed(String(error?.message ?? error));
    }
    if (!same)
        throw failed('changed');
    if (stopRequested)
        throw new Stopped();
    const blob = await sink.finish();
    return blob === null ? { type: 'done', saved: sink.saved } : { type: 'done', blob, private: sink.private };
}

async function convertFile(file, encode, target) {
    const shown = { stars: 0 };
    let sink;
    if (target) {
        try {
            sink = Object.assign(await pickedSink(target), { saved: target.name });
        } catch (error) {
            return { type: 'failed', message: `Cannot create file ${shownName(target.name)}`,
                     hint: `The browser did not let the page write into it: ${String(error?.message ?? error)}` };
        }
        try {
            return await convertInto(file, encode, sink, shown);
        } catch (error) {
            await sink.discard();
            return failure(error, file);
        }
    }
    try {
        sink = await privateSink(file.size);
    } catch {
        sink = blobSink();
    }
    try {
        try {
            return await convertInto(file, encode, sink, shown);
        } catch (error) {
            if (!(error instanceof NoPrivateFile))
                throw error;
            // The private file system ran out of room part way: once more,
            // the other way.
            await sink.discard();
            sink = blobSink();
            return await convertInto(file, encode, sink, shown);
        }
    } catch (error) {
        await sink.discard();
        return failure(error, file);
    }
}

// What the page says of a run that ended without a result.
function failure(error, file) {
    if (error instanceof Stopped)
        return { type: 'stopped' };
    const name = shownName(file.name);
    if (error instanceof ReadFailed && !error.opened)
        return { type: 'failed', message: `Cannot open file ${name}` };
    if (error instanceof ReadFailed)
        return { type: 'failed', message: 'Stream read error',
                 hint: `${name} changed or disappeared while it was being read; nothing was saved.` };
    if (error instanceof WriteFailed)
        return { type: 'failed', message: 'Stream write error',
                 hint: `The browser could not write the result (${error.message}); the file chosen to save into is as it was.` };
    return { type: 'failed', message: String(error?.message ?? error) };
}

onmessage = async ({ data }) => {
    if (data.type === 'stop') {
        stopRequested = true;
        return;
    }
    if (data.type === 'release') {
        await removePrivateFile(data.name);
        return;
    }
    stopRequested = false;
    let outcome;
    try {
        outcome = await convertFile(data.file, data.encode, data.target ?? null);
    } catch (error) {
        outcome = { type: 'failed', message: String(error?.message ?? error) };
    }
    closeTurn();
    postMessage(outcome);
};

// The library and the program's rules (the star count, names as shown),
// loaded here rather than imported, so that a module that cannot load or
// compile is said in plain words, not left as a worker that never answers.
let convert;
let shownName;
let starsAt;

// Why the converter cannot start, in plain words, and what to do.
function startFailure(error) {
    const text = String(error?.message ?? error);
    if (/wasm-unsafe-eval|wasm-eval|Content.Security.Policy|CSP/i.test(text))
        return { reason: 'the server\'s Content-Security-Policy forbids the page to compile its WebAssembly',
                 remedy: 'Whoever runs the server: allow it with \'wasm-unsafe-eval\' in script-src '
                     + '(script-src \'self\' \'wasm-unsafe-eval\'; web/README.md gives the whole policy).' };
    if (/CompileError|LinkError|WebAssembly/i.test(text) || error instanceof WebAssembly.CompileError)
        return { reason: 'this browser could not compile its WebAssembly (zemrik-kernel.wasm)',
                 remedy: 'The file may be damaged, or WebAssembly turned off in this browser: '
                     + 'reload the page; if it says this again, copy the page\'s files anew or try another browser.' };
    if (/Cannot load|fetch|NetworkError/i.test(text))
        return { reason: `its WebAssembly did not load (${text})`,
                 remedy: 'Check that the folder the page is served from holds zemrik-kernel.wasm, then reload.' };
    return { reason: text, remedy: 'Reload the page; if it says this again, try another browser.' };
}

try {
    ({ convert, shownName, starsAt } = await import('./zemrik.mjs'));
} catch (error) {
    postMessage({ type: 'cannot-start', ...startFailure(error) });
}
if (convert) {
    await Promise.all([removeLeftovers(), startWriter()]);
    postMessage({ type: 'ready' });
}
