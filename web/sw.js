// The page's service worker: it keeps the page's files in the browser's
// cache, so that the page reloads and converts with no server, and the
// browser can install it as an app. Each request goes to the server first
// (so a new build is taken as soon as it is there) and the answer is kept;
// when the server cannot be reached, the kept answer is given.
'use strict';

const CACHE = 'zemrik-page';
// Everything the page loads, taken when the service worker is installed.
const FILES = ['./', 'index.html', 'page.css', 'start.js', 'page.mjs', 'worker.mjs', 'writer.mjs',
               'downloads.mjs', 'zemrik.mjs', 'zemrik-kernel.mjs', 'zemrik-kernel.wasm', 'favicon.svg',
               'manifest.webmanifest'];

self.addEventListener('install', (event) => {
    event.waitUntil((async () => {
        const cache = await caches.open(CACHE);
        await cache.addAll(FILES.map((file) => new Request(file, { cache: 'reload' })));
        await self.skipWaiting();
    })());
});

self.addEventListener('activate', (event) => {
    event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
    const { request } = event;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin)
        return;
    event.respondWith((async () => {
        const cache = await caches.open(CACHE);
        try {
            const response = await fetch(request);
            if (response.ok)
                await cache.put(request, response.clone());
            return response;
        } catch (error) {
            const kept = await cache.match(request, { ignoreSearch: true })
                ?? (request.mode === 'navigate' ? await cache.match('index.html') : undefined);
            if (kept)
                return kept;
            throw error;
        }
    })());
});
