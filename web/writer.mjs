// The page's worker's own worker: it writes the converted file (writes.mjs).
import { serveWrites } from './writes.mjs';

serveWrites(globalThis);
