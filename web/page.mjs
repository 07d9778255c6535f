// The page: takes a chosen or dropped file, has the worker convert it,
// shows the banner and the stars as they come, and hands over the result as
// a download. The page's own thread only draws.
import { CELLS, bannerLine, frameLine, outputName } from './display.mjs';

const fileInput = document.getElementById('file');
const drop = document.getElementById('drop');
const banner = document.getElementById('banner');
const frame = document.getElementById('frame');
const message = document.getElementById('message');
const radios = document.querySelectorAll('input[name="direction"]');

// Started at once, so that everything the page needs is loaded with it and
// it keeps working offline.
const worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
let downloadUrl = null;
let busy = false;

function setState(state) {
    document.body.dataset.state = state;
}

function showStars(stars) {
    frame.textContent = frameLine(stars);
    frame.setAttribute('aria-valuenow', String(stars));
    frame.setAttribute('aria-valuetext', `${stars} of ${CELLS}`);
}

function say(text, failed = false) {
    message.textContent = text;
    message.classList.toggle('failed', failed);
}

function setBusy(value) {
    busy = value;
    fileInput.disabled = value;
    for (const radio of radios)
        radio.disabled = value;
}

function encoding() {
    return document.querySelector('input[name="direction"]:checked').value === 'encode';
}

let saveAs = '';

function start(file) {
    if (busy)
        return;
    const encode = encoding();
    saveAs = outputName(file.name, { encode });
    banner.textContent = bannerLine(file.name, saveAs);
    showStars(0);
    if (saveAs === '') {
        // Dropping .FF7 leaves nothing to name the download by.
        say(`Cannot create file: ${file.name} has no name left without .FF7`, true);
        setState('failed');
        return;
    }
    if (downloadUrl) {
        URL.revokeObjectURL(downloadUrl);
        downloadUrl = null;
    }
    say('Converting…');
    setState('working');
    setBusy(true);
    worker.postMessage({ file, encode });
}

worker.onmessage = ({ data }) => {
    if (data.type === 'ready') {
        setBusy(false);
        setState('ready');
        return;
    }
    if (data.type === 'stars') {
        showStars(data.stars);
        return;
    }
    setBusy(false);
    if (data.type === 'failed') {
        say(data.message, true);
        setState('failed');
        return;
    }
    downloadUrl = URL.createObjectURL(data.blob);
    const link = document.createElement('a');
    link.href = downloadUrl;
    link.download = saveAs;
    link.click();
    say(`Done: saved as ${saveAs}`);
    setState('done');
};

// The worker failed to load: the page stays without a converter.
worker.onerror = (event) => {
    event.preventDefault();
    setBusy(true);
    say(`The converter could not start: ${event.message ?? 'unknown error'}`, true);
    setState('failed');
};

fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0)
        start(fileInput.files[0]);
    // Choosing the same file again converts it again.
    fileInput.value = '';
});

// Dropping anywhere on the page counts, so a near miss does not open the
// file in the browser instead.
document.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
});
document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null)
        drop.classList.remove('over');
});
document.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    const files = event.dataTransfer?.files ?? [];
    if (files.length > 1) {
        say('Drop one file at a time.', true);
        return;
    }
    if (files.length === 1)
        start(files[0]);
});

// Nothing to choose until the worker can take it.
setBusy(true);
setState('loading');
