// ZEMRIK's conversion for JavaScript, in a browser (page or worker) or under
// Node: the C++ library compiled to WebAssembly.
//
//   import { convert, encodeTable, decodeTable } from './zemrik.mjs';
//   convert(bytes);                   // FF7 text -> normal text, in place
//   convert(bytes, { encode: true }); // normal text -> FF7 text, in place
//
// Index a table by a byte to get what that byte becomes.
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
