// Figures for the page, not a test: the WebAssembly kernel's speed under Node
// and in each browser (headless Chromium and Firefox), then whole files
// through the page, timed from choosing the file to "Done" and to the file
// complete on disk (the finished download; in Chromium also a file picked in
// "Save as", written in place), with the longest pause of the page's own
// thread and the browser's memory (the resident size of all its processes)
// before and at its peak; and the native program on the same file. Each line
// carries the machine's load average when it was measured. Run by
// `make bench-web` (after `npm ci --prefix web`).
//
// Chromium's DevTools protocol cannot accept a "Save as" window, so the
// bench stands in for it with a file of the page's private file system,
// which the browser writes as it writes a picked one (createWritable: a copy
// beside the file, put in place on close) in its profile on the same disk.
//   ZEMRIK_WEB_PAGE  the built page (default build-web/page)
//   ZEMRIK_BROWSERS  browsers (default "chrome,firefox")
//   BENCH_RUNS       runs of each file size (default 3)
//   BENCH_SIZES_MIB  file sizes (default "300,1024")
//   ZEMRIK_PROGRAM   the native program (default build/zemrik), timed too
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, open, rm } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { BROWSERS, browserMemory, openPage, sampleMemory, startPauseTimer, stopPauseTimer } from '../web/test/browser.mjs';

const webPage = process.env.ZEMRIK_WEB_PAGE ?? fileURLToPath(new URL('../build-web/page', import.meta.url));
const program = process.env.ZEMRIK_PROGRAM ?? fileURLToPath(new URL('../build/zemrik', import.meta.url));
const runs = Number(process.env.BENCH_RUNS ?? 3);
const sizesMiB = (process.env.BENCH_SIZES_MIB ?? '300,1024').split(',').map(Number);
const MiB = 1 << 20;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const load = () => `load ${loadavg()[0].toFixed(1)}`;
const range = (values, digits = 0) => `${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)}`;

// Runs in Node and, as its source, in the page: MiB/s of the kernel on its
// own 1 MiB buffer, and of convert() on a 64 MiB array (copies in and out
// included). The best of several rounds, each at least half a second.
async function kernelSpeed(pageRoot) {
    const { convert } = await import(`${pageRoot}zemrik.mjs`);
    const { default: load } = await import(`${pageRoot}zemrik-kernel.mjs`);
    const bytes = typeof process === 'object' && process.versions?.node
        ? await (await import('node:fs/promises')).readFile(new URL('zemrik-kernel.wasm', pageRoot))
        : new Uint8Array(await (await fetch(`${pageRoot}zemrik-kernel.wasm`)).arrayBuffer());
    const kernel = await load({ wasmBinary: bytes });
    const staging = kernel._zemrik_staging_size();
    const big = new Uint8Array(64 << 20);
    for (let k = 0; k < big.length; ++k)
        big[k] = (k * 2654435761) >>> 24;
    const best = (work, bytesPerCall) => {
        let fastest = 0;
        for (let round = 0; round < 5; ++round) {
            let calls = 0;
            const start = performance.now();
            let elapsed;
            do {
                work();
                ++calls;
                elapsed = performance.now() - start;
            } while (elapsed < 500);
            fastest = Math.max(fastest, (calls * bytesPerCall) / (1 << 20) / (elapsed / 1000));
        }
        return fastest;
    };
    return {
        kernel: best(() => kernel._zemrik_convert_staging(staging, 1), staging),
        convert: best(() => convert(big, { encode: true }), big.length),
    };
}

async function makeFile(folder, sizeMiB) {
    const file = path.join(folder, `bench-${sizeMiB}.txt`);
    const pattern = randomBytes(MiB);
    const handle = await open(file, 'w');
    for (let k = 0; k < sizeMiB; ++k)
        await handle.write(pattern);
    await handle.close();
    return file;
}

// One file through the page, the result as a download (way 'download') or
// written into a picked file (way 'picked'): seconds from choosing it to
// "Done" and to the file complete on disk, the longest gap between ticks of a
// 10 ms timer meanwhile, and the browser's memory at its peak.
async function throughPage(session, file, way) {
    const { page } = session;
    await page.evaluate((way) => {
        const set = document.getElementById('destination');
        if (!set.hidden)
            document.querySelector(`input[name="destination"][value="${way === 'picked' ? 'file' : 'download'}"]`).checked = true;
        window.doneAt = null;
        new MutationObserver((changes, observer) => {
            if (document.body.dataset.state !== 'working') {
                window.doneAt = performance.now();
                observer.disconnect();
            }
        }).observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
    }, way);
    await startPauseTimer(page);
    const peakOf = sampleMemory(session.browser);
    const download = way === 'download' ? session.nextDownload() : null;
    const start = performance.now();
    const startedAt = await page.evaluate(() => performance.now());
    await (await page.$('#file')).uploadFile(file);
    // The file chosen with a click: the "Save as" window opens at once.
    let got;
    if (download) {
        got = await download;
    } else {
        // Not the state itself: it still says "done" from the run before
        // until this run starts.
        await page.waitForFunction(() => window.doneAt !== null, { timeout: 600_000, polling: 20 });
    }
    const seconds = (performance.now() - start) / 1000;
    await page.waitForFunction(() => document.body.dataset.state === 'done', { timeout: 600_000, polling: 100 });
    const done = (await page.evaluate(() => window.doneAt) - startedAt) / 1000;
    const pause = await stopPauseTimer(page);
    const peak = await peakOf();
    if (got) {
        if (got.state !== 'completed')
            throw new Error(`download ${got.state}`);
        await rm(got.path);
        // The page lets its private copy go a few seconds after the download.
        await new Promise((resolve) => setTimeout(resolve, 6000));
    } else {
        await page.evaluate(async () => {
            const root = await navigator.storage.getDirectory();
            for await (const name of root.keys())
                await root.removeEntry(name);
        });
    }
    return { seconds, done, pause, peak };
}

// The "Save as" window, stood in for by a file of the page's private file
// system (see above).
async function standInPicker(page) {
    await page.evaluate(() => {
        window.showSaveFilePicker = async (options) =>
            (await navigator.storage.getDirectory()).getFileHandle(options.suggestedName, { create: true });
    });
}

async function nativeSeconds(file) {
    const out = `${file}.native`;
    const start = performance.now();
    await promisify(execFile)(program, ['-q', file, out]);
    const seconds = (performance.now() - start) / 1000;
    await rm(out);
    return seconds;
}

const nodeSpeed = await kernelSpeed(pathToFileURL(webPage + path.sep).href);
console.log(`Node ${process.version}: kernel ${nodeSpeed.kernel.toFixed(0)} MiB/s, convert() ${nodeSpeed.convert.toFixed(0)} MiB/s (${load()})`);

const folder = await mkdtemp(path.join(tmpdir(), 'zemrik-web-bench-'));
const files = new Map();
try {
    for (const sizeMiB of sizesMiB) {
        files.set(sizeMiB, await makeFile(folder, sizeMiB));
        const native = [];
        for (let k = 0; k < runs; ++k)
            native.push(await nativeSeconds(files.get(sizeMiB)).catch(() => NaN));
        console.log(`native program, ${sizeMiB} MiB (zemrik -q IN OUT, ${runs} runs): median ${median(native).toFixed(2)} s (${range(native, 2)} s); ${load()}`);
    }
    for (const browserName of BROWSERS) {
        const session = await openPage(webPage, { browser: browserName });
        try {
            const version = await session.browser.version();
            const browserSpeed = await session.page.evaluate(`(${kernelSpeed})(new URL('./', location.href).href)`);
            console.log(`${version} (page's thread): kernel ${browserSpeed.kernel.toFixed(0)} MiB/s, convert() ${browserSpeed.convert.toFixed(0)} MiB/s (${load()})`);
            const ways = browserName === 'chrome' ? ['picked', 'download'] : ['download'];
            if (ways.includes('picked'))
                await standInPicker(session.page);
            for (const sizeMiB of sizesMiB) {
                for (const way of ways) {
                    const idle = await browserMemory(session.browser);
                    const before = load();
                    const results = [];
                    for (let k = 0; k < runs; ++k)
                        results.push(await throughPage(session, files.get(sizeMiB), way));
                    const seconds = results.map((r) => r.seconds);
                    const done = results.map((r) => r.done);
                    const pauses = results.map((r) => r.pause);
                    const peak = Math.max(...results.map((r) => r.peak));
                    console.log(`${version}, ${sizeMiB} MiB, ${way === 'picked' ? 'Save as (written in place)' : 'download'} (decode, ${runs} runs):`
                                + ` on disk ${median(seconds).toFixed(2)} s median (${range(seconds, 2)} s) = ${(sizeMiB / median(seconds)).toFixed(0)} MiB/s;`
                                + ` "Done" ${median(done).toFixed(2)} s (${range(done, 2)} s); longest pause ${median(pauses).toFixed(0)} ms median, ${Math.max(...pauses).toFixed(0)} ms worst;`
                                + ` memory ${(idle / MiB).toFixed(0)} MiB idle, ${(peak / MiB).toFixed(0)} MiB peak (+${((peak - idle) / MiB).toFixed(0)}); ${before} before, ${load()} after`);
                }
            }
        } finally {
            await session.close();
        }
    }
} finally {
    await rm(folder, { recursive: true, force: true });
}
