// The page: takes a chosen or dropped file, has the worker convert it,
// shows the banner and the stars as they come, and hands over the result as
// a download. The page's own thread only draws, once per star.
import { CELLS, bannerLine, frameLine, outputName, shownName } from './display.mjs';

const fileInput = document.getElementById('file');
const directions = document.getElementById('direction');
const drop = document.getElementById('drop');
const banner = document.getElementById('banner');
const frame = document.getElementById('frame');
const stopButton = document.getElementById('stop');
const message = document.getElementById('message');
const hint = document.getElementById('hint');

// The result stays with the browser this long after the download was handed
// over, so that the browser has begun to read it (Firefox needs a moment
// before it opens the file); then the page lets it go.
const RELEASE_AFTER_MS = 5000;

// Started at once, so that everything the page needs is loaded with it and
// it keeps working offline.
const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
let running = null; // { name, saveAs, stopping } while the worker converts

function setState(state) {
    document.body.dataset.state = state;
}

function showStars(stars, done = false) {
    frame.textContent = frameLine(stars);
    frame.setAttribute('aria-valuenow', String(stars));
    // The stars stop where the console's would, short of 50 unless the size
    // is a multiple of 1024; "done" says the run is over all the same.
    frame.setAttribute('aria-valuetext', done ? 'done' : `${stars} of ${CELLS}`);
}

function say(text, { failed = false, more = '' } = {}) {
    message.textContent = text;
    message.classList.toggle('failed', failed);
    hint.textContent = more;
    hint.classList.toggle('failed', failed && more !== '');
}

function setRunning(run) {
    running = run;
    const idle = run === null;
    // Focus leaves a control that is disabled or hidden: it goes to the
    // control that takes over, so keyboard users stay where they were.
    const focusWasHere = document.activeElement;
    if (!idle) {
        stopButton.hidden = false;
        stopButton.disabled = false;
        if (focusWasHere === fileInput || directions.contains(focusWasHere) || focusWasHere === document.body)
            stopButton.focus();
    }
    fileInput.disabled = !idle;
    directions.disabled = !idle;
    if (idle) {
        if (focusWasHere === stopButton || focusWasHere === document.body)
            fileInput.focus();
        stopButton.hidden = true;
    }
}

function encoding() {
    return document.querySelector('input[name="direction"]:checked').value === 'encode';
}

function start(file) {
    if (running) {
        // One file at a time: the one under way goes on, the new one is not taken.
        say(`Still converting ${shownName(running.name)}: ${shownName(file.name)} was not taken. `
            + 'Wait until this one is done, or press Stop, then choose or drop it again.');
        return;
    }
    const encode = encoding();
    const saveAs = outputName(file.name, { encode });
    banner.textContent = bannerLine(file.name, saveAs);
    showStars(0);
    if (saveAs === '') {
        // Dropping .FF7 leaves nothing to name the download by.
        say(`Cannot create file: ${file.name} has no name left without .FF7`, { failed: true });
        setState('failed');
        return;
    }
    say('Converting…');
    setState('working');
    setRunning({ name: file.name, saveAs, stopping: false });
    worker.postMessage({ type: 'convert', file, encode });
}

function download(blob, saveAs, privateName) {
    const url = URL.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = saveAs;
    link.click();
    setTimeout(() => {
        URL.revokeObjectURL(url);
        worker.postMessage({ type: 'release', name: privateName });
    }, RELEASE_AFTER_MS);
}

worker.onmessage = ({ data }) => {
    if (data.type === 'ready') {
        fileInput.disabled = false;
        directions.disabled = false;
        say('Ready: choose or drop a file.');
        setState('ready');
        return;
    }
    if (data.type === 'stars') {
        showStars(data.stars);
        return;
    }
    const run = running;
    setRunning(null);
    if (data.type === 'done' && run.stopping) {
        // Stopped too late to stop the worker: the result is dropped unseen.
        worker.postMessage({ type: 'release', name: data.private });
        data = { type: 'stopped' };
    }
    if (data.type === 'stopped') {
        say(`Stopped: ${shownName(run.name)} was not converted, nothing was saved.`);
        setState('stopped');
        return;
    }
    if (data.type === 'failed') {
        say(data.message, { failed: true, more: data.hint ?? '' });
        setState('failed');
        return;
    }
    download(data.blob, run.saveAs, data.private);
    showStars(Number(frame.getAttribute('aria-valuenow')), true);
    say(`Done: saved as ${run.saveAs}`);
    setState('done');
};

// The worker failed to load: the page stays without a converter.
worker.onerror = (event) => {
    event.preventDefault();
    setRunning(null);
    fileInput.disabled = true;
    directions.disabled = true;
    globalThis.zemrikCannotStart?.(event.message || 'its worker did not load');
};

stopButton.addEventListener('click', () => {
    if (!running || running.stopping)
        return;
    running.stopping = true;
    stopButton.disabled = true;
    say('Stopping…');
    worker.postMessage({ type: 'stop' });
});

fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0)
        start(fileInput.files[0]);
    // Choosing the same file again converts it again.
    fileInput.value = '';
});

// Dropping anywhere on the page counts, so a near miss does not open the
// file in the browser instead. During a run the zone shows no welcome.
document.addEventListener('dragover', (event) => {
    event.preventDefault();
    const ready = document.body.dataset.state !== 'loading' && document.body.dataset.state !== 'unavailable';
    drop.classList.toggle('over', ready && !running);
});
document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null)
        drop.classList.remove('over');
});
document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (fileInput.disabled && !running)
        return; // not ready yet: the page says why
    const files = event.dataTransfer?.files ?? [];
    if (files.length > 1) {
        say('Drop one file at a time.', { failed: true });
        return;
    }
    if (files.length === 1)
        start(files[0]);
});
