// What the page shows and how it names its downloads, as the console program
// does: the banner, the 50-cell star frame, and the default output names.

export const TITLE = 'Talvenir ZEMRIK v1.0';
export const CELLS = 50;
const FF7_ENDING = '.FF7';

// Names as the console shows them: a to z upper-cased, every other character
// as it is.
export function shownName(name) {
    return name.replace(/[a-z]+/g, (letters) => letters.toUpperCase());
}

// The name the converted file is saved under, in the case the file has:
// decoding adds .FF7; encoding drops a trailing .FF7 of any case, and a name
// without one stays as it is. An empty result means the file has no name
// left to save under.
export function outputName(name, { encode = false } = {}) {
    if (!encode)
        return name + FF7_ENDING;
    const ending = name.slice(-FF7_ENDING.length);
    return shownName(ending) === FF7_ENDING ? name.slice(0, -FF7_ENDING.length) : name;
}

// The most bytes of UTF-8 a file's name may have on the usual file systems
// (ext4, APFS; NTFS counts 255 UTF-16 units, never fewer characters). The
// program cannot create a longer one ("Cannot create file NAME"), and the
// browsers cancel such a download or cut its name: the page refuses it
// before converting, as the program fails.
export const NAME_MAX_BYTES = 255;

// The most a download's name may have for the browsers to save it as it is:
// Chromium cancels a download whose name has more than 255 bytes with
// ".crdownload" added; Firefox cuts a name of more than 250 (255 with
// ".part").
export const DOWNLOAD_NAME_MAX_BYTES = 255 - '.crdownload'.length;

export function nameBytes(name) {
    return new TextEncoder().encode(name).length;
}

// The name both browsers give a download offered as `name`: the characters
// file systems refuse (controls, and \ / : * ? " < > |) become "_", and dots
// and spaces at either end go. (A file of that name in the downloads folder
// already makes the browser add a number to the new one's.)
export function downloadName(name) {
    return name.replace(/[\u0000-\u001f\u007f"*/:<>?\\|]/g, '_').replace(/^[\s.]+|[\s.]+$/g, '');
}

export function bannerLine(inName, outName) {
    return `${TITLE} ${shownName(inName)} -> ${shownName(outName)}`;
}

// The stars the console shows once `done` of `size` bytes are converted. It
// counts at every 1024 bytes only, so a file shorter than that shows none and
// the frame fills only when the size is a multiple of 1024. Whole numbers
// throughout: a floating-point quotient would come out one short at some
// exact multiples.
export function starsAt(done, size) {
    const counted = done - (done % 1024);
    if (counted <= 0)
        return 0;
    return Number((BigInt(counted) * BigInt(CELLS)) / BigInt(size));
}

export function frameLine(stars) {
    return `Progress: [${'*'.repeat(stars)}${' '.repeat(CELLS - stars)}]`;
}
