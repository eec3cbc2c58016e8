// The end-to-end harness; see README.md in this folder.
export { assertLoopbackOnly, runInPrivateNetwork, runInLanNamespace, LAN_ADDRESS } from './netns.mjs';
export { Child, waitFor } from './processes.mjs';
export { buildDir, startStation, login, ORIGIN, STATION_PORT } from './station.mjs';
export { startDevices, simBinary } from './device-sim.mjs';
export { launchBrowser, CHROMIUM, PAGES_DIR, TEST_PAGES_PREFIX } from './browser.mjs';
export { decodePng } from './png.mjs';
