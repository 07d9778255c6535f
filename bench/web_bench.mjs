// Figures for the page, not a test: the WebAssembly kernel's speed under Node
// and in each browser (headless Chromium and Firefox), then whole files
// through the page, from choosing the file to the finished download, with
// the longest pause of the page's own thread and the browser's memory (the
// resident size of all its processes) before and at its peak. Each line
// carries the machine's load average when it was measured. Run by
// `make bench-web` (after `npm ci --prefix web`).
//   ZEMRIK_WEB_PAGE  the built page (default build-web/page)
//   ZEMRIK_BROWSERS  browsers (default "chrome,firefox")
//   BENCH_RUNS       runs of each file size (default 3)
//   BENCH_SIZES_MIB  file sizes (default "300,1024")
import { randomBytes } from 'node:crypto';
import { mkdtemp, open, rm } from 'node:fs/promises';
import { loadavg } from 'node:os';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { BROWSERS, browserMemory, openPage, sampleMemory, startPauseTimer, stopPauseTimer } from '../web/test/browser.mjs';

const webPage = process.env.ZEMRIK_WEB_PAGE ?? fileURLToPath(new URL('../build-web/page', import.meta.url));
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

// One file through the page: seconds from choosing it to the finished
// download, the longest gap between ticks of a 10 ms timer meanwhile, and the
// browser's memory at its peak.
async function throughPage(session, file) {
    const { page } = session;
    await startPauseTimer(page);
    const peakOf = sampleMemory(session.browser);
    const download = session.nextDownload();
    const start = performance.now();
    await (await page.$('#file')).uploadFile(file);
    const got = await download;
    const seconds = (performance.now() - start) / 1000;
    await page.waitForFunction(() => document.body.dataset.state === 'done');
    const pause = await stopPauseTimer(page);
    const peak = await peakOf();
    if (got.state !== 'completed')
        throw new Error(`download ${got.state}`);
    await rm(got.path);
    // The page lets its private copy go a few seconds after the download.
    await new Promise((resolve) => setTimeout(resolve, 6000));
    return { seconds, pause, peak };
}

const nodeSpeed = await kernelSpeed(pathToFileURL(webPage + path.sep).href);
console.log(`Node ${process.version}: kernel ${nodeSpeed.kernel.toFixed(0)} MiB/s, convert() ${nodeSpeed.convert.toFixed(0)} MiB/s (${load()})`);

const folder = await mkdtemp(path.join(tmpdir(), 'zemrik-web-bench-'));
const files = new Map();
try {
    for (const sizeMiB of sizesMiB)
        files.set(sizeMiB, await makeFile(folder, sizeMiB));
    for (const browserName of BROWSERS) {
        const session = await openPage(webPage, { browser: browserName });
        try {
            const version = await session.browser.version();
            const browserSpeed = await session.page.evaluate(`(${kernelSpeed})(new URL('./', location.href).href)`);
            console.log(`${version} (page's thread): kernel ${browserSpeed.kernel.toFixed(0)} MiB/s, convert() ${browserSpeed.convert.toFixed(0)} MiB/s (${load()})`);
            for (const sizeMiB of sizesMiB) {
                const idle = await browserMemory(session.browser);
                const before = load();
                const results = [];
                for (let k = 0; k < runs; ++k)
                    results.push(await throughPage(session, files.get(sizeMiB)));
                const speeds = results.map((r) => sizeMiB / r.seconds);
                const seconds = results.map((r) => r.seconds);
                const pauses = results.map((r) => r.pause);
                const peak = Math.max(...results.map((r) => r.peak));
                console.log(`${version}, ${sizeMiB} MiB through the page (decode, ${runs} runs): median ${median(seconds).toFixed(1)} s = ${median(speeds).toFixed(0)} MiB/s`
                            + ` (${range(seconds, 1)} s); longest pause ${median(pauses).toFixed(0)} ms median, ${Math.max(...pauses).toFixed(0)} ms worst;`
                            + ` memory ${(idle / MiB).toFixed(0)} MiB idle, ${(peak / MiB).toFixed(0)} MiB peak (+${((peak - idle) / MiB).toFixed(0)}); ${before} before, ${load()} after`);
            }
        } finally {
            await session.close();
        }
    }
} finally {
    await rm(folder, { recursive: true, force: true });
}
