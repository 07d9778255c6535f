// Headless Chromium on the page, served from 127.0.0.1, for the page's tests
// and the benchmark. Everything started here is stopped by close().
import { createReadStream } from 'node:fs';
import { mkdtemp, rm, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

import puppeteer from 'puppeteer-core';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
};

// A static server for `root`, as any web server would serve the page. A
// module worker does not run from file://.
export async function serve(root) {
    const server = createServer(async (request, response) => {
        const wanted = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        const file = path.join(root, wanted.endsWith('/') ? `${wanted}index.html` : wanted);
        const type = TYPES[path.extname(file)];
        if (!file.startsWith(root + path.sep) || !type || !(await stat(file).catch(() => null))?.isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
        createReadStream(file).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Starts Chromium with a profile of its own and opens the page. Downloads go
// to a folder of their own; `nextDownload()` waits for the next one to finish.
export async function openPage(root) {
    const scratch = await mkdtemp(path.join(tmpdir(), 'zemrik-chromium-'));
    const server = await serve(root);
    let browser;
    const close = async () => {
        await browser?.close().catch(() => {});
        await server.close();
        await rm(scratch, { recursive: true, force: true });
    };
    try {
        browser = await puppeteer.launch({
            executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
            headless: true,
            userDataDir: path.join(scratch, 'profile'),
            args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                   '--disable-component-update', '--disable-sync'],
            protocolTimeout: 600_000,
        });
        const downloads = path.join(scratch, 'downloads');
        const cdp = await browser.target().createCDPSession();
        await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
        const started = new Map();
        const waiting = [];
        const finished = [];
        cdp.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => started.set(guid, suggestedFilename));
        cdp.on('Browser.downloadProgress', ({ guid, state, receivedBytes }) => {
            if (state === 'inProgress')
                return;
            const download = { name: started.get(guid), state, bytes: receivedBytes, path: path.join(downloads, started.get(guid)) };
            finished.push(download);
            waiting.shift()?.(download);
        });

        const page = await browser.newPage();
        const requests = [];
        page.on('request', (request) => requests.push(request.url()));
        await page.setViewport({ width: 820, height: 520 });
        await page.goto(server.url, { waitUntil: 'load' });
        await page.waitForFunction(() => document.body.dataset.state === 'ready', { timeout: 30_000 });

        return {
            page,
            browser,
            url: server.url,
            requests,
            // Every download that has ended so far, in order.
            finished,
            nextDownload: () => new Promise((resolve) => waiting.push(resolve)),
            close,
        };
    } catch (error) {
        await close();
        throw error;
    }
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
