// Shared by the browser tests: the page server with its scriptable backend (a child
// process), and Debian's chromium under a fresh profile and home (never a downloaded
// browser).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverProgram = process.env.CORVANE_UI_PAGE_SERVER ||
  path.join(here, '../../../build-asan/tests/ui/page/ui_page_server');
export const artifactsDir = process.env.CORVANE_UI_ARTIFACTS ||
  path.join(here, '../../../build-asan/ui-page-artifacts');
mkdirSync(artifactsDir, { recursive: true });

/** The real server with a fake backend; `command(line)` scripts it (see ui_page_server.cpp). */
export async function startPageServer() {
  const child = spawn(serverProgram, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line); else queued.push(line);
  });
  const nextLine = () => new Promise((resolve) => {
    const line = queued.shift();
    if (line !== undefined) resolve(line); else waiting.push(resolve);
  });
  const first = await nextLine();
  if (!first.startsWith('url ')) throw new Error(`page server did not start: ${first}`);
  const url = first.slice(4);
  const server = {
    url,
    port: Number(new URL(url).port),
    async command(line) {
      child.stdin.write(line + '\n');
      return nextLine();
    },
    set(fields) { return server.command('set ' + JSON.stringify(fields)); },
    async calls() { return JSON.parse((await server.command('calls')).slice(6)); },
    async shutdowns() { return Number((await server.command('shutdowns')).slice(10)); },
    async stop() {
      child.stdin.end();
      await new Promise((resolve) => child.once('exit', resolve));
    },
  };
  return server;
}

/** Chromium with a fresh profile; `extraArgs` e.g. host resolver rules. */
export async function launchBrowser(extraArgs = []) {
  const home = mkdtempSync(path.join(tmpdir(), 'corvane-page-home-'));
  const context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    viewport: { width: 1280, height: 860 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** Polls `condition` (async) until true or the deadline; throws with `what` then. */
export async function eventually(condition, what, deadlineMs = 15000) {
  const end = Date.now() + deadlineMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`never happened: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
