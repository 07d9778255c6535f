// The page in headless Chromium, served from 127.0.0.1: files chosen and
// dropped, both ways, each download held against what the native program
// writes for the same file; files it cannot read; and a 300 MiB file.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, open, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { openPage, startPauseTimer, stopPauseTimer } from './browser.mjs';
import { nativeConversion, program, webPage } from './native.mjs';

const { bannerLine, frameLine, outputName, starsAt } = await import(pathToFileURL(path.join(webPage, 'display.mjs')).href);
const run = promisify(execFile);

let session;
let files;

before(async () => {
    files = await mkdtemp(path.join(tmpdir(), 'zemrik-page-'));
    session = await openPage(webPage);
}, { timeout: 60_000 });

after(async () => {
    await session?.close();
    if (files)
        await rm(files, { recursive: true, force: true });
}, { timeout: 60_000 });

async function choose(direction) {
    await session.page.click(`input[name="direction"][value="${direction ? 'encode' : 'decode'}"]`);
}

async function chooseFile(filePath) {
    const input = await session.page.$('#file');
    await input.uploadFile(filePath);
}

async function dropFile(name, bytes) {
    await session.page.evaluate((name, base64) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const data = new DataTransfer();
        data.items.add(new File([bytes], name));
        document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, name, Buffer.from(bytes).toString('base64'));
}

async function finished() {
    await session.page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: 120_000 });
    return session.page.evaluate(() => ({
        state: document.body.dataset.state,
        banner: document.getElementById('banner').textContent,
        frame: document.getElementById('frame').textContent,
        value: document.getElementById('frame').getAttribute('aria-valuenow'),
        message: document.getElementById('message').textContent,
    }));
}

test('the page carries the banner, a labelled file input, the direction and a progress bar', { timeout: 30_000 }, async () => {
    const { page } = session;
    assert.equal(await page.title(), 'Talvenir ZEMRIK v1.0');
    assert.equal(await page.$eval('h1', (h) => h.textContent), 'Talvenir ZEMRIK v1.0');
    assert.equal(await page.$eval('#file', (input) => input.labels.length), 1);
    assert.deepEqual(await page.$$eval('input[type=radio]', (radios) => radios.map((r) => [r.value, r.checked, r.labels.length])),
                     [['decode', true, 1], ['encode', false, 1]]);
    const bar = await page.$eval('[role=progressbar]', (bar) => [bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax'), bar.getAttribute('aria-label')]);
    assert.deepEqual(bar, ['0', '50', 'Progress']);
});

test('a chosen or dropped file downloads as the native program writes it', { timeout: 180_000 }, async () => {
    const everyByte = Uint8Array.from({ length: 256 }, (_, k) => k);
    // [how, name, encode, bytes]
    const cases = [
        ['choose', 'scene.ff7', false, randomBytes(1500)],
        ['drop', 'Uutai1.fF7', true, randomBytes(2048)],
        ['choose', 'notes.txt', true, Buffer.concat([everyByte, randomBytes(51200 - 256)])],
        ['drop', 'Kapitel 3.bin', false, everyByte],
        ['choose', 'empty.ff7', true, new Uint8Array(0)],
        // Several of the worker's slices, ending part way into one.
        ['drop', 'Kapitel 1.ff7', true, randomBytes((40 << 20) + 4096)],
    ];
    // Loaded once, the page needs no network.
    await session.page.setOfflineMode(true);
    for (const [how, name, encode, bytes] of cases) {
        const label = `${how} ${encode ? 'encode' : 'decode'} ${name}`;
        const native = await nativeConversion(name, bytes, { encode });
        await choose(encode);
        const download = session.nextDownload();
        if (how === 'choose') {
            const saved = path.join(files, name);
            await writeFile(saved, bytes);
            await chooseFile(saved);
        } else {
            await dropFile(name, bytes);
        }
        const shown = await finished();
        assert.equal(shown.state, 'done', `${label}: ${shown.message}`);
        const got = await download;
        assert.equal(got.state, 'completed', label);
        assert.equal(got.name, native.name, label);
        assert.ok((await readFile(got.path)).equals(native.bytes), `${label}: bytes`);
        const stars = starsAt(bytes.length, bytes.length);
        assert.equal(shown.banner, bannerLine(name, native.name), label);
        assert.equal(shown.frame, frameLine(stars), label);
        assert.equal(shown.value, String(stars), label);
        await rm(got.path);
    }
    await session.page.setOfflineMode(false);
    await session.page.screenshot({ path: path.join(process.env.ZEMRIK_WEB_OUT ?? path.dirname(webPage), 'page.png') });
});

test('the page asks nothing of any other site', { timeout: 10_000 }, () => {
    const origin = new URL(session.url).origin;
    const elsewhere = session.requests.filter((url) => !url.startsWith('blob:') && new URL(url).origin !== origin);
    assert.deepEqual(elsewhere, []);
});

test('a file that cannot be read or named gives a message and no download', { timeout: 60_000 }, async () => {
    // A folder is no file to read; ".ff7" encoded leaves no name.
    const folder = path.join(files, 'Folder.ff7');
    await mkdir(folder);
    const nothing = path.join(files, '.ff7');
    await writeFile(nothing, 'x');
    const cases = [
        [folder, false, 'Cannot open file FOLDER.FF7'],
        [nothing, true, 'Cannot create file: .ff7 has no name left without .FF7'],
    ];
    for (const [file, encode, message] of cases) {
        const downloadsBefore = session.finished.length;
        await choose(encode);
        await chooseFile(file);
        const shown = await finished();
        assert.equal(shown.state, 'failed');
        assert.equal(shown.message, message);
        // A download would have begun before the page said it was done.
        await new Promise((resolve) => setTimeout(resolve, 500));
        assert.equal(session.finished.length, downloadsBefore, `${file}: nothing downloaded`);
    }
});

test('300 MiB: the stars reach 50, the page keeps answering, the bytes are the native program\'s', { timeout: 600_000 }, async (t) => {
    const size = 300 << 20;
    const big = path.join(files, 'big.txt');
    const native = `${big}.native`;
    // One random MiB over and over: cheap to make, and still every byte value.
    const pattern = randomBytes(1 << 20);
    const handle = await open(big, 'w');
    for (let at = 0; at < size; at += pattern.length)
        await handle.write(pattern);
    await handle.close();

    const { page } = session;
    // The longest gap between ticks of a 10 ms timer on the page's thread
    // while the file is converted. A page that did the work on its own thread
    // would stop it for seconds, every time; a machine too busy to run the
    // browser can stop it too, now and then, so a second run is allowed.
    const pauses = [];
    try {
        await run(program, ['-q', big, native], { timeout: 60_000 });
        await choose(false);
        for (let attempt = 0; attempt < 2 && !(pauses.at(-1) <= 250); ++attempt) {
            await startPauseTimer(page);
            const download = session.nextDownload();
            await chooseFile(big);
            const shown = await finished();
            const got = await download;
            pauses.push(await stopPauseTimer(page));
            try {
                assert.equal(shown.state, 'done', shown.message);
                assert.equal(shown.frame, frameLine(50));
                assert.equal(shown.value, '50');
                assert.equal(got.state, 'completed');
                assert.equal(got.name, outputName('big.txt', { encode: false }));
                await run('cmp', ['--silent', got.path, native], { timeout: 60_000 });
            } finally {
                await rm(got.path, { force: true });
            }
        }
        t.diagnostic(`longest pauses: ${pauses.map((p) => `${p.toFixed(0)} ms`).join(', ')}`);
        assert.ok(pauses.at(-1) <= 250, `the page paused for ${pauses.map((p) => `${p.toFixed(0)} ms`).join(', then ')}`);
    } finally {
        await rm(big, { force: true });
        await rm(native, { force: true });
    }
});
