// Version of the browser console. public/version.json carries the same value
// for the station and for clients that poll it; src/version.test.ts keeps the
// two in step.
export const CONSOLE_VERSION = '1.0.17';
