// The control page in Debian's chromium against the real server and a scripted backend:
// what each screen shows, the join flow by keyboard alone, the banner, Mute, Fix
// Audio's pending state, polling, Close, and that nothing is fetched from elsewhere.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { artifactsDir, eventually, launchBrowser, startPageServer } from './harness.mjs';

describe('control page', () => {
  let server;
  let browser;
  let page;
  const requested = [];

  before(async () => {
    browser = await launchBrowser();
    browser.context.on('request', (request) => requested.push(request.url()));
  });
  after(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    await server?.stop();
    server = await startPageServer();
    await page?.close();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 860 });
  });
  after(async () => {
    await server?.stop();
  });

  const textOf = (id) => page.locator('#' + id).textContent();
  const visible = (id) => page.locator('#' + id).isVisible();
  const waitText = (id, expected) =>
    eventually(async () => (await textOf(id)) === expected, `#${id} reads ${JSON.stringify(expected)}`);
  const shot = (name) => page.screenshot({ path: path.join(artifactsDir, name + '.png'), fullPage: true });

  test('at load: the host screen with its fixed texts, then the host code', async () => {
    await server.set({ mode: 'host', host_session_code: 'ABCDE-FGHIJ', host_connected_clients: 3 });
    await page.route('**/api/state', (route) => new Promise(() => {}));  // hold the first state answer
    await page.goto(server.url);
    assert.equal(await page.title(), 'Corvane');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await textOf('introTitle'), 'Corvane');
    assert.equal(await textOf('introText'), 'Share your code. Or join with a code.');
    assert.equal(await textOf('hostCode'), 'Creating...');
    assert.equal(await textOf('hostAudience'), 'No clients connected yet.');
    assert.equal(await textOf('hostStatus'), 'Setting up your host session...');
    assert.equal(await visible('hostScreen'), true);
    assert.equal(await visible('clientScreen'), false);
    assert.equal(await visible('errorBanner'), false);
    assert.equal(await textOf('footerHint'), 'Audio files stay on your PC.');
    assert.equal(await page.getAttribute('#muteAudioButton', 'aria-label'), 'Mute audio');
    assert.equal(await page.getAttribute('#resyncAudioButton', 'title'), 'Fix audio');
    assert.equal(await page.getAttribute('[role=group]', 'aria-label'), 'Audio controls');
    const input = page.locator('#joinCodeInput');
    assert.equal(await input.getAttribute('placeholder'), 'ABCDE-FGHIJ');
    assert.equal(await input.getAttribute('autocomplete'), 'off');
    assert.equal(await input.getAttribute('spellcheck'), 'false');

    await page.unroute('**/api/state');
    await page.reload();
    await waitText('hostCode', 'ABCDE-FGHIJ');
    assert.equal(await textOf('hostAudience'), '3 players connected.');
    assert.equal(await textOf('hostStatus'), 'Share this code with other players.');
    await shot('host-1280');
    await page.setViewportSize({ width: 400, height: 860 });
    await shot('host-400');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400), 'no sideways scrolling');
  });

  test('join with the keyboard alone: a lower-case code with blanks becomes the normal form', async () => {
    await server.set({ mode: 'host', host_session_code: 'ABCDE-FGHIJ' });
    await page.goto(server.url);
    await waitText('hostCode', 'ABCDE-FGHIJ');
    // Tab to "Join With Code" and press it.
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement?.id) === 'hostBackButton') break;
    }
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'hostBackButton');
    await page.keyboard.press('Enter');
    assert.equal(await visible('clientScreen'), true);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'joinCodeInput');
    assert.equal(await textOf('introText'), 'Enter the code from the host.');
    await page.keyboard.type('abcde 12345');
    assert.equal(await page.inputValue('#joinCodeInput'), 'ABCDE-12345');
    await shot('client-typing-1280');
    await page.keyboard.press('Enter');
    await waitText('clientTitle', 'Connected');
    assert.deepEqual(await server.calls(), ['client ABCDE-12345']);
    assert.equal(await textOf('clientText'), 'You will hear the host audio.');
    assert.equal(await textOf('clientConnectedBlock'), 'Using code ABCDE-12345.');
    assert.equal(await textOf('introText'), 'Connected to ABCDE-12345.');
    assert.equal(await visible('joinEntryBlock'), false);
    assert.equal(await visible('joinActionRow'), false);
    assert.equal(await visible('clientStatus'), false);
    await shot('client-connected-1280');
    await page.setViewportSize({ width: 400, height: 860 });
    await shot('client-connected-400');

    // "Use My Code" goes back to hosting.
    await page.click('#clientBackButton');
    await eventually(() => visible('hostScreen'), 'host screen shown');
    assert.deepEqual(await server.calls(), ['client ABCDE-12345', 'host']);
  });

  test('the code field keeps only letters and digits and adds the dash at ten', async () => {
    await page.goto(server.url);
    await page.click('#hostBackButton');
    const cases = [['abcde12345', 'ABCDE-12345'], ['abc-de', 'ABCDE'], [' ab cd-e1 2345 ', 'ABCDE-12345']];
    for (const [typed, shown] of cases) {
      await page.fill('#joinCodeInput', '');
      await page.locator('#joinCodeInput').pressSequentially(typed);
      assert.equal(await page.inputValue('#joinCodeInput'), shown, typed);
    }
    await page.fill('#joinCodeInput', 'xy zab-12 345');  // a paste
    assert.equal(await page.inputValue('#joinCodeInput'), 'XYZAB-12345');
  });

  test('a refused code shows in the banner until the next state answer', async () => {
    await page.goto(server.url);
    await page.click('#hostBackButton');
    await page.fill('#joinCodeInput', 'abc');
    let releaseState;
    const stateHeld = new Promise((resolve) => { releaseState = resolve; });
    await page.route('**/api/state', async (route) => { await stateHeld; await route.continue(); });
    await page.click('#joinSessionButton');
    await waitText('errorBanner', 'a valid session code is required');
    assert.equal(await visible('errorBanner'), true);
    await shot('error-banner-1280');
    releaseState();
    await eventually(async () => !(await visible('errorBanner')), 'banner hidden after the state answer');
    await page.unroute('**/api/state');

    // A failed join leaves the server's last error, which stays on every poll.
    await server.set({ join_succeeds: false });
    await page.fill('#joinCodeInput', 'ZZZZZ99999');
    await page.keyboard.press('Enter');
    await waitText('errorBanner', 'session not found');
    assert.equal(await textOf('clientTitle'), 'Joining');
    assert.equal(await textOf('clientText'), 'Trying the code you entered.');
    assert.equal(await textOf('clientStatus'), 'Trying ZZZZZ-99999...');
  });

  test('Mute toggles the label, the accessible name and the look', async () => {
    await page.goto(server.url);
    await waitText('muteAudioLabel', 'Mute');
    await page.click('#muteAudioButton');
    await waitText('muteAudioLabel', 'Unmute');
    assert.equal(await page.getAttribute('#muteAudioButton', 'aria-label'), 'Unmute audio');
    assert.equal(await page.getAttribute('#muteAudioButton', 'title'), 'Unmute audio');
    assert.match(await page.getAttribute('#muteAudioButton', 'class'), /active/);
    await shot('muted-1280');
    await page.click('#muteAudioButton');
    await waitText('muteAudioLabel', 'Mute');
    assert.equal(await page.getAttribute('#muteAudioButton', 'aria-label'), 'Mute audio');
    assert.deepEqual(await server.calls(), ['toggle', 'toggle']);
  });

  test('Fix Audio disables every control and stops polling while it runs', async () => {
    await page.goto(server.url);
    await waitText('hostCode', 'Creating...');
    await server.command('hold');
    await page.click('#resyncAudioButton');
    await eventually(async () => (await server.calls()).includes('resync'), 'resync asked');
    const controls = ['copyHostCodeButton', 'hostBackButton', 'hostCloseButton', 'joinSessionButton',
      'clientBackButton', 'clientCloseButton', 'muteAudioButton', 'resyncAudioButton', 'joinCodeInput'];
    for (const id of controls) assert.equal(await page.locator('#' + id).isDisabled(), true, id);
    assert.equal(await page.$eval('#hostCloseButton', (b) => getComputedStyle(b).cursor), 'wait');
    const polls = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/state')) polls.push(r.url()); });
    await new Promise((r) => setTimeout(r, 2600));  // longer than one poll interval
    assert.equal(polls.length, 0, 'no state poll while pending');
    await server.command('release');
    await eventually(async () => !(await page.locator('#resyncAudioButton').isDisabled()), 'controls back');
    for (const id of controls) assert.equal(await page.locator('#' + id).isDisabled(), false, id);

    await server.set({ resync_error: 'stream could not be opened' });
    let releaseState;
    const stateHeld = new Promise((resolve) => { releaseState = resolve; });
    await page.route('**/api/state', async (route) => { await stateHeld; await route.continue(); });
    await page.click('#resyncAudioButton');
    await waitText('errorBanner', 'stream could not be opened');
    releaseState();
  });

  test('a change made through the API shows within one poll', async () => {
    await page.goto(server.url);
    await waitText('hostAudience', 'Please wait...');
    await server.set({ host_session_code: 'QQQQQ-11111', host_connected_clients: 1 });
    await waitText('hostAudience', '1 player connected.');
    await server.set({ host_connected_clients: 0, last_error: 'relay unreachable' });
    await waitText('hostAudience', 'No players joined yet.');
    await waitText('errorBanner', 'relay unreachable');
    assert.equal(await visible('relayClockLine'), false);
    await server.set({ relay_clock_estimator: 'round_trip', relay_clock_error_ms: 3 });
    await waitText('relayClockLine', 'In step with the relay to \u00b13 ms');
    assert.equal(await visible('relayClockLine'), true);
    await server.set({ relay_clock_estimator: 'one_way' });
    await eventually(async () => !(await visible('relayClockLine')), 'the line goes without a round trip');
    await server.set({ mode: 'client', configured_join_code: 'ABCDE-12345', last_error: '' });
    await eventually(() => visible('clientScreen'), 'client screen follows the mode');
    assert.equal(await textOf('clientStatus'), 'Trying ABCDE-12345...');
    assert.equal(await page.inputValue('#joinCodeInput'), 'ABCDE-12345');
    assert.equal(await visible('errorBanner'), false);
  });

  test('Copy Code copies the code and does nothing while it is being created', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    await page.goto(server.url);
    await waitText('hostCode', 'Creating...');
    await page.click('#copyHostCodeButton');
    assert.equal(await textOf('copyHostCodeButton'), 'Copy Code');
    await server.set({ host_session_code: 'COPYM-E1234' });
    await waitText('hostCode', 'COPYM-E1234');
    await page.click('#copyHostCodeButton');
    await waitText('copyHostCodeButton', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'COPYM-E1234');
    await waitText('copyHostCodeButton', 'Copy Code');
  });

  test('Close asks the process to quit and leaves the page disabled', async () => {
    await page.goto(server.url);
    await waitText('hostCode', 'Creating...');
    await page.click('#hostCloseButton');
    await waitText('hostCloseButton', 'Closing...');
    assert.equal(await server.shutdowns(), 1);
    assert.equal(await page.locator('#muteAudioButton').isDisabled(), true);
    await shot('closing-1280');
  });

  test('the page fetched nothing from any other origin', () => {
    assert.ok(requested.length > 10);
    const foreign = requested.filter((url) => !/^http:\/\/127\.0\.0\.1:\d+\//.test(url));
    assert.deepEqual(foreign, []);
  });
});
