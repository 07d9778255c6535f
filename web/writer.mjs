// The writer: the page's worker's own worker. It opens the run's private
// file, converts each piece it is handed and writes it at its place, and
// hands the piece's buffer back. Its synchronous writes then keep this
// thread busy, not the one reading the file, so reading and writing go on
// side by side. Started as a worker it serves at once; the tests import
// serveWrites and run it in their own thread.
//
// In:  { type: 'open', name }   the private file, made by the reader
//      { type: 'write', buffer, length, at, encode }   buffer transferred
//      { type: 'close' }
// Out: { type: 'ready' }        once, when it can take a run
//      { type: 'opened' }, or { type: 'failed' } where it cannot be opened
//      { type: 'written', buffer }, or { type: 'failed', buffer }: out of
//        room or the disk full; every later write of the run fails too
//      { type: 'closed' }
import { convert } from './zemrik.mjs';

export function serveWrites(scope) {
    let handle = null;
    let failed = false;
    scope.onmessage = async ({ data }) => {
        if (data.type === 'open') {
            failed = false;
            try {
                const root = await globalThis.navigator.storage.getDirectory();
                const file = await root.getFileHandle(data.name);
                handle = await file.createSyncAccessHandle();
                scope.postMessage({ type: 'opened' });
            } catch {
                failed = true;
                scope.postMessage({ type: 'failed' });
            }
            return;
        }
        if (data.type === 'write') {
            const bytes = new Uint8Array(data.buffer, 0, data.length);
            if (!failed) {
                try {
                    convert(bytes, { encode: data.encode });
                    failed = handle.write(bytes, { at: data.at }) !== bytes.length;
                } catch {
                    // QuotaExceededError, or the disk full.
                    failed = true;
                }
            }
            scope.postMessage({ type: failed ? 'failed' : 'written', buffer: data.buffer }, [data.buffer]);
            return;
        }
        if (data.type === 'close') {
            try {
                handle?.close();
            } catch {
                // Closed already; the reader reads the file or removes it next.
            }
            handle = null;
            scope.postMessage({ type: 'closed' });
        }
    };
    scope.postMessage({ type: 'ready' });
}

if (typeof WorkerGlobalScope === 'function' && globalThis instanceof WorkerGlobalScope)
    serveWrites(globalThis);
