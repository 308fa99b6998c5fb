// Pages of other origins in the real browser: a page on another loopback port that
// tries to quit Corvane and change its mode, and a page whose name was rebound to
// 127.0.0.1 (DNS rebinding) that reads the state and posts from what the browser takes
// for the same origin. Both are refused; the real page still does everything. Run
// against the scripted backend and against the real daemon with a real relay.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { eventually, launchBrowser, startDaemonRig, startPageServer } from './harness.mjs';

// The daemon makes relay calls (a session, a join) before the page can show them.
const RELAY_DEADLINE_MS = 45000;

// A local tool's request to the API: no Origin header, the page's own Host.
const api = (url) => new Promise((resolve, reject) => {
  http.get(url, (response) => {
    let text = '';
    response.setEncoding('utf8');
    response.on('data', (chunk) => { text += chunk; });
    response.on('end', () => resolve(JSON.parse(text)));
  }).on('error', reject);
});
const stateOf = (server) => api(`${server.url}/api/state`);

// What each backend lets a test see and do.
const backends = [
  {
    name: 'scripted backend',
    start: startPageServer,
    /** What a refused request must not have changed. */
    observe: async (server) => ({ shutdowns: await server.shutdowns(), calls: await server.calls() }),
    joinableCode: async () => 'ABCDE-12345',
    async didEverything(server, code) {
      assert.deepEqual(await server.calls(), ['toggle', 'toggle', `client ${code}`]);
      await eventually(async () => (await server.shutdowns()) === 1, 'shutdown requested');
    },
  },
  {
    name: 'real daemon',
    start: startDaemonRig,
    observe: async (rig) => {
      const state = await stateOf(rig);
      return { running: await rig.running(), config: await rig.file('audio_sync_config.json'),
        mode: state.mode, configured: state.configured_join_code, muted: state.audio_muted };
    },
    joinableCode: (rig) => rig.hostElsewhere(),
    async didEverything(rig, code) {
      assert.equal(await rig.waitExit(), 'exited 0');
      assert.deepEqual(await rig.jsonFile('audio_sync_config.json'), { join_code: code, mode: 'client' });
    },
  },
];

// What a hostile page tries; it reports each outcome into the document's title.
const attackScript = (target) => `
  const results = {};
  async function attempt(name, run) {
    try { results[name] = await run(); } catch (e) { results[name] = 'failed: ' + e.message; }
  }
  (async () => {
    await attempt('shutdown', () => fetch('${target}/api/shutdown', { method: 'POST', mode: 'no-cors' }).then((r) => r.type));
    await attempt('mode', () => fetch('${target}/api/mode', { method: 'POST', mode: 'no-cors',
      headers: { 'Content-Type': 'text/plain' }, body: '{"mode":"client","join_code":"EVILX-12345"}' }).then((r) => r.type));
    await attempt('state', () => fetch('${target}/api/state').then(async (r) => r.status + ' ' + await r.text()));
    document.title = 'done ' + JSON.stringify(results);
  })();`;

async function runAttack(page, url) {
  await page.goto(url);
  await eventually(async () => (await page.title()).startsWith('done '), 'attack finished');
  return JSON.parse((await page.title()).slice(5));
}

for (const backend of backends) {
  describe(`pages of other origins, against the ${backend.name}`, () => {
    let server;
    let browser;
    let foreign;
    let foreignPort;

    before(async () => {
      server = await backend.start();
      foreign = http.createServer((request, response) => {
        response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        if (request.url === '/form') {
          // The classic cross-site form post.
          response.end(`<form id=f method=post action="${server.url}/api/shutdown"></form>
            <script>document.getElementById('f').submit();</script>`);
          return;
        }
        response.end(`<!doctype html><title>waiting</title><script>${attackScript(server.url)}</script>`);
      });
      await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
      foreignPort = foreign.address().port;
      // The browser's own guard against public pages reaching loopback addresses is
      // switched off: older browsers and other engines lack it, and the server must hold
      // without it.
      browser = await launchBrowser(['--host-resolver-rules=MAP evil.example 127.0.0.1',
        '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,' +
        'PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults']);
    });

    after(async () => {
      await browser?.close();
      await new Promise((resolve) => foreign?.close(resolve));
      await server?.stop();
    });

    test('a page on another loopback port can neither quit nor change the mode', async () => {
      const unchanged = await backend.observe(server);
      const page = await browser.context.newPage();
      const results = await runAttack(page, `http://127.0.0.1:${foreignPort}/`);
      // The state read is withheld by the browser (no CORS permission).
      assert.match(results.state, /^failed/);
      assert.deepEqual(await backend.observe(server), unchanged);

      // A form post navigates to the answer: it is the server's refusal.
      await page.goto(`http://127.0.0.1:${foreignPort}/form`);
      await page.waitForURL(`${server.url}/api/shutdown`);
      assert.equal(await page.locator('body').textContent(), 'Forbidden origin\n');
      assert.deepEqual(await backend.observe(server), unchanged);
      await page.close();
    });

    test('a rebound name for this address is refused, reads and posts alike', async () => {
      const unchanged = await backend.observe(server);
      const page = await browser.context.newPage();
      const evilOrigin = `http://evil.example:${server.port}`;
      // The attacker's page as first served under its own name: fulfilled here, as the
      // attacker's server would have sent it before the name was pointed at 127.0.0.1.
      await page.route(`${evilOrigin}/attack`, (route) => route.fulfill({
        contentType: 'text/html', body: `<!doctype html><title>waiting</title><script>${attackScript('')}</script>`,
      }));
      const results = await runAttack(page, `${evilOrigin}/attack`);
      // Same origin for the browser, so it would hand the answer over: the server refuses.
      assert.equal(results.state, '403 Forbidden host\n');
      assert.deepEqual(await backend.observe(server), unchanged);
      const direct = await page.goto(`${evilOrigin}/`);
      assert.equal(direct.status(), 403);
      await page.close();
    });

    test('the real page still does everything, under either loopback name', async () => {
      const page = await browser.context.newPage();
      for (const base of [server.url, `http://localhost:${server.port}`]) {
        await page.goto(base);
        const muted = (await stateOf(server)).audio_muted;
        await page.click('#muteAudioButton');
        await eventually(async () => (await stateOf(server)).audio_muted === !muted, 'mute reached the backend');
      }
      const code = await backend.joinableCode(server);
      await page.click('#hostBackButton');
      await page.fill('#joinCodeInput', code.toLowerCase());
      await page.click('#joinSessionButton');
      await eventually(async () => (await page.locator('#clientTitle').textContent()) === 'Connected', 'joined',
        RELAY_DEADLINE_MS);
      await page.click('#clientCloseButton');
      await backend.didEverything(server, code);
      await page.close();
    });
  });
}
