// Pages of other origins in the real browser: a page on another loopback port that
// tries to quit Corvane and change its mode, and a page whose name was rebound to
// 127.0.0.1 (DNS rebinding) that reads the state and posts from what the browser takes
// for the same origin. Both are refused; the real page still does everything.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, startPageServer } from './harness.mjs';

let server;
let browser;
let foreign;
let foreignPort;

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

before(async () => {
  server = await startPageServer();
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

async function runAttack(page, url) {
  await page.goto(url);
  await eventually(async () => (await page.title()).startsWith('done '), 'attack finished');
  return JSON.parse((await page.title()).slice(5));
}

test('a page on another loopback port can neither quit nor change the mode', async () => {
  const page = await browser.context.newPage();
  const answers = [];
  page.on('response', (r) => { if (r.url().startsWith(server.url)) answers.push([r.url(), r.status()]); });
  const results = await runAttack(page, `http://127.0.0.1:${foreignPort}/`);
  // The state read is withheld by the browser (no CORS permission).
  assert.match(results.state, /^failed/);
  assert.equal(await server.shutdowns(), 0);
  assert.deepEqual(await server.calls(), []);

  // A form post navigates to the answer: it is the server's refusal.
  const refusal = await page.goto(`http://127.0.0.1:${foreignPort}/form`)
    .then(() => page.waitForURL(`${server.url}/api/shutdown`));
  void refusal;
  assert.equal(await page.locator('body').textContent(), 'Forbidden origin\n');
  assert.equal(await server.shutdowns(), 0);
  await page.close();
});

test('a rebound name for this address is refused, reads and posts alike', async () => {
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
  assert.equal(await server.shutdowns(), 0);
  assert.deepEqual(await server.calls(), []);
  const direct = await page.goto(`${evilOrigin}/`);
  assert.equal(direct.status(), 403);
  await page.close();
});

test('the real page still does everything, under either loopback name', async () => {
  const page = await browser.context.newPage();
  for (const base of [server.url, `http://localhost:${server.port}`]) {
    await page.goto(base);
    await eventually(async () => (await page.locator('#hostCode').textContent()) === 'Creating...', 'page up');
    const before = (await server.calls()).length;
    await page.click('#muteAudioButton');
    await eventually(async () => (await server.calls()).length === before + 1, 'mute reached the backend');
  }
  await page.click('#hostBackButton');
  await page.fill('#joinCodeInput', 'abcde12345');
  await page.click('#joinSessionButton');
  await eventually(async () => (await page.locator('#clientTitle').textContent()) === 'Connected', 'joined');
  await page.click('#clientCloseButton');
  await eventually(async () => (await server.shutdowns()) === 1, 'shutdown requested');
  assert.deepEqual(await server.calls(), ['toggle', 'toggle', 'client ABCDE-12345']);
  await page.close();
});
