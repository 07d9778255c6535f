// A classic script, so that it runs where the page's module cannot: opened
// as a file, Chromium refuses modules and workers, and the page would sit
// there without a word. Until the module says it is ready the controls stay
// disabled and the page says it is loading; if the module, its worker or its
// WebAssembly cannot start, the page says so, and what the user can do.
'use strict';

// `reason` says what failed, `remedy` what to do; `serve` shows how to serve
// the page (for a page opened as a file).
function zemrikCannotStart(reason, { remedy = '', serve = false } = {}) {
    const message = document.getElementById('message');
    const hint = document.getElementById('hint');
    if (!message || document.body.dataset.state === 'unavailable')
        return;
    // Both lines at once: the live region around them announces them together.
    message.textContent = `The converter could not start: ${reason}.`;
    message.classList.add('failed');
    hint.textContent = remedy;
    hint.classList.toggle('failed', remedy !== '');
    document.getElementById('serve').hidden = !serve;
    document.body.dataset.state = 'unavailable';
}

// A var, so that the page's module sees it as globalThis.zemrikUpdateBrowser.
var zemrikUpdateBrowser = 'Open it in a current Firefox (114 or later), Chrome, Edge or Safari (15 or later).';

// A script that fails to load fires its error on the element, not on the
// window: catch it on the way down.
window.addEventListener('error', (event) => {
    if (event.target instanceof HTMLScriptElement && document.body?.dataset.state === 'loading') {
        if (location.protocol === 'file:')
            zemrikCannotStart('this browser does not run it from a file', { serve: true });
        else
            zemrikCannotStart(`${event.target.src} did not load`,
                              { remedy: 'Check that the folder the page is served from holds all its files, then reload.' });
    }
}, true);

// A browser that runs no JavaScript module skips page.mjs without a word.
document.addEventListener('DOMContentLoaded', () => {
    if (!('noModule' in HTMLScriptElement.prototype))
        zemrikCannotStart('this browser runs no JavaScript modules', { remedy: zemrikUpdateBrowser });
});

// A start that takes too long says so: the page goes on waiting (a slow
// server may still bring the converter), but the user is not left looking
// at "Loading" with no word of what to do.
setTimeout(() => {
    if (document.body?.dataset.state !== 'loading')
        return;
    document.getElementById('hint').textContent = 'Still loading after 20 seconds: the server or the connection may be '
        + 'slow. If nothing changes, reload the page; if it stays like this, try another browser.';
}, 20000);
