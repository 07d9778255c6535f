// A classic script, so that it runs where the page's module cannot: opened
// as a file, Chromium refuses modules and workers, and the page would sit
// there without a word. Until the module says it is ready the controls stay
// disabled and the page says it is loading; if the module or its worker
// cannot load, the page says so and how to serve it.
'use strict';

function zemrikCannotStart(reason) {
    const message = document.getElementById('message');
    message.textContent = `The converter could not start: ${reason}.`;
    message.classList.add('failed');
    document.getElementById('serve').hidden = false;
    document.body.dataset.state = 'unavailable';
}

// A script that fails to load fires its error on the element, not on the
// window: catch it on the way down.
window.addEventListener('error', (event) => {
    if (event.target instanceof HTMLScriptElement && document.body?.dataset.state === 'loading')
        zemrikCannotStart(location.protocol === 'file:'
            ? 'this browser does not run it from a file'
            : `${event.target.src} did not load`);
}, true);
