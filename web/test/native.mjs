// What the native program does with a file, for the tests to hold the page
// and the module against it.
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const webPage = process.env.ZEMRIK_WEB_PAGE ?? fileURLToPath(new URL('../../build-web/page', import.meta.url));
export const program = process.env.ZEMRIK_PROGRAM ?? fileURLToPath(new URL('../../build/zemrik', import.meta.url));

// Runs the program quietly on `bytes` saved as `name`, with no output name,
// so it picks its own; returns the name of the file it leaves and its bytes.
export async function nativeConversion(name, bytes, { encode }) {
    const folder = await mkdtemp(path.join(tmpdir(), 'zemrik-native-'));
    try {
        await writeFile(path.join(folder, name), bytes);
        await run(program, [...(encode ? ['-r'] : []), '-q', name], { cwd: folder, timeout: 30_000 });
        const left = await readdir(folder);
        const written = left.length === 1 ? left[0] : left.find((file) => file !== name);
        return { name: written, bytes: await readFile(path.join(folder, written)) };
    } finally {
        await rm(folder, { recursive: true, force: true });
    }
}
