// Headless Chromium or Firefox on the page, served from 127.0.0.1, for the
// page's tests and the benchmark. Everything started here is stopped by
// close().
import { createReadStream } from 'node:fs';
import { mkdtemp, readFile, readdir, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.webmanifest': 'application/manifest+json',
    '.wasm': 'application/wasm',
    '.svg': 'image/svg+xml',
    '.md': 'text/markdown; charset=utf-8',
};

// The browsers the page is tested in: Debian's, driven by puppeteer-core,
// Chromium over its DevTools protocol and Firefox over WebDriver BiDi.
export const BROWSERS = (process.env.ZEMRIK_BROWSERS ?? 'chrome,firefox').split(',');
const EXECUTABLES = {
    chrome: process.env.CHROMIUM ?? '/usr/bin/chromium',
    firefox: process.env.FIREFOX ?? '/usr/bin/firefox-esr',
};

// A static server for `root`, as any web server would serve the page, each
// answer with `headers` too (a Content-Security-Policy, say). A module worker
// does not run from file://.
// Requests for the paths in `hold` get no answer: a server that stalls.
export async function serve(root, { headers = {}, hold = [] } = {}) {
    const server = createServer(async (request, response) => {
        const wanted = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        if (hold.includes(wanted))
            return;
        const file = path.join(root, wanted.endsWith('/') ? `${wanted}index.html` : wanted);
        const type = TYPES[path.extname(file)];
        if (!file.startsWith(root + path.sep) || !type || !(await stat(file).catch(() => null))?.isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
        createReadStream(file).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    // Closed, it answers no more at once: the connections kept open go too.
    return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
    }) };
}

async function launch(name, scratch) {
    if (name === 'firefox') {
        return puppeteer.launch({
            browser: 'firefox',
            executablePath: EXECUTABLES.firefox,
            headless: true,
            userDataDir: path.join(scratch, 'profile'),
            // Pages see the dark colour scheme (0 dark, 1 light).
            extraPrefsFirefox: { 'layout.css.prefers-color-scheme.content-override': 0 },
            protocolTimeout: 600_000,
        });
    }
    return puppeteer.launch({
        executablePath: EXECUTABLES.chrome,
        headless: true,
        userDataDir: path.join(scratch, 'profile'),
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
        protocolTimeout: 600_000,
    });
}

// Downloads go to `folder`; `ended(download)` is called as each one ends,
// with its name, state ('completed' or not), size and path.
async function watchDownloads(name, browser, folder, ended) {
    if (name === 'firefox') {
        const bidi = browser.connection;
        await bidi.send('browser.setDownloadBehavior', { downloadBehavior: { type: 'allowed', destinationFolder: folder } });
        await bidi.send('session.subscribe', { events: ['browsingContext.downloadEnd'] });
        bidi.on('browsingContext.downloadEnd', async ({ status, filepath }) => {
            const size = filepath ? (await stat(filepath).catch(() => null))?.size : undefined;
            ended({ name: filepath ? path.basename(filepath) : undefined, state: status === 'complete' ? 'completed' : status,
                    bytes: size, path: filepath });
        });
        return;
    }
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
    const started = new Map();
    cdp.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => started.set(guid, suggestedFilename));
    cdp.on('Browser.downloadProgress', ({ guid, state, receivedBytes }) => {
        if (state !== 'inProgress')
            ended({ name: started.get(guid), state, bytes: receivedBytes, path: path.join(folder, started.get(guid)) });
    });
}

// What `page` logs from now on, to say when it does not settle.
export function consoleOf(page) {
    const logged = [];
    page.on('console', (entry) => logged.push(entry.text()));
    return logged;
}

// Waits until `page` is in one of `states`; where it never is, fails saying
// what it showed and logged, to tell a slow start from a stuck one.
export async function settled(page, states, logged) {
    await page.waitForFunction((states) => states.includes(document.body.dataset.state), { timeout: 60_000, polling: 100 }, states)
        .catch(async (error) => {
            const showing = await page.evaluate(() => `${document.body?.dataset.state}: ${document.getElementById('message')?.textContent} ${document.getElementById('hint')?.textContent}`)
                .catch((why) => `(unreadable: ${why.message})`);
            throw new Error(`${error.message}; the page showed ${showing}; its console: ${JSON.stringify(logged)}`);
        });
}

// Starts the browser `name` ('chrome' or 'firefox') with a profile of its
// own and opens the page. Downloads go to a folder of their own;
// `nextDownload()` waits for the next one to end.
export async function openPage(root, { browser: name = 'chrome', width = 820, height = 520, headers = {} } = {}) {
    const scratch = await mkdtemp(path.join(tmpdir(), `zemrik-${name}-`));
    const server = await serve(root, { headers });
    let browser;
    const close = async () => {
        await browser?.close().catch(() => {});
        await server.close();
        await rm(scratch, { recursive: true, force: true });
    };
    try {
        browser = await launch(name, scratch);
        const downloads = path.join(scratch, 'downloads');
        const waiting = [];
        const finished = [];
        await watchDownloads(name, browser, downloads, (download) => {
            finished.push(download);
            waiting.shift()?.(download);
        });

        const page = (await browser.pages())[0] ?? await browser.newPage();
        const requests = [];
        const failures = [];
        page.on('request', (request) => requests.push(request.url()));
        page.on('response', (response) => {
            if (response.status() >= 400)
                failures.push(`${response.status()} ${response.url()}`);
        });
        await page.setViewport({ width, height });
        const logged = consoleOf(page);
        await page.goto(server.url, { waitUntil: 'load' });
        await settled(page, ['ready'], logged);

        return {
            name,
            page,
            browser,
            url: server.url,
            requests,
            // Responses that were errors (a missing icon would be one).
            failures,
            downloads,
            // Every download that has ended so far, in order.
            finished,
            nextDownload: () => new Promise((resolve) => waiting.push(resolve)),
            // The server stops: the page has only what the browser kept.
            stopServer: () => server.close(),
            close,
        };
    } catch (error) {
        await close();
        throw error;
    }
}

// The resident memory of the browser's processes (the browser and all it
// started), in bytes.
export async function browserMemory(browser) {
    const root = browser.process()?.pid;
    const children = new Map();
    const resident = new Map();
    for (const entry of await readdir('/proc')) {
        if (!/^\d+$/.test(entry))
            continue;
        const status = await readFile(`/proc/${entry}/status`, 'utf8').catch(() => '');
        const parent = Number(/^PPid:\s+(\d+)/m.exec(status)?.[1]);
        const rss = Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? 0) * 1024;
        resident.set(Number(entry), rss);
        if (!children.has(parent))
            children.set(parent, []);
        children.get(parent).push(Number(entry));
    }
    let total = 0;
    const pending = [root];
    while (pending.length > 0) {
        const pid = pending.pop();
        total += resident.get(pid) ?? 0;
        pending.push(...(children.get(pid) ?? []));
    }
    return total;
}

// Samples browserMemory every 100 ms until the function returned is called;
// that returns the largest total seen.
export function sampleMemory(browser) {
    let peak = 0;
    let stopped = false;
    const sampling = (async () => {
        while (!stopped) {
            peak = Math.max(peak, await browserMemory(browser));
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    })();
    return async () => {
        stopped = true;
        await sampling;
        return peak;
    };
}

// The names in the page's private file system (where the worker keeps its
// results until the download has started).
export async function privateFiles(page) {
    return page.evaluate(async () => {
        const names = [];
        for await (const name of (await navigator.storage.getDirectory()).keys())
            names.push(name);
        return names;
    });
}

// The longest gap between ticks of a 10 ms timer on the page's thread, from
// startPauseTimer(page) to the milliseconds stopPauseTimer(page) returns.
export async function startPauseTimer(page) {
    await page.evaluate(() => {
        window.longestPause = 0;
        let last = performance.now();
        window.pauseTimer = setInterval(() => {
            const now = performance.now();
            window.longestPause = Math.max(window.longestPause, now - last);
            last = now;
        }, 10);
    });
}

export async function stopPauseTimer(page) {
    return page.evaluate(() => (clearInterval(window.pauseTimer), window.longestPause));
}
