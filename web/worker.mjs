// Converts one file off the page's thread. The file is read in slices, each
// converted in place and kept as a Blob of its own, so no copy of the whole
// file is ever held here; the download is one Blob made of those parts.
//
// In:  { file, encode }
// Out: { type: 'ready' }            once, when it can take files
//      { type: 'stars', stars }     whenever the console would draw more stars
//      { type: 'done', blob }
//      { type: 'failed', message }
import { convert } from './zemrik.mjs';
import { shownName, starsAt } from './display.mjs';

const SLICE = 16 << 20;
// Pieces converted between two looks at the star count.
const STEP = 1 << 20;

function read(file, from) {
    return file.slice(from, Math.min(from + SLICE, file.size)).arrayBuffer();
}

async function convertFile(file, encode) {
    const size = file.size;
    const parts = [];
    let stars = 0;
    // An empty slice is read too: it is how a file that has gone, or a folder,
    // shows that it cannot be read.
    let reading = read(file, 0);
    let done = 0;
    do {
        let buffer;
        try {
            buffer = await reading;
        } catch {
            return { type: 'failed', message: done === 0 ? `Cannot open file ${shownName(file.name)}` : 'Stream read error' };
        }
        if (buffer.byteLength === 0 && done < size)
            return { type: 'failed', message: 'Stream read error' };
        const end = done + buffer.byteLength;
        // The next slice is on its way while this one is converted.
        reading = end < size ? read(file, end) : null;
        const bytes = new Uint8Array(buffer);
        for (let at = 0; at < bytes.length; at += STEP) {
            const piece = bytes.subarray(at, Math.min(at + STEP, bytes.length));
            convert(piece, { encode });
            const due = starsAt(done + at + piece.length, size);
            if (due > stars) {
                stars = due;
                postMessage({ type: 'stars', stars });
            }
        }
        parts.push(new Blob([bytes]));
        done = end;
    } while (reading);
    // Without a type Chromium would add .txt to a name without an ending.
    return { type: 'done', blob: new Blob(parts, { type: 'application/octet-stream' }) };
}

onmessage = async ({ data: { file, encode } }) => {
    let outcome;
    try {
        outcome = await convertFile(file, encode);
    } catch (error) {
        outcome = { type: 'failed', message: String(error?.message ?? error) };
    }
    postMessage(outcome);
};
postMessage({ type: 'ready' });
