// What the native program does with a file, for the tests to hold the page
// and the module against it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const webPage = process.env.ZEMRIK_WEB_PAGE ?? fileURLToPath(new URL('../../build-web/page', import.meta.url));
export const program = process.env.ZEMRIK_PROGRAM ?? fileURLToPath(new URL('../../build/zemrik', import.meta.url));

// Runs the program on `bytes` saved as `name`, with no output name, so it
// picks its own; returns the name of the file it leaves, its bytes, and what
// the program showed: its banner line, its frame as first drawn, and the
// stars it drew after it (to a pipe, the stars follow the frame).
export async function nativeConversion(name, bytes, { encode }) {
    const folder = await mkdtemp(path.join(tmpdir(), 'zemrik-native-'));
    try {
        await writeFile(path.join(folder, name), bytes);
        const { stdout } = await run(program, [...(encode ? ['-r'] : []), name],
                                     { cwd: folder, timeout: 30_000, encoding: 'buffer', maxBuffer: 1 << 20 });
        const left = await readdir(folder);
        const written = left.length === 1 ? left[0] : left.find((file) => file !== name);
        const [banner, frameThenStars] = stdout.toString('utf8').split('\r\n');
        const frame = frameThenStars.slice(0, frameThenStars.indexOf(']') + 1);
        const stars = frameThenStars.length - frame.length;
        assert.equal(frameThenStars.slice(frame.length), '*'.repeat(stars));
        return { name: written, bytes: await readFile(path.join(folder, written)), banner, frame, stars };
    } finally {
        await rm(folder, { recursive: true, force: true });
    }
}

// The title the program gives itself: the first line of its usage.
export async function nativeTitle() {
    const { stdout } = await run(program, [], { timeout: 30_000 });
    return stdout.split('\r\n')[0];
}
