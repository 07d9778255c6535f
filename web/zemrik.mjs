// ZEMRIK's conversion for JavaScript, in a browser (page or worker) or under
// Node: the C++ library compiled to WebAssembly.
//
//   import { convert, encodeTable, decodeTable } from './zemrik.mjs';
//   convert(bytes);                   // FF7 text -> normal text, in place
//   convert(bytes, { encode: true }); // normal text -> FF7 text, in place
//
// Index a table by a byte to get what that byte becomes.
//
// With it come the console program's own rules for what the page shows, from
// the program's code compiled into the same module: the name it gives the
// result, names as it shows them, its banner, its frame and its stars.
import loadZemrikKernel from './zemrik-kernel.mjs';

const kernelUrl = new URL('./zemrik-kernel.wasm', import.meta.url);

// The loader is built for browsers alone (its Node support fails as an ES
// module), so the module's bytes are handed to it in every case.
async function kernelBytes() {
    if (typeof process === 'object' && process.versions?.node) {
        const { readFile } = await import('node:fs/promises');
        return readFile(kernelUrl);
    }
    const response = await fetch(kernelUrl);
    if (!response.ok)
        throw new Error(`Cannot load ${kernelUrl.href}: ${response.status} ${response.statusText}`);
    return new Uint8Array(await response.arrayBuffer());
}

const kernel = await loadZemrikKernel({ wasmBinary: await kernelBytes() });
const stagingAt = kernel._zemrik_staging();
const stagingSize = kernel._zemrik_staging_size();

function tableAt(address) {
    return kernel.HEAPU8.slice(address, address + 256);
}

// Copies: changing them changes nothing in the conversion.
export const encodeTable = tableAt(kernel._zemrik_encode_table());
export const decodeTable = tableAt(kernel._zemrik_decode_table());

// Converts `bytes` (a Uint8Array, or a Node Buffer) in place and returns it.
// Pieces of it go through the module's own buffer, so the module's memory
// stays the same size whatever the length.
export function convert(bytes, { encode = false } = {}) {
    if (!(bytes instanceof Uint8Array))
        throw new TypeError('convert: bytes must be a Uint8Array');
    // The module's memory never grows, so this view stays valid.
    const staging = kernel.HEAPU8.subarray(stagingAt, stagingAt + stagingSize);
    const direction = encode ? 1 : 0;
    for (let done = 0; done < bytes.length; done += stagingSize) {
        const piece = bytes.subarray(done, Math.min(done + stagingSize, bytes.length));
        staging.set(piece);
        kernel._zemrik_convert_staging(piece.length, direction);
        piece.set(staging.subarray(0, piece.length));
    }
    return bytes;
}

// Names cross into the module as bytes: UTF-8, where half a surrogate pair
// (which a JavaScript string, like a Windows name, may hold) is its own three
// bytes as in WTF-8, so that every name comes back exactly as it went.
function nameBytes(text) {
    const bytes = [];
    for (let i = 0; i < text.length; ++i) {
        let c = text.charCodeAt(i);
        const next = text.charCodeAt(i + 1);
        if (c >= 0xd800 && c < 0xdc00 && next >= 0xdc00 && next < 0xe000) {
            c = 0x10000 + ((c - 0xd800) << 10) + (next - 0xdc00);
            ++i;
        }
        if (c < 0x80)
            bytes.push(c);
        else if (c < 0x800)
            bytes.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
        else if (c < 0x10000)
            bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
        else
            bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
    }
    return bytes;
}

function nameText(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length;) {
        const first = bytes[i];
        const length = first < 0x80 ? 1 : first < 0xe0 ? 2 : first < 0xf0 ? 3 : 4;
        let c = length === 1 ? first : first & (0xff >> (length + 1));
        for (let k = 1; k < length; ++k)
            c = (c << 6) | (bytes[i + k] & 0x3f);
        text += String.fromCodePoint(c);
        i += length;
    }
    return text;
}

// Puts the names one after the other into the module's buffer; returns their
// lengths in bytes.
function putNames(...names) {
    const staging = kernel.HEAPU8.subarray(stagingAt, stagingAt + stagingSize);
    let at = 0;
    return names.map((name) => {
        const bytes = nameBytes(name);
        if (at + bytes.length > stagingSize)
            throw new RangeError('a name longer than the module\'s buffer');
        staging.set(bytes, at);
        at += bytes.length;
        return bytes.length;
    });
}

// The text the module left in its buffer, `length` bytes long; -1 where a
// name was longer than the module takes (64 KiB).
function answer(length) {
    if (length < 0)
        throw new RangeError('a name longer than the module takes');
    return nameText(kernel.HEAPU8.subarray(stagingAt, stagingAt + length));
}

// The frame's cells, and the longest name in bytes the program can create
// (it fails with "Cannot create file NAME" on a longer one).
export const CELLS = kernel._zemrik_cells();
export const LONGEST_NAME = kernel._zemrik_longest_name();

// The name the program gives the result of converting a file called `name`,
// in the case the file has: empty where encoding leaves no name.
export function outputName(name, { encode = false } = {}) {
    return answer(kernel._zemrik_output_name(...putNames(name), encode ? 1 : 0));
}

// A name as the program shows it (a to z upper-cased).
export function shownName(name) {
    return answer(kernel._zemrik_shown_name(...putNames(name)));
}

// The program's banner line for converting `inName` into `outName`.
export function bannerLine(inName, outName) {
    return answer(kernel._zemrik_banner(...putNames(inName, outName)));
}

// The program's frame with `stars` stars drawn.
export function frameLine(stars) {
    return answer(kernel._zemrik_frame(stars));
}

// The stars the program has drawn once `done` of `size` bytes are converted.
export function starsAt(done, size) {
    return kernel._zemrik_stars(done, size);
}
