// Starts the fixture repository and server and keeps them running, for
// working on the interface by hand: KEST_BUILD_DIR=build-ui node dev.mjs
import { startRepository, startServer, writeProject } from './harness.mjs';
import { DOWNLOADED, INSTALLED, PACKAGES } from './fixtures.mjs';

const repo = await startRepository(PACKAGES, { slow: ['bigdata'], slowMs: 4000 });
const server = await startServer((home) =>
  writeProject(home, { name: 'workshop', repoUrl: repo.url, packages: PACKAGES, installed: INSTALLED, downloaded: DOWNLOADED }),
);
console.log(server.url);
process.on('SIGTERM', async () => { await server.stop(); await repo.close(); process.exit(0); });
process.on('SIGINT', async () => { await server.stop(); await repo.close(); process.exit(0); });
setInterval(() => {}, 1 << 30);
