// The page in headless Chromium and Firefox, served from 127.0.0.1: files
// chosen and dropped, both ways, each download held against what the native
// program writes for the same file; files it cannot read, or that change
// under it; Stop, and a file given during a run; the page by keyboard, at
// phone width and in the dark scheme, with axe-core over every state; opened
// as a file; a 300 MiB file and the browser's memory on a large one.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFile, cp, mkdir, mkdtemp, open, readFile, rename, rm, truncate, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

import { BROWSERS, browserMemory, consoleOf, openPage, privateFiles, sampleMemory, serve, settled, startPauseTimer, stopPauseTimer } from './browser.mjs';
import { nativeConversion, nativeTitle, program, webPage } from './native.mjs';

const { downloadName } = await import(pathToFileURL(path.join(webPage, 'downloads.mjs')).href);
const { frameLine, outputName } = await import(pathToFileURL(path.join(webPage, 'zemrik.mjs')).href);
const run = promisify(execFile);
const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const MiB = 1 << 20;
// How long the page keeps a result after handing it over, and a margin.
const RELEASED_WITHIN_MS = 15_000;

let files;

before(async () => {
    files = await mkdtemp(path.join(tmpdir(), 'zemrik-page-'));
});

after(async () => {
    if (files)
        await rm(files, { recursive: true, force: true });
});

async function writeBig(file, size) {
    // One random MiB over and over: cheap to make, and still every byte value.
    const pattern = randomBytes(MiB);
    const handle = await open(file, 'w');
    for (let at = 0; at < size; at += pattern.length)
        await handle.write(pattern, 0, Math.min(pattern.length, size - at));
    await handle.close();
}

const until = (condition, what, timeout = RELEASED_WITHIN_MS) => new Promise((resolve, reject) => {
    const started = Date.now();
    const check = async () => {
        if (await condition())
            return resolve();
        if (Date.now() - started > timeout)
            return reject(new Error(`${typeof what === 'function' ? what() : what}: not within ${timeout} ms`));
        setTimeout(check, 100);
    };
    check();
});

for (const browserName of BROWSERS) {
    describe(`the page in ${browserName}`, { timeout: 900_000 }, () => {
        let session;

        before(async () => {
            session = await openPage(webPage, { browser: browserName });
        }, { timeout: 120_000 });

        after(async () => {
            await session?.close();
        }, { timeout: 60_000 });

        async function choose(encode) {
            await session.page.click(`input[name="direction"][value="${encode ? 'encode' : 'decode'}"]`);
        }

        // Where the result goes: 'download', or 'file' (a file picked in
        // the browser's "Save as" window, where it has one: Chromium).
        let destination = 'download';
        async function saveWay(page = session.page) {
            if (await page.$eval('#destination', (set) => !set.hidden))
                await page.$eval(`input[name="destination"][value="${destination}"]`, (radio) => { radio.checked = true; });
        }

        // Called just before a file is given: from then on, only a run's end
        // set after that counts as finished, not the end the run before left
        // showing until this one sets its first state.
        async function awaitNextEnd() {
            await session.page.evaluate(() => {
                window.endsSince = 0;
                if (window.endsSeen)
                    return;
                window.endsSeen = new MutationObserver(() => {
                    if (['done', 'failed', 'stopped'].includes(document.body.dataset.state))
                        window.endsSince++;
                });
                window.endsSeen.observe(document.body, { attributes: true, attributeFilter: ['data-state'] });
            });
        }

        async function chooseFile(filePath) {
            await saveWay();
            await awaitNextEnd();
            await (await session.page.$('#file')).uploadFile(filePath);
        }

        async function dropFile(name, bytes) {
            await saveWay();
            await awaitNextEnd();
            await session.page.evaluate((name, base64) => {
                const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
                const data = new DataTransfer();
                data.items.add(new File([bytes], name));
                document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
            }, name, Buffer.from(bytes).toString('base64'));
        }

        async function finished() {
            await session.page.waitForFunction(() => (window.endsSince ?? 1) > 0
                && ['done', 'failed', 'stopped'].includes(document.body.dataset.state), { timeout: 300_000, polling: 100 });
            return shown();
        }

        function shown() {
            return session.page.evaluate(() => ({
                state: document.body.dataset.state,
                banner: document.getElementById('banner').textContent,
                frame: document.getElementById('frame').textContent,
                value: document.getElementById('frame').getAttribute('aria-valuenow'),
                valueText: document.getElementById('frame').getAttribute('aria-valuetext'),
                message: document.getElementById('message').textContent,
                hint: document.getElementById('hint').textContent,
                // What a screen reader announces: the one live region's text.
                announced: [...document.querySelectorAll('[role=status], [role=alert], [aria-live]')]
                    .map((region) => region.textContent.replace(/\s+/g, ' ').trim()),
                focus: document.activeElement?.id || document.activeElement?.tagName,
            }));
        }

        // The whole of what the page says is in its one live region.
        function assertAnnounced(seen, label) {
            assert.deepEqual(seen.announced, [`${seen.message} ${seen.hint}`.trim()], `${label}: the live region`);
        }

        // axe-core's violations on the page as it stands, by rule and element.
        async function accessibilityFaults(state, page = session.page) {
            if (!(await page.evaluate(() => typeof window.axe === 'object')))
                await page.evaluate(axeSource);
            const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
                .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
            assert.deepEqual(violations, [], `axe-core, ${state}`);
        }

        // The worker's private copies are all gone within moments.
        async function noPrivateFiles() {
            let left = [];
            await until(async () => (left = await privateFiles(session.page)).length === 0, () => `private files left: ${left.join(', ')}`);
        }

        async function noDownloadSince(before) {
            // A download would have begun within moments of the page's end.
            await new Promise((resolve) => setTimeout(resolve, 1000));
            assert.equal(session.finished.length, before, 'nothing downloaded');
        }

        test('the page carries the banner, labelled controls, a progress bar and its icon, and passes axe-core light and dark', { timeout: 60_000 }, async () => {
            const { page } = session;
            const title = await nativeTitle();
            assert.equal(await page.title(), title);
            assert.equal(await page.$eval('h1', (h) => h.textContent), title);
            assert.equal(await page.$eval('#file', (input) => input.labels.length), 1);
            assert.deepEqual(await page.$$eval('input[name=direction]', (radios) => radios.map((r) => [r.value, r.checked, r.labels.length])),
                             [['decode', true, 1], ['encode', false, 1]]);
            // Where the result goes: offered where the browser has a "Save
            // as" window for pages (Chromium), the picked file first.
            assert.deepEqual(await page.$$eval('input[name=destination]', (radios) => radios.map((r) => [r.value, r.labels.length])),
                             [['file', 1], ['download', 1]]);
            assert.equal(await page.$eval('#destination', (set) => set.hidden), browserName !== 'chrome');
            const bar = await page.$eval('[role=progressbar]', (bar) => [bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax'), bar.getAttribute('aria-label')]);
            assert.deepEqual(bar, ['0', '50', 'Progress']);
            assert.deepEqual(await page.$eval('#stop', (stop) => stop.hidden), true);
            // The icon is the page's own: no request of the page failed.
            assert.deepEqual(session.failures, []);
            // Chromium switches between the schemes here; Firefox runs every
            // test in the dark one (see openPage), so axe-core sees every
            // state in both.
            const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
            const BACKGROUNDS = { dark: 'rgb(18, 18, 18)', light: 'rgb(255, 255, 255)' };
            if (browserName === 'firefox') {
                assert.equal(await background(), BACKGROUNDS.dark);
                await accessibilityFaults('ready, dark');
                return;
            }
            for (const scheme of ['dark', 'light']) {
                await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
                assert.equal(await background(), BACKGROUNDS[scheme], scheme);
                await accessibilityFaults(`ready, ${scheme}`);
            }
        });

        test('a chosen or dropped file downloads as the native program writes it', { timeout: 300_000 }, async () => {
            const everyByte = Uint8Array.from({ length: 256 }, (_, k) => k);
            // [how, name, encode, bytes]
            const cases = [
                ['choose', 'scene.ff7', false, randomBytes(1500)],
                ['drop', 'Uutai1.fF7', true, randomBytes(2048)],
                ['choose', 'notes.txt', true, Buffer.concat([everyByte, randomBytes(51200 - 256)])],
                ['drop', 'Kapitel 3.bin', false, everyByte],
                ['choose', 'empty.ff7', true, new Uint8Array(0)],
                ['choose', 'été 150k', false, randomBytes(150_000)],
                // Several of the worker's pieces, ending part way into one.
                ['drop', 'Kapitel 1.ff7', true, randomBytes(34 * MiB + 4096 + 77)],
                ['choose', 'große datei.ff7', false, randomBytes(40 * MiB + 1500)],
            ];
            // Loaded once, the page needs no network.
            await session.page.setOfflineMode(true).catch(() => {});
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
                const seen = await finished();
                assert.equal(seen.state, 'done', `${label}: ${seen.message}`);
                const got = await download;
                assert.equal(got.state, 'completed', label);
                assert.equal(got.name, native.name, label);
                assert.ok((await readFile(got.path)).equals(native.bytes), `${label}: bytes`);
                assert.equal(seen.banner, native.banner, label);
                assert.equal(seen.frame, frameLine(native.stars), label);
                assert.equal(seen.value, String(native.stars), label);
                assert.equal(seen.valueText, 'done', label);
                assert.equal(seen.message, `Done: downloaded as ${native.name}`);
                assert.match(seen.hint, /adds a number/, label);
                assertAnnounced(seen, label);
                await rm(got.path);
            }
            await session.page.setOfflineMode(false).catch(() => {});
            await accessibilityFaults('done');
            await session.page.screenshot({ path: path.join(process.env.ZEMRIK_WEB_OUT ?? path.dirname(webPage), `page-${browserName}.png`) });
        });

        test('the page asks nothing of any other site', { timeout: 10_000 }, () => {
            const origin = new URL(session.url).origin;
            const elsewhere = session.requests.filter((url) => !url.startsWith('blob:') && !url.startsWith('data:') && new URL(url).origin !== origin);
            assert.deepEqual(elsewhere, []);
        });

        test('a private copy left by a page closed during a run is removed when the page starts again', { timeout: 60_000 }, async () => {
            const { page } = session;
            await page.evaluate(async () => {
                const root = await navigator.storage.getDirectory();
                await root.getFileHandle('zemrik-result-left-behind', { create: true });
                await root.getFileHandle('someone else', { create: true });
            });
            await page.reload({ waitUntil: 'load' });
            await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 60_000, polling: 100 });
            assert.deepEqual(await privateFiles(page), ['someone else']);
            await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('someone else'));
        });

        test('a file that cannot be read or named gives a message and no download', { timeout: 60_000 }, async () => {
            // A folder is no file to read; ".ff7" encoded leaves no name.
            const folder = path.join(files, 'Folder.ff7');
            await mkdir(folder, { recursive: true });
            const nothing = path.join(files, '.ff7');
            await writeFile(nothing, 'x');
            const cases = [
                // Firefox's automation refuses to put a folder in a file input.
                ...(browserName === 'firefox' ? [] : [[folder, false, 'Cannot open file FOLDER.FF7']]),
                [nothing, true, 'Cannot create file: .ff7 has no name left without .FF7'],
            ];
            for (const [file, encode, message] of cases) {
                const before = session.finished.length;
                await choose(encode);
                await chooseFile(file);
                const seen = await finished();
                assert.equal(seen.state, 'failed', file);
                assert.equal(seen.message, message);
                assertAnnounced(seen, file);
                await noDownloadSince(before);
            }
            await accessibilityFaults('failed');
        });

        test('a name too long for a file system is refused before converting, with the program\'s own message', { timeout: 60_000 }, async () => {
            // 248 letters and .txt: decoded, 256 bytes, one more than ext4 and
            // the browsers take. The program refuses it; so does the page.
            const name = `${'a'.repeat(248)}.txt`;
            const saved = path.join(files, name);
            await writeFile(saved, randomBytes(5000));
            const refused = await run(program, ['-q', name], { cwd: files }).then(() => null, (error) => error);
            assert.ok(refused, 'the program fails');
            const programMessage = refused.stdout.split('\n')[1].replace(/\.\r?$/, '');
            assert.equal(programMessage, `Cannot create file ${'A'.repeat(248)}.TXT.FF7`);
            await choose(false);
            const before = session.finished.length;
            await chooseFile(saved);
            const seen = await finished();
            assert.equal(seen.state, 'failed');
            assert.equal(seen.message, programMessage);
            assert.match(seen.hint, /^That name is 256 bytes long; file systems take 255 at most\. .*Nothing was converted\.$/);
            assert.equal(seen.value, '0', 'no star: nothing converted');
            assertAnnounced(seen, 'too long');
            await noDownloadSince(before);
            await rm(saved);
            // 255 bytes the program takes, but no browser saves a download
            // under it as it is (Chromium cancels it, Firefox cuts it): as a
            // download, refused too.
            const browsersRefuse = path.join(files, `${'b'.repeat(247)}.txt`);
            await writeFile(browsersRefuse, randomBytes(5000));
            await chooseFile(browsersRefuse);
            const refusedDownload = await finished();
            assert.equal(refusedDownload.state, 'failed');
            assert.equal(refusedDownload.message, `Cannot create file ${'B'.repeat(247)}.TXT.FF7`);
            assert.match(refusedDownload.hint, /^That name is 255 bytes long; browsers save a download under 244 at most/);
            await noDownloadSince(before);
            await rm(browsersRefuse);
            // 244 bytes go through in both, under the whole name.
            const shorter = path.join(files, `${'c'.repeat(236)}.txt`);
            await writeFile(shorter, randomBytes(5000));
            const download = session.nextDownload();
            await chooseFile(shorter);
            assert.equal((await finished()).state, 'done');
            const got = await download;
            assert.equal(got.state, 'completed');
            assert.equal(got.name, `${'c'.repeat(236)}.txt.FF7`);
            await rm(got.path);
            await rm(shorter);
        });

        test('a name the browser changes is said as the browser saves it', { timeout: 60_000 }, async () => {
            await choose(false);
            // [name given, what the browsers make of its output name]
            for (const name of ['.hidden', 'what: now?', 'a*b|c"d<e>.txt']) {
                const download = session.nextDownload();
                await dropFile(name, randomBytes(3000));
                const seen = await finished();
                const got = await download;
                assert.equal(seen.state, 'done', name);
                assert.equal(got.name, downloadName(outputName(name)), `${name}: the name the browser gave`);
                assert.notEqual(got.name, outputName(name));
                assert.equal(seen.message, `Done: downloaded as ${got.name}`, name);
                assert.match(seen.hint, new RegExp(`^Browsers do not take the name ${outputName(name).replace(/[|*?.]/g, '\\$&')} as it is\\.`), name);
                assertAnnounced(seen, name);
                await rm(got.path);
            }
        });

        test('a file removed, replaced or cut during the run ends in "Stream read error", a hint and no download', { timeout: 300_000 }, async () => {
            const size = 256 * MiB;
            const original = path.join(files, 'original.bin');
            await writeBig(original, size);
            const victim = path.join(files, 'victim.ff7');
            // [what happens, how]
            const cases = [
                ['removed', () => rm(victim)],
                ['replaced', async () => { await writeFile(`${victim}.new`, 'new'); await rename(`${victim}.new`, victim); }],
                ['cut short', () => truncate(victim, 10 * MiB)],
            ];
            try {
                for (const [what, change] of cases) {
                    await copyFile(original, victim);
                    const before = session.finished.length;
                    await chooseFile(victim);
                    // Changed once this run has drawn its first star, long before
                    // the end (the run before left its own state and frame up
                    // until this one starts).
                    await session.page.waitForFunction(() => document.body.dataset.state === 'working'
                        && document.getElementById('frame').getAttribute('aria-valuenow') !== '0', { timeout: 60_000, polling: 5 });
                    await change();
                    const seen = await finished();
                    assert.equal(seen.state, 'failed', `${what}: ${seen.message}`);
                    assert.equal(seen.message, 'Stream read error', what);
                    assert.match(seen.hint, /VICTIM\.FF7 changed or disappeared/, what);
                    // Heard whole, that nothing was saved too.
                    assertAnnounced(seen, what);
                    assert.match(seen.announced[0], /^Stream read error VICTIM\.FF7 changed or disappeared while it was being read; nothing was saved\.$/);
                    await noDownloadSince(before);
                    await noPrivateFiles();
                }
            } finally {
                await rm(original, { force: true });
                await rm(victim, { force: true });
            }
        });

        test('Stop ends the run with no download; a file given meanwhile is refused with a message; focus stays on a control', { timeout: 300_000 }, async () => {
            const { page } = session;
            const big = path.join(files, 'stop me.txt');
            await writeBig(big, 1024 * MiB);
            try {
                await choose(false);
                for (const how of ['keyboard', 'mouse']) {
                    const before = session.finished.length;
                    // The file input has the focus when a file is chosen.
                    await page.focus('#file');
                    await chooseFile(big);
                    await page.waitForFunction(() => document.body.dataset.state === 'working', { polling: 100 });
                    let seen = await shown();
                    assert.equal(seen.focus, 'stop', 'the focus goes to Stop while the input is disabled');
                    if (how === 'keyboard') {
                        await dropFile('another.ff7', randomBytes(3000));
                        seen = await shown();
                        assert.equal(seen.state, 'working');
                        assert.match(seen.message, /^Still converting STOP ME\.TXT: ANOTHER\.FF7 was not taken\./);
                        // Firefox's automation (WebDriver BiDi) delivers no key
                        // press to a button in a headless window: there the
                        // keyboard's way is Chromium's to show.
                        if (browserName === 'firefox')
                            await page.click('#stop');
                        else
                            await page.keyboard.press('Enter');
                    } else {
                        await accessibilityFaults('working');
                        await page.click('#stop');
                    }
                    seen = await finished();
                    assert.equal(seen.state, 'stopped', how);
                    assert.equal(seen.message, 'Stopped: STOP ME.TXT was not converted, nothing was saved.');
                    assert.equal(seen.focus, 'file', 'the focus comes back to the file input');
                    await noDownloadSince(before);
                    await noPrivateFiles();
                }
                await accessibilityFaults('stopped');
                // The worker takes the next file as usual.
                const download = session.nextDownload();
                await dropFile('after.ff7', Buffer.from([0x21]));
                assert.equal((await finished()).state, 'done');
                assert.deepEqual([...await readFile((await download).path)], [0x41]);
            } finally {
                await rm(big, { force: true });
            }
        });

        test('at 320 and 390 pixels the banner wraps and the whole frame is on screen', { timeout: 60_000 }, async () => {
            const { page } = session;
            const long = 'a file with a long name, as people name them.ff7';
            await dropFile(long, randomBytes(1024));
            await finished();
            try {
                for (const width of [320, 390]) {
                    await page.setViewport({ width, height: 700 });
                    const fits = await page.evaluate(() => {
                        const inside = (element) => element.scrollWidth <= element.clientWidth
                            && element.getBoundingClientRect().right <= document.documentElement.clientWidth;
                        return {
                            page: document.documentElement.scrollWidth <= document.documentElement.clientWidth,
                            banner: inside(document.getElementById('banner')),
                            frame: inside(document.getElementById('frame')),
                        };
                    });
                    assert.deepEqual(fits, { page: true, banner: true, frame: true }, `${width} px`);
                    await accessibilityFaults(`${width} px`);
                }
                await page.screenshot({ path: path.join(process.env.ZEMRIK_WEB_OUT ?? path.dirname(webPage), `page-${browserName}-390.png`) });
            } finally {
                await page.setViewport({ width: 820, height: 520 });
            }
        });

        test('opened as a file, the page says how to serve it or runs', { timeout: 60_000 }, async () => {
            const page = await anotherPage();
            try {
                await page.goto(pathToFileURL(path.join(webPage, 'index.html')).href, { waitUntil: 'load' });
                await page.waitForFunction(() => ['ready', 'unavailable'].includes(document.body.dataset.state), { timeout: 30_000, polling: 100 });
                const seen = await page.evaluate(() => ({
                    state: document.body.dataset.state,
                    disabled: document.getElementById('file').disabled,
                    message: document.getElementById('message').textContent,
                    serve: document.getElementById('serve').hidden ? '' : document.getElementById('serve').textContent,
                }));
                // Chromium runs no module from a file; Firefox does.
                if (browserName === 'chrome' || seen.state === 'unavailable') {
                    assert.equal(seen.state, 'unavailable');
                    assert.equal(seen.disabled, true);
                    assert.match(seen.message, /^The converter could not start/);
                    assert.match(seen.serve.replace(/\s+/g, ' '), /run python3 -m http\.server 8000, then open http:\/\/localhost:8000\//);
                    await accessibilityFaults('cannot start', page);
                } else {
                    assert.equal(seen.disabled, false);
                }
            } finally {
                await closeAnother(page);
            }
        });

        // A tab beside the session's, in front: a browser in the background
        // runs a tab's timers once a second and its animation frames not at
        // all. Closed, the session's tab is in front again.
        async function anotherPage() {
            const page = await session.browser.newPage();
            await page.bringToFront();
            return page;
        }

        async function closeAnother(page) {
            await page.close().catch(() => {});
            await session.page.bringToFront();
        }

        // A page of its own, from `url`, with `prepare(page)` run before its
        // scripts, and what it shows once it settles (startShown).
        // closeAnother(page) closes it again, whatever the test found.
        async function startAnother(url, prepare = async () => {}) {
            const page = await anotherPage();
            const logged = consoleOf(page);
            try {
                await prepare(page);
                await page.goto(url, { waitUntil: 'load' });
                await settled(page, ['ready', 'unavailable'], logged);
                return { page, seen: await startShown(page) };
            } catch (error) {
                await closeAnother(page);
                throw new Error(`${url} did not settle: ${error.message}`);
            }
        }

        // What a page of its own shows while it starts: its state, what it
        // says, its controls.
        function startShown(page) {
            return page.evaluate(() => ({
                state: document.body.dataset.state,
                disabled: document.getElementById('file').disabled,
                message: document.getElementById('message').textContent,
                hint: document.getElementById('hint').textContent,
                serve: !document.getElementById('serve').hidden,
                announced: [...document.querySelectorAll('[role=status], [role=alert], [aria-live]')]
                    .map((region) => region.textContent.replace(/\s+/g, ' ').trim()),
            }));
        }

        test('a browser without module workers says it cannot start and what to do', { timeout: 60_000 }, async () => {
            const { page, seen } = await startAnother(session.url, (page) => page.evaluateOnNewDocument(() => {
                // As Firefox before 114: a module worker throws.
                const Original = window.Worker;
                window.Worker = function Worker(url, options) {
                    if (options?.type === 'module')
                        throw new TypeError('Module scripts are not supported by this worker');
                    return new Original(url, options);
                };
            }));
            try {
                assert.equal(seen.state, 'unavailable');
                assert.equal(seen.disabled, true);
                assert.match(seen.message, /^The converter could not start: this browser cannot run its worker \(Module scripts are not supported/);
                assert.match(seen.hint, /current Firefox \(114 or later\)/);
                assert.equal(seen.serve, false, 'no word of serving it: it is served');
                assertAnnounced(seen, 'no module worker');
                await accessibilityFaults('no module worker', page);
            } finally {
                await closeAnother(page);
            }
        });

        test('a converter that never arrives: the page says after 20 seconds what the user can do, and keeps waiting', { timeout: 60_000 }, async () => {
            // The server never answers for the worker; the page's 20 s are made
            // short, so that the test waits for the step, not the clock.
            const server = await serve(webPage, { hold: ['/worker.mjs'] });
            const page = await anotherPage();
            try {
                await page.evaluateOnNewDocument(() => {
                    const setTimeoutAsGiven = window.setTimeout;
                    window.setTimeout = (callback, ms, ...rest) => setTimeoutAsGiven(callback, ms === 20000 ? 50 : ms, ...rest);
                });
                await page.goto(server.url, { waitUntil: 'load' });
                await page.waitForFunction(() => document.getElementById('hint').textContent !== '', { timeout: 30_000, polling: 100 });
                const seen = await startShown(page);
                assert.equal(seen.state, 'loading');
                assert.equal(seen.disabled, true);
                assert.equal(seen.message, 'Loading the converter…');
                assert.match(seen.hint, /^Still loading after 20 seconds: .* reload the page; if it stays like this, try another browser\.$/);
                assertAnnounced(seen, 'still loading');
            } finally {
                await closeAnother(page);
                await server.close();
            }
        });

        test('under a strict Content-Security-Policy it works with \'wasm-unsafe-eval\', and says in plain words why not without', { timeout: 120_000 }, async () => {
            // The policy web/README.md gives.
            const policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'";
            const cases = [
                [policy, 'ready'],
                ["default-src 'self'", 'unavailable', /^The converter could not start: the server's Content-Security-Policy forbids the page to compile its WebAssembly\.$/, /'wasm-unsafe-eval'/],
            ];
            for (const [csp, state, message, hint] of cases) {
                const server = await serve(webPage, { headers: { 'Content-Security-Policy': csp } });
                const violations = [];
                let page;
                try {
                    let seen;
                    ({ page, seen } = await startAnother(server.url, async (page) => {
                        page.on('console', (entry) => /Content.Security.Policy/i.test(entry.text()) && violations.push(entry.text()));
                    }));
                    assert.equal(seen.state, state, `${csp}: ${seen.message} ${seen.hint}`);
                    if (state === 'ready') {
                        // The stylesheet came in: the page has its colours.
                        assert.notEqual(await page.evaluate(() => getComputedStyle(document.getElementById('drop')).borderStyle), 'none');
                        await page.$eval('#destination', (set) => {
                            if (!set.hidden)
                                document.querySelector('input[name="destination"][value="download"]').checked = true;
                        });
                        const bytes = randomBytes(3000);
                        const saved = path.join(files, 'strict.ff7');
                        await writeFile(saved, bytes);
                        await (await page.$('#file')).uploadFile(saved);
                        await page.waitForFunction(() => ['done', 'failed'].includes(document.body.dataset.state), { timeout: 60_000, polling: 100 });
                        assert.equal(await page.evaluate(() => document.body.dataset.state), 'done');
                        assert.deepEqual(violations, [], 'nothing the policy refused');
                    } else {
                        assert.match(seen.message, message);
                        assert.match(seen.hint, hint);
                        assert.doesNotMatch(`${seen.message} ${seen.hint}`, /ASSERTIONS|Aborted/);
                        assert.equal(seen.serve, false);
                        assertAnnounced(seen, csp);
                    }
                } finally {
                    if (page)
                        await closeAnother(page);
                    await server.close();
                }
            }
        });

        test('a WebAssembly module that does not compile is said in plain words', { timeout: 60_000 }, async () => {
            const copy = await mkdtemp(path.join(tmpdir(), 'zemrik-damaged-'));
            try {
                await cp(webPage, copy, { recursive: true });
                const wasm = path.join(copy, 'zemrik-kernel.wasm');
                await writeFile(wasm, (await readFile(wasm)).subarray(0, 1000));
                const server = await serve(copy);
                try {
                    const { page, seen } = await startAnother(server.url);
                    try {
                        assert.equal(seen.state, 'unavailable');
                        assert.equal(seen.message, 'The converter could not start: this browser could not compile its WebAssembly (zemrik-kernel.wasm).');
                        assert.match(seen.hint, /damaged/);
                        assertAnnounced(seen, 'damaged');
                    } finally {
                        await closeAnother(page);
                    }
                } finally {
                    await server.close();
                }
            } finally {
                await rm(copy, { recursive: true, force: true });
            }
        });

        test('installable, and once loaded it reloads and converts with the server gone', { timeout: 120_000 }, async () => {
            // A session of its own: its server is stopped.
            const own = await openPage(webPage, { browser: browserName });
            try {
                const { page } = own;
                const manifest = await page.evaluate(async () => {
                    const link = document.querySelector('link[rel=manifest]');
                    return (await fetch(link.href)).json();
                });
                assert.equal(manifest.name, await nativeTitle());
                assert.equal(manifest.display, 'standalone');
                assert.ok(manifest.icons.some((icon) => icon.src === 'favicon.svg'));
                if (browserName === 'chrome') {
                    // Chromium's own verdict on installing it as an app.
                    const cdp = await page.createCDPSession();
                    const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
                    assert.deepEqual(installabilityErrors, []);
                    await cdp.detach();
                }
                // The service worker has taken the page and kept its files.
                await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30_000, polling: 100 });
                await own.stopServer();
                await page.reload({ waitUntil: 'load' });
                await page.waitForFunction(() => ['ready', 'unavailable'].includes(document.body.dataset.state), { timeout: 60_000, polling: 100 });
                assert.equal(await page.evaluate(() => document.body.dataset.state), 'ready');
                await page.$eval('#destination', (set) => {
                    if (!set.hidden)
                        document.querySelector('input[name="destination"][value="download"]').checked = true;
                });
                const bytes = randomBytes(70_000);
                const saved = path.join(files, 'offline.ff7');
                await writeFile(saved, bytes);
                const native = await nativeConversion('offline.ff7', bytes, { encode: false });
                const download = own.nextDownload();
                await (await page.$('#file')).uploadFile(saved);
                const got = await download;
                assert.equal(got.state, 'completed');
                assert.equal(got.name, native.name);
                assert.ok((await readFile(got.path)).equals(native.bytes));
            } finally {
                await own.close();
            }
        });

        if (browserName === 'chrome') {
            // Chromium's DevTools protocol cannot accept a "Save as" window
            // (it cancels it: Page.setInterceptFileChooserDialog); the tests
            // stand in for the window with a file the page's own private file
            // system gives, which the browser writes as it writes a picked one
            // (createWritable, a copy beside it put in place on close).
            async function standInPicker() {
                await session.page.evaluate(() => {
                    window.realPicker ??= window.showSaveFilePicker;
                    window.pickerAsked = [];
                    window.showSaveFilePicker = async (options) => {
                        window.pickerAsked.push(options);
                        const root = await navigator.storage.getDirectory();
                        return root.getFileHandle(options.suggestedName, { create: true });
                    };
                });
            }

            async function picked(name) {
                return session.page.evaluate(async (name) => {
                    try {
                        const file = await (await (await navigator.storage.getDirectory()).getFileHandle(name)).getFile();
                        return [...new Uint8Array(await file.arrayBuffer())];
                    } catch {
                        return null;
                    }
                }, name);
            }

            test('Save as: the result is written into the picked file, under the name the program gives', { timeout: 300_000 }, async () => {
                const { page } = session;
                destination = 'file';
                try {
                    await standInPicker();
                    // Chosen in the input, the file comes with the click that
                    // opens the window; dropped, it comes without one, and the
                    // page asks for a press of Save as.
                    for (const [how, name, encode, size] of [['choose', 'Szene 1.ff7', true, 34 * MiB + 4096 + 77], ['drop', 'notes.txt', false, 150_000]]) {
                        const bytes = randomBytes(size);
                        const native = await nativeConversion(name, bytes, { encode });
                        await choose(encode);
                        const before = session.finished.length;
                        let seen;
                        if (how === 'choose') {
                            const saved = path.join(files, name);
                            await writeFile(saved, bytes);
                            await chooseFile(saved);
                        } else {
                            // Dropped as a user drops it: puppeteer's evaluate()
                            // counts as a click, so the drop goes without it,
                            // once the last click's activation is over (5 s).
                            await saveWay();
                            await awaitNextEnd();
                            const cdp = await page.createCDPSession();
                            await until(async () => !(await cdp.send('Runtime.evaluate', { expression: 'navigator.userActivation.isActive' })).result.value,
                                        'the activation lasts');
                            const { exceptionDetails } = await cdp.send('Runtime.evaluate', {
                                userGesture: false,
                                expression: `(() => {
                                    const data = new DataTransfer();
                                    data.items.add(new File([Uint8Array.from(atob('${Buffer.from(bytes).toString('base64')}'), (c) => c.charCodeAt(0))], '${name}'));
                                    document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
                                })()`,
                            });
                            assert.equal(exceptionDetails, undefined);
                            await cdp.detach();
                            await page.waitForFunction(() => document.body.dataset.state === 'asking', { polling: 100 });
                            seen = await shown();
                            assert.equal(seen.focus, 'saveas');
                            assert.match(seen.message, /^Where should NOTES\.TXT\.FF7 go\? Press Save as/);
                            assert.equal(await page.$eval('#saveas', (button) => button.textContent), 'Save as notes.txt.FF7…');
                            await accessibilityFaults('asking');
                            await page.click('#saveas');
                        }
                        seen = await finished();
                        assert.equal(seen.state, 'done', seen.message);
                        assert.equal(seen.message, `Done: saved as ${native.name}`);
                        assertAnnounced(seen, name);
                        assert.deepEqual(await page.evaluate(() => window.pickerAsked.pop()), { suggestedName: native.name, id: 'zemrik-result' });
                        assert.ok(Buffer.from(await picked(native.name)).equals(native.bytes), `${name}: bytes`);
                        await noDownloadSince(before);
                        await page.evaluate(async (name) => (await navigator.storage.getDirectory()).removeEntry(name), native.name);
                    }
                    await accessibilityFaults('saved as');
                } finally {
                    destination = 'download';
                    await page.evaluate(() => { window.showSaveFilePicker = window.realPicker ?? window.showSaveFilePicker; });
                }
            });

            test('Save as: the window cancelled, a file changed during the run or Stop leave nothing saved', { timeout: 300_000 }, async () => {
                const { page } = session;
                destination = 'file';
                const victim = path.join(files, 'victim.txt');
                try {
                    // The real window, cancelled as a user would.
                    await page.evaluate(() => { window.showSaveFilePicker = window.realPicker ?? window.showSaveFilePicker; });
                    const cdp = await page.createCDPSession();
                    await cdp.send('Page.setInterceptFileChooserDialog', { enabled: true, cancel: true });
                    await writeFile(victim, randomBytes(3000));
                    await choose(false);
                    await chooseFile(victim);
                    let seen = await finished();
                    assert.equal(seen.state, 'stopped', `${seen.message} ${seen.hint}`);
                    assert.equal(seen.message, 'Not converted: no file was chosen to save VICTIM.TXT.FF7 into; nothing was saved.');
                    assertAnnounced(seen, 'cancelled');
                    await cdp.send('Page.setInterceptFileChooserDialog', { enabled: false });
                    await cdp.detach();

                    await standInPicker();
                    await writeBig(victim, 256 * MiB);
                    for (const what of ['cut short', 'stopped']) {
                        await chooseFile(victim);
                        // This run's first star (the run before left its state up).
                        await page.waitForFunction(() => document.body.dataset.state === 'working'
                            && document.getElementById('frame').getAttribute('aria-valuenow') !== '0', { timeout: 60_000, polling: 5 });
                        if (what === 'cut short')
                            await truncate(victim, 10 * MiB);
                        else
                            await page.click('#stop');
                        seen = await finished();
                        assert.equal(seen.state, what === 'cut short' ? 'failed' : 'stopped', `${what}: ${seen.message}`);
                        assert.equal(await picked('victim.txt.FF7'), null, `${what}: the picked file is not left`);
                        if (what === 'cut short')
                            await writeBig(victim, 256 * MiB);
                    }
                } finally {
                    destination = 'download';
                    await page.evaluate(() => { window.showSaveFilePicker = window.realPicker ?? window.showSaveFilePicker; });
                    await rm(victim, { force: true });
                }
            });
        }

        test('300 MiB: the stars reach 50, the page answers during the run, the bytes are the native program\'s, the private copy goes', { timeout: 900_000 }, async (t) => {
            const size = 300 * MiB;
            const big = path.join(files, 'big.txt');
            const native = `${big}.native`;
            await writeBig(big, size);
            const { page } = session;
            try {
                await run(program, ['-q', big, native], { timeout: 120_000 });
                await choose(false);
                await page.bringToFront();
                await startPauseTimer(page);
                // What the page shows each time its thread has a turn between
                // the worker's messages: a page that did the work on its own
                // thread would have no turn before the end, and never show a
                // frame between the first and the last while it works.
                await page.evaluate(() => {
                    window.shownOnTurns = [];
                    window.turnWatcher = new MutationObserver(() => window.shownOnTurns.push({
                        state: document.body.dataset.state,
                        stars: Number(document.getElementById('frame').getAttribute('aria-valuenow')),
                    }));
                    window.turnWatcher.observe(document.body, { subtree: true, attributeFilter: ['data-state', 'aria-valuenow'] });
                });
                const download = session.nextDownload();
                await chooseFile(big);
                const seen = await finished();
                const got = await download;
                const between = new Set((await page.evaluate(() => (window.turnWatcher.disconnect(), window.shownOnTurns)))
                    .filter((shown) => shown.state === 'working' && shown.stars > 0 && shown.stars < 50)
                    .map((shown) => shown.stars));
                // How long the page's thread went without a turn: a figure for
                // the log (bench/web_bench.mjs measures it), not a verdict, as
                // a busy machine stops any thread now and then.
                t.diagnostic(`longest pause: ${(await stopPauseTimer(page)).toFixed(0)} ms; frames seen during the run: ${between.size}`);
                try {
                    assert.equal(seen.state, 'done', seen.message);
                    assert.ok(between.size > 0, 'the page answered while it converted');
                    assert.equal(seen.frame, frameLine(50));
                    assert.equal(seen.value, '50');
                    assert.equal(got.state, 'completed');
                    assert.equal(got.name, outputName('big.txt', { encode: false }));
                    await run('cmp', ['--silent', got.path, native], { timeout: 120_000 });
                    await noPrivateFiles();
                } finally {
                    await rm(got.path, { force: true });
                }
            } finally {
                await rm(big, { force: true });
                await rm(native, { force: true });
            }
        });

        test('a large file: the browser\'s memory stays within 256 MiB of its idle size, during the run and after', { timeout: 900_000 }, async (t) => {
            const size = Number(process.env.ZEMRIK_MEMORY_TEST_MIB ?? 1024) * MiB;
            const big = path.join(files, 'large.ff7');
            await writeBig(big, size);
            try {
                const idle = await browserMemory(session.browser);
                const peakOf = sampleMemory(session.browser);
                const download = session.nextDownload();
                await chooseFile(big);
                const seen = await finished();
                const got = await download;
                const peak = await peakOf();
                assert.equal(seen.state, 'done', seen.message);
                assert.equal(got.state, 'completed');
                assert.equal(got.bytes ?? (await readFile(got.path)).length, size);
                await rm(got.path, { force: true });
                await noPrivateFiles();
                const afterwards = await browserMemory(session.browser);
                const mib = (bytes) => `${(bytes / MiB).toFixed(0)} MiB`;
                t.diagnostic(`${size / MiB} MiB file: idle ${mib(idle)}, peak ${mib(peak)}, afterwards ${mib(afterwards)}`);
                assert.ok(peak - idle <= 256 * MiB, `peak ${mib(peak)} against ${mib(idle)} idle`);
                assert.ok(afterwards - idle <= 256 * MiB, `afterwards ${mib(afterwards)} against ${mib(idle)} idle`);
            } finally {
                await rm(big, { force: true });
            }
        });
    });
}
