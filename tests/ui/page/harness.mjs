// Shared by the browser tests: the page server with its scriptable backend, the real
// daemon with a real relay (each a child process scripted line by line), and Debian's
// chromium under a fresh profile and home (never a downloaded browser).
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
const rigProgram = process.env.CORVANE_UI_DAEMON_RIG ||
  path.join(here, '../../../build-asan/tests/ui/page/ui_daemon_rig');
export const artifactsDir = process.env.CORVANE_UI_ARTIFACTS ||
  path.join(here, '../../../build-asan/ui-page-artifacts');
mkdirSync(artifactsDir, { recursive: true });

// A program that prints "url <address>" when ready and then answers each line written
// to it with one line.
async function startScripted(program, what) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line); else queued.push(line);
  });
  // Once the program has ended, every question still open is answered with "".
  let ended = false;
  const exited = new Promise((resolve) => child.once('close', resolve));
  exited.then(() => {
    ended = true;
    for (const next of waiting.splice(0)) next('');
  });
  child.stdin.on('error', () => {});  // written to after it ended: answered with "" above
  const nextLine = () => new Promise((resolve) => {
    const line = queued.shift();
    if (line !== undefined) resolve(line); else if (ended) resolve(''); else waiting.push(resolve);
  });
  const first = await nextLine();
  if (!first.startsWith('url ')) throw new Error(`${what} did not start: ${first}`);
  const url = first.slice(4);
  return {
    url,
    port: Number(new URL(url).port),
    async command(line) {
      child.stdin.write(line + '\n');
      return nextLine();
    },
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

/** The real server with a fake backend; `command(line)` scripts it (see ui_page_server.cpp). */
export async function startPageServer() {
  const server = await startScripted(serverProgram, 'page server');
  Object.assign(server, {
    set(fields) { return server.command('set ' + JSON.stringify(fields)); },
    async calls() { return JSON.parse((await server.command('calls')).slice(6)); },
    async shutdowns() { return Number((await server.command('shutdowns')).slice(10)); },
  });
  return server;
}

/** The real daemon with a real relay and a fake game install (see ui_daemon_rig.cpp). */
export async function startDaemonRig() {
  const rig = await startScripted(rigProgram, 'daemon rig');
  const expect = async (line, prefix) => {
    const answer = await rig.command(line);
    if (!answer.startsWith(prefix + ' ')) throw new Error(`${line}: ${answer}`);
    return answer.slice(prefix.length + 1);
  };
  Object.assign(rig, {
    /** Another player hosts a session at the same relay; its code. */
    hostElsewhere: () => expect('host', 'code'),
    /** Members of that player's session, as the relay counts them. */
    async members() { return Number(await expect('members', 'members')); },
    /** Another player joins the session `code`; "joined" or "error <message>". */
    joinAsOther: (code) => rig.command('join ' + code),
    /** "running" or "exited <status>". */
    running: () => rig.command('running'),
    /** "exited <status>" once the daemon ended, "running" after a minute. */
    waitExit: () => rig.command('wait-exit'),
    /** A file beside the daemon ("" when missing). */
    async file(name) { return JSON.parse(await expect('file ' + name, 'file')); },
    /** A JSON file beside the daemon ({} when missing). */
    async jsonFile(name) { return JSON.parse((await rig.file(name)) || '{}'); },
  });
  return rig;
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
