// The control page in Debian's chromium against the real daemon and a real
// corvane-relay (one daemon for the whole file, the steps in order): the session code
// the relay gave it, another player joining it, Mute, Fix Audio's pending state, a
// change made through the API, joining another player's session by keyboard, a code no
// session has, Close ending the process, and nothing fetched from elsewhere.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, eventually, launchBrowser, startDaemonRig } from './harness.mjs';

const CODE = /^[A-Z0-9]{5}-[A-Z0-9]{5}$/;
// The daemon makes relay calls (a session, a join) before the page can show them.
const RELAY_DEADLINE_MS = 45000;

describe('control page on the real daemon', () => {
  let rig;
  let browser;
  let page;
  const requested = [];

  before(async () => {
    rig = await startDaemonRig();
    browser = await launchBrowser();
    browser.context.on('request', (request) => requested.push(request.url()));
    page = await browser.context.newPage();
    // Counts the page's own state requests, and notes at which count the mute label
    // changed: "within one poll" without a clock.
    await page.addInitScript(() => {
      window.statePolls = 0;
      window.muteLabelChanges = [];
      const fetchBefore = window.fetch;
      window.fetch = function (input, init) {
        if (String(input).endsWith('/api/state')) window.statePolls += 1;
        return fetchBefore.call(this, input, init);
      };
      document.addEventListener('DOMContentLoaded', () => {
        const label = document.getElementById('muteAudioLabel');
        new MutationObserver(() => window.muteLabelChanges.push([label.textContent, window.statePolls]))
          .observe(label, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(rig.url);
  });
  after(async () => {
    await browser?.close();
    await rig?.stop();
  });

  const textOf = (id) => page.locator('#' + id).textContent();
  const visible = (id) => page.locator('#' + id).isVisible();
  const waitText = (id, expected, deadline) =>
    eventually(async () => (await textOf(id)) === expected, `#${id} reads ${JSON.stringify(expected)}`, deadline);
  const shot = (name) => page.screenshot({ path: path.join(artifactsDir, name + '.png'), fullPage: true });
  const shotsAt1280And400 = async (name) => {
    await shot(name + '-1280');
    await page.setViewportSize({ width: 400, height: 860 });
    await shot(name + '-400');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 400), 'no sideways scrolling');
    await page.setViewportSize({ width: 1280, height: 860 });
  };
  // A local tool's request: no Origin header, the page's own Host.
  const api = (method, apiPath, body) => new Promise((resolve, reject) => {
    const request = http.request(`${rig.url}${apiPath}`, { method }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => { text += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, body: text }));
    });
    request.on('error', reject);
    request.end(body);
  });
  const state = async () => JSON.parse((await api('GET', '/api/state')).body);
  const hostedCodes = async () =>
    ((await rig.jsonFile('audio_sync_status.json')).hosted_sessions || []).map((s) => s.session_code);

  test('the host screen shows the code the relay gave the daemon, and who joined it', async () => {
    await eventually(async () => CODE.test(await textOf('hostCode')), 'a session code shown', RELAY_DEADLINE_MS);
    const code = await textOf('hostCode');
    assert.deepEqual(await hostedCodes(), [code]);
    assert.equal((await state()).host_session_code, code);
    assert.equal(await textOf('hostStatus'), 'Share this code with other players.');
    assert.equal(await textOf('hostAudience'), 'No players joined yet.');
    // The relay knows the code: another player can join it, and the page hears of it.
    assert.equal(await rig.joinAsOther(code), 'joined');
    await waitText('hostAudience', '1 player connected.', RELAY_DEADLINE_MS);
    await shotsAt1280And400('real-host');
  });

  test('Mute toggles, and the daemon reports it', async () => {
    await waitText('muteAudioLabel', 'Mute');
    await page.click('#muteAudioButton');
    await waitText('muteAudioLabel', 'Unmute');
    assert.equal(await page.getAttribute('#muteAudioButton', 'aria-label'), 'Unmute audio');
    assert.equal((await state()).audio_muted, true);
    await page.click('#muteAudioButton');
    await waitText('muteAudioLabel', 'Mute');
    assert.equal((await state()).audio_muted, false);
  });

  test('Fix Audio reaches the daemon and disables every control until it answers', async () => {
    // The daemon's answer is held in the browser to widen the pending window.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let daemonAnswer;
    await page.route('**/api/audio/resync', async (route) => {
      const response = await route.fetch();
      daemonAnswer = { status: response.status(), body: await response.text() };
      await held;
      await route.fulfill({ response });
    });
    await page.click('#resyncAudioButton');
    await eventually(async () => daemonAnswer !== undefined, 'the daemon answered', RELAY_DEADLINE_MS);
    assert.equal(daemonAnswer.status, 200, daemonAnswer.body);
    assert.match(JSON.parse(daemonAnswer.body).host_session_code, CODE);
    const controls = ['copyHostCodeButton', 'hostBackButton', 'hostCloseButton', 'joinSessionButton',
      'clientBackButton', 'clientCloseButton', 'muteAudioButton', 'resyncAudioButton', 'joinCodeInput'];
    for (const id of controls) assert.equal(await page.locator('#' + id).isDisabled(), true, id);
    const pollsWhilePending = await page.evaluate(() => window.statePolls);
    await new Promise((r) => setTimeout(r, 2600));  // longer than one poll interval
    assert.equal(await page.evaluate(() => window.statePolls), pollsWhilePending, 'no state poll while pending');
    release();
    await eventually(async () => !(await page.locator('#resyncAudioButton').isDisabled()), 'controls back');
    for (const id of controls) assert.equal(await page.locator('#' + id).isDisabled(), false, id);
    await page.unroute('**/api/audio/resync');
    await eventually(async () => !(await visible('errorBanner')), 'no error');
  });

  test('a change made through the API shows within one poll', async () => {
    for (const [muted, label] of [[true, 'Unmute'], [false, 'Mute']]) {
      const answer = await api('POST', '/api/audio/mute', JSON.stringify({ muted }));
      assert.equal(answer.status, 200, answer.body);
      const pollsAtChange = await page.evaluate(() => window.statePolls);
      await waitText('muteAudioLabel', label);
      const shownAt = (await page.evaluate(() => window.muteLabelChanges)).filter(([text]) => text === label).at(-1);
      assert.ok(shownAt[1] <= pollsAtChange + 1, `shown after poll ${shownAt[1]}, changed at ${pollsAtChange}`);
    }
  });

  test("joining another player's session by keyboard alone, typed in lower case with blanks", async () => {
    const code = await rig.hostElsewhere();
    await page.evaluate(() => document.activeElement?.blur());
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement?.id) === 'hostBackButton') break;
    }
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'hostBackButton');
    await page.keyboard.press('Enter');
    assert.equal(await visible('clientScreen'), true);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'joinCodeInput');
    await page.keyboard.type(code.toLowerCase().replace('-', ' '));
    assert.equal(await page.inputValue('#joinCodeInput'), code);
    await page.keyboard.press('Enter');
    await waitText('clientTitle', 'Connected', RELAY_DEADLINE_MS);
    assert.equal(await textOf('clientConnectedBlock'), `Using code ${code}.`);
    assert.equal(await textOf('introText'), `Connected to ${code}.`);
    // The daemon's files and the relay agree.
    assert.deepEqual(await rig.jsonFile('audio_sync_config.json'), { join_code: code, mode: 'client' });
    assert.equal((await rig.jsonFile('audio_sync_status.json')).joined_session?.session_code, code);
    assert.equal(await rig.members(), 1);
    await shotsAt1280And400('real-client-connected');

    // "Use My Code" leaves that session and hosts again.
    await page.click('#clientBackButton');
    await eventually(async () => CODE.test(await textOf('hostCode')) && await visible('hostScreen'),
      'hosting again', RELAY_DEADLINE_MS);
    assert.deepEqual(await hostedCodes(), [await textOf('hostCode')]);
    assert.equal((await rig.jsonFile('audio_sync_config.json')).mode, 'host');
    await eventually(async () => (await rig.members()) === 0, 'the daemon left', RELAY_DEADLINE_MS);
  });

  test('a code no session has: the relay\'s answer stays in the banner', async () => {
    await page.click('#hostBackButton');
    await page.keyboard.type('zzzzz 99999');
    await page.keyboard.press('Enter');
    await waitText('errorBanner', 'Join ZZZZZ-99999 failed: session not found', RELAY_DEADLINE_MS);
    assert.equal(await textOf('clientTitle'), 'Joining');
    assert.equal(await textOf('clientStatus'), 'Trying ZZZZZ-99999...');
    assert.deepEqual(await rig.jsonFile('audio_sync_config.json'), { join_code: 'ZZZZZ-99999', mode: 'client' });
    // It is the daemon's last error: every poll shows it again.
    const polls = await page.evaluate(() => window.statePolls);
    await eventually(async () => (await page.evaluate(() => window.statePolls)) >= polls + 2, 'two more polls');
    assert.equal(await textOf('errorBanner'), 'Join ZZZZZ-99999 failed: session not found');
    assert.equal(await visible('errorBanner'), true);
    await shot('real-error-banner-1280');
  });

  test('Close ends the daemon cleanly and leaves the page disabled', async () => {
    assert.equal(await rig.running(), 'running');
    await page.click('#clientCloseButton');
    await waitText('clientCloseButton', 'Closing...');
    assert.equal(await rig.waitExit(), 'exited 0');
    assert.match(await rig.file('corvane.log'), /Received exit signal\. Shutting down\.\.\.\n[\s\S]*Thanks for using Corvane\n$/);
    assert.equal(await page.locator('#muteAudioButton').isDisabled(), true);
  });

  test('the page fetched nothing from any other origin', () => {
    assert.ok(requested.length > 10);
    assert.deepEqual(requested.filter((url) => !url.startsWith(rig.url + '/')), []);
  });
});
