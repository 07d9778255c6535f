// The ES module of the library under Node, held against the native program:
// its conversions, and the program's names, banner and stars that the page
// takes from it.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { nativeConversion, webPage } from './native.mjs';

const zemrik = await import(pathToFileURL(path.join(webPage, 'zemrik.mjs')).href);
const { convert, encodeTable, decodeTable } = zemrik;

const everyByte = Uint8Array.from({ length: 256 }, (_, k) => k);
const LIMIT = { timeout: 60_000 };

test('every byte value converts both ways as the native program converts it', LIMIT, async () => {
    for (const encode of [false, true]) {
        const native = await nativeConversion('bytes.bin', everyByte, { encode });
        assert.deepEqual(convert(everyByte.slice(), { encode }), new Uint8Array(native.bytes), encode ? 'encode' : 'decode');
        // The tables are what the conversion applies: the native program's output
        // for the byte values in order.
        assert.deepEqual(encode ? encodeTable : decodeTable, new Uint8Array(native.bytes));
    }
});

test('the tables undo each other', LIMIT, () => {
    for (let k = 0; k < 256; ++k) {
        assert.equal(decodeTable[encodeTable[k]], k);
        assert.equal(encodeTable[decodeTable[k]], k);
    }
});

test('convert works in place on any length and any view, and round-trips', LIMIT, () => {
    const piece = 1 << 20; // the module's own buffer
    const lengths = [0, 1, 255, piece - 1, piece, piece + 1, 3 * piece + 12345];
    for (const length of lengths) {
        const original = new Uint8Array(randomBytes(length));
        const bytes = original.slice();
        assert.equal(convert(bytes, { encode: true }), bytes, 'returns what it was given');
        assert.deepEqual(bytes, original.map((b) => encodeTable[b]), `encode, ${length} bytes`);
        convert(bytes);
        assert.deepEqual(bytes, original, `round trip, ${length} bytes`);
    }
    // A view into a larger buffer: only its own bytes change.
    const whole = new Uint8Array(randomBytes(piece + 100));
    const before = whole.slice();
    convert(whole.subarray(7, piece + 50));
    assert.deepEqual(whole.subarray(0, 7), before.subarray(0, 7));
    assert.deepEqual(whole.subarray(piece + 50), before.subarray(piece + 50));
    assert.deepEqual(whole.subarray(7, piece + 50), before.subarray(7, piece + 50).map((b) => decodeTable[b]));
});

test('convert refuses what is not bytes', LIMIT, () => {
    for (const value of ['text', [1, 2, 3], new Uint16Array(4), null])
        assert.throws(() => convert(value), TypeError);
});

test('a large file converts as the native program converts it', LIMIT, async () => {
    // Several of the module's pieces, ending in a part of one.
    const bytes = new Uint8Array(randomBytes((5 << 20) + 777));
    for (const encode of [false, true]) {
        const native = await nativeConversion('big.bin', bytes, { encode });
        assert.ok(Buffer.from(convert(bytes.slice(), { encode })).equals(native.bytes));
    }
});

test('output names and banners are the native program\'s, in the file\'s case', LIMIT, async () => {
    const cases = [
        ['scene.ff7', false],
        ['Scene.FF7', false],
        ['notes.txt', false],
        ['uutai1.ff7', true],
        ['Uutai1.fF7', true],
        ['notes.txt', true],
        ['x.ff7.ff7', true],
        ['ff7', true],
        ['été.ff7', true],
        ['with space.FF7', true],
    ];
    for (const [name, encode] of cases) {
        const label = `${encode ? '-r ' : ''}${name}`;
        const native = await nativeConversion(name, everyByte, { encode });
        const saveAs = zemrik.outputName(name, { encode });
        assert.equal(saveAs, native.name, label);
        assert.equal(zemrik.bannerLine(name, saveAs), native.banner, label);
    }
    // Nothing is left of a name that is only the ending.
    assert.equal(zemrik.outputName('.ff7', { encode: true }), '');
});

test('names cross into the module and back unchanged', LIMIT, () => {
    // [name, encode, result]: a JavaScript string may hold half a surrogate
    // pair, as a Windows name may; it comes back as it was.
    const cases = [
        ['\ud83d\ude00 emoji.ff7', true, '\ud83d\ude00 emoji'],
        ['lone \ud800.Ff7', true, 'lone \ud800'],
        ['\udfff', false, '\udfff.FF7'],
        ['中文\u0000.txt', false, '中文\u0000.txt.FF7'],
    ];
    for (const [name, encode, result] of cases)
        assert.equal(zemrik.outputName(name, { encode }), result, JSON.stringify(name));
    assert.equal(zemrik.shownName('été-ß.txt'), 'éTé-ß.TXT');
    assert.equal(zemrik.shownName('lone \ud800.txt'), 'LONE \ud800.TXT');
    // Names far longer than any file system's are taken whole, up to 64 KiB;
    // a longer one is refused, never cut.
    const long = 'b'.repeat(1 << 16);
    assert.equal(zemrik.outputName(long), `${long}.FF7`);
    assert.equal(zemrik.bannerLine(long, long).length, 'Talvenir ZEMRIK v1.0  -> '.length + (2 << 16));
    for (const name of ['b'.repeat((1 << 16) + 1), 'b'.repeat(2 << 20)])
        assert.throws(() => zemrik.outputName(name), RangeError);
});

test('the stars and the frame are the native program\'s', LIMIT, async () => {
    for (const size of [0, 1000, 1024, 1500, 2048, 51200, 150_000, (3 << 20) + 5]) {
        const native = await nativeConversion('stars.bin', new Uint8Array(size), { encode: false });
        assert.equal(zemrik.starsAt(size, size), native.stars, `${size} bytes`);
        assert.equal(zemrik.frameLine(0), native.frame);
    }
    // Part way, and sizes no test writes: [bytes done, file size, stars].
    const cases = [
        [1023, 51200, 0],
        [29696, 51200, 29],
        [29696 + 1023, 51200, 29],
        [2 ** 40 - 1024, 2 ** 40, 49],
        [2 ** 40, 2 ** 40, 50],
        // More than the size (which the worker refuses first) draws no more.
        [4096, 2048, 50],
    ];
    for (const [done, size, stars] of cases)
        assert.equal(zemrik.starsAt(done, size), stars, `${done} of ${size}`);
    assert.equal(zemrik.CELLS, 50);
    assert.equal(zemrik.frameLine(34), `Progress: [${'*'.repeat(34)}${' '.repeat(16)}]`);
    assert.equal(zemrik.frameLine(50), `Progress: [${'*'.repeat(50)}]`);
});

test('the module converts nothing beyond its own buffer, whatever size it is asked for', LIMIT, async () => {
    const { default: load } = await import(pathToFileURL(path.join(webPage, 'zemrik-kernel.mjs')).href);
    const kernel = await load({ wasmBinary: await readFile(path.join(webPage, 'zemrik-kernel.wasm')) });
    const at = kernel._zemrik_staging();
    const size = kernel._zemrik_staging_size();
    kernel.HEAPU8.fill(0x41, at + size + (128 << 10));
    const before = kernel.HEAPU8.slice();
    // Reaching past the memory's end would stop the call with a RuntimeError.
    kernel._zemrik_convert_staging(2 ** 31, 1);
    const after = kernel.HEAPU8;
    assert.deepEqual(after.subarray(at, at + size), before.subarray(at, at + size).map((b) => encodeTable[b]));
    // Beyond the buffer's neighbours (a few statics, the stack) the memory is
    // as it was.
    assert.deepEqual(after.subarray(at + size + (128 << 10)), before.subarray(at + size + (128 << 10)));
    // The rules refuse names longer than they take instead of reading past
    // the buffer or outgrowing the memory (either would stop the call), and
    // draw no frame past its cells.
    assert.equal(kernel._zemrik_output_name(2 ** 31, 0), -1);
    assert.equal(kernel._zemrik_shown_name((1 << 16) + 1), -1);
    assert.equal(kernel._zemrik_banner(1, 2 ** 31), -1);
    assert.equal(kernel._zemrik_frame(99), kernel._zemrik_frame(50));
    assert.equal(kernel._zemrik_frame(-1), kernel._zemrik_frame(0));
    assert.equal(kernel._zemrik_stars(2 ** 70, 2 ** 70), 0);
    assert.equal(kernel._zemrik_stars(-1, 2048), 0);
});
