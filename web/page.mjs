// The page: takes a chosen or dropped file, has the worker convert it,
// shows the banner and the stars as they come, and writes the result into a
// file the user picks (where the browser lets a page: showSaveFilePicker) or
// hands it over as a download. The page's own thread only draws, once per
// star.
import { DOWNLOAD_NAME_MAX_BYTES, downloadName, nameBytes } from './downloads.mjs';

// The program's own rules (the result's name, the banner, the stars), from
// the library's module: loaded once the worker has shown that it loads, so
// that a module that cannot is said by the worker, in plain words.
let program = null;

const fileInput = document.getElementById('file');
const directions = document.getElementById('direction');
const drop = document.getElementById('drop');
const banner = document.getElementById('banner');
const frame = document.getElementById('frame');
const stopButton = document.getElementById('stop');
const message = document.getElementById('message');
const hint = document.getElementById('hint');
const destinations = document.getElementById('destination');
const saveAsButton = document.getElementById('saveas');

// Where the browser can write a file the user picks, the result goes there
// straight away (the default); else, or if the user says so, it is
// downloaded.
const canPick = typeof window.showSaveFilePicker === 'function' && window.isSecureContext;
destinations.hidden = !canPick;

// The result stays with the browser this long after the download was handed
// over, so that the browser has begun to read it (Firefox needs a moment
// before it opens the file); then the page lets it go.
const RELEASE_AFTER_MS = 5000;

// Started at once, so that everything the page needs is loaded with it. A
// browser that runs no module worker (Firefox before 114) throws here.
let worker = null;
try {
    worker = new Worker(new URL('./worker.mjs', import.meta.url), { type: 'module' });
} catch (error) {
    globalThis.zemrikCannotStart?.(`this browser cannot run its worker (${error?.message ?? error})`,
                                   { remedy: globalThis.zemrikUpdateBrowser });
}
let running = null; // { name, saveAs, stopping } while the worker converts
// A file given while the page waits for "Save as…": { file, encode, saveAs }.
let waiting = null;

// Kept by the browser's service worker (sw.js), the page reloads and
// converts with no server (and the browser can install it as an app).
// Opened as a file, or where the browser keeps none, it works as before.
if (worker && 'serviceWorker' in navigator && window.isSecureContext)
    navigator.serviceWorker.register(new URL('./sw.js', import.meta.url)).catch(() => {});

function setState(state) {
    document.body.dataset.state = state;
}

function showStars(stars, done = false) {
    frame.textContent = program.frameLine(stars);
    frame.setAttribute('aria-valuenow', String(stars));
    // The stars stop where the console's would, short of 50 unless the size
    // is a multiple of 1024; "done" says the run is over all the same.
    frame.setAttribute('aria-valuetext', done ? 'done' : `${stars} of ${program.CELLS}`);
}

// Both lines change together: the live region holding them announces the
// whole of it, once.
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
        if (focusWasHere === fileInput || focusWasHere === saveAsButton || directions.contains(focusWasHere)
            || destinations.contains(focusWasHere) || focusWasHere === document.body)
            stopButton.focus();
    }
    fileInput.disabled = !idle;
    directions.disabled = !idle;
    destinations.disabled = !idle;
    if (idle) {
        if (focusWasHere === stopButton || focusWasHere === document.body)
            fileInput.focus();
        stopButton.hidden = true;
    }
}

function encoding() {
    return document.querySelector('input[name="direction"]:checked').value === 'encode';
}

function pickingFile() {
    return canPick && document.querySelector('input[name="destination"]:checked').value === 'file';
}

function stopWaiting() {
    waiting = null;
    saveAsButton.hidden = true;
}

function start(file) {
    const { bannerLine, outputName, shownName, LONGEST_NAME } = program;
    if (running) {
        // One file at a time: the one under way goes on, the new one is not taken.
        say(`Still converting ${shownName(running.name)}: ${shownName(file.name)} was not taken. `
            + 'Wait until this one is done, or press Stop, then choose or drop it again.');
        return;
    }
    stopWaiting();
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
    // As the program: a file it cannot create is not converted at all.
    const length = nameBytes(saveAs);
    if (length > LONGEST_NAME || (length > DOWNLOAD_NAME_MAX_BYTES && !pickingFile())) {
        say(`Cannot create file ${shownName(saveAs)}`, {
            failed: true,
            more: `That name is ${length} bytes long; `
                + (length > LONGEST_NAME ? `file systems take ${LONGEST_NAME} at most. `
                    : `browsers save a download under ${DOWNLOAD_NAME_MAX_BYTES} at most`
                      + `${canPick ? ' (Save as takes longer ones)' : ''}. `)
                + 'Give the file a shorter name, then choose or drop it again. Nothing was converted.',
        });
        setState('failed');
        return;
    }
    if (!pickingFile()) {
        run(file, encode, saveAs, null);
        return;
    }
    // The browser opens its "Save as" window only on a click or a key press:
    // a file chosen moments after one goes straight on, else the page asks
    // for the click.
    waiting = { file, encode, saveAs };
    if (navigator.userActivation?.isActive) {
        pickTarget();
        return;
    }
    saveAsButton.textContent = `Save as ${saveAs}…`;
    saveAsButton.hidden = false;
    say(`Where should ${shownName(saveAs)} go? Press Save as to choose the file to write it into.`);
    setState('asking');
    const focusWasHere = document.activeElement;
    if (focusWasHere === fileInput || directions.contains(focusWasHere) || destinations.contains(focusWasHere)
        || focusWasHere === document.body)
        saveAsButton.focus();
}

async function pickTarget() {
    const { file, encode, saveAs } = waiting;
    saveAsButton.hidden = true;
    let target;
    try {
        target = await window.showSaveFilePicker({ suggestedName: saveAs, id: 'zemrik-result' });
    } catch (error) {
        if (waiting?.file !== file)
            return;
        stopWaiting();
        if (error?.name === 'AbortError')
            say(`Not converted: no file was chosen to save ${program.shownName(saveAs)} into; nothing was saved.`);
        else
            say(`Cannot create file ${program.shownName(saveAs)}`, { failed: true, more: String(error?.message ?? error) });
        setState(error?.name === 'AbortError' ? 'stopped' : 'failed');
        fileInput.focus();
        return;
    }
    if (waiting?.file !== file)
        return;
    stopWaiting();
    run(file, encode, saveAs, target);
}

function run(file, encode, saveAs, target) {
    say('Converting…');
    setState('working');
    setRunning({ name: file.name, saveAs, stopping: false });
    worker.postMessage({ type: 'convert', file, encode, target });
}

// The result as a download: the page says the name the browsers give it.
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

async function startTakingFiles() {
    try {
        program = await import('./zemrik.mjs');
    } catch (error) {
        globalThis.zemrikCannotStart?.(`its WebAssembly did not load on the page (${error?.message ?? error})`,
                                       { remedy: 'Reload the page; if it says this again, try another browser.' });
        return;
    }
    if (document.body.dataset.state === 'unavailable')
        return; // the worker failed meanwhile
    fileInput.disabled = false;
    directions.disabled = false;
    destinations.disabled = false;
    say('Ready: choose or drop a file.');
    setState('ready');
}

function onWorkerMessage({ data }) {
    if (data.type === 'cannot-start') {
        globalThis.zemrikCannotStart?.(data.reason, { remedy: data.remedy });
        return;
    }
    if (data.type === 'ready') {
        startTakingFiles();
        return;
    }
    if (data.type === 'stars') {
        showStars(data.stars);
        return;
    }
    const run = running;
    setRunning(null);
    if (data.type === 'done' && run.stopping && data.private !== undefined) {
        // Stopped too late to stop the worker: the result is dropped unseen.
        worker.postMessage({ type: 'release', name: data.private });
        data = { type: 'stopped' };
    }
    if (data.type === 'stopped') {
        say(`Stopped: ${program.shownName(run.name)} was not converted, nothing was saved.`);
        setState('stopped');
        return;
    }
    if (data.type === 'failed') {
        say(data.message, { failed: true, more: data.hint ?? '' });
        setState('failed');
        return;
    }
    showStars(Number(frame.getAttribute('aria-valuenow')), true);
    if (data.saved !== undefined) {
        // Written into the file the user picked, under its real name.
        say(`Done: saved as ${data.saved}`);
        setState('done');
        return;
    }
    download(data.blob, run.saveAs, data.private);
    const given = downloadName(run.saveAs);
    say(`Done: downloaded as ${given}`, {
        more: (given === run.saveAs ? '' : `Browsers do not take the name ${run.saveAs} as it is. `)
            + 'If the downloads folder holds a file of that name already, the browser adds a number to it.',
    });
    setState('done');
}

if (worker) {
    worker.onmessage = onWorkerMessage;
    // The worker failed to load: the page stays without a converter.
    worker.onerror = (event) => {
        event.preventDefault();
        setRunning(null);
        fileInput.disabled = true;
        directions.disabled = true;
        destinations.disabled = true;
        globalThis.zemrikCannotStart?.(event.message || 'its worker did not load', {
            serve: location.protocol === 'file:',
            remedy: location.protocol === 'file:' ? '' : 'Reload the page; if it says this again, the browser may be too old: '
                + globalThis.zemrikUpdateBrowser,
        });
    };
}

saveAsButton.addEventListener('click', () => {
    if (waiting)
        pickTarget();
});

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
